#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "commands/command_frame.h"

namespace ptm::test {

// Commands that only the window tests need, beside the command driver's test commands:
//   test_stream {count, onLayer}   sends {"n":0} .. {"n":count-1} in order from one thread
//   test_hold {}                   heavy; holds its permit until test_release
//   test_release {}                lets every held test_hold end; answers how many it released
//   test_holding {}                how many test_hold bodies run now
//   test_register_image_root {path}
//   test_image_stats {}            the image scheme's figures, and the main thread's processor time
//   test_image_responses {}        {"answered": [{uri, status, headers}] as the shell handed them
//                                  to the web view, "loaded": [{uri, status}] as the web view
//                                  recorded them}, in arrival order
void add_host_commands(CommandRegistry& registry);

// Watches the web view's loads for test_image_responses.
void watch_image_responses(WebKitWebView* view);

}  // namespace ptm::test

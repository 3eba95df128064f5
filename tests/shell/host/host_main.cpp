// pentimo_test_host: the desktop program as the window tests drive it. The same shell, with the
// shell's own page, plus commands for the tests (host_commands.h) and one report on standard
// error, "pentimo host: first paint", when the page's first frame has been drawn.

#include <cstdio>

#include "host_commands.h"
#include "shell/application.h"
#include "shell/page_files.h"

namespace {

// Two animation frames after the page has loaded, the first one has been presented.
constexpr const char* kPaintWatch = R"JS(
  addEventListener("load", () => requestAnimationFrame(() => requestAnimationFrame(() =>
    window.webkit.messageHandlers.hostPainted.postMessage("painted"))));
)JS";

void watch_first_paint(WebKitWebView* view) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  webkit_user_content_manager_register_script_message_handler(content, "hostPainted");
  g_signal_connect(content, "script-message-received::hostPainted",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue*, gpointer) {
                     static bool reported = false;
                     if (reported) return;
                     reported = true;
                     std::fprintf(stderr, "pentimo host: first paint\n");
                     std::fflush(stderr);
                   }),
                   nullptr);
  WebKitUserScript* script = webkit_user_script_new(kPaintWatch, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace

int main(int argc, char** argv) {
  ptm::ShellExtras extras;
  extras.add_commands = ptm::test::add_host_commands;
  extras.window_created = [](GtkWindow*, WebKitWebView* view) {
    ptm::test::watch_image_responses(view);
    watch_first_paint(view);
  };
  return ptm::run_shell(argc, argv, ptm::embedded_page_files(), extras);
}

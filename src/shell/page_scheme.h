#pragma once

#include <webkit2/webkit2.h>

#include "shell/page_files.h"

namespace ptm {

// Serves the page's files on the app's own scheme, index.html with the content security policy.
// A path the page does not have is 404. The files must outlive the context.
void register_page_scheme(WebKitWebContext* context, const PageFiles& files);

}  // namespace ptm

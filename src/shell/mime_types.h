#pragma once

#include <string_view>

namespace ptm {

// The MIME type the web view is told for a page file, by its extension (case-insensitive);
// "application/octet-stream" for anything unknown. Module scripts load only with a script type.
std::string_view mime_type_for(std::string_view path);

}  // namespace ptm

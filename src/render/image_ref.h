#pragma once

// How change records refer to cached images. The desktop program switches to URLs of its own
// image scheme before anything else runs, so the page fetches pictures from the cache instead of
// receiving them inline; the command-line program never switches.

#include <filesystem>
#include <string>
#include <string_view>

namespace ptm {

// The scheme the web view hands to the image request handler, and the fixed start of every image
// URL: the scheme with the local host name, then the path "/{folder hex}/{key}.png".
inline constexpr std::string_view kImageScheme = "ptmimg";
inline constexpr std::string_view kImageUrlPrefix = "ptmimg://localhost/";

// Turns image URLs on for the rest of the process; nothing turns them off.
void enable_image_urls();
bool image_urls_enabled();

// The folder's path as UTF-8 text (invalid sequences become U+FFFD), two lower-case hexadecimal
// digits per byte: the same text the image roots hold, encoded.
std::string folder_hex(const std::filesystem::path& folder);

// kImageUrlPrefix, the folder hex, "/", the key and ".png".
std::string image_url(const std::filesystem::path& folder, std::string_view key);

}  // namespace ptm

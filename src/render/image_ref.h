#pragma once

// How change records refer to cached images. The desktop program switches to URLs of its own
// image scheme before anything else runs, so the page fetches pictures from the cache instead of
// receiving them inline; the command-line program never switches.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/bytes.h"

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

// What the page puts into an image's href: an image URL or a PNG data URI.
using ImageRef = std::string;

// kImageUrlPrefix, the folder hex, "/", the key and ".png".
ImageRef image_url(const std::filesystem::path& folder, std::string_view key);

// "data:image/png;base64," and the bytes in standard Base64 with padding, without line breaks.
ImageRef png_data_uri(ByteView png);

// The reference of the cached image "{key}.png" (a URL when image URLs are on, else its bytes
// inline); none when that is not a regular file or cannot be read. Counts as a use of the file.
std::optional<ImageRef> cached_image_ref(const std::filesystem::path& repo_folder,
                                         const std::filesystem::path& cache_folder, std::string_view key);

// The reference of an image just made: its URL when image URLs are on and its cache file exists,
// else the given bytes inline.
ImageRef image_ref_for(const std::filesystem::path& repo_folder, const std::filesystem::path& cache_folder,
                       std::string_view key, ByteView png);

// True for a reference of one of the two forms made here: kImageUrlPrefix, an even number of
// lower-case hexadecimal digits, "/", 1 to 64 of them and ".png"; or the data URI prefix and
// standard padded Base64.
bool is_image_ref(std::string_view ref);

// One self-closing SVG image element of the given size showing the reference, centred and scaled
// to fit; none when the reference is not of a form made here. The reference goes into the markup
// unescaped, so nothing else may reach it.
std::optional<std::string> svg_image_fragment(int64_t width, int64_t height, const ImageRef& ref);

}  // namespace ptm

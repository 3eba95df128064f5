#pragma once

// Answers the web view's requests for cached images. The URL names a folder and a file, and the
// page is outside input: only "{key}.png" files, the key made of hexadecimal digits, inside the
// `cache` folder of a folder registered as an image root are ever read.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/bytes.h"

namespace ptm {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the web view made it; only the URI is used.
struct ImageRequest {
  std::string method;
  std::string uri;
  HeaderList headers;
  Bytes body;
};

struct ImageResponse {
  uint16_t status = 404;
  HeaderList headers;
  Bytes body;
};

// 200 with "Content-Type" "image/png", "Cache-Control" "public, max-age=31536000, immutable" and
// the file's bytes; anything it cannot or may not serve is 404 with no headers and no body. The
// path is "/{folder hex}/{key}.png" (leading slashes skipped, query ignored), the folder hex two
// digits per byte of a registered folder's UTF-8 text, the key 1 to 64 hexadecimal digits.
ImageResponse handle_image_request(const ImageRequest& request);

// Reads a folder part's hexadecimal digit pairs one byte at a time.
struct HexDecoder {
  std::string_view text;
  size_t pos = 0;
  bool error = false;
};

// The next byte, or -1 at the end; a pair that is not two hexadecimal digits (or a lone digit at
// the end) sets `error` and also answers -1.
int next_hex_byte(HexDecoder& decoder);

// The path of a URI without its query or fragment; "/" when it has none.
std::string_view uri_path(std::string_view uri);

}  // namespace ptm

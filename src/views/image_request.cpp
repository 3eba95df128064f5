/*
 * Turns a request URI into the bytes of one cached PNG or into a bare 404. The path is cut out of
 * the URI and split at its first slash into a folder part and a file part; both must decode, and
 * the folder must be a registered root, before the cache is read. Each refusal returns the same
 * default response, so the page cannot tell which check failed.
 */
#include "views/image_request.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "foundation/core_error.h"
#include "foundation/utf8.h"
#include "render/image_cache.h"
#include "views/image_roots.h"

namespace ptm {

namespace {

constexpr std::string_view kPngSuffix = ".png";
constexpr size_t kMaxKeyDigits = 64;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_hex_text(std::string_view text) {
  for (const char c : text)
    if (hex_value(c) < 0) return false;
  return true;
}

// The key of a file part "{1 to 64 hex digits}.png", or none.
std::optional<std::string_view> cache_key_of(std::string_view file) {
  // A bare ".png" has no key, and the longest accepted part is 64 + 4 = 68 characters.
  if (file.size() <= kPngSuffix.size() || file.size() > kMaxKeyDigits + kPngSuffix.size()) return std::nullopt;
  if (!file.ends_with(kPngSuffix)) return std::nullopt;
  const std::string_view key = file.substr(0, file.size() - kPngSuffix.size());
  // Slashes and dots are not hexadecimal digits, so a key cannot lead into another folder.
  if (!is_hex_text(key)) return std::nullopt;
  return key;
}

// The folder text a folder part encodes, or none.
std::optional<std::string> folder_of(std::string_view part) {
  if (part.empty() || part.size() % 2 != 0) return std::nullopt;
  HexDecoder decoder{part};
  std::string folder;
  folder.reserve(part.size() / 2);
  for (int byte = next_hex_byte(decoder); byte >= 0; byte = next_hex_byte(decoder))
    folder += static_cast<char>(byte);
  // The loop ends on -1 both at the end and at a bad pair; only the flag tells the two apart.
  if (decoder.error || !is_valid_utf8(folder)) return std::nullopt;
  return folder;
}

}  // namespace

int next_hex_byte(HexDecoder& decoder) {
  if (decoder.error || decoder.pos >= decoder.text.size()) return -1;
  if (decoder.pos + 1 >= decoder.text.size()) {
    decoder.error = true;
    return -1;
  }
  const int high = hex_value(decoder.text[decoder.pos]);
  const int low = hex_value(decoder.text[decoder.pos + 1]);
  if (high < 0 || low < 0) {
    decoder.error = true;
    return -1;
  }
  // The position moves only past a good pair: "4a" gives 4 * 16 + 10 = 74.
  decoder.pos += 2;
  return high * 16 + low;
}

std::string_view uri_path(std::string_view uri) {
  size_t start = 0;
  const size_t scheme_end = uri.find("://");
  if (scheme_end != std::string_view::npos && scheme_end < uri.find_first_of("/?#")) {
    const size_t authority = scheme_end + 3;
    start = uri.find_first_of("/?#", authority);
    if (start == std::string_view::npos) return "/";
  }
  std::string_view path = uri.substr(start);
  path = path.substr(0, path.find_first_of("?#"));
  return path.empty() ? std::string_view("/") : path;
}

ImageResponse handle_image_request(const ImageRequest& request) {
  const ImageResponse not_found;
  std::string_view rest = uri_path(request.uri);
  // With nothing but slashes the search gives npos; the minimum turns that into the full length
  // and leaves an empty rest.
  rest.remove_prefix(std::min(rest.find_first_not_of('/'), rest.size()));
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return not_found;
  const auto key = cache_key_of(rest.substr(slash + 1));
  if (!key) return not_found;
  const auto folder = folder_of(rest.substr(0, slash));
  if (!folder || !is_image_root(*folder)) return not_found;
  auto bytes = read_cached_png(std::filesystem::path(*folder) / "cache", *key);
  if (!bytes) return not_found;
  ImageResponse found;
  found.status = 200;
  found.headers = {{"Content-Type", "image/png"}, {"Cache-Control", "public, max-age=31536000, immutable"}};
  found.body = std::move(*bytes);
  return found;
}

}  // namespace ptm

/*
 * Finds embedded page files by path, unpacks them on demand, and turns a request path into the key
 * used for the lookup.
 */
#include "shell/page_files.h"

#include <brotli/decode.h>

#include <algorithm>

namespace ptm {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const PageFileEntry* PageFiles::find(std::string_view path) const {
  // Binary search requires entries sorted by path in byte order; an unsorted table would make
  // existing files seem absent.
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                                   [](const PageFileEntry& e, std::string_view p) { return std::string_view(e.path) < p; });
  if (it == entries_.end() || std::string_view(it->path) != path) return nullptr;
  return &*it;
}

std::optional<std::string> PageFiles::contents(const PageFileEntry& entry) const {
  std::string out(entry.size, '\0');
  size_t decoded = out.size();
  if (BrotliDecoderDecompress(entry.compressed_size, blob_ + entry.offset, &decoded,
                              reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != entry.size)
    return std::nullopt;
  return out;
}

std::string page_file_path(std::string_view request_path) {
  // The query is cut off before decoding, so an encoded %3F stays in the name. For example,
  // //a%20b.js?v=1 becomes a b.js.
  request_path = request_path.substr(0, request_path.find_first_of("?#"));
  // The minimum covers a path of slashes alone, where the search returns npos; the result is then
  // index.html.
  request_path.remove_prefix(std::min(request_path.find_first_not_of('/'), request_path.size()));
  std::string path;
  path.reserve(request_path.size());
  for (size_t i = 0; i < request_path.size(); ++i) {
    const char c = request_path[i];
    // An incomplete or invalid escape is kept as written.
    if (c == '%' && i + 2 < request_path.size()) {
      const int high = hex_digit(request_path[i + 1]);
      const int low = hex_digit(request_path[i + 2]);
      if (high >= 0 && low >= 0) {
        path += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    path += c;
  }
  return path.empty() ? "index.html" : path;
}

}  // namespace ptm

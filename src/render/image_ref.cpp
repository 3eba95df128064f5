/*
 * Makes and recognises the strings that stand for cached images: a URL in the program's own scheme
 * or the PNG itself as a data URI. One process-wide switch, read at each call, picks the form, so
 * it has to be set before the first reference is made. With it on, a lookup checks and touches the
 * cache file and returns only its URL; with it off, the file is read and encoded inline. The
 * recogniser accepts just these two forms and guards the SVG output.
 */
#include "render/image_ref.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>

#include "foundation/core_error.h"
#include "foundation/files.h"
#include "render/image_cache.h"
#include "foundation/utf8.h"

namespace ptm {

namespace {

std::atomic<bool> g_image_urls{false};

constexpr std::string_view kPngDataPrefix = "data:image/png;base64,";

}  // namespace

void enable_image_urls() { g_image_urls.store(true); }

bool image_urls_enabled() { return g_image_urls.load(); }

std::string folder_hex(const std::filesystem::path& folder) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::string text = display_path(folder);
  std::string hex;
  hex.reserve(text.size() * 2);
  // Taken as unsigned, since a negative char would index outside the digit table. "/" is 0x2f and
  // becomes "2f".
  for (const unsigned char c : text) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

ImageRef image_url(const std::filesystem::path& folder, std::string_view key) {
  // Hex leaves no slash in the folder part, so the first "/" after the prefix separates it from
  // the file name: "/a" with key "0f" gives "2f61/0f.png". The key goes in as it is, and
  // is_image_ref accepts only lower-case hexadecimal ones.
  ImageRef url(kImageUrlPrefix);
  url += folder_hex(folder);
  url += '/';
  url += key;
  url += ".png";
  return url;
}

ImageRef png_data_uri(ByteView png) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  ImageRef out(kPngDataPrefix);
  // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve(kPngDataPrefix.size() + (png.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= png.size(); i += 3) {
    // Three bytes form 24 bits, read as four 6-bit indexes: "Man" is 0x4d616e, giving 19, 22, 5
    // and 46, or "TWFu".
    const uint32_t v = uint32_t{png[i]} << 16 | uint32_t{png[i + 1]} << 8 | png[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const size_t rest = png.size() - i; rest > 0) {
    // One or two bytes are left, with the missing ones taken as zero and marked by "=": "M"
    // becomes "TQ==" and "Ma" becomes "TWE=".
    const uint32_t v = uint32_t{png[i]} << 16 | (rest == 2 ? uint32_t{png[i + 1]} << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<ImageRef> cached_image_ref(const std::filesystem::path& repo_folder,
                                         const std::filesystem::path& cache_folder, std::string_view key) {
  const std::filesystem::path path = cache_file_path(cache_folder, key);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (image_urls_enabled()) {
    // A file cut short by a crash would otherwise stand for its key for ever.
    if (!keep_whole_cached_file(path)) return std::nullopt;
    // The picture is not read through read_cached_png on this path, so its use is recorded here.
    touch_cached_file(path, st.st_mtim);
    return image_url(repo_folder, key);
  }
  auto bytes = read_cached_png(cache_folder, key);
  if (!bytes) return std::nullopt;
  return png_data_uri(*bytes);
}

ImageRef image_ref_for(const std::filesystem::path& repo_folder, const std::filesystem::path& cache_folder,
                       std::string_view key, ByteView png) {
  if (image_urls_enabled()) {
    struct stat st {};
    const std::filesystem::path path = cache_file_path(cache_folder, key);
    // write_cached_png does not report failure, so the file may be absent even right after a
    // write; the bytes in hand are then sent inline.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return image_url(repo_folder, key);
  }
  return png_data_uri(png);
}

namespace {

// True for empty text, so callers test for emptiness themselves.
bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_padded_base64(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  // Strips at most two "=" from the end; a third stays in the data and fails the alphabet test.
  // "TQ==" leaves "TQ", and empty text passes.
  size_t data = text.size();
  while (data > 0 && text.size() - data < 2 && text[data - 1] == '=') --data;
  return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(data), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  });
}

}  // namespace

bool is_image_ref(std::string_view ref) {
  if (ref.starts_with(kPngDataPrefix)) return is_padded_base64(ref.substr(kPngDataPrefix.size()));
  if (!ref.starts_with(kImageUrlPrefix)) return false;
  std::string_view rest = ref.substr(kImageUrlPrefix.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view folder = rest.substr(0, slash);
  if (folder.empty() || folder.size() % 2 != 0 || !is_lower_hex(folder)) return false;
  // A second slash or a dot in the name fails the hex test, so the path cannot lead into another
  // folder.
  std::string_view file = rest.substr(slash + 1);
  if (!file.ends_with(".png")) return false;
  file.remove_suffix(4);
  return !file.empty() && file.size() <= 64 && is_lower_hex(file);
}

std::optional<std::string> svg_image_fragment(int64_t width, int64_t height, const ImageRef& ref) {
  // Neither accepted form can contain a quote, "<" or "&", which is what lets the reference go
  // into the attribute unescaped.
  if (!is_image_ref(ref)) return std::nullopt;
  std::string out = "<image href=\"";
  out += ref;
  out += "\" x=\"0\" y=\"0\" width=\"" + std::to_string(width) + "\" height=\"" + std::to_string(height);
  out += "\" preserveAspectRatio=\"xMidYMid meet\"/>";
  return out;
}

}  // namespace ptm

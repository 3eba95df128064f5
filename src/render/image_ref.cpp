#include "render/image_ref.h"

#include <atomic>

#include "foundation/core_error.h"
#include "foundation/utf8.h"

namespace ptm {

namespace {

std::atomic<bool> g_image_urls{false};

}  // namespace

void enable_image_urls() { g_image_urls.store(true); }

bool image_urls_enabled() { return g_image_urls.load(); }

std::string folder_hex(const std::filesystem::path& folder) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::string text = display_path(folder);
  std::string hex;
  hex.reserve(text.size() * 2);
  for (const unsigned char c : text) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

std::string image_url(const std::filesystem::path& folder, std::string_view key) {
  std::string url(kImageUrlPrefix);
  url += folder_hex(folder);
  url += '/';
  url += key;
  url += ".png";
  return url;
}

}  // namespace ptm

// The image scheme's request handler over arbitrary URIs: only the whole PNG files of the
// registered folder's cache are ever answered, and every other request is an empty 404.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_support.h"
#include "render/image_ref.h"
#include "views/image_request.h"
#include "views/image_roots.h"

namespace {

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels" + std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12);
const std::string kSecret = std::string("\x89PNG\r\n\x1a\n", 8) + "secret" + std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12);

struct Root {
  std::filesystem::path folder;
  std::string prefix;  // the URL of the folder, up to the file name
  Root() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ptm-fuzz-image-XXXXXX").string();
    folder = mkdtemp(tmpl.data());
    std::filesystem::create_directories(folder / "cache");
    std::ofstream(folder / "cache" / "ab12.png", std::ios::binary) << kPng;
    std::ofstream(folder / "secret.png", std::ios::binary) << kSecret;
    ptm::register_image_root(folder);
    prefix = ptm::image_url(folder, "");
    prefix.resize(prefix.size() - 4);  // without ".png"
  }
  ~Root() {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Root root;
  ptm::fuzz::InputSplitter in(data, size);
  // Half the inputs start inside the registered folder, to reach the file checks.
  const bool inside = in.u8() & 1;
  const ptm::ByteView rest = in.rest();
  const std::string uri = (inside ? root.prefix : std::string()) + std::string(rest.begin(), rest.end());
  const ptm::ImageResponse response = ptm::handle_image_request(ptm::ImageRequest{"GET", uri, {}, {}});
  const std::string body(response.body.begin(), response.body.end());
  if (response.status == 200) {
    ptm::fuzz::require(body == kPng, "only the cache's picture is served");
    ptm::fuzz::require(response.headers.size() == 2, "a picture comes with its two headers");
  } else {
    ptm::fuzz::require(response.status == 404, "anything else is 404");
    ptm::fuzz::require(response.headers.empty() && body.empty(), "a 404 has no headers and no body");
  }
  return 0;
}

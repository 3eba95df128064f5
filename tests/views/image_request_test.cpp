/*
 * Follows image requests from a URI to the status, headers and body that come back, then checks
 * the hex decoder and the path splitter on their own. The fixture writes small files to a
 * temporary folder and registers some folders as image roots, and the request tests ask for those
 * files through one GET helper. A URI carries its folder as hex digits, so the tests can spell a
 * folder in ways that differ from the registered one by a single byte.
 */
#include "views/image_request.h"

#include <gtest/gtest.h>

#include <string>

#include "render/image_ref.h"
#include "support/test_support.h"
#include "views/image_roots.h"

namespace ptm {
namespace {

using test::TempDir;

// The lengths 8 and 12 are passed because the tail begins with zero bytes, where a conversion from
// a plain C string would stop.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "body" + std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12);

// Two lower-case digits per byte, high half first, so "/" (0x2f) gives "2f". The loop variable
// must be unsigned: a negative char from a non-ASCII path would index before the digit table.
std::string hex(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

ImageResponse get(const std::string& uri) { return handle_image_request(ImageRequest{"GET", uri, {}, {}}); }

// A registered repository folder with a few cache files, and one registered folder of a name that
// is a prefix of it.
class ImageRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = dir_.path() / "repo";
    std::filesystem::create_directories(repo_ / "cache" / "sub");
    std::filesystem::create_directories(dir_.path() / "repo2" / "cache");
    // The file in sub exists on disk, so a 404 for it shows that sub-folders are refused and not
    // that the file is absent.
    for (const char* name : {"ab12.png", "AB12.png", "7.png", "sub/ab.png"}) test::write_all(repo_ / "cache" / name, kPng);
    // The 64- and 65-digit names sit on both sides of the longest key served. Both files exist, so
    // only the length can decide.
    test::write_all(repo_ / "cache" / (std::string(64, 'f') + ".png"), kPng);
    test::write_all(repo_ / "cache" / (std::string(65, 'f') + ".png"), kPng);
    test::write_all(repo_ / "secret.png", kPng);
    test::write_all(dir_.path() / "repo2" / "cache" / "ab12.png", kPng);
    register_image_root(repo_);
    // Registering the same folder again must leave it served as before.
    register_image_root(repo_);
    register_image_root(dir_.path() / "re");
    root_hex_ = folder_hex(repo_);
  }

  TempDir dir_;
  std::filesystem::path repo_;
  std::string root_hex_;
};

TEST_F(ImageRequestTest, ServesCacheFilesOfRegisteredFolders) {
  const std::string ok_uris[] = {
      image_url(repo_, "ab12"),
      "ptmimg://localhost/" + root_hex_ + "/ab12.png?x=1#y",
      "ptmimg://localhost///" + root_hex_ + "/ab12.png",
      "ptmimg://localhost/" + root_hex_ + "/AB12.png",
      "ptmimg://localhost/" + root_hex_ + "/7.png",
      "ptmimg://localhost/" + root_hex_ + "/" + std::string(64, 'f') + ".png",
      "ptmimg://localhost/" + hex(repo_.string()) + "/ab12.png",  // hex digits of either case
  };
  for (const auto& uri : ok_uris) {
    const ImageResponse r = get(uri);
    EXPECT_EQ(r.status, 200) << uri;
    const HeaderList expected = {{"Content-Type", "image/png"}, {"Cache-Control", "public, max-age=31536000, immutable"}};
    EXPECT_EQ(r.headers, expected) << uri;
    EXPECT_EQ(std::string(r.body.begin(), r.body.end()), kPng) << uri;
  }
}

// Many of these URIs lead to files that SetUp did write, so the refusal has to come from the form
// of the URI or from the registered roots. Folders are compared as bytes: "2f" added to the root's
// digits decodes to the same path with a final slash, which is already a different folder.
TEST_F(ImageRequestTest, EverythingElseIsAnEmpty404) {
  std::string upper = root_hex_;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  const std::string p = "ptmimg://localhost/";
  const std::string not_found[] = {
      p + root_hex_.substr(1) + "/ab12.png",                    // odd length
      p + root_hex_ + "zz/ab12.png",                            // not hexadecimal
      p + "ff" + root_hex_ + "/ab12.png",                       // not UTF-8
      p + root_hex_ + "/ab12.PNG",                              // suffix in upper case
      p + root_hex_ + "/" + std::string(65, 'f') + ".png",      // 65-digit key
      p + root_hex_ + "/.png",                                  // empty key
      p + root_hex_ + "/ab12",                                  // no suffix
      p + root_hex_ + "/sub/ab.png",                            // a sub-folder
      p + root_hex_ + "/..%2fsecret.png",                       // an encoded way out
      p + root_hex_ + "/g1.png",                                // a key that is not hexadecimal
      p + root_hex_ + "/cd34.png",                              // no such file
      p + root_hex_ + "2f/ab12.png",                            // the root with a trailing slash
      p + folder_hex(dir_.path() / "repo2") + "/ab12.png",      // not registered
      p + folder_hex(dir_.path() / "re") + "/../repo/cache/ab12.png",
      p + hex(repo_.string() + "/cache/..") + "/ab12.png",      // the same folder by another name
      p + hex(repo_.string() + std::string("\0", 1)) + "/ab12.png",
      p + "/ab12.png",                                          // no folder part
      p + "ab12.png",
      p,
      "ptmimg://localhost",
      "",
  };
  for (const auto& uri : not_found) {
    const ImageResponse r = get(uri);
    EXPECT_EQ(r.status, 404) << uri;
    EXPECT_TRUE(r.headers.empty()) << uri;
    EXPECT_TRUE(r.body.empty()) << uri;
  }
}

// The end of the input and a bad pair both give -1, and only the error flag tells them apart. 0xff
// has to come back as 255, or it would look like the end. "+1" and " 1" are there because common
// number parsers accept a sign or a leading space.
TEST(HexDecoder, PairsOfEitherCaseAndNothingElse) {
  HexDecoder ok{"0aFf"};
  EXPECT_EQ(next_hex_byte(ok), 0x0a);
  EXPECT_EQ(next_hex_byte(ok), 0xff);
  EXPECT_EQ(next_hex_byte(ok), -1);
  EXPECT_FALSE(ok.error);
  for (const char* bad : {"0", "0g", "+1", " 1"}) {
    HexDecoder d{bad};
    EXPECT_EQ(next_hex_byte(d), -1) << bad;
    EXPECT_TRUE(d.error) << bad;
  }
}

TEST(UriPath, DropsSchemeHostQueryAndFragment) {
  const std::pair<const char*, const char*> cases[] = {
      {"ptmimg://localhost/a/b.png?q", "/a/b.png"}, {"ptmimg://localhost", "/"}, {"ptmimg://localhost?q", "/"},
      {"/a/b.png#f", "/a/b.png"},                  {"/a?x=http://h/", "/a"},     {"", "/"},
  };
  for (const auto& [uri, path] : cases) EXPECT_EQ(uri_path(uri), path) << uri;
}

}  // namespace
}  // namespace ptm

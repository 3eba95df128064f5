#include "render/image_cache.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "render/image_ref.h"
#include "support/test_support.h"

namespace ptm {
namespace {

using test::TempDir;

// The smallest whole PNG our checks accept: signature and an empty IEND chunk.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12);

int64_t mtime_seconds(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mtim.tv_sec;
}

void set_mtime(const std::filesystem::path& path, int64_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(ImageCache, TouchRefreshesOnlyFilesADayOldOrInTheFuture) {
  TempDir dir;
  const auto file = dir / "a.png";
  test::write_all(file, kPng);
  const int64_t now = time(nullptr);
  struct Case {
    int64_t age_seconds;
    bool refreshed;
  };
  const Case cases[] = {{23 * 3600, false}, {25 * 3600, true}, {-3600, true}, {0, false}};
  for (const Case& c : cases) {
    set_mtime(file, now - c.age_seconds);
    touch_cached_file(file, timespec{now - c.age_seconds, 0});
    const int64_t after = mtime_seconds(file);
    if (c.refreshed)
      EXPECT_NEAR(after, time(nullptr), 5) << c.age_seconds;
    else
      EXPECT_EQ(after, now - c.age_seconds) << c.age_seconds;
  }
  touch_cached_file(dir / "missing.png", timespec{0, 0});  // errors are ignored
}

TEST(ImageCache, ReadAnswersWholePngsAndDropsBrokenOnes) {
  TempDir dir;
  const auto cache = dir / "cache";
  std::filesystem::create_directories(cache / "folder.png");
  test::write_all(cache / "abc.png", kPng);
  test::write_all(cache / "cut.png", kPng.substr(0, kPng.size() - 1));
  test::write_all(cache / "empty.png", "");
  const int64_t old = time(nullptr) - 3 * 86400;
  set_mtime(cache / "abc.png", old);

  const auto found = read_cached_png(cache, "abc");
  ASSERT_TRUE(found);
  EXPECT_EQ(std::string(found->begin(), found->end()), kPng);
  EXPECT_GT(mtime_seconds(cache / "abc.png"), old);  // the read counted as a use

  for (const char* key : {"cut", "empty", "folder", "missing"}) EXPECT_FALSE(read_cached_png(cache, key)) << key;
  EXPECT_FALSE(std::filesystem::exists(cache / "cut.png"));
  EXPECT_FALSE(std::filesystem::exists(cache / "empty.png"));
  EXPECT_TRUE(std::filesystem::is_directory(cache / "folder.png"));
  EXPECT_FALSE(read_cached_png(dir / "no-cache", "abc"));
}

TEST(ImageRef, UrlsCarryTheFolderAsHexOfItsUtf8Text) {
  EXPECT_EQ(folder_hex("/a"), "2f61");
  EXPECT_EQ(folder_hex("/caf\xc3\xa9"), "2f636166c3a9");
  EXPECT_EQ(folder_hex("/\xff"), "2fefbfbd");  // invalid UTF-8 becomes U+FFFD
  EXPECT_EQ(folder_hex(""), "");
  EXPECT_EQ(image_url("/a", "0f"), "ptmimg://localhost/2f61/0f.png");
  EXPECT_FALSE(image_urls_enabled());
  enable_image_urls();
  EXPECT_TRUE(image_urls_enabled());
}

}  // namespace
}  // namespace ptm

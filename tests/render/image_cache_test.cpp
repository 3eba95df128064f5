/*
 * Holds the PNG cache folder and the image references made for markup to their contracts, on real
 * files in temporary folders. Cache tests set modification times by hand and then look at what is
 * left on disk, since that time is the clock that touching, reading and pruning share. Two hidden
 * files beside the images steer upkeep: .last-prune by its age, .filter-version by its text.
 * Reference tests compare exact strings, and one of them switches the process from inline data
 * URIs to URLs, so tests after it run with URLs on.
 */
#include "render/image_cache.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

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

// Sets access and modification time alike. ASSERT needs a function returning void and leaves only
// this helper, so a caller runs on after a failure here.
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
  // The limit of one day is 86400 s: 23 hours are 82800 and stay, 25 hours are 90000 and are
  // refreshed. An age of -3600 puts the file an hour ahead of the clock, which also counts as due.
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
  // A directory under an image's name: it must count as a miss, yet not be deleted like a broken
  // file.
  std::filesystem::create_directories(cache / "folder.png");
  test::write_all(cache / "abc.png", kPng);
  // Loses one of 20 bytes, the last of the IEND checksum, so the signature is still right and only
  // a check of the end can catch it.
  test::write_all(cache / "cut.png", kPng.substr(0, kPng.size() - 1));
  test::write_all(cache / "empty.png", "");
  // Three days is past the one-day limit of touching, so a successful read has to move the time
  // forward; a fresh file would be left alone.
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
}

TEST(ImageRef, DataUrisUseStandardPaddedBase64) {
  EXPECT_EQ(png_data_uri({}), "data:image/png;base64,");
  EXPECT_EQ(png_data_uri(as_bytes("M")), "data:image/png;base64,TQ==");
  EXPECT_EQ(png_data_uri(as_bytes("Ma")), "data:image/png;base64,TWE=");
  // These bytes split into the values 62, 63, 62, 63, whose digits differ between alphabets: the
  // standard one writes plus and slash where the URL form writes minus and underscore.
  EXPECT_EQ(png_data_uri(Bytes{0xfb, 0xff, 0xbf}), "data:image/png;base64,+/+/");
}

TEST(ImageRef, SvgFragmentWrapsTheReference) {
  const std::string url = std::string(kImageUrlPrefix) + "2f72/0a1b.png";
  EXPECT_EQ(svg_image_fragment(800, 600, url),
            "<image href=\"" + url +
                "\" x=\"0\" y=\"0\" width=\"800\" height=\"600\" preserveAspectRatio=\"xMidYMid meet\"/>");
  EXPECT_EQ(svg_image_fragment(-1, 0, "data:image/png;base64,TQ=="),
            "<image href=\"data:image/png;base64,TQ==\" x=\"0\" y=\"0\" width=\"-1\" height=\"0\" "
            "preserveAspectRatio=\"xMidYMid meet\"/>");
}

// The reference goes into markup unescaped: anything but the two forms made here is left out.
TEST(ImageRef, SvgFragmentOnlyTakesTheFormsMadeHere) {
  const std::string prefix(kImageUrlPrefix);
  const std::string key(64, 'f');
  struct Case {
    std::string ref;
    bool taken;
  };
  const Case cases[] = {
      {image_url("/repo/.ptm/a", key), true},
      {png_data_uri(Bytes{0xfb, 0xff, 0xbf, 1}), true},
      {"data:image/png;base64,", true},
      {prefix + "2f/" + key + "0.png", false},              // key longer than 64 digits
      {prefix + "2f/.png", false},                          // no key
      {prefix + "2/ab.png", false},                         // odd folder hex
      {prefix + "/ab.png", false},                          // no folder
      {prefix + "2F/ab.png", false},                        // upper-case digits are never made
      {prefix + "2f/ab.png\" onload=\"x", false},         // breaks out of the attribute
      {prefix + "2f/ab.png/../x.png", false},
      {prefix + "2f/ab.svg", false},
      {"ptmimg://elsewhere/2f/ab.png", false},
      {"https://example.com/a.png", false},
      {"javascript:alert(1)", false},
      {"data:image/svg+xml;base64,PHN2Zz4=", false},
      {"data:image/png;base64,TQ=\"", false},
      {"data:image/png;base64,TQ", false},                  // unpadded
      {"data:image/png;base64,T===", false},
      {"data:image/png;base64,TQ==TQ==", false},            // padding inside
      {"", false},
      {"R", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_image_ref(c.ref), c.taken) << c.ref;
    // Both functions have to agree: a refused reference gives no fragment at all instead of an
    // escaped one.
    EXPECT_EQ(svg_image_fragment(10, 10, c.ref).has_value(), c.taken) << c.ref;
  }
}

// The flag only ever goes on, so both of its states are looked at in this one test.
TEST(ImageRef, InlineUntilUrlsAreOnThenUrlsForFilesThatExist) {
  TempDir dir;
  const auto repo = dir.path();
  const auto cache = dir / "cache";
  std::filesystem::create_directories(cache / "dir.png");
  test::write_all(cache / "abc.png", kPng);
  const int64_t old = time(nullptr) - 3 * 86400;
  set_mtime(cache / "abc.png", old);
  const ByteView other = as_bytes("other bytes");
  const std::string other_uri = png_data_uri(other);

  // Skipped when the flag is already on, as in a repeated run within one process, since inline
  // answers can no longer be seen then.
  if (!image_urls_enabled()) {
    EXPECT_EQ(cached_image_ref(repo, cache, "abc"), png_data_uri(as_bytes(kPng)));
    EXPECT_GT(mtime_seconds(cache / "abc.png"), old);  // a use for the clock, even inline
    // Inline, the bytes handed in are encoded even though a whole cached file exists.
    EXPECT_EQ(image_ref_for(repo, cache, "abc", other), other_uri);
  }
  // A file cut short is removed and answers none in either state.
  const auto check_cut = [&] {
    test::write_all(cache / "cut.png", kPng.substr(0, kPng.size() - 1));
    EXPECT_FALSE(cached_image_ref(repo, cache, "cut"));
    EXPECT_FALSE(std::filesystem::exists(cache / "cut.png"));
  };
  if (!image_urls_enabled()) check_cut();
  enable_image_urls();
  EXPECT_TRUE(image_urls_enabled());
  check_cut();
  EXPECT_EQ(cached_image_ref(repo, cache, "abc"), image_url(repo, "abc"));
  // With URLs on, the existing file wins and the bytes handed in are not used.
  EXPECT_EQ(image_ref_for(repo, cache, "abc", other), image_url(repo, "abc"));
  // A folder in the file's place, or no file (the cache write failed): none, or the bytes inline.
  EXPECT_FALSE(cached_image_ref(repo, cache, "dir"));
  EXPECT_EQ(image_ref_for(repo, cache, "dir", other), other_uri);
  EXPECT_FALSE(cached_image_ref(repo, cache, "missing"));
  EXPECT_EQ(image_ref_for(repo, cache, "missing", other), other_uri);
}

TEST(ImageCache, WritesThroughATemporaryFileIntoANewFolder) {
  TempDir dir;
  const auto cache = dir / "a" / "cache";
  write_cached_png(cache, "k1", as_bytes(kPng));
  EXPECT_EQ(test::text_of(cache / "k1.png"), kPng);
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(cache)) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1u);  // no temporary left behind
  write_cached_png(dir / "file-not-folder" / "x", "k", as_bytes(kPng));  // errors are swallowed
  test::write_all(dir / "file-not-folder", "x");
  write_cached_png(dir / "file-not-folder", "k", as_bytes(kPng));
}

// A cache folder with files of chosen sizes and ages (seconds before now), in that order.
struct AgedFile {
  const char* name;
  // Bytes of filler, not PNG data: the size and prune tests do not need the content to be an
  // image.
  size_t size;
  int64_t age;
};

// Can be called again on the same folder to add files. The clock is read once per call, so equal
// ages give equal times.
void make_files(const std::filesystem::path& cache, std::initializer_list<AgedFile> files) {
  std::filesystem::create_directories(cache);
  const int64_t now = time(nullptr);
  for (const AgedFile& f : files) {
    test::write_all(cache / f.name, std::string(f.size, 'x'));
    set_mtime(cache / f.name, now - f.age);
  }
}

TEST(ImageCache, PruneRemovesTheOldestImagesDownToTheLimit) {
  struct Case {
    uint64_t limit;
    uint64_t removed;
    std::vector<std::string> left;
  };
  // The five images hold 600 bytes. At 599 removing b, the oldest, leaves 500; at 300 a goes too
  // and leaves exactly 300. At 0 e follows, 400 bytes removed in all, and c and d stay for their
  // ages of 30 and 0 seconds.
  const Case cases[] = {
      {600, 0, {"a.png", "b.png", "c.png", "d.png", "e.png"}},  // exactly at the limit
      {599, 100, {"a.png", "c.png", "d.png", "e.png"}},         // the oldest goes first
      {300, 300, {"c.png", "d.png", "e.png"}},
      {0, 400, {"c.png", "d.png"}},  // files of the last ten minutes stay even over the limit
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto cache = dir / "cache";
    // The last four are old but are not images by name: upper-case suffix, temporary, marker, and
    // a suffix with nothing before it. Three of them hold 900 bytes each, so counting them would
    // already break the first case.
    make_files(cache, {{"a.png", 200, 5000}, {"b.png", 100, 90000}, {"c.png", 100, 30}, {"d.png", 100, 0},
                       {"e.png", 100, 4000}, {"x.PNG", 900, 90000}, {"t.png.1-2.tmp", 900, 90000},
                       {".last-prune", 0, 90000}, {".png", 900, 90000}});
    EXPECT_EQ(prune_image_cache(cache, c.limit), c.removed) << c.limit;
    std::vector<std::string> left;
    for (const char* n : {"a.png", "b.png", "c.png", "d.png", "e.png"})
      if (std::filesystem::exists(cache / n)) left.push_back(n);
    EXPECT_EQ(left, c.left) << c.limit;
    for (const char* n : {"x.PNG", "t.png.1-2.tmp", ".last-prune", ".png"}) EXPECT_TRUE(std::filesystem::exists(cache / n)) << n;
  }
  TempDir dir;
  EXPECT_EQ(prune_image_cache(dir / "none", 0), 0u);
  EXPECT_EQ(image_cache_size(dir / "none"), 0u);
}

TEST(ImageCache, EqualTimesArePrunedInListingOrder) {
  TempDir dir;
  const auto cache = dir / "cache";
  make_files(cache, {{"p.png", 100, 5000}, {"q.png", 100, 5000}, {"r.png", 100, 5000}});
  std::vector<std::string> listed;
  // The order is taken from the folder itself, as the library does not specify it; prune is
  // expected to walk the unchanged folder the same way.
  for (const auto& e : std::filesystem::directory_iterator(cache)) listed.push_back(e.path().filename());
  // One removal leaves 200 bytes, still over 150; the second leaves 100, so 200 are removed and
  // the third file stays.
  EXPECT_EQ(prune_image_cache(cache, 150), 200u);
  EXPECT_FALSE(std::filesystem::exists(cache / listed[0]));
  EXPECT_FALSE(std::filesystem::exists(cache / listed[1]));
  EXPECT_TRUE(std::filesystem::exists(cache / listed[2]));
}

TEST(ImageCache, SizeAndPruneNeverFollowLinks) {
  TempDir dir;
  const auto cache = dir / "cache";
  make_files(cache, {{"a.png", 100, 5000}});
  make_files(dir / "elsewhere", {{"big.png", 1000, 5000}});
  std::filesystem::create_directories(cache / "folder.png");
  // Following this link would add 1000 bytes to the size and put a file outside the cache at risk
  // of removal.
  std::filesystem::create_symlink(dir / "elsewhere" / "big.png", cache / "link.png");
  EXPECT_EQ(image_cache_size(cache), 100u);  // the folder and the link count 0
  prune_image_cache(cache, 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "elsewhere" / "big.png"));
  EXPECT_TRUE(std::filesystem::is_directory(cache / "folder.png"));
  // A cache folder that is itself a link is not walked.
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "linked-cache");
  EXPECT_EQ(image_cache_size(dir / "linked-cache"), 0u);
  EXPECT_EQ(prune_image_cache(dir / "linked-cache", 0), 0u);
  EXPECT_TRUE(std::filesystem::exists(dir / "elsewhere" / "big.png"));
}

TEST(ImageCache, PeriodicPruneRunsWhenTheMarkerIsOldMissingOrInTheFuture) {
  struct Case {
    std::optional<int64_t> marker_age;
    bool prunes;
  };
  // Ages are set in whole seconds and read in nanoseconds, so the recent marker keeps a margin below
  // ten minutes: at 599 s, a second boundary passed during the test made it due.
  const Case cases[] = {{std::nullopt, true}, {590, false}, {601, true}, {-3600, true}};
  for (const Case& c : cases) {
    TempDir dir;
    const auto cache = dir / "cache";
    make_files(cache, {{"a.png", 100, 5000}});
    if (c.marker_age) make_files(cache, {{".last-prune", 0, *c.marker_age}});
    // With a limit of 0 and an image 5000 seconds old, a prune that runs must remove it, so the
    // image's absence shows whether one ran.
    prune_image_cache_if_due(cache, 0);
    EXPECT_EQ(!std::filesystem::exists(cache / "a.png"), c.prunes) << c.marker_age.value_or(-1);
    if (c.prunes) {
      EXPECT_NEAR(mtime_seconds(cache / ".last-prune"), time(nullptr), 5);
    }
  }
}

TEST(ImageCache, ResetEmptiesOnlyAStaleCache) {
  struct Case {
    std::optional<std::string> marker;
    bool stale;
  };
  // White space around the text is ignored, and a missing marker or invalid UTF-8 leaves the
  // images alone; a readable text other than box1, even an empty one, makes the cache stale.
  const Case cases[] = {
      {std::nullopt, false}, {"box1", false}, {"box1\n", false}, {"  box1 \r\n", false},
      {"\xff\xfe", false}, {"box0", true},  {"", true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto cache = dir / "cache";
    // Age 0 shows that a reset, unlike a prune, does not spare recent files. The result counts
    // 100, not 150, since the upper-case suffix is no image name here.
    make_files(cache, {{"a.png", 100, 0}, {"b.PNG", 50, 0}});
    if (c.marker) test::write_all(cache / ".filter-version", *c.marker);
    // Has to be asked before the reset, which writes the current marker and so ends the staleness.
    EXPECT_EQ(image_cache_is_stale(cache), c.stale) << c.marker.value_or("(none)");
    EXPECT_EQ(reset_stale_image_cache(cache), c.stale ? 100u : 0u);
    EXPECT_EQ(std::filesystem::exists(cache / "a.png"), !c.stale);
    EXPECT_TRUE(std::filesystem::exists(cache / "b.PNG"));
    EXPECT_EQ(test::text_of(cache / ".filter-version"), "box1");
  }
  TempDir dir;
  EXPECT_FALSE(image_cache_is_stale(dir / "none"));
  EXPECT_EQ(reset_stale_image_cache(dir / "none"), 0u);
  // The reset creates the missing folder to hold its marker.
  EXPECT_EQ(test::text_of(dir / "none" / ".filter-version"), "box1");
}

}  // namespace
}  // namespace ptm

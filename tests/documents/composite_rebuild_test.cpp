/*
 * Checks that a composite image cut into tiles can be put together again from the repository, both
 * as a PNG and as bare samples. A PNG is packed into a one-member archive and snapshotted, and the
 * manifest entry read back from the store is the input of both rebuild calls, which run on
 * cpu_pool. Results are compared by decoded pixels and image properties, not by PNG bytes. The
 * last test feeds both calls altered entries and wants the same error text from each.
 */
#include "documents/composite_rebuild.h"

#include <gtest/gtest.h>

#include "kra/composite_png.h"
#include "kra/kra_test_support.h"
#include "kra/unzip_member.h"
#include "snapshot_test_support.h"

namespace ptm {
namespace {

using test::kDoc;

Result<Bytes> rebuild(Repository& repo, const KraEntry& entry) {
  return cpu_pool()->run([&] { return rebuild_composite_png(repo, kDoc, entry); });
}

// The composite entry of a snapshot of a document holding just this PNG.
KraEntry snapshot_composite(Repository& repo, const Bytes& png) {
  const Bytes document = test::build_archive({{"mergedimage.png", png}});
  auto id = test::snapshot(repo, document);
  EXPECT_TRUE(id);
  const KraManifest m = test::stored_manifest(repo, *id);
  EXPECT_EQ(m.entries.size(), 1u);
  // gtest's ASSERT macros cannot be used in a function that returns a value, so an empty manifest
  // gives a default entry here instead of an index past the end.
  return m.entries.empty() ? KraEntry{} : m.entries[0];
}

// The samples come back without a PNG in between, and are those the PNG holds.
void expect_same_samples(Repository& repo, const KraEntry& entry, const DecodedComposite& expected,
                         const std::string& what) {
  auto samples = cpu_pool()->run([&] { return rebuild_composite_samples(repo, kDoc, entry); });
  ASSERT_TRUE(samples) << what << ": " << core_error_message(samples.error());
  EXPECT_EQ(samples->width, expected.width) << what;
  EXPECT_EQ(samples->height, expected.height) << what;
  EXPECT_EQ(samples->alpha, expected.alpha) << what;
  EXPECT_EQ(samples->srgb, expected.srgb) << what;
  EXPECT_TRUE(samples->pixels == expected.pixels) << what;
}

void expect_same_pixels(ByteView rebuilt, const DecodedComposite& expected, const std::string& what) {
  const auto image = decode_composite_png(rebuilt);
  ASSERT_TRUE(image) << what;
  EXPECT_EQ(image->width, expected.width) << what;
  EXPECT_EQ(image->height, expected.height) << what;
  EXPECT_EQ(image->alpha, expected.alpha) << what;
  EXPECT_EQ(image->srgb, expected.srgb) << what;
  EXPECT_TRUE(image->pixels == expected.pixels) << what;
}

TEST(RebuildCompositePng, GivesTheSnapshottedPixelsBack) {
  for (const char* file : {"basic-rgba8.kra", "edges.kra", "layers-mixed.kra", "sequence/story-v3.kra"}) {
    const Bytes png = test::unzip_member(test::fixture(file), "mergedimage.png");
    test::RepoDir dir;
    const KraEntry entry = snapshot_composite(dir.repo(), png);
    // A PNG kept as a raw entry would be refused by the rebuild, so the kind is settled first.
    ASSERT_TRUE(std::holds_alternative<KraEntry::CompositePng>(entry.value)) << file;
    auto rebuilt = rebuild(dir.repo(), entry);
    ASSERT_TRUE(rebuilt) << file << ": " << core_error_message(rebuilt.error());
    expect_same_pixels(*rebuilt, *decode_composite_png(png), file);
    expect_same_samples(dir.repo(), entry, *decode_composite_png(png), file);
  }

  // An RGB image with an sRGB intent, cut into a tile and a narrow one.
  DecodedComposite rgb;
  rgb.width = 300;
  rgb.height = 200;
  rgb.srgb = 1;
  rgb.pixels.resize(300 * 200 * 3);
  // 251 does not divide the row length of 900 bytes, so neighbouring rows differ: row 0 starts
  // with 0, row 1 with 900 % 251 = 147. A shifted row or tile would show.
  for (size_t i = 0; i < rgb.pixels.size(); ++i) rgb.pixels[i] = static_cast<uint8_t>(i % 251);
  test::RepoDir dir;
  const KraEntry entry = snapshot_composite(dir.repo(), *encode_png_composite(rgb.pixels, 300, 200, false, 1));
  const auto& composite = std::get<KraEntry::CompositePng>(entry.value);
  EXPECT_EQ(composite.color, "rgb");
  // Tiles are 256 wide: columns 0 to 255 go into the first and the remaining 44 into the second,
  // and 200 rows fit in one row of tiles.
  ASSERT_EQ(composite.tiles.size(), 2u);
  auto rebuilt = rebuild(dir.repo(), entry);
  ASSERT_TRUE(rebuilt);
  expect_same_pixels(*rebuilt, rgb, "300 x 200 rgb");
  expect_same_samples(dir.repo(), entry, rgb, "300 x 200 rgb");
}

TEST(RebuildCompositePng, AnEntryWithoutTilesIsTransparentBlack) {
  test::RepoDir dir;
  // With no tiles to paint, the width, height and color decide the result: 3 x 2 in rgba gives 24
  // zero bytes.
  const KraEntry entry{KraEntry::CompositePng{"mergedimage.png", 3, 2, "rgba", std::nullopt, std::string(64, 'a'), {}, 0, 0}};
  auto rebuilt = rebuild(dir.repo(), entry);
  ASSERT_TRUE(rebuilt);
  DecodedComposite blank;
  blank.width = 3;
  blank.height = 2;
  blank.alpha = true;
  blank.pixels.assign(3 * 2 * 4, 0);
  expect_same_pixels(*rebuilt, blank, "no tiles");
  expect_same_samples(dir.repo(), entry, blank, "no tiles");
}

TEST(RebuildCompositePng, Refusals) {
  test::RepoDir dir;
  const Bytes png = test::unzip_member(test::fixture("edges.kra"), "mergedimage.png");
  const KraEntry good = snapshot_composite(dir.repo(), png);
  auto with_tile_hash = [&](std::string hash) {
    KraEntry e = good;
    // Index 1 is the tile at 256,0, the position named in the expected message for the missing
    // object; at() throws if the fixture gives fewer than two tiles.
    std::get<KraEntry::CompositePng>(e.value).tiles.at(1).hash = std::move(hash);
    return e;
  };
  // Well formed but not in the store, so it passes the check on the hash's form and fails at the
  // lookup. The path-like hash below gets the other message, that of the form check.
  const std::string missing(64, 'e');
  struct Case {
    const char* what;
    KraEntry entry;
    std::string message;
  };
  const Case cases[] = {
      {"a raw entry", {KraEntry::Raw{"mergedimage.png", missing, false, 0, 0}},
       "corrupted repository index: not a composite entry"},
      {"a tiled entry", {KraEntry::Tiled{"mergedimage.png", "h", {}, 0, 0}},
       "corrupted repository index: not a composite entry"},
      {"a tile the store does not hold", with_tile_hash(missing),
       "stored object missing from objects/: kra:art/cat.kra:tile:mergedimage.png:256,0@" + missing},
      {"a tile hash that is no content hash", with_tile_hash("../../../etc/passwd"),
       "corrupted repository index: a composite tile has no valid content hash"},
  };
  for (const auto& c : cases) {
    auto rebuilt = rebuild(dir.repo(), c.entry);
    ASSERT_FALSE(rebuilt) << c.what;
    EXPECT_EQ(core_error_message(rebuilt.error()), c.message) << c.what;
    auto samples = cpu_pool()->run([&] { return rebuild_composite_samples(dir.repo(), kDoc, c.entry); });
    ASSERT_FALSE(samples) << c.what;
    EXPECT_EQ(core_error_message(samples.error()), c.message) << c.what;
  }
}

}  // namespace
}  // namespace ptm

#include "render/diff_mask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/content_hash.h"
#include "render/cache_key.h"
#include "render/image_cache.h"
#include "render/render_test_support.h"
#include "support/test_support.h"

namespace ptm::test {
namespace {

struct OutlineCase {
  const char* what;
  uint64_t w, h;
  std::vector<uint8_t> mask;
  const char* want;  // nullptr: no outline
};

TEST(TraceChangeOutline, FollowsTheBordersOfTheMarkedCells) {
  const std::vector<uint8_t> ring = {1, 1, 1, 1, 0, 1, 1, 1, 1};
  const OutlineCase cases[] = {
      {"one pixel", 1, 1, {1}, "M0.0000 0.0000L0.0000 1.0000L1.0000 1.0000L1.0000 0.0000L0.0000 0.0000Z"},
      {"two pixels", 2, 1, {1, 1},
       "M0.0000 0.0000L0.0000 1.0000L0.5000 1.0000L1.0000 1.0000L1.0000 0.0000L0.5000 0.0000L0.0000 0.0000Z"},
      {"diagonal", 2, 2, {1, 0, 0, 1},
       "M0.0000 0.0000L0.0000 0.5000L0.5000 0.5000L1.0000 0.5000L1.0000 1.0000L0.5000 1.0000L0.5000 0.5000L0.5000 "
       "0.0000L0.0000 0.0000Z"},
      {"empty mask", 0, 0, {}, nullptr},
      {"nothing changed", 3, 1, {0, 0, 0}, nullptr},
  };
  for (const OutlineCase& c : cases) {
    const auto outline = trace_change_outline(c.mask, c.w, c.h);
    if (!c.want) {
      EXPECT_FALSE(outline) << c.what;
      continue;
    }
    ASSERT_TRUE(outline) << c.what;
    EXPECT_EQ(*outline, c.want) << c.what;
  }
  const auto holed = trace_change_outline(ring, 3, 3);
  ASSERT_TRUE(holed);
  EXPECT_EQ(holed->rfind("M0.0000 0.0000L0.0000 0.3333", 0), 0u) << *holed;
  const std::string hole = "M0.3333 0.3333L0.3333 0.6667L0.6667 0.6667L0.6667 0.3333L0.3333 0.3333Z";
  EXPECT_EQ(holed->substr(holed->size() - hole.size()), hole);
  EXPECT_EQ(std::count(holed->begin(), holed->end(), 'M'), 2);
}

// Exact binary ties in the fifth digit round to even, as printf does.
TEST(TraceChangeOutline, WritesPointsWithFourDigitsRoundingTiesToEven) {
  std::vector<uint8_t> mask(32, 0);
  mask[1] = 1;  // corners at 1/32 = 0.03125 and 2/32 = 0.0625
  const auto outline = trace_change_outline(mask, 32, 1);
  ASSERT_TRUE(outline);
  EXPECT_EQ(*outline, "M0.0312 0.0000L0.0312 1.0000L0.0625 1.0000L0.0625 0.0000L0.0312 0.0000Z");
  mask.assign(32, 0);
  mask[3] = 1;  // 3/32 = 0.09375 rounds up to the even 0.0938
  EXPECT_EQ(trace_change_outline(mask, 32, 1)->substr(0, 13), "M0.0938 0.000");
}

TEST(TraceChangeOutline, UsesACoarseGridAndGivesUpOnRaggedChanges) {
  // 1000 x 500 is traced on 200 x 100 cells: one pixel marks a cell of 5 x 5 pixels.
  std::vector<uint8_t> mask(1000 * 500, 0);
  mask[0] = 1;
  EXPECT_EQ(*trace_change_outline(mask, 1000, 500),
            "M0.0000 0.0000L0.0000 0.0100L0.0050 0.0100L0.0050 0.0000L0.0000 0.0000Z");
  // A checkerboard of 200 x 200 cells has 80000 border edges.
  std::vector<uint8_t> board(200 * 200);
  for (size_t y = 0; y < 200; ++y)
    for (size_t x = 0; x < 200; ++x) board[y * 200 + x] = (x + y) % 2;
  EXPECT_FALSE(trace_change_outline(board, 200, 200));
}

std::vector<Pixel> solid(size_t n, Pixel p) { return std::vector<Pixel>(n, p); }

TEST(MakeDiffMask, MarksPixelsBeyondTheThreshold) {
  const Pixel base{100, 100, 100, 100};
  struct Case {
    Pixel later;
    int32_t threshold;
    bool changed;
  };
  const Case cases[] = {
      {{116, 84, 116, 84}, 16, false}, {{117, 100, 100, 100}, 16, true}, {{100, 100, 100, 117}, 16, true},
      {{101, 100, 100, 100}, 0, true}, {{100, 100, 100, 100}, 0, false},
  };
  for (const Case& c : cases) {
    const auto mask = on_pool([&] { return make_diff_mask(png_of({base}, 1, 1), png_of({c.later}, 1, 1), c.threshold); });
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->bbox.has_value(), c.changed) << c.threshold;
    EXPECT_EQ(pixel_at(decoded(mask->png).pixels, 0), (c.changed ? Pixel{224, 123, 57, 128} : Pixel{0, 0, 0, 0}));
  }
  EXPECT_FALSE(on_pool([&] { return make_diff_mask(Bytes{1}, png_of({base}, 1, 1), 0); }));
  EXPECT_FALSE(on_pool([&] { return make_diff_mask(png_of({base}, 1, 1), Bytes{1}, 0); }));
}

TEST(MakeDiffMask, IdenticalImagesCarryNoneAndNoOutlineChunk) {
  TempDir dir;
  const Bytes png = png_of(solid(12, {1, 2, 3, 4}), 4, 3);
  const auto mask = on_pool([&] { return make_diff_mask(png, png, 16); });
  ASSERT_TRUE(mask);
  EXPECT_FALSE(mask->outline);
  EXPECT_FALSE(mask->bbox);
  EXPECT_EQ(decoded(mask->png).pixels, Bytes(48, 0));
  write_all(dir / "m.png", mask->png);
  const auto chunks = decode_diff_mask_png(dir / "m.png");
  ASSERT_TRUE(chunks);  // "none" is chunk data without a box
  EXPECT_FALSE(chunks->bbox);
  EXPECT_FALSE(chunks->outline);
}

TEST(MakeDiffMask, ComparesAtTheLaterSizeSamplingTheEarlier) {
  // 2 x 1 earlier against 4 x 2 later: each earlier pixel stands for a 2 x 2 block.
  const Bytes earlier = png_of({{0, 0, 0, 255}, {9, 9, 9, 255}}, 2, 1);
  const Bytes later = png_of(solid(8, {0, 0, 0, 255}), 4, 2);
  const auto mask = on_pool([&] { return make_diff_mask(earlier, later, 0); });
  ASSERT_TRUE(mask);
  const RgbaImage image = decoded(mask->png);
  EXPECT_EQ(image.width, 4u);
  EXPECT_EQ(image.height, 2u);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(pixel_at(image.pixels, i)[3], (i % 4) >= 2 ? 128 : 0) << i;
  ASSERT_TRUE(mask->bbox);
  EXPECT_EQ(*mask->bbox, (MaskBox{0.5, 0, 0.5, 1}));
  // A later image beyond the cap is compared at 2048 on its longer side.
  const Bytes wide_a(4096 * 1024 * 4, 0), wide_b(4096 * 1024 * 4, 0);
  const auto big = on_pool([&] {
    return make_diff_mask(*encode_png(wide_a, 4096, 1024), *encode_png(wide_b, 4096, 1024), 0);
  });
  ASSERT_TRUE(big);
  EXPECT_EQ(decoded(big->png).width, 2048u);
  EXPECT_EQ(decoded(big->png).height, 512u);
}

// Strokes reaching every edge, a cell border and a lone pixel, on pictures large enough to be split
// among the workers: the highlight, its box and its outline stay what they were when they were made
// one row after another, since cached highlights are read back as they were written.
TEST(MakeDiffMask, ALargeHighlightIsTheSameWhateverTheWorkers) {
  constexpr uint32_t kW = 1031, kH = 707;
  RgbaImage a{Bytes(uint64_t{kW} * kH * 4), kW, kH};
  for (size_t i = 0; i < a.pixels.size(); ++i) a.pixels[i] = static_cast<uint8_t>(i * 7 + i / 4099);
  RgbaImage b = a;
  const auto touch = [&](uint32_t x, uint32_t y) { b.pixels[(uint64_t{y} * kW + x) * 4 + 1] ^= 0x80; };
  for (uint32_t y = 0; y < kH; ++y) touch(y * (kW - 1) / (kH - 1), y);  // corner to corner
  for (uint32_t x = 0; x < kW; ++x) touch(x, kH - 1);                   // the last row
  for (uint32_t y = 100; y < 300; ++y) touch(kW - 1, y);                // the last column
  touch(500, 3);
  const auto mask = on_pool([&] { return make_diff_mask(a, b, 16); });
  ASSERT_TRUE(mask);
  ASSERT_TRUE(mask->bbox);
  EXPECT_EQ(mask_box_text(mask->bbox), "0 0 1 1");
  ASSERT_TRUE(mask->outline);
  EXPECT_EQ(content_hash(*mask->outline), "e92170e9bb1a02505fb4449e350cae86bd93154cd2114344219c1114a5152ff5");
  EXPECT_EQ(content_hash(mask->png), "90206f7d47ed6eff5fbd2ce4efc17a814749c927be3009b432fcdf86c1b07f12");
}

TEST(MaskBox, TextIsTheShortestDecimalAndReadsBack) {
  std::vector<Pixel> px = solid(8, {0, 0, 0, 0});
  px[0] = {224, 123, 57, 128};
  const Bytes png = png_of(px, 4, 2);
  const auto box = bbox_from_mask(png);
  ASSERT_TRUE(box);
  EXPECT_EQ(mask_box_text(box), "0 0 0.25 0.5");
  EXPECT_EQ(mask_box_text(MaskBox{1.0 / 3, 1, 0.1, 2}), "0.3333333333333333 1 0.1 2");
  EXPECT_EQ(mask_box_text(std::nullopt), "none");
  EXPECT_FALSE(bbox_from_mask(png_of(solid(4, {5, 5, 5, 0}), 2, 2)));
  EXPECT_EQ(outline_from_mask(png), "M0.0000 0.0000L0.0000 0.5000L0.2500 0.5000L0.2500 0.0000L0.0000 0.0000Z");
  EXPECT_FALSE(outline_from_mask(Bytes{1, 2}));
}

TEST(DecodeDiffMaskPng, ReadsTheBoxFromItsTextChunk) {
  struct Case {
    const char* text;
    std::optional<MaskBox> box;
  };
  const Case cases[] = {
      {"0.5 0 0.25 1", MaskBox{0.5, 0, 0.25, 1}},
      {"0.5  0 0.25 1", MaskBox{0.5, 0, 0.25, 1}},  // the empty piece is skipped
      {"0.5 0 0.25", std::nullopt},
      {"none", std::nullopt},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const std::vector<PngText> texts = {{"ptm-outline", "M0Z"}, {"ptm-bbox", c.text}};
    write_all(dir / "m.png", png_of({{0, 0, 0, 0}}, 1, 1, texts));
    const auto chunks = decode_diff_mask_png(dir / "m.png");
    ASSERT_TRUE(chunks) << c.text;
    EXPECT_EQ(chunks->bbox, c.box) << c.text;
    EXPECT_EQ(chunks->outline, "M0Z");
  }
  write_all(dir / "plain.png", png_of({{0, 0, 0, 0}}, 1, 1));
  EXPECT_FALSE(decode_diff_mask_png(dir / "plain.png"));
  EXPECT_FALSE(decode_diff_mask_png(dir / "missing.png"));
  write_all(dir / "junk.png", "not a png");
  EXPECT_FALSE(decode_diff_mask_png(dir / "junk.png"));
}

TEST(LoadDiffOverlay, UsesTheChunksOrElseThePixels) {
  TempDir dir;
  const auto cache = dir / "cache";
  const Bytes earlier = png_of(solid(4, {0, 0, 0, 255}), 2, 2);
  std::vector<Pixel> changed = solid(4, {0, 0, 0, 255});
  changed[3] = {255, 0, 0, 255};
  const auto mask = on_pool([&] { return make_diff_mask(earlier, png_of(changed, 2, 2), 16); });
  ASSERT_TRUE(mask);
  write_cached_png(cache, "with", mask->png);
  // The same mask without its text chunks, as an older cache may hold it.
  std::vector<Pixel> bare = solid(4, {0, 0, 0, 0});
  bare[3] = {224, 123, 57, 128};
  write_cached_png(cache, "bare", png_of(bare, 2, 2));
  for (const char* key : {"with", "bare"}) {
    const auto overlay = on_pool([&] { return load_diff_overlay(dir.path(), key); });
    ASSERT_TRUE(overlay) << key;
    EXPECT_EQ(overlay->bbox, (MaskBox{0.5, 0.5, 0.5, 0.5})) << key;
    EXPECT_EQ(overlay->outline, mask->outline) << key;
  }
  EXPECT_FALSE(on_pool([&] { return load_diff_overlay(dir.path(), "missing"); }));
}

}  // namespace
}  // namespace ptm::test

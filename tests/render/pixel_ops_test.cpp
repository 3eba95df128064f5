/*
 * Checks the pixel operations against small hand-worked values and against each other: box
 * resampling, layer blending, thumbnail and preview sizing, and PNG encoding and decoding. Most
 * tests walk a table of cases and run the operation through on_pool, which hands back the lambda's
 * result for the checks. Faster or split-up paths are held to a simpler one, so banded reduction
 * must equal whole-image reduction and a composite made from samples must equal the one made from
 * its PNG. Encoded pictures are also read back with libspng directly, so that a mistake shared by
 * the encoder and its matching decoder would still show.
 */
#include "render/pixel_ops.h"

#include <gtest/gtest.h>
#include <spng.h>

#include <functional>
#include <optional>
#include <random>
#include <string>

#include "kra/png_test_support.h"
#include "render/render_test_support.h"
#include "render/rgba_image.h"

namespace ptm::test {
namespace {

// Colour is weighted by alpha while alpha itself is a plain mean. In the last case red is (100*1 +
// 200*3) / 4 = 175 and alpha is (1 + 3) / 2 = 2; in the first, alpha 127.5 rounds up to 128 and
// the clear blue pixel adds no colour. A box with no alpha at all has nothing to divide by and
// must come out as four zeros.
TEST(DownscaleBox, AveragesByAlphaAndRoundsHalfUp) {
  struct Case {
    std::vector<Pixel> in;
    Pixel want;
  };
  const Case cases[] = {
      {{{255, 0, 0, 255}, {0, 0, 255, 0}}, {255, 0, 0, 128}},
      {{{0, 0, 0, 255}, {255, 255, 255, 255}}, {128, 128, 128, 255}},
      {{{10, 200, 30, 0}, {90, 40, 250, 0}}, {0, 0, 0, 0}},
      {{{100, 50, 0, 1}, {200, 150, 100, 3}}, {175, 125, 75, 2}},
  };
  for (const Case& c : cases) {
    const Bytes out = on_pool([&] { return downscale_box(pixels_of(c.in), 2, 1, 1, 1); });
    EXPECT_EQ(pixel_at(out, 0), c.want);
  }
}

TEST(DownscaleBox, BoxesFollowTheIntegerRuleAndAlsoEnlarge) {
  // 5 columns to 2: boxes [0, 2) and [2, 5); 1 column to 3: every target takes the one pixel.
  const std::vector<Pixel> row = {{0, 0, 0, 255}, {0, 0, 0, 255}, {255, 0, 0, 255}, {255, 0, 0, 255}, {0, 0, 0, 255}};
  const Bytes two = on_pool([&] { return downscale_box(pixels_of(row), 5, 1, 2, 1); });
  EXPECT_EQ(pixel_at(two, 0), (Pixel{0, 0, 0, 255}));
  // The second box holds red values 255, 255 and 0, so the mean is 510 / 3 = 170. A box starting
  // one column earlier or ending one earlier would give another value.
  EXPECT_EQ(pixel_at(two, 1), (Pixel{170, 0, 0, 255}));
  const Bytes three = on_pool([&] { return downscale_box(pixels_of({{9, 8, 7, 6}}), 1, 1, 3, 1); });
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(pixel_at(three, i), (Pixel{9, 8, 7, 6}));
}

// Bands of any height, from one row to the whole, reduce, shrink or enlarge to the same bytes as the
// whole image; three-channel rows as the same rows made opaque.
TEST(BoxReducer, BandsGiveTheWholeImagesResult) {
  struct Case {
    uint32_t sw, sh, dw, dh;
  };
  // The shapes cover uneven reduction on both axes, an unchanged width, enlargement on both axes,
  // an unchanged height, and 600 rows gathered into a single target row.
  const Case cases[] = {{301, 203, 97, 61}, {64, 300, 64, 41}, {5, 7, 11, 13}, {40, 9, 3, 9}, {17, 600, 2, 1}};
  // A fixed seed gives the same bytes on each run, so a failing shape and band height can be
  // reproduced.
  std::mt19937 random(11);
  for (const Case& c : cases) {
    Bytes rgba(uint64_t{c.sw} * c.sh * 4);
    for (uint8_t& b : rgba) b = static_cast<uint8_t>(random());
    Bytes rgb, opaque = rgba;
    for (size_t i = 0; i < rgba.size(); i += 4) {
      // The three-channel source is the same random colour with alpha dropped. Its reference is
      // the copy with alpha 255, since weighting by the random alpha would give different
      // averages.
      rgb.insert(rgb.end(), rgba.begin() + i, rgba.begin() + i + 3);
      opaque[i + 3] = 255;
    }
    const Bytes want = on_pool([&] { return downscale_box(rgba, c.sw, c.sh, c.dw, c.dh); });
    const Bytes want_opaque = on_pool([&] { return downscale_box(opaque, c.sw, c.sh, c.dw, c.dh); });
    // Bands of 2, 3 and 64 rows generally do not line up with the target rows' boxes, so a box's
    // sums have to carry over from one add_rows call to the next. With c.sh the whole image
    // arrives in one call.
    for (const uint32_t band : {1u, 2u, 3u, 64u, c.sh}) {
      for (const uint32_t channels : {3u, 4u}) {
        const Bytes& source = channels == 4 ? rgba : rgb;
        const Bytes got = on_pool([&] {
          BoxReducer reducer(c.sw, c.sh, c.dw, c.dh, channels);
          for (uint32_t first = 0; first < c.sh; first += band) {
            // The last band may be shorter: 203 rows in bands of 64 end with one of 11. Without
            // the cap the view below would run past the source.
            const uint32_t rows = std::min(band, c.sh - first);
            // Rows are handed over from top to bottom without gaps, and finish is called only
            // after the last one. The view holds just this band's bytes, while first still counts
            // rows from the top of the image.
            reducer.add_rows(first, rows,
                             ByteView(source).subspan(uint64_t{first} * c.sw * channels, uint64_t{rows} * c.sw * channels));
          }
          return reducer.finish();
        });
        EXPECT_EQ(got, channels == 4 ? want : want_opaque)
            << c.sw << "x" << c.sh << " to " << c.dw << "x" << c.dh << ", bands of " << band << ", " << channels;
      }
    }
  }
}

// One source pixel laid over one destination pixel. The opacity belongs to the source layer only;
// the destination is drawn with normal at full opacity.
struct BlendCase {
  const char* mode;
  Pixel src;
  Pixel dst;
  float opacity;
  Pixel want;
};

// With opaque pixels, multiply gives 100 * 200 / 255 = 78, and screen gives 100 + 200 - 78.4 =
// 222. Overlay picks its formula by the destination: 200 is in the upper half, so 255 - 2 * 155 *
// 55 / 255 = 188, while 100 is in the lower half, so 2 * 200 * 100 / 255 = 157. Two pixels of
// alpha 128 under normal reach 192, and colour is divided by that alpha again. A mode in the wrong
// case blends as normal, and opacity 7 acts as 1.
constexpr BlendCase kBlends[] = {
    {"normal", {0, 0, 255, 128}, {255, 0, 0, 255}, 1.0f, {127, 0, 128, 255}},
    {"multiply", {100, 200, 250, 255}, {200, 100, 50, 255}, 1.0f, {78, 78, 49, 255}},
    {"screen", {100, 200, 250, 255}, {200, 100, 50, 255}, 1.0f, {222, 222, 251, 255}},
    {"overlay", {100, 200, 250, 255}, {200, 100, 50, 255}, 1.0f, {188, 157, 98, 255}},
    {"add", {100, 200, 250, 255}, {200, 100, 50, 255}, 1.0f, {255, 255, 255, 255}},
    {"normal", {100, 200, 250, 128}, {10, 20, 30, 128}, 1.0f, {70, 140, 177, 192}},
    {"Multiply", {100, 200, 250, 255}, {200, 100, 50, 255}, 1.0f, {100, 200, 250, 255}},
    {"normal", {100, 200, 250, 0}, {10, 20, 30, 128}, 1.0f, {10, 20, 30, 128}},
    {"normal", {100, 200, 250, 255}, {10, 20, 30, 128}, 0.0f, {10, 20, 30, 128}},
    {"normal", {100, 200, 250, 255}, {10, 20, 30, 128}, 7.0f, {100, 200, 250, 255}},
};

TEST(CompositeLayers, BlendsByTheModeFormulas) {
  for (const BlendCase& c : kBlends) {
    // Layers are listed from bottom to top, so the destination comes first. It lands on an empty
    // canvas and must arrive there unchanged for the expected values to hold.
    const std::vector<CompositeLayer> layers = {{png_of({c.dst}, 1, 1), "normal", 1.0f},
                                                {png_of({c.src}, 1, 1), c.mode, c.opacity}};
    const auto png = on_pool([&] { return composite_layers(layers); });
    ASSERT_TRUE(png) << c.mode;
    EXPECT_EQ(pixel_at(decoded(*png).pixels, 0), c.want) << c.mode << " opacity " << c.opacity;
  }
}

TEST(CompositeLayers, TheFirstDecodableLayerFixesTheCanvas) {
  const Bytes small = png_of({{1, 2, 3, 255}}, 1, 1);
  const Bytes wide = png_of({{9, 9, 9, 255}, {9, 9, 9, 255}}, 2, 1);
  const Bytes junk = {1, 2, 3};
  // An undecodable layer is skipped; the first decodable one fixes 2 x 1 even at opacity 0; a
  // layer of another size is left out.
  const std::vector<CompositeLayer> layers = {{junk, "normal", 1}, {wide, "normal", 0}, {small, "normal", 1}};
  const auto png = on_pool([&] { return composite_layers(layers); });
  ASSERT_TRUE(png);
  const RgbaImage image = decoded(*png);
  EXPECT_EQ(image.width, 2u);
  // Two pixels of four zero bytes: the wide layer adds nothing at opacity 0, and the small one
  // would have left 1, 2, 3, 255 in the first pixel had it been drawn.
  EXPECT_EQ(image.pixels, Bytes(8, 0));
  const std::vector<CompositeLayer> nothing = {{junk, "normal", 1}};
  EXPECT_FALSE(on_pool([&] { return composite_layers(nothing); }));
}

// Names are matched exactly, including case, with and without the svg: prefix where both forms are
// listed. A name outside the known set, such as burn or Screen, falls back to normal rather than
// failing.
TEST(ViewBlendMode, MapsKritaOpsExactly) {
  const std::pair<const char*, const char*> cases[] = {
      {"add", "add"},           {"linear_dodge", "add"},     {"screen", "screen"},     {"svg:screen", "screen"},
      {"overlay", "overlay"},   {"svg:overlay", "overlay"},  {"multiply", "multiply"}, {"svg:multiply", "multiply"},
      {"Screen", "normal"},     {"normal", "normal"},        {"burn", "normal"},       {"", "normal"},
  };
  for (const auto& [op, want] : cases) EXPECT_EQ(view_blend_mode(op), want) << op;
}

TEST(Thumbnail, SizesFollowTheLongerSide) {
  struct Case {
    uint32_t w, h, tw, th;
  };
  // The longer side is capped at 128 and the other scaled and rounded: 100 * 128 / 300 = 42.7
  // gives 43. For 1000 x 3 the short side would be 0.38, so it is held at 1 to keep the picture
  // from vanishing.
  const Case cases[] = {{128, 64, 128, 64}, {300, 100, 128, 43}, {257, 100, 128, 50}, {1000, 3, 128, 1}, {3, 1000, 1, 128}};
  for (const Case& c : cases) {
    Bytes pixels(uint64_t{c.w} * c.h * 4);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7);
    const auto png = on_pool([&] { return make_thumbnail_png(pixels, c.w, c.h); });
    ASSERT_TRUE(png);
    const RgbaImage image = decoded(*png);
    EXPECT_EQ(image.width, c.tw) << c.w << "x" << c.h;
    EXPECT_EQ(image.height, c.th) << c.w << "x" << c.h;
    // A picture that fits is not resampled.
    if (c.w == c.tw && c.h == c.th) {
      EXPECT_EQ(image.pixels, pixels);
    }
  }
  // A picture with no pixels gives no thumbnail instead of an empty PNG.
  EXPECT_FALSE(on_pool([] { return make_thumbnail_png({}, 0, 0); }));
}

TEST(FitLongestSide, CapsAtTheLimitRoundingHalfAway) {
  struct Case {
    uint64_t w, h;
    uint32_t ow, oh;
  };
  // The expected sizes rest on a limit of 2048. 2049 x 100 scales its height to 99.95, which
  // rounds to 100 where truncation would give 99; 5000 x 1 scales to 0.41 and is raised to 1.
  const Case cases[] = {{4000, 3000, 2048, 1536}, {3000, 4000, 1536, 2048}, {5000, 1, 2048, 1},
                        {2048, 2048, 2048, 2048}, {2049, 100, 2048, 100},   {10000, 3, 2048, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(fit_longest_side(c.w, c.h, kPreviewSide), std::make_pair(c.ow, c.oh)) << c.w << "x" << c.h;
  }
}

// The PNG's chunk types in file order.
std::vector<std::string> chunk_types(ByteView png) {
  std::vector<std::string> types;
  // Chunks begin after the 8-byte PNG signature. Each has 12 bytes around its data: length, type
  // and checksum, 4 bytes each. The bound keeps the length and type reads inside the buffer.
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t len = uint32_t{png[at]} << 24 | uint32_t{png[at + 1]} << 16 | uint32_t{png[at + 2]} << 8 | png[at + 3];
    types.emplace_back(reinterpret_cast<const char*>(png.data() + at + 4), 4);
    // The stored length counts the data alone, so the 12 framing bytes are added. IHDR has 13 data
    // bytes, which puts the next chunk at 8 + 25 = 33.
    at += 12 + len;
  }
  return types;
}

TEST(Png, RoundTripsWithTextBeforeTheImageData) {
  std::vector<Pixel> px;
  // The first pixel is {0, 255, 0, 0}, so the round trip also requires colour beneath zero alpha
  // to survive.
  for (int i = 0; i < 6; ++i) px.push_back({uint8_t(i * 40), uint8_t(255 - i), uint8_t(i), uint8_t(i * 50)});
  const std::vector<PngText> texts = {{"ptm-bbox", "0 0 1 1"}, {"ptm-outline", "M0.0000 0.0000Z"}};
  const Bytes png = png_of(px, 3, 2, texts);
  const auto types = chunk_types(png);
  ASSERT_GE(types.size(), 4u);
  EXPECT_EQ(types[0], "IHDR");
  EXPECT_EQ(types[1], "tEXt");
  EXPECT_EQ(types[2], "tEXt");
  EXPECT_EQ(types[3], "IDAT");
  EXPECT_EQ(types.back(), "IEND");
  const RgbaImage image = decoded(png);
  EXPECT_EQ(image.width, 3u);
  EXPECT_EQ(image.height, 2u);
  EXPECT_EQ(image.pixels, pixels_of(px));
  // Read back by the library's own decoder, texts included.
  spng_ctx* ctx = spng_ctx_new(0);
  // The context reads from this buffer without copying it, so png has to outlive the context.
  spng_set_png_buffer(ctx, png.data(), png.size());
  uint32_t n = 0;
  // The first call, with no array, only reports how many texts there are; the second fills an
  // array of that size.
  ASSERT_EQ(spng_get_text(ctx, nullptr, &n), 0);
  std::vector<spng_text> read(n);
  ASSERT_EQ(spng_get_text(ctx, read.data(), &n), 0);
  ASSERT_EQ(n, 2u);
  EXPECT_STREQ(read[0].keyword, "ptm-bbox");
  // The keyword and text pointers refer to memory owned by the context, so they are checked before
  // it is freed.
  EXPECT_EQ(std::string(read[1].text, read[1].length), "M0.0000 0.0000Z");
  Bytes out(3 * 2 * 4);
  EXPECT_EQ(spng_decode_image(ctx, out.data(), out.size(), SPNG_FMT_RGBA8, 0), 0);
  EXPECT_EQ(out, pixels_of(px));
  spng_ctx_free(ctx);
}

// Pictures are deflated in strips, each judged by its first samples: noisy paint is stored as it
// is from partway through a strip. Whatever a strip starts and goes on with, the
// picture reads back exactly, by this program's decoder and by the library's.
TEST(Png, PicturesRoundTripWhateverTheirStripsStartWith) {
  constexpr uint32_t w = 512, h = 1500;
  std::mt19937 rng(7);
  // Both noise painters ignore some or all of the position and draw from the shared generator, so
  // their bytes depend on the order in which the picture is filled.
  const auto noise = [&](uint32_t, uint32_t) { return static_cast<uint8_t>(rng()); };
  const auto faint_noise = [&](uint32_t x, uint32_t) { return static_cast<uint8_t>(x / 4 + rng() % 24); };
  const auto smooth = [](uint32_t x, uint32_t y) { return static_cast<uint8_t>((x + y) / 8); };
  struct Case {
    const char* name;
    std::function<uint8_t(uint32_t, uint32_t)> top, bottom;
    uint32_t split;  // the row where the bottom's paint begins
  };
  // Where one painter covers the whole picture, split is h and the bottom one is never called. The
  // mixed cases change paint at row 20 or row 4, so the start of a strip misleads about what
  // follows it.
  const Case cases[] = {
      {"noise", noise, noise, h},
      {"faint noise", faint_noise, faint_noise, h},
      {"smooth", smooth, smooth, h},
      {"noise, then smooth", noise, smooth, 20},
      {"smooth, then noise", smooth, noise, 20},
      {"noise within the first strip's sample", smooth, noise, 4},
  };
  for (const Case& c : cases) {
    Bytes px(uint64_t{w} * h * 4);
    // Here x counts bytes, not pixels: a row has 512 * 4 = 2048 of them, and alpha is painted like
    // the colours.
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w * 4; ++x) px[(uint64_t{y} * w * 4) + x] = (y < c.split ? c.top : c.bottom)(x, y);
    auto png = on_pool([&] { return encode_png(px, w, h); });
    ASSERT_TRUE(png.ok()) << c.name;
    EXPECT_EQ(decoded(*png).pixels, px) << c.name;
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, png->data(), png->size());
    Bytes out(px.size());
    EXPECT_EQ(spng_decode_image(ctx, out.data(), out.size(), SPNG_FMT_RGBA8, 0), 0) << c.name;
    spng_ctx_free(ctx);
    EXPECT_EQ(out, px) << c.name;
  }
}

TEST(Png, EncodeRefusesBadKeywordsAndSizes) {
  const Bytes one = pixels_of({{1, 2, 3, 4}});
  struct Case {
    std::string keyword;
    uint32_t w;
    std::string want;
  };
  // A PNG keyword has 1 to 79 bytes, so 79 passes and 80 is refused while the header is written.
  // The last case claims two pixels but supplies the 4 bytes of one, which fails at the image data
  // instead.
  const Case cases[] = {
      {std::string(80, 'k'), 1, "png header: "},
      {"", 1, "png header: "},
      {std::string(79, 'k'), 1, ""},
      {"ok", 2, "png data: "},
  };
  for (const Case& c : cases) {
    const std::vector<PngText> texts = {{c.keyword, "t"}};
    auto png = on_pool([&] { return encode_png(one, c.w, 1, texts); });
    if (c.want.empty()) {
      EXPECT_TRUE(png.ok()) << c.keyword.size();
      continue;
    }
    ASSERT_FALSE(png.ok()) << c.keyword.size();
    EXPECT_EQ(png.error().kind(), CoreError::MalformedTileBlock);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix
    // and leaves the rest of the message free.
    EXPECT_EQ(png.error().text().rfind(c.want, 0), 0u) << png.error().text();
  }
}

TEST(Png, DecodesOnly8BitRgbAndRgba) {
  const Bytes rgb = {10, 20, 30, 40, 50, 60};
  const Bytes rgba = {10, 20, 30, 40, 50, 60, 70, 80};
  struct Case {
    const char* what;
    Bytes png;
    bool decodes;
  };
  const Case cases[] = {
      {"rgb", spng_png(2, 1, 8, 2, 0, rgb), true},
      {"rgba interlaced", spng_png(2, 1, 8, 6, 1, rgba), true},
      {"rgba with a profile", spng_png(2, 1, 8, 6, 0, rgba, add_profile), true},
      {"grey", spng_png(2, 1, 8, 0, 0, Bytes{1, 2}), false},
      {"grey alpha", spng_png(2, 1, 8, 4, 0, Bytes{1, 2, 3, 4}), false},
      {"16-bit rgba", spng_png(1, 1, 16, 6, 0, Bytes(8, 7)), false},
      {"palette", spng_png(2, 1, 8, 3, 0, Bytes{0, 0},
                           [](spng_ctx* ctx) {
                             // A palette picture needs a palette to be valid. With one entry,
                             // which both pixels index, the file is well formed and can be refused
                             // only for its colour type.
                             spng_plte plte{};
                             plte.n_entries = 1;
                             EXPECT_EQ(spng_set_plte(ctx, &plte), 0);
                           }),
       false},
      {"not a png", Bytes{1, 2, 3}, false},
  };
  for (const Case& c : cases) {
    const auto image = on_pool([&] { return decode_png_rgba(c.png); });
    EXPECT_EQ(image.has_value(), c.decodes) << c.what;
  }
  // RGB gets alpha 255 even with a transparency chunk.
  const auto with_trns = on_pool([&] {
    return decode_png_rgba(spng_png(2, 1, 8, 2, 0, rgb, [](spng_ctx* ctx) {
      spng_trns trns{};
      // The transparent colour equals the first pixel, 10, 20, 30. A decoder that applied the
      // chunk would give that pixel alpha 0 instead of 255.
      trns.red = 10;
      trns.green = 20;
      trns.blue = 30;
      EXPECT_EQ(spng_set_trns(ctx, &trns), 0);
    }));
  });
  ASSERT_TRUE(with_trns);
  EXPECT_EQ(with_trns->pixels, (Bytes{10, 20, 30, 255, 40, 50, 60, 255}));
}

TEST(NormalizeCompositePng, ReducesOnlyLarge8BitColourPictures) {
  // The last argument is really bytes per pixel: 16-bit RGBA passes 8. The even fill of 90 stays
  // 90 under any averaging, so alpha can be checked after reduction.
  const auto filled = [](uint64_t w, uint64_t h, uint64_t channels) { return Bytes(w * h * channels, 90); };
  struct Case {
    const char* what;
    Bytes png;
    uint32_t w, h;  // 0: returned unchanged
  };
  const Case cases[] = {
      {"2048 x 1000 rgba", spng_png(2048, 1000, 8, 6, 0, filled(2048, 1000, 4)), 0, 0},
      {"4000 x 3000 rgb", spng_png(4000, 3000, 8, 2, 0, filled(4000, 3000, 3)), 2048, 1536},
      {"10000 x 3 rgba", spng_png(10000, 3, 8, 6, 0, filled(10000, 3, 4)), 2048, 1},
      {"3000 x 10 grey", spng_png(3000, 10, 8, 0, 0, filled(3000, 10, 1)), 0, 0},
      {"3000 x 10 16-bit", spng_png(3000, 10, 16, 6, 0, filled(3000, 10, 8)), 0, 0},
      {"not a png", Bytes{1, 2, 3}, 0, 0},
  };
  for (const Case& c : cases) {
    const Bytes out = on_pool([&] { return normalize_composite_png(c.png); });
    if (c.w == 0) {
      EXPECT_EQ(out, c.png) << c.what;
      continue;
    }
    const RgbaImage image = decoded(out);
    EXPECT_EQ(image.width, c.w) << c.what;
    EXPECT_EQ(image.height, c.h) << c.what;
    // The expected alpha is read from the case's label, so a label must contain rgba exactly when
    // the picture has alpha. RGB pictures decode with 255.
    const uint8_t alpha = std::string_view(c.what).find("rgba") == std::string_view::npos ? 255 : 90;
    for (size_t i = 3; i < image.pixels.size(); i += 4) ASSERT_EQ(image.pixels[i], alpha) << c.what;
  }
}

// A composite taken from its samples gives the very picture that the PNG rebuilt from them gives
// once made fit for preview, and the pixels that decoding that picture would give.
TEST(NormalizeCompositeSamples, MatchesTheRebuiltPngMadeFit) {
  struct Case {
    const char* what;
    uint32_t w, h;
    bool alpha;
    std::optional<uint8_t> srgb;
  };
  const Case cases[] = {
      {"2100 x 3 rgba", 2100, 3, true, std::nullopt},
      {"3 x 2100 rgb with an sRGB intent", 3, 2100, false, 1},
      {"2048 x 2 rgba, at the limit", 2048, 2, true, std::nullopt},
      {"40 x 30 rgb with an sRGB intent", 40, 30, false, 0},
  };
  for (const Case& c : cases) {
    DecodedComposite samples;
    samples.width = c.w;
    samples.height = c.h;
    samples.alpha = c.alpha;
    samples.srgb = c.srgb;
    samples.pixels.resize(uint64_t{c.w} * c.h * (c.alpha ? 4 : 3));
    // The pattern repeats every 251 bytes, which does not divide the row lengths used here, so
    // neighbouring rows differ and a misplaced row would show.
    for (size_t i = 0; i < samples.pixels.size(); ++i) samples.pixels[i] = static_cast<uint8_t>(i * 7 % 251);
    const Bytes rebuilt = *on_pool([&] { return encode_png_composite(samples.pixels, c.w, c.h, c.alpha, c.srgb); });
    // The reference takes the long way round: samples are encoded to PNG, then that PNG is made
    // fit for preview. The direct path must match it byte for byte, the sRGB intent included.
    const Bytes want = on_pool([&] { return normalize_composite_png(rebuilt); });
    auto got = on_pool([&] { return normalize_composite_samples(samples); });
    ASSERT_TRUE(got) << c.what;
    EXPECT_TRUE(got->png == want) << c.what;
    ASSERT_TRUE(got->pixels) << c.what;
    const RgbaImage from_png = on_pool([&] { return preview_capped(decoded(want)); });
    EXPECT_EQ(got->pixels->width, from_png.width) << c.what;
    EXPECT_EQ(got->pixels->height, from_png.height) << c.what;
    EXPECT_TRUE(got->pixels->pixels == from_png.pixels) << c.what;

    // The same picture read from its PNG keeps the reduced pixels only where it reduced them.
    const PreviewComposite from_bytes = on_pool([&] { return normalize_composite(rebuilt); });
    EXPECT_TRUE(from_bytes.png == want) << c.what;
    // The limit itself does not count as too large: 2048 x 2 is passed on without pixels, while
    // 2100 x 3 is reduced and keeps them. The path from samples has pixels in both cases.
    EXPECT_EQ(from_bytes.pixels.has_value(), std::max(c.w, c.h) > kPreviewSide) << c.what;
    if (from_bytes.pixels) {
      EXPECT_TRUE(from_bytes.pixels->pixels == from_png.pixels) << c.what;
    }
  }
}

}  // namespace
}  // namespace ptm::test

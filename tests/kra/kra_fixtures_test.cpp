// Real documents saved by Krita through archive access, tile blocks and the tile codec together.

#include <gtest/gtest.h>
#include <spng.h>

#include "foundation/core_error.h"
#include "kra/kra_archive.h"
#include "kra/kra_test_support.h"
#include "kra/tile_block.h"
#include "kra/tile_codec.h"

namespace ptm {
namespace {

using test::fixture;
using test::read_all;
using test::read_member;

// Four bytes per pixel in rows without padding, so pixel (x, y) starts at 4 * (y * width + x).
struct Rgba {
  uint32_t width = 0, height = 0;
  Bytes pixels;
};

// EXPECT is used throughout because ASSERT needs a function returning void, and because the
// context must still be freed after a failed step. The decoded size is asked for first, as the
// decoder writes into a buffer the caller provides.
Rgba decode_png_rgba8(ByteView png) {
  Rgba out;
  spng_ctx* ctx = spng_ctx_new(0);
  EXPECT_EQ(spng_set_png_buffer(ctx, png.data(), png.size()), 0);
  spng_ihdr ihdr{};
  EXPECT_EQ(spng_get_ihdr(ctx, &ihdr), 0);
  size_t size = 0;
  EXPECT_EQ(spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size), 0);
  out.pixels.resize(size);
  EXPECT_EQ(spng_decode_image(ctx, out.pixels.data(), size, SPNG_FMT_RGBA8, 0), 0);
  out.width = ihdr.width;
  out.height = ihdr.height;
  spng_ctx_free(ctx);
  return out;
}

// Walks every member of every fixture and leaves out those that are not tile data. A block must be
// rewritten byte for byte.
TEST(KraFixtures, EveryDocumentOpensAndEveryTileBlockRoundTrips) {
  size_t blocks = 0, tiles = 0;
  for (const auto& path : test::fixture_documents()) {
    SCOPED_TRACE(path.string());
    const Bytes bytes = read_all(path);
    auto archive = open_kra_archive(bytes);
    ASSERT_TRUE(archive.ok()) << core_error_message(archive.error());
    ASSERT_GT(archive->member_count(), 0u);
    EXPECT_EQ(archive->member_info(0)->name, "mimetype");
    EXPECT_TRUE(archive->find_member("maindoc.xml").has_value());
    for (uint64_t i = 0; i < archive->member_count(); ++i) {
      const auto info = archive->member_info(i);
      ASSERT_TRUE(info.ok());
      const Bytes member = read_member(*archive, i);
      EXPECT_EQ(member.size(), info->size) << info->name;
      if (!is_tile_data_block(member)) continue;
      SCOPED_TRACE(info->name);
      const auto block = parse_tile_block(member);
      ASSERT_TRUE(block.ok()) << core_error_message(block.error());
      EXPECT_EQ(write_tile_block(*block), member);
      ++blocks;
      // Every payload Krita wrote decodes to one tile's bytes, and our encoding of them decodes back.
      const auto n = tile_pixel_byte_count(block->header);
      ASSERT_TRUE(n.has_value());
      for (const auto& tile : block->tiles) {
        const auto pixels = decode_tile_payload(tile.data, *n);
        ASSERT_TRUE(pixels.has_value()) << tile.x << "," << tile.y;
        // Only the pixels are compared, not the payloads, since our encoder may compress
        // differently from Krita's.
        EXPECT_EQ(decode_tile_payload(encode_tile_payload(*pixels), *n), pixels);
        ++tiles;
      }
    }
  }
  // Without these minimums the test would also pass if no fixture were found or no member were
  // recognised as a tile block.
  EXPECT_GT(blocks, 20u);
  EXPECT_GT(tiles, 100u);
}

// Where the layer's alpha is 255, the pixel Krita stored in the merged image must equal the
// layer's own, which checks tile positions and channel order against an independent rendering.
TEST(KraFixtures, PaintLayerTilesEqualTheCompositeWhereTheLayerIsOpaque) {
  const Bytes bytes = read_all(fixture("basic-rgba8.kra"));
  auto archive = open_kra_archive(bytes);
  ASSERT_TRUE(archive.ok());
  const auto png_index = archive->find_member("mergedimage.png");
  const auto layer_index = archive->find_member("basic/layers/layer2");
  ASSERT_TRUE(png_index && layer_index);
  const Rgba composite = decode_png_rgba8(read_member(*archive, *png_index));
  ASSERT_EQ(composite.width, 256u);
  ASSERT_EQ(composite.height, 192u);

  const auto block = parse_tile_block(read_member(*archive, *layer_index));
  ASSERT_TRUE(block.ok());
  // The trailing space belongs to the key passed to the lookup.
  const int64_t w = header_value(block->header, "TILEWIDTH ");
  const int64_t h = header_value(block->header, "TILEHEIGHT ");
  const int64_t p = header_value(block->header, "PIXELSIZE ");
  ASSERT_EQ(block->tiles.size(), 12u);
  size_t opaque = 0;
  for (const auto& tile : block->tiles) {
    const auto rgba = decode_tile_rgba(tile.data, w, h, p);
    ASSERT_TRUE(rgba.has_value()) << tile.x << "," << tile.y;
    for (int64_t ty = 0; ty < h; ++ty) {
      for (int64_t tx = 0; tx < w; ++tx) {
        // Tile positions are canvas pixels, not tile numbers: with tile.x at 64, tx 3 is column
        // 67. Tiles may reach past the 256 by 192 canvas, where the composite has no pixel to
        // compare.
        const int64_t x = tile.x + tx, y = tile.y + ty;
        if (x < 0 || y < 0 || x >= 256 || y >= 192) continue;
        // The tile's rows are w pixels wide, while the composite's below are 256.
        const uint8_t* layer_px = rgba->data() + 4 * (ty * w + tx);
        if (layer_px[3] != 255) continue;
        const uint8_t* image_px = composite.pixels.data() + 4 * (y * 256 + x);
        ASSERT_TRUE(std::equal(layer_px, layer_px + 4, image_px)) << "pixel " << x << "," << y;
        ++opaque;
      }
    }
  }
  // More than 24576 pixels must have been compared, or a mostly transparent layer would pass with
  // hardly any check.
  EXPECT_GT(opaque, 256u * 192u / 2) << "the gradient covers most of the canvas";
}

}  // namespace
}  // namespace ptm

// Tile payloads: on their own, and as the tiles of a block with the sizes its header gives.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "kra/tile_block.h"
#include "kra/tile_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ptm;
  const ByteView input(data, size);
  if (is_tile_data_block(input)) {
    auto block = parse_tile_block(input);
    if (!block) return 0;
    const int64_t w = header_value(block->header, "TILEWIDTH ");
    const int64_t h = header_value(block->header, "TILEHEIGHT ");
    const int64_t p = header_value(block->header, "PIXELSIZE ");
    const auto pixel_bytes = tile_pixel_byte_count(block->header);
    for (const TileData& tile : block->tiles) {
      if (pixel_bytes) {
        const auto pixels = decode_tile_payload(tile.data, *pixel_bytes);
        fuzz::require(!pixels || pixels->size() == *pixel_bytes, "decoded tile has the header's size");
      }
      (void)decode_tile_rgba(tile.data, w, h, p);
    }
    return 0;
  }
  fuzz::InputSplitter in(data, size);
  const int64_t side = int64_t{in.u8()} * 8 + 1;  // 1..2041, so too-large sides are tried as well
  const ByteView payload = in.rest();
  const uint64_t pixel_bytes = static_cast<uint64_t>(side * side * 4);
  const auto pixels = decode_tile_payload(payload, pixel_bytes);
  fuzz::require(!pixels || pixels->size() == pixel_bytes, "decoded tile has the requested size");
  const auto rgba = decode_tile_rgba(payload, side, side, 4);
  fuzz::require(!rgba || rgba->size() == pixel_bytes, "interleaved tile has width x height x 4 bytes");

  // Any pixels make a payload that decodes back to them.
  const Bytes encoded = encode_tile_payload(payload);
  const auto decoded = decode_tile_payload(encoded, payload.size());
  fuzz::require(decoded && *decoded == Bytes(payload.begin(), payload.end()), "payload round trip");
  return 0;
}

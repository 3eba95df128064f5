// Tile-data blocks as the layer members of a document hold them.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "kra/tile_block.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ptm;
  const ByteView input(data, size);
  (void)is_tile_data_block(input);
  auto block = parse_tile_block(input);
  if (!block) return 0;
  (void)tile_pixel_byte_count(block->header);
  (void)header_value(block->header, "DATA ");
  // Only a block that writing gives back exactly may be stored as its tiles.
  const Bytes written = write_tile_block(*block);
  fuzz::require(writes_back_exactly(*block, input) == std::equal(written.begin(), written.end(), input.begin(), input.end()),
                "a block writes back exactly when its written bytes are the input");
  fuzz::require(writes_back_exactly(*block, written), "a written block writes back exactly");
  // Writing a parsed block and parsing it again must give the same block.
  auto again = parse_tile_block(written);
  fuzz::require(again.ok(), "a written block parses");
  fuzz::require(*again == *block, "a written block parses to the same block");
  return 0;
}

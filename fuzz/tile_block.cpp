// Tile-data blocks as the layer members of a document hold them.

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
  // Writing a parsed block and parsing it again must give the same block.
  auto again = parse_tile_block(write_tile_block(*block));
  fuzz::require(again.ok(), "a written block parses");
  fuzz::require(*again == *block, "a written block parses to the same block");
  return 0;
}

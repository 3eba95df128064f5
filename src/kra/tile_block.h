#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/result.h"

namespace ptm {

// One tile of a Krita tile-data block: its descriptor fields and its payload, as stored.
struct TileData {
  int64_t x = 0;            // left pixel column in layer coordinates
  int64_t y = 0;            // top pixel row
  std::string compression;  // the descriptor's third field, verbatim
  Bytes data;               // the payload

  bool operator==(const TileData&) const = default;
};

// A parsed tile-data block: the five header lines exactly as read (line ends included) and its tiles in
// stored order. Owns all its bytes.
struct TileBlock {
  std::string header;
  std::vector<TileData> tiles;

  bool operator==(const TileBlock&) const = default;
};

// A tile as it lies in the bytes of its block, which must outlive it.
struct TileView {
  int64_t x = 0;
  int64_t y = 0;
  std::string_view compression;
  ByteView data;
};

// A block parsed in place: its header and its tiles point into the parsed bytes.
struct TileBlockView {
  std::string_view header;
  std::vector<TileView> tiles;
};

// True for the bytes of a member that holds a tile-data block: at least 8 bytes beginning "VERSION ".
bool is_tile_data_block(ByteView member);

// Parses a whole member. Fails only with MalformedTileBlock; bytes after the last payload are ignored.
Result<TileBlock> parse_tile_block(ByteView block);
// The same parse without copying anything out of the block, for a caller that keeps its bytes.
Result<TileBlockView> parse_tile_block_view(ByteView block);

// The block's bytes: the header as kept, then each tile's descriptor and payload. The DATA line is written
// as it stands in the header, so callers that change the number of tiles must update it themselves.
Bytes write_tile_block(const TileBlock& block);

// True when write_tile_block(block) gives exactly `bytes`. A block parsed from bytes that hold more
// after the last tile, or whose descriptors are written in another form ("+0", "007", "-0"), does not.
bool writes_back_exactly(const TileBlock& block, ByteView bytes);
bool writes_back_exactly(const TileBlockView& block, ByteView bytes);

// The signed number after `key` on the header's first line starting with `key`; 0 when that line is
// missing or does not hold a number. Keys carry their trailing blank ("TILEWIDTH ").
int64_t header_value(std::string_view header, std::string_view key);

// The byte count of one decoded tile, TILEWIDTH x TILEHEIGHT x PIXELSIZE, when all three are positive
// and their product fits; nothing otherwise, so a hostile header can never size an allocation.
std::optional<uint64_t> tile_pixel_byte_count(std::string_view header);

// MalformedTileBlock carrying `message`.
CoreError tile_block_error(std::string_view message);

}  // namespace ptm

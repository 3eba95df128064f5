#pragma once

// Tile tables of a stored version, and the pixels of single tiles of a layer from either a stored
// version or a working document, with the job that finds the boxes of pixels that really changed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "documents/working_kra.h"
#include "foundation/bytes.h"
#include "kra/maindoc.h"
#include "kra/tile_block.h"
#include "records/kra_manifest.h"
#include "store/object_reader.h"
#include "store/repository.h"

namespace ptm {

// Tile tables of every Tiled entry, by path; a later entry of the same path replaces an earlier one.
// Borrows paths and hashes from the manifest.
TileIndex stored_tile_index(const KraManifest& manifest);
// The table stored_tile_index gives that path; none when no Tiled entry has it.
std::optional<TileTable> stored_tile_table(const KraManifest& manifest, std::string_view path);

// The paths of the Raw entries in manifest order (the composite and tile-data blocks are not listed).
std::vector<std::string> list_stored_members(const KraManifest& manifest);

struct TilePosition {
  int64_t x = 0;
  int64_t y = 0;
  bool operator==(const TilePosition&) const = default;
};

struct TilePositionHash {
  size_t operator()(const TilePosition& p) const noexcept;
};

// A map from tile position to a tile; the later of two tiles at one position wins.
template <class T>
using TilePositionMap = std::unordered_map<TilePosition, T, TilePositionHash>;

using Rgba = std::array<uint8_t, 4>;

// One tiled layer member prepared for reading single tiles. Views into the ParsedKra or the manifest it
// was prepared from, which must outlive it.
struct LayerTiles {
  // A working document opened in normal mode: its tiles in memory.
  struct Working {
    TilePositionMap<const TileData*> tiles;
  };
  // A working document opened in low-memory mode: the member's tiles read again from its archive.
  struct Reread {
    std::vector<TileData> tiles;
    TilePositionMap<size_t> at;
  };
  // A stored version: tiles fetched from the store.
  struct Stored {
    Repository* repo = nullptr;
    std::string doc_path;
    std::string member;
    const KraEntry::Tiled* entry = nullptr;
    TilePositionMap<const TileRef*> tiles;
  };

  std::variant<Working, Reread, Stored> source;
  int64_t tile_width = 0;
  int64_t tile_height = 0;
  int64_t pixel_size = 0;
  Rgba default_pixel{0, 0, 0, 0};  // RGBA of every pixel no tile covers
};

// The first tiled member of that path in a working document, or null.
const WorkingEntry::Tiled* find_working_tiled(const ParsedKra& kra, std::string_view member);
// The working document's "{member}.defaultpixel" as RGBA when it is exactly four bytes (B, G, R, A).
std::optional<Rgba> working_default_pixel(const ParsedKra& kra, std::string_view member);
// working_members_ready for the layer member and its "{member}.defaultpixel".
Status working_layer_members_ready(const ParsedKra& kra, std::string_view member);

// The first tiled member of that path in a working document; nothing when there is none. A low-memory
// document whose member cannot be read again gives a layer without tiles.
std::optional<LayerTiles> prepare_layer_tiles(const ParsedKra& kra, std::string_view member);
// The first Tiled entry of that path in a stored version; nothing when there is none.
std::optional<LayerTiles> prepare_layer_tiles(const KraManifest& manifest, Repository& repo,
                                              std::string_view doc_path, std::string_view member);

// One tile's pixels: none at that position, there but unreadable, or tile width x tile height x 4
// bytes of 8-bit RGBA, row-major.
struct TilePixels {
  enum Kind { Absent, Failed, Pixels };
  Kind kind = Absent;
  Bytes rgba;
};

// Never fails: a stored tile that cannot be fetched or decoded is Failed. Stored tiles are fetched
// through the memo, so equal tiles are read once per comparison.
TilePixels load_tile_pixels(const LayerTiles& layer, TilePosition at, ObjectMemo& memo);

// A box of document pixels.
struct ChangedBox {
  int64_t x = 0;
  int64_t y = 0;
  int64_t w = 0;
  int64_t h = 0;
  bool operator==(const ChangedBox&) const = default;
};

// What the pixel comparison of one layer's tiles compares.
struct TilePixelsRequest {
  std::span<const TilePosition> positions;
  int64_t doc_width = 0;
  int64_t doc_height = 0;
  int64_t tile_width = 0;   // the comparison grid
  int64_t tile_height = 0;
  bool exact = false;  // off: every listed tile counts as changed over its part inside the document
  const LayerTiles* first = nullptr;   // null where the layer does not exist
  const LayerTiles* second = nullptr;
  // Where each side's layer lies on the canvas; positions are canvas positions, so a side's tile
  // is read at the position less its offset. When the two offsets differ, a position between a
  // side's tiles is put together from the tiles it overlaps, which needs that side's tiles on its
  // grid of tile-size multiples.
  LayerOffset first_offset;
  LayerOffset second_offset;
};

// The boxes of pixels that differ, one for each position that shows a change, in the order of the
// positions. Positions are compared in parallel (call inside the CPU pool).
std::vector<ChangedBox> tile_pixels_job(const TilePixelsRequest& request, ObjectMemo& memo);

}  // namespace ptm

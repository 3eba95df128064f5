#pragma once

// Which layers of a document changed between two states, and where, found from the tile tables:
// tiles at one position with one hash are equal without being read, so only tiles whose hashes
// differ or that exist on one side are decoded, to find the exact box of differing pixels.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "documents/layer_tiles.h"
#include "kra/maindoc.h"
#include "store/object_reader.h"
#include "store/repository.h"
#include "views/document_source.h"
#include "views/layer_change.h"

namespace ptm {

struct TileComparison {
  std::optional<Region> region;  // the union of the changed boxes, padded; none when nothing changed
  std::unordered_set<std::string> changed_layers;               // later member paths
  std::unordered_map<std::string, ChangedBox> changed_boxes;    // same keys, document pixels
};

// Later member path -> the earlier member path of the same layer (empty for a new layer).
using LayerPathMap = std::unordered_map<std::string, std::string>;

// Where a layer lies on the canvas in each state (maindoc's `x` and `y` of the layer and of its
// earlier counterpart).
struct LayerPlacement {
  LayerOffset earlier;
  LayerOffset later;
};
// By later member path; a member not listed lies at 0, 0 on both sides.
using LayerPlacements = std::unordered_map<std::string, LayerPlacement>;

// Never fails: a member without a usable tile size is skipped, a layer that cannot be prepared
// counts every visible candidate tile whole, and so does a tile that cannot be read. Tiles are
// compared where they lie on the canvas, so a moved layer compares its old place with its new one,
// and the boxes are canvas pixels. Call inside the CPU pool.
TileComparison compare_layer_tiles(Repository& repo, std::string_view tracked_path, const DocumentSource& earlier,
                                   const DocumentSource& later, const LayerPathMap& paths, int64_t width,
                                   int64_t height, ObjectMemo& memo, const LayerPlacements& placements = {});

// The same comparison made member by member as it is asked for, so that a layer's own work can
// compare its member and go on without waiting for all the others: each member is compared once,
// by the first thread that asks, and `finish` compares the members nobody asked for and gives the
// whole comparison, equal to compare_layer_tiles of the same arguments. The documents behind the
// sources and the memo must outlive it; the sources and the maps are copied. Call inside the CPU pool.
class TileComparisonRun {
 public:
  TileComparisonRun(Repository& repo, std::string_view tracked_path, const DocumentSource& earlier,
                    const DocumentSource& later, const LayerPathMap& paths, int64_t width, int64_t height,
                    ObjectMemo& memo, const LayerPlacements& placements = {});
  TileComparisonRun(const TileComparisonRun&) = delete;
  TileComparisonRun& operator=(const TileComparisonRun&) = delete;

  // The box of the pixels of that later member that changed; none when none did or the later
  // state has no such member with a usable tile size. Safe from several threads at once.
  std::optional<ChangedBox> changed_box(std::string_view later_member);

  // Every member compared; the run is spent afterwards.
  TileComparison finish();

 private:
  struct Member {
    std::once_flag once;
    std::optional<ChangedBox> box;
  };

  std::optional<ChangedBox> compare_member(std::string_view later_path, const TileTable& table);

  Repository& repo_;
  std::string_view tracked_path_;
  const DocumentSource earlier_;
  const DocumentSource later_;
  const LayerPathMap paths_;
  const LayerPlacements placements_;
  int64_t width_;
  int64_t height_;
  ObjectMemo& memo_;
  TileIndex before_;
  // Every name the later state may hold tiles under; a working file's tables are made as each member
  // is asked for, so that a layer waits only for its own member to be read.
  std::unordered_map<std::string_view, Member> members_;
};

// A box grown to at least 1.5 % of the longer document side (and at least 8 pixels), centred,
// kept inside the document, as fractions of it.
Region padded_region(int64_t x, int64_t y, int64_t w, int64_t h, int64_t width, int64_t height);

// The tile table of either kind of source.
TileIndex source_tile_index(const DocumentSource& source);

// The table source_tile_index gives that member; of a working file only the members of that name
// are read.
std::optional<TileTable> source_tile_table(const DocumentSource& source, std::string_view member);

}  // namespace ptm

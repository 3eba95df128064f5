/*
 * Finds which layers of a document changed between two states and where, narrowing the work in two
 * steps. Tile tables are compared by hash and position to get candidate squares on the canvas, and
 * only those squares go to the pixel job, whose boxes are merged into one box per layer.
 * TileComparisonRun loads the earlier side's index and makes one slot per later member when
 * constructed; changed_box fills a slot on first request and returns the stored result afterwards.
 * finish asks for every slot and merges the boxes into a padded region of the document.
 */
#include "views/tile_comparison.h"

#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "foundation/overloaded.h"

namespace ptm {

namespace {

std::optional<LayerTiles> prepare_source_layer(const DocumentSource& source, Repository& repo,
                                               std::string_view tracked_path, std::string_view member) {
  // An empty path stands for a side without this layer; the pixel job then gets a null pointer for
  // it.
  if (member.empty()) return std::nullopt;
  return std::visit(Overloaded{
                        [&](const DocumentSource::WorkingFile& w) { return prepare_layer_tiles(*w.kra, member); },
                        [&](const DocumentSource::StoredVersion& s) {
                          return prepare_layer_tiles(*s.manifest, repo, tracked_path, member);
                        },
                    },
                    source.value);
}

using Wide = __int128;

// Positions, on the canvas, whose pixels may differ: later tiles with no earlier tile or another
// hash there, then earlier tiles with no later one; only those whose square touches the canvas.
// A layer moved by a whole number of tiles keeps that rule; one moved by anything else has every
// square of the later grid that either side's tiles touch compared. `exact` turns false when the
// layer moved and some tile lies off its grid, so that its squares can only count whole.
std::vector<TilePosition> candidate_tiles(const TileTable& later, const TileTable* earlier, const LayerPlacement& at,
                                          int64_t width, int64_t height, bool& exact) {
  // Offsets and positions are 64-bit, so their sums and differences can leave that range; the
  // arithmetic is done in 128 bits. Both tile sizes must be positive, since they are divisors
  // below; changed_box checks that.
  const Wide tw = later.tile_width, th = later.tile_height;
  // Squares are half-open: with 64-pixel tiles, one at x = -64 ends at 0 and does not touch the
  // canvas, while one at x = -63 does. Passing this test also bounds the coordinates, so the
  // narrowing in `add` keeps their value.
  const auto on_canvas = [&](Wide x, Wide y) { return x < width && x + tw > 0 && y < height && y + th > 0; };
  std::vector<TilePosition> out;
  const auto add = [&](Wide x, Wide y) {
    if (on_canvas(x, y)) out.push_back({static_cast<int64_t>(x), static_cast<int64_t>(y)});
  };
  const LayerOffset& lo = at.later;
  const LayerOffset& eo = at.earlier;
  // How much further the layer sits in the later state. A shift of 64 or 128 with 64-pixel tiles
  // keeps both grids aligned; a shift of 10 does not.
  const Wide dx = Wide{lo.x} - eo.x, dy = Wide{lo.y} - eo.y;
  const bool whole_tiles = dx % tw == 0 && dy % th == 0;
  if (whole_tiles) {
    // Both grids meet on the canvas: the tile of one side at a canvas square is the other's there.
    TilePositionMap<std::string_view> before, after;
    if (earlier)
      for (const TileTableTile& t : earlier->tiles) before.insert_or_assign({t.x, t.y}, t.hash);
    for (const TileTableTile& t : later.tiles) after.insert_or_assign({t.x, t.y}, t.hash);
    const auto earlier_at = [&](Wide x, Wide y) -> std::optional<TilePosition> {
      // With 64-pixel tiles, a later offset of 128 and an earlier one of 64, dx is 64: the later
      // tile at 0 appears at canvas 128, and so does the earlier tile at 64.
      const Wide ex = x + dx, ey = y + dy;  // later layer position -> earlier layer position
      if (ex < INT64_MIN || ex > INT64_MAX || ey < INT64_MIN || ey > INT64_MAX) return std::nullopt;
      return TilePosition{static_cast<int64_t>(ex), static_cast<int64_t>(ey)};
    };
    for (const TileTableTile& t : later.tiles) {
      const auto e = earlier_at(t.x, t.y);
      const auto it = e ? before.find(*e) : before.end();
      // Same hash at the same canvas square: the tile is dropped without looking at pixels.
      // Without an earlier table `before` is empty and every later tile goes on to `add`.
      if (it != before.end() && it->second == t.hash) continue;
      add(Wide{t.x} + lo.x, Wide{t.y} + lo.y);
    }
    if (earlier)
      for (const TileTableTile& t : earlier->tiles) {
        // The reverse mapping, to find earlier tiles with no later partner. A position outside 64
        // bits cannot be in the later table, so it counts as having none.
        const Wide lx = Wide{t.x} - dx, ly = Wide{t.y} - dy;
        const bool fits = lx >= INT64_MIN && lx <= INT64_MAX && ly >= INT64_MIN && ly <= INT64_MAX;
        if (!fits || !after.contains({static_cast<int64_t>(lx), static_cast<int64_t>(ly)}))
          add(Wide{t.x} + eo.x, Wide{t.y} + eo.y);
      }
  } else {
    const auto on_grid = [&](const TileTableTile& t) { return t.x % tw == 0 && t.y % th == 0; };
    // One stray tile on either side is enough to give up the grid for the whole layer. The flag is
    // only ever cleared here, so the caller must start it as true.
    bool grids = std::all_of(later.tiles.begin(), later.tiles.end(), on_grid);
    if (earlier) grids = grids && std::all_of(earlier->tiles.begin(), earlier->tiles.end(), on_grid);
    if (!grids) exact = false;
    // Hashes are of no use when the shift is a fraction of a tile, because equal tiles then cover
    // different canvas pixels; all later tiles are candidates.
    for (const TileTableTile& t : later.tiles) add(Wide{t.x} + lo.x, Wide{t.y} + lo.y);
    if (earlier)
      for (const TileTableTile& t : earlier->tiles) {
        const Wide x = Wide{t.x} + eo.x, y = Wide{t.y} + eo.y;
        if (!grids) {
          add(x, y);  // counted whole: its own square
          continue;
        }
        // The squares of the later grid that this tile's square overlaps.
        const auto first_cell = [](Wide v, Wide origin, Wide step) {
          const Wide rel = v - origin;
          Wide q = rel / step;
          // Division truncates towards zero, but the cell has to start at or before v. With origin
          // 10, step 64 and v = 0, rel is -10 and q is 0; lowering it to -1 gives the cell at -54,
          // which covers 0.
          if (rel % step != 0 && rel < 0) --q;
          return origin + q * step;
        };
        const Wide cx = first_cell(x, lo.x, tw), cy = first_cell(y, lo.y, th);
        // A tile can straddle two cells on each axis, so up to four squares are tried. In the
        // example above, -54 and 10 both overlap the tile 0 to 64. On an aligned axis the second
        // cell only touches the tile's edge, and the overlap test drops it.
        for (const Wide gy : {cy, cy + th})
          for (const Wide gx : {cx, cx + tw})
            if (gx < x + tw && gx + tw > x && gy < y + th && gy + th > y) add(gx, gy);
      }
  }
  // A position listed twice would be compared twice; once is enough.
  std::sort(out.begin(), out.end(), [](const TilePosition& a, const TilePosition& b) {
    return a.y != b.y ? a.y < b.y : a.x < b.x;
  });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void widen(std::optional<ChangedBox>& box, const ChangedBox& add) {
  if (!box) {
    box = add;
    return;
  }
  // The far edges are taken before x and y change. For x 10, w 20 joined with x 0, w 15, the right
  // edge is 30 and the new width 30; computed after x became 0, it would come out as 20.
  const int64_t right = std::max(box->x + box->w, add.x + add.w);
  const int64_t bottom = std::max(box->y + box->h, add.y + add.h);
  box->x = std::min(box->x, add.x);
  box->y = std::min(box->y, add.y);
  box->w = right - box->x;
  box->h = bottom - box->y;
}

int64_t saturating(double value) {
  // Casting NaN or an out-of-range double to an integer is undefined behaviour, and NaN would slip
  // through both comparisons below.
  if (std::isnan(value)) return 0;
  // This literal rounds up to 2 to the power 63 as a double, the first value that does not fit,
  // hence `>=`.
  if (value >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

}  // namespace

TileIndex source_tile_index(const DocumentSource& source) {
  return std::visit(Overloaded{
                        [](const DocumentSource::WorkingFile& w) { return working_tile_index(*w.kra); },
                        [](const DocumentSource::StoredVersion& s) { return stored_tile_index(*s.manifest); },
                    },
                    source.value);
}

std::optional<TileTable> source_tile_table(const DocumentSource& source, std::string_view member) {
  return std::visit(Overloaded{
                        [&](const DocumentSource::WorkingFile& w) { return working_tile_table(*w.kra, member); },
                        [&](const DocumentSource::StoredVersion& s) { return stored_tile_table(*s.manifest, member); },
                    },
                    source.value);
}

// Gives the box as fractions of the canvas, with `pad` as a minimum side rather than a margin. On
// a 1500 by 1000 canvas pad is 23: a box at x 100 of width 5 grows to 23 and starts at 91, and one
// at x 1490 is pushed back from 1481 to 1477 so that it ends at the edge. Width and height must be
// positive, as both are divisors.
Region padded_region(int64_t x, int64_t y, int64_t w, int64_t h, int64_t width, int64_t height) {
  const int64_t pad =
      std::max<int64_t>(8, saturating(std::ceil(static_cast<double>(std::max(width, height)) * 0.015)));
  const int64_t wp = std::max(std::min(pad, width), w);
  const int64_t hp = std::max(std::min(pad, height), h);
  const int64_t xp = x - (wp - w) / 2;
  const int64_t yp = y - (hp - h) / 2;
  // The upper bound is held at 0 or more because std::clamp needs ordered bounds; a box wider than
  // the canvas starts at 0 and has its side cut to the canvas below.
  const int64_t xc = std::clamp<int64_t>(xp, 0, std::max<int64_t>(width - wp, 0));
  const int64_t yc = std::clamp<int64_t>(yp, 0, std::max<int64_t>(height - hp, 0));
  const double dw = static_cast<double>(width), dh = static_cast<double>(height);
  return Region{static_cast<double>(xc) / dw, static_cast<double>(yc) / dh,
                static_cast<double>(std::min(wp, width)) / dw, static_cast<double>(std::min(hp, height)) / dh,
                std::nullopt};
}

TileComparisonRun::TileComparisonRun(Repository& repo, std::string_view tracked_path, const DocumentSource& earlier,
                                     const DocumentSource& later, const LayerPathMap& paths, int64_t width,
                                     int64_t height, ObjectMemo& memo, const LayerPlacements& placements)
    : repo_(repo),
      tracked_path_(tracked_path),
      earlier_(earlier),
      later_(later),
      paths_(paths),
      placements_(placements),
      width_(width),
      height_(height),
      memo_(memo) {
  // A canvas without area leaves the member table empty, so changed_box finds nothing and finish
  // never reaches the division in padded_region.
  if (width < 1 || height < 1) return;
  before_ = source_tile_index(earlier);
  // Slots are built in place because a once flag can be neither copied nor moved. changed_box only
  // looks slots up, so a name not listed here has no box.
  for (const std::string_view name : source_member_names(later)) members_.try_emplace(name);
}

std::optional<ChangedBox> TileComparisonRun::changed_box(std::string_view later_member) {
  const auto it = members_.find(later_member);
  if (it == members_.end()) return std::nullopt;
  Member& m = it->second;
  // Callers asking for the same member at once wait for a single comparison and then read the same
  // box. If the comparison throws, the flag stays unset and the next call tries again.
  std::call_once(m.once, [&] {
    // Isolated: while this thread waits for the member's tile jobs it must not take up another
    // layer's work, which could ask for this same member and wait on itself.
    tbb::this_task_arena::isolate([&] {
      const std::optional<TileTable> table = source_tile_table(later_, it->first);
      // A missing table or a tile size of zero or less leaves the box empty, so the layer counts
      // as unchanged.
      if (table && table->tile_width > 0 && table->tile_height > 0) m.box = compare_member(it->first, *table);
    });
  });
  return m.box;
}

std::optional<ChangedBox> TileComparisonRun::compare_member(std::string_view later_path, const TileTable& table) {
  std::string earlier_path(later_path);
  // A renamed or moved layer is looked up under its earlier path. A mapping to an empty path means
  // it has no earlier counterpart, and then its later tiles have nothing to match.
  if (const auto it = paths_.find(earlier_path); it != paths_.end()) earlier_path = it->second;
  const auto earlier_it = earlier_path.empty() ? before_.end() : before_.find(earlier_path);
  const TileTable* earlier_table = earlier_it == before_.end() ? nullptr : &earlier_it->second;
  const auto placed = placements_.find(std::string(later_path));
  const LayerPlacement placement = placed == placements_.end() ? LayerPlacement{} : placed->second;
  bool on_grids = true;
  const std::vector<TilePosition> candidates =
      candidate_tiles(table, earlier_table, placement, width_, height_, on_grids);
  // Leaving here avoids preparing either layer when the tables already show no difference on the
  // canvas.
  if (candidates.empty()) return std::nullopt;

  const auto later_layer = prepare_source_layer(later_, repo_, tracked_path_, later_path);
  const auto earlier_layer = prepare_source_layer(earlier_, repo_, tracked_path_, earlier_path);
  const auto same_grid = [&table](const LayerTiles& l) {
    return l.tile_width == table.tile_width && l.tile_height == table.tile_height;
  };
  TilePixelsRequest request;
  request.positions = candidates;
  request.doc_width = width_;
  request.doc_height = height_;
  request.tile_width = table.tile_width;
  request.tile_height = table.tile_height;
  // Exact comparison needs the later layer and the table's tile size on whichever sides exist. A
  // missing earlier layer does not rule it out; a missing later one does.
  request.exact = on_grids && later_layer && same_grid(*later_layer) && (!earlier_layer || same_grid(*earlier_layer));
  request.first_offset = placement.earlier;
  request.second_offset = placement.later;
  // First is the earlier side and second the later, matching the offsets above. The pointers refer
  // to the local optionals, which must outlive the job call.
  request.first = earlier_layer ? &*earlier_layer : nullptr;
  request.second = later_layer ? &*later_layer : nullptr;
  std::optional<ChangedBox> layer_box;
  // If the job returns no boxes, the layer stays unchanged even though its tile hashes differed.
  for (const ChangedBox& box : tile_pixels_job(request, memo_)) widen(layer_box, box);
  return layer_box;
}

TileComparison TileComparisonRun::finish() {
  TileComparison out;
  std::optional<ChangedBox> document_box;
  for (const auto& [later_path, member] : members_) {
    // Members already asked for through changed_box are not compared again; the rest are compared
    // now.
    const std::optional<ChangedBox> box = changed_box(later_path);
    if (!box) continue;
    out.changed_layers.emplace(later_path);
    out.changed_boxes.emplace(std::string(later_path), *box);
    widen(document_box, *box);
  }
  // Without a single changed layer the region keeps its default value.
  if (document_box)
    out.region = padded_region(document_box->x, document_box->y, document_box->w, document_box->h, width_, height_);
  return out;
}

TileComparison compare_layer_tiles(Repository& repo, std::string_view tracked_path, const DocumentSource& earlier,
                                   const DocumentSource& later, const LayerPathMap& paths, int64_t width,
                                   int64_t height, ObjectMemo& memo, const LayerPlacements& placements) {
  return TileComparisonRun(repo, tracked_path, earlier, later, paths, width, height, memo, placements).finish();
}

}  // namespace ptm

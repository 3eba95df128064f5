/*
 * Compares two versions of a layer pixel by pixel and reports, for each canvas position asked
 * about, the box of pixels that differ. prepare_layer_tiles first turns a working document or a
 * stored manifest into a LayerTiles, a map from position to tile plus geometry and default pixel,
 * and load_tile_pixels then reads any of its three sources the same way. tile_pixels_job runs
 * compare_position in parallel over the positions; each call builds a Side per layer and scans the
 * part inside the document. The tasks share one ObjectMemo. A tile that cannot be read or compared
 * counts as changed over its whole clipped area, so a failure never hides a change.
 */
#include "documents/layer_tiles.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>

#include "documents/document_objects.h"
#include "documents/snapshot.h"
#include "kra/tile_codec.h"

namespace ptm {

namespace {

constexpr std::string_view kTileWidthKey = "TILEWIDTH ";
constexpr std::string_view kTileHeightKey = "TILEHEIGHT ";
constexpr std::string_view kPixelSizeKey = "PIXELSIZE ";
constexpr std::string_view kDefaultPixelSuffix = ".defaultpixel";

void read_geometry(LayerTiles& layer, std::string_view header) {
  layer.tile_width = header_value(header, kTileWidthKey);
  layer.tile_height = header_value(header, kTileHeightKey);
  layer.pixel_size = header_value(header, kPixelSizeKey);
}

// Krita keeps a layer's default pixel as blue, green, red, alpha.
std::optional<Rgba> default_pixel_from_bgra(ByteView bgra) {
  if (bgra.size() != 4) return std::nullopt;
  return Rgba{bgra[2], bgra[1], bgra[0], bgra[3]};
}

TilePixels failed() { return TilePixels{TilePixels::Failed, {}}; }

// Every decoder's result passes through here, so a tile of kind Pixels has exactly width x height
// x 4 bytes, for example 16384 for a 64 x 64 tile. Later code indexes the buffer on that promise.
TilePixels decoded(std::optional<Bytes> rgba, const LayerTiles& layer) {
  if (!rgba) return failed();
  // Both sides lie in 1..1024 whenever decoding succeeded, so the product cannot overflow.
  const uint64_t expected = static_cast<uint64_t>(layer.tile_width) * static_cast<uint64_t>(layer.tile_height) * 4;
  if (rgba->size() != expected) return failed();
  return TilePixels{TilePixels::Pixels, std::move(*rgba)};
}

TilePixels decode_working(const TileData& tile, const LayerTiles& layer) {
  return decoded(decode_tile_rgba(tile.data, layer.tile_width, layer.tile_height, layer.pixel_size), layer);
}

TilePixels load_stored(const LayerTiles::Stored& stored, const TileRef& ref, const LayerTiles& layer,
                       ObjectMemo& memo) {
  // The object is asked for by the hash in the tile reference, while the key is built from
  // document, member and position. A failed read becomes Failed, not Absent, because Absent would
  // be drawn as the default pixel.
  auto bytes = read_object_memo(memo, *stored.repo, tile_key(stored.doc_path, stored.member, ref.x, ref.y), ref.hash);
  if (!bytes) return failed();
  // A raw tile object holds the decoded planes; the layer's pixel size is not consulted for them.
  if (ref.raw) return decoded(planar_bgra_to_rgba(**bytes, layer.tile_width, layer.tile_height), layer);
  return decoded(decode_tile_rgba(**bytes, layer.tile_width, layer.tile_height, layer.pixel_size), layer);
}

// Clamps before narrowing, since a plain cast of a value beyond 64 bits would wrap to an unrelated
// number.
int64_t saturate(__int128 v) {
  constexpr __int128 lo = std::numeric_limits<int64_t>::min();
  constexpr __int128 hi = std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(std::clamp(v, lo, hi));
}

// The part of one tile inside the document: columns [c0, c1) and rows [r0, r1) of the tile. Wide
// arithmetic, since positions come from tile descriptors and may be anything.
struct Clip {
  __int128 c0, c1, r0, r1;
  ChangedBox whole;
  bool empty() const { return c0 >= c1 || r0 >= r1; }
};

// Worked example with tile width 64 and document width 100: a tile at x = -16 gives c0 = 16 and c1
// = 64, so the box starts at 0 and is 48 wide. A tile at x = 64 gives c0 = 0 and c1 = 36, so the
// box starts at 64 and is 36 wide.
Clip clip_tile(const TilePixelsRequest& req, TilePosition at) {
  const __int128 x = at.x, y = at.y;
  Clip c;
  // Negating in 128 bits matters here: the lowest 64-bit value has no positive counterpart in 64
  // bits.
  c.c0 = std::max<__int128>(0, -x);
  c.c1 = std::min<__int128>(__int128{req.doc_width} - x, req.tile_width);
  c.r0 = std::max<__int128>(0, -y);
  c.r1 = std::min<__int128>(__int128{req.doc_height} - y, req.tile_height);
  c.whole = {saturate(std::max<__int128>(x, 0)), saturate(std::max<__int128>(y, 0)), saturate(c.c1 - c.c0),
             saturate(c.r1 - c.r0)};
  return c;
}

// One side of a comparison: a tile of pixels, or one colour everywhere.
struct Side {
  bool failed = false;
  Bytes rgba;  // empty for a filled tile
  // One pixel packed by word(), read only while rgba is empty. Zero is transparent black, which is
  // why a default Side stands for a layer that does not exist.
  uint32_t fill = 0;
};

// Copies the bytes in memory order. The result is only compared with other words made the same
// way, so the machine's byte order does not matter, and memcpy avoids alignment trouble.
uint32_t word(const Rgba& p) {
  uint32_t w;
  std::memcpy(&w, p.data(), 4);
  return w;
}

Side tile_side(const LayerTiles& layer, TilePosition at, size_t tile_bytes, ObjectMemo& memo) {
  TilePixels pixels = load_tile_pixels(layer, at, memo);
  // A position without a tile costs no buffer: the default pixel is kept as a single fill colour.
  if (pixels.kind == TilePixels::Absent) return Side{false, {}, word(layer.default_pixel)};
  // A tile of another size than the comparison grid cannot be compared pixel by pixel.
  if (pixels.kind == TilePixels::Failed || pixels.rgba.size() != tile_bytes) return Side{true, {}, 0};
  return Side{false, std::move(pixels.rgba), 0};
}

// Rounds down to a multiple of step, which must be positive. C++ division rounds toward zero, so
// negatives need the correction: for v = -10 and step 64, q is 0 and becomes -1, giving -64, while
// v = -64 leaves no remainder and stays -64.
int64_t floor_multiple(int64_t v, int64_t step) {
  const int64_t q = v / step;
  return (v % step != 0 && v < 0 ? q - 1 : q) * step;
}

// The square of the side's layer at `local` (its own coordinates) when that lies between its tiles:
// put together from the up to four tiles of its grid it overlaps, the default pixel elsewhere.
Side assembled_side(const TilePixelsRequest& req, const LayerTiles& layer, TilePosition local, size_t tile_bytes,
                    ObjectMemo& memo) {
  const int64_t tw = req.tile_width, th = req.tile_height;
  Bytes out(tile_bytes);
  const uint32_t fill = word(layer.default_pixel);
  // Filling everything first means the loops below only have to copy tiles that exist.
  for (size_t i = 0; i < tile_bytes; i += 4) std::memcpy(out.data() + i, &fill, 4);
  const int64_t x0 = floor_multiple(local.x, tw), y0 = floor_multiple(local.y, th);
  for (const int64_t gy : {y0, y0 + th}) {
    for (const int64_t gx : {x0, x0 + tw}) {
      const Side tile = tile_side(layer, {gx, gy}, tile_bytes, memo);
      if (tile.failed) return Side{true, {}, 0};
      if (tile.rgba.empty()) continue;  // default pixel, already there
      // The overlap in the square's own columns and rows.
      const int64_t c0 = std::max<int64_t>(0, gx - local.x), c1 = std::min<int64_t>(tw, gx + tw - local.x);
      const int64_t r0 = std::max<int64_t>(0, gy - local.y), r1 = std::min<int64_t>(th, gy + th - local.y);
      // When the square is aligned on one axis, the second tile along that axis has no overlap and
      // is dropped here.
      if (c0 >= c1 || r0 >= r1) continue;
      for (int64_t r = r0; r < r1; ++r) {
        // Maps a cell of the square back into the source tile. With local.x = 10 and width 64, the
        // tile at gx = 0 fills columns 0 to 53 from its column 10 on, and the tile at gx = 64
        // fills columns 54 to 63 from its column 0 on.
        const int64_t src_r = local.y + r - gy, src_c = local.x + c0 - gx;
        std::memcpy(out.data() + static_cast<size_t>(r * tw + c0) * 4,
                    tile.rgba.data() + static_cast<size_t>(src_r * tw + src_c) * 4, static_cast<size_t>(c1 - c0) * 4);
      }
    }
  }
  return Side{false, std::move(out), 0};
}

Side build_side(const TilePixelsRequest& req, const LayerTiles* layer, const LayerOffset& offset, TilePosition at,
                size_t tile_bytes, ObjectMemo& memo) {
  if (!layer) return Side{};  // the layer does not exist on this side: transparent black
  // Subtracted in 128 bits because both the position and the offset may be near the 64-bit limits.
  const __int128 lx = __int128{at.x} - offset.x, ly = __int128{at.y} - offset.y;
  // Room for the neighbouring tiles an assembled square reads (offsets are whatever maindoc.xml says).
  constexpr __int128 room = 2 * __int128{kMaxTileSide};
  constexpr __int128 lo = std::numeric_limits<int64_t>::min() + room, hi = std::numeric_limits<int64_t>::max() - room;
  if (lx < lo || lx > hi || ly < lo || ly > hi) return Side{true, {}, 0};
  const TilePosition local{static_cast<int64_t>(lx), static_cast<int64_t>(ly)};
  // With equal offsets both sides are looked up at the same local position, so the tiles can be
  // compared as they are, even off the grid. With offsets 0 and 10 and width 64, canvas x = 64 is
  // local 64 on one side but 54 on the other, which falls between tiles and has to be assembled.
  const bool shifted = req.first_offset != req.second_offset;
  if (!shifted || (local.x % req.tile_width == 0 && local.y % req.tile_height == 0))
    return tile_side(*layer, local, tile_bytes, memo);
  return assembled_side(req, *layer, local, tile_bytes, memo);
}

// Returns nothing when the visible pixels are equal. The cheap answers come first, so tiles are
// loaded only for an exact comparison on a usable grid.
std::optional<ChangedBox> compare_position(const TilePixelsRequest& req, TilePosition at, ObjectMemo& memo) {
  const Clip clip = clip_tile(req, at);
  if (!req.exact) return clip.whole;
  // Filled tiles are bounded like decoded ones (kMaxTileSide), so a hostile header never sizes a
  // buffer; beyond that nothing is allocated or compared.
  const bool grid_ok =
      req.tile_width >= 1 && req.tile_width <= kMaxTileSide && req.tile_height >= 1 && req.tile_height <= kMaxTileSide;
  // Must come before build_side, which divides by the tile sizes: a zero width or height would be
  // a division by zero there.
  if (!grid_ok) return clip.whole;
  const size_t tw = static_cast<size_t>(req.tile_width);
  const size_t tile_bytes = tw * static_cast<size_t>(req.tile_height) * 4;
  const Side a = build_side(req, req.first, req.first_offset, at, tile_bytes, memo);
  // The second side is not loaded once the first has failed, since the answer is already the whole
  // clipped tile.
  if (a.failed) return clip.whole;
  const Side b = build_side(req, req.second, req.second_offset, at, tile_bytes, memo);
  if (b.failed) return clip.whole;
  if (clip.empty()) return std::nullopt;

  // A filled side gives its colour for every row and column, so a decoded tile and a bare default
  // pixel compare without expanding the fill.
  auto pixel = [tw](const Side& s, size_t r, size_t c) {
    if (s.rgba.empty()) return s.fill;
    uint32_t w;
    std::memcpy(&w, s.rgba.data() + (r * tw + c) * 4, 4);
    return w;
  };
  // The clip is not empty here, so 0 <= c0 < c1 <= tile width, and likewise for rows. The casts
  // lose nothing and every index stays inside the buffer.
  const size_t c0 = static_cast<size_t>(clip.c0), c1 = static_cast<size_t>(clip.c1);
  const size_t r0 = static_cast<size_t>(clip.r0), r1 = static_cast<size_t>(clip.r1);
  // The minimums start past the end and the maximums at zero, so the first differing pixel sets
  // all four.
  size_t min_c = c1, max_c = 0, min_r = r1, max_r = 0;
  bool any = false;
  for (size_t r = r0; r < r1; ++r) {
    for (size_t c = c0; c < c1; ++c) {
      // All four bytes count, so two fully transparent pixels with different colour bytes are
      // still a difference.
      if (pixel(a, r, c) == pixel(b, r, c)) continue;
      any = true;
      min_c = std::min(min_c, c);
      max_c = std::max(max_c, c);
      min_r = std::min(min_r, r);
      max_r = std::max(max_r, r);
    }
  }
  if (!any) return std::nullopt;
  // The maximums are inclusive, hence the + 1. If columns 3 to 5 differ in a tile at x = 64, the
  // box starts at 67 and is 3 wide.
  return ChangedBox{at.x + static_cast<int64_t>(min_c), at.y + static_cast<int64_t>(min_r),
                    static_cast<int64_t>(max_c - min_c + 1), static_cast<int64_t>(max_r - min_r + 1)};
}

}  // namespace

size_t TilePositionHash::operator()(const TilePosition& p) const noexcept {
  // Only x is multiplied, so that (1, 2) and (2, 1) do not collide as they would with a plain xor.
  // The arithmetic is unsigned, where wrapping is well defined, and the shift below folds high
  // bits into the low ones.
  const uint64_t h = static_cast<uint64_t>(p.x) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(p.y);
  return std::hash<uint64_t>{}(h ^ (h >> 29));
}

namespace {

TileTable stored_table_of(const KraEntry::Tiled& tiled) {
  TileTable table{header_value(tiled.header, kTileWidthKey), header_value(tiled.header, kTileHeightKey), {}};
  table.tiles.reserve(tiled.tiles.size());
  for (const TileRef& tile : tiled.tiles) table.tiles.push_back({tile.x, tile.y, tile.hash});
  return table;
}

}  // namespace

TileIndex stored_tile_index(const KraManifest& manifest) {
  TileIndex index;
  for (const KraEntry& entry : manifest.entries) {
    if (const auto* tiled = std::get_if<KraEntry::Tiled>(&entry.value))
      index.insert_or_assign(std::string_view(tiled->path), stored_table_of(*tiled));
  }
  return index;
}

std::optional<TileTable> stored_tile_table(const KraManifest& manifest, std::string_view path) {
  // Searches to the end instead of stopping at the first match, to agree with stored_tile_index,
  // where a later duplicate replaces an earlier one. Only the winning entry has its table built.
  const KraEntry::Tiled* last = nullptr;
  for (const KraEntry& entry : manifest.entries) {
    const auto* tiled = std::get_if<KraEntry::Tiled>(&entry.value);
    if (tiled && tiled->path == path) last = tiled;
  }
  if (!last) return std::nullopt;
  return stored_table_of(*last);
}

std::vector<std::string> list_stored_members(const KraManifest& manifest) {
  std::vector<std::string> names;
  for (const KraEntry& entry : manifest.entries) {
    if (const auto* raw = std::get_if<KraEntry::Raw>(&entry.value)) names.push_back(raw->path);
  }
  return names;
}

const WorkingEntry::Tiled* find_working_tiled(const ParsedKra& kra, std::string_view member) {
  for (size_t i = 0; i < kra.size(); ++i) {
    if (kra.name(i) != member) continue;
    const auto entry = kra.entry(i);
    // A member of this name that gives no entry or is not tiled does not end the search; a later
    // one of the same name may still match.
    if (const auto* t = entry ? std::get_if<WorkingEntry::Tiled>(&(*entry)->value) : nullptr) return t;
  }
  return nullptr;
}

std::optional<Rgba> working_default_pixel(const ParsedKra& kra, std::string_view member) {
  std::string pixel_member(member);
  pixel_member += kDefaultPixelSuffix;
  const auto bgra = find_working_member(kra, pixel_member);
  if (!bgra) return std::nullopt;
  return default_pixel_from_bgra(bgra->bytes());
}

Status working_layer_members_ready(const ParsedKra& kra, std::string_view member) {
  // An error of the layer member is returned before its default pixel is looked at.
  if (auto ready = working_members_ready(kra, member); !ready) return ready;
  std::string pixel_member(member);
  pixel_member += kDefaultPixelSuffix;
  return working_members_ready(kra, pixel_member);
}

std::optional<LayerTiles> prepare_layer_tiles(const ParsedKra& kra, std::string_view member) {
  const WorkingEntry::Tiled* tiled = find_working_tiled(kra, member);
  if (!tiled) return std::nullopt;

  LayerTiles layer;
  read_geometry(layer, tiled->header);
  // Without a default pixel of exactly four bytes the layer keeps transparent black.
  if (auto pixel = working_default_pixel(kra, member)) layer.default_pixel = *pixel;

  if (!kra.low_memory()) {
    LayerTiles::Working working;
    // The map points at the tiles inside the parsed document and copies none of them.
    for (const TileData& tile : tiled->tiles) working.tiles.insert_or_assign({tile.x, tile.y}, &tile);
    layer.source = std::move(working);
    return layer;
  }
  // The kept archive is read again; a member that no longer reads as a block leaves the layer empty.
  LayerTiles::Reread reread;
  if (auto bytes = reread_working_member(kra, tiled->index); bytes && is_tile_data_block(*bytes)) {
    if (auto block = parse_tile_block(*bytes)) reread.tiles = std::move(block->tiles);
  }
  // Holds indexes, not pointers, so the map stays right when the LayerTiles is copied along with
  // its tile vector. It is built only after the vector has its final contents.
  for (size_t i = 0; i < reread.tiles.size(); ++i) reread.at.insert_or_assign({reread.tiles[i].x, reread.tiles[i].y}, i);
  layer.source = std::move(reread);
  return layer;
}

std::optional<LayerTiles> prepare_layer_tiles(const KraManifest& manifest, Repository& repo,
                                              std::string_view doc_path, std::string_view member) {
  const KraEntry::Tiled* tiled = nullptr;
  for (const KraEntry& entry : manifest.entries) {
    const auto* t = std::get_if<KraEntry::Tiled>(&entry.value);
    if (t && t->path == member) {
      tiled = t;
      // The first entry of the path wins here, unlike in stored_tile_table, which takes the last.
      break;
    }
  }
  if (!tiled) return std::nullopt;

  LayerTiles layer;
  read_geometry(layer, tiled->header);
  if (auto pixel = read_default_pixel(repo, doc_path, manifest.entries, member)) layer.default_pixel = *pixel;
  // Path and member are copied because tile keys are built later, when the caller's views may be
  // gone. The repository is only pointed to and must outlive the layer, as must the manifest.
  LayerTiles::Stored stored{&repo, std::string(doc_path), std::string(member), tiled, {}};
  for (const TileRef& tile : tiled->tiles) stored.tiles.insert_or_assign({tile.x, tile.y}, &tile);
  layer.source = std::move(stored);
  return layer;
}

// A position missing from the map returns a default TilePixels, which is Absent. Callers must keep
// that apart from Failed: the first means default pixel, the second means unknown content.
TilePixels load_tile_pixels(const LayerTiles& layer, TilePosition at, ObjectMemo& memo) {
  if (const auto* working = std::get_if<LayerTiles::Working>(&layer.source)) {
    const auto it = working->tiles.find(at);
    if (it == working->tiles.end()) return {};
    return decode_working(*it->second, layer);
  }
  if (const auto* reread = std::get_if<LayerTiles::Reread>(&layer.source)) {
    const auto it = reread->at.find(at);
    if (it == reread->at.end()) return {};
    return decode_working(reread->tiles[it->second], layer);
  }
  const auto& stored = std::get<LayerTiles::Stored>(layer.source);
  const auto it = stored.tiles.find(at);
  if (it == stored.tiles.end()) return {};
  return load_stored(stored, *it->second, layer, memo);
}

std::vector<ChangedBox> tile_pixels_job(const TilePixelsRequest& request, ObjectMemo& memo) {
  // One slot per position lets each task write its own element without a lock, and keeps the boxes
  // in request order whichever task ends first. The memo is used by several tasks at once, so it
  // has to allow that.
  std::vector<std::optional<ChangedBox>> slots(request.positions.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, slots.size()), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t i = range.begin(); i != range.end(); ++i) slots[i] = compare_position(request, request.positions[i], memo);
  });
  std::vector<ChangedBox> boxes;
  for (const auto& slot : slots) {
    if (slot) boxes.push_back(*slot);
  }
  return boxes;
}

}  // namespace ptm

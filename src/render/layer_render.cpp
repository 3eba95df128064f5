#include "render/layer_render.h"

#include <atomic>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "documents/document_objects.h"
#include "documents/snapshot.h"
#include "foundation/huge_pages.h"
#include "foundation/parallel_stage.h"
#include "kra/tile_codec.h"
#include "render/image_cache.h"
#include "render/pixel_ops.h"

namespace ptm {

namespace {

constexpr std::string_view kTileWidthKey = "TILEWIDTH ";
constexpr std::string_view kTileHeightKey = "TILEHEIGHT ";
constexpr std::string_view kPixelSizeKey = "PIXELSIZE ";

// Decoded tiles held at once.
constexpr size_t kTileBatch = 256;
// Documents are far smaller (Krita stops at 32768); the bound keeps the per-column tables of the
// streaming path small and its 32-bit sums (at most 129 x 129 pixels a box) from overflowing,
// whatever size a caller passes.
constexpr int64_t kMaxRenderSide = int64_t{1} << 18;

using Wide = __int128;

// The part of a tile inside the canvas: canvas columns [c0, c1), rows [r0, r1); the canvas pixel
// (c0, r0) is the tile's own pixel (tile_c0, tile_r0).
struct TileClip {
  int64_t c0 = 0, c1 = 0, r0 = 0, r1 = 0;
  uint64_t tile_c0 = 0, tile_r0 = 0;
  bool empty() const { return c0 >= c1 || r0 >= r1; }
};

// Where the layer's offset puts the tile at `at` of the layer's grid, cut to the canvas. Positions
// and offsets are any 64-bit values a document holds, so their sum is taken wider.
TileClip clip_tile(const LayerPixelsSource& s, TilePosition at) {
  const auto clamp = [](Wide v, int64_t hi) { return static_cast<int64_t>(std::clamp<Wide>(v, 0, hi)); };
  const Wide x = Wide{at.x} + s.offset.x, y = Wide{at.y} + s.offset.y;
  TileClip c;
  c.c0 = clamp(x, s.width);
  c.c1 = clamp(x + s.tile_width, s.width);
  c.r0 = clamp(y, s.height);
  c.r1 = clamp(y + s.tile_height, s.height);
  if (!c.empty()) {
    c.tile_c0 = static_cast<uint64_t>(c.c0 - x);
    c.tile_r0 = static_cast<uint64_t>(c.r0 - y);
  }
  return c;
}

// On the layer's own grid: the offset moves every tile alike, so it never makes two tiles overlap.
bool on_grid(const LayerPixelsSource& s, TilePosition at) {
  return at.x % s.tile_width == 0 && at.y % s.tile_height == 0;
}

// For each position, whether it is the last tile there; none when some tile lies off the grid.
std::optional<std::vector<bool>> last_at_each_position(const LayerPixelsSource& s, bool& repeated) {
  std::vector<bool> last(s.positions.size(), true);
  TilePositionMap<size_t> seen;
  seen.reserve(s.positions.size());
  repeated = false;
  for (size_t i = 0; i < s.positions.size(); ++i) {
    if (!on_grid(s, s.positions[i])) return std::nullopt;
    auto [it, fresh] = seen.try_emplace(s.positions[i], i);
    if (!fresh) {
      last[it->second] = false;
      it->second = i;
      repeated = true;
    }
  }
  return last;
}

std::pair<uint32_t, uint32_t> output_size(const LayerPixelsSource& s) {
  return fit_longest_side(static_cast<uint64_t>(s.width), static_cast<uint64_t>(s.height), kPreviewSide);
}

using DecodedBatch = std::vector<std::optional<Bytes>>;

Result<DecodedBatch> decode_batch(const LayerPixelsSource& s, std::span<const size_t> indices) {
  return run_parallel_stage<std::optional<Bytes>>(indices.size(), [&](size_t k) { return s.decode(indices[k]); });
}

// Copies a tile's rows onto the canvas, clipped to it.
void place_tile(const LayerPixelsSource& s, uint8_t* canvas, TilePosition at, ByteView rgba) {
  const TileClip clip = clip_tile(s, at);
  if (clip.empty()) return;
  const uint64_t tw = static_cast<uint64_t>(s.tile_width);
  const uint64_t row_bytes = static_cast<uint64_t>(clip.c1 - clip.c0) * 4;
  for (int64_t r = clip.r0; r < clip.r1; ++r) {
    const uint64_t tile_row = clip.tile_r0 + static_cast<uint64_t>(r - clip.r0);
    std::memcpy(canvas + (static_cast<uint64_t>(r) * static_cast<uint64_t>(s.width) + clip.c0) * 4,
                rgba.data() + (tile_row * tw + clip.tile_c0) * 4, row_bytes);
  }
}

void fill_pixels(uint8_t* pixels, uint64_t count, const Rgba& p) {
  if (p == Rgba{0, 0, 0, 0}) {
    std::memset(pixels, 0, count * 4);
    return;
  }
  for (uint64_t i = 0; i < count; ++i) std::memcpy(pixels + i * 4, p.data(), 4);
}

Result<std::optional<RgbaImage>> render_canvas(const LayerPixelsSource& s) {
  const uint64_t w = static_cast<uint64_t>(s.width), h = static_cast<uint64_t>(s.height);
  if (w * h * 4 > kMaxRenderCanvasBytes) return std::optional<RgbaImage>();
  Bytes canvas(w * h * 4);
  fill_pixels(canvas.data(), w * h, s.default_pixel.value_or(Rgba{0, 0, 0, 0}));
  std::vector<size_t> indices;
  for (size_t first = 0; first < s.positions.size(); first += kTileBatch) {
    indices.clear();
    for (size_t i = first; i < std::min(s.positions.size(), first + kTileBatch); ++i) indices.push_back(i);
    auto batch = decode_batch(s, indices);
    if (!batch) return std::move(batch).error();
    // In list order, so that where tiles overlap the later one shows.
    for (size_t k = 0; k < indices.size(); ++k) {
      if ((*batch)[k]) place_tile(s, canvas.data(), s.positions[indices[k]], *(*batch)[k]);
    }
  }
  const auto [ow, oh] = output_size(s);
  RgbaImage image{std::move(canvas), static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
  if (ow != image.width || oh != image.height) {
    image.pixels = downscale_box(image.pixels, image.width, image.height, ow, oh);
    image.width = ow;
    image.height = oh;
  }
  return std::optional<RgbaImage>(std::move(image));
}

// The boxes of the box filter along one axis: for each canvas index its output index, and for each
// output index its first canvas index (one more entry closes the last box).
struct AxisBoxes {
  std::vector<uint32_t> out_of;
  std::vector<uint32_t> first;
};

AxisBoxes axis_boxes(uint64_t canvas, uint64_t out) {
  AxisBoxes b;
  b.out_of.resize(canvas);
  for (uint64_t c = 0; c < canvas; ++c) b.out_of[c] = static_cast<uint32_t>((out * (c + 1) - 1) / canvas);
  b.first.resize(out + 1);
  for (uint64_t i = 0; i < out; ++i) b.first[i] = static_cast<uint32_t>(i * canvas / out);
  b.first[out] = static_cast<uint32_t>(canvas);
  return b;
}

// Left uninitialised when made: the rows the tiles touch are zeroed in parallel.
struct Sums {
  uint32_t r, g, b, a;
};

// The part of the reduced picture that the tiles touch: rows [y0, y1), columns [x0, x1).
struct OutputArea {
  uint32_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  uint64_t width() const { return x1 - x0; }
  uint64_t height() const { return y1 - y0; }
  bool contains(uint32_t x, uint32_t y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

OutputArea touched_area(const LayerPixelsSource& s, std::span<const size_t> order, const AxisBoxes& cols,
                        const AxisBoxes& rows) {
  if (order.empty()) return {};
  OutputArea area{UINT32_MAX, 0, UINT32_MAX, 0};
  for (const size_t i : order) {
    const TileClip c = clip_tile(s, s.positions[i]);
    area.x0 = std::min(area.x0, cols.out_of[c.c0]);
    area.x1 = std::max(area.x1, cols.out_of[c.c1 - 1] + 1);
    area.y0 = std::min(area.y0, rows.out_of[c.r0]);
    area.y1 = std::max(area.y1, rows.out_of[c.r1 - 1] + 1);
  }
  return area;
}

// A table of the area's size, in huge pages where the kernel gives them, zeroed row by row on the
// pool. The sums of a whole 2048 x 2048 reduction take 64 MiB, and zeroing them on one thread held
// up every render for longer than its summing: first-touch page faults cost more on virtual machines
// than the copying itself. Kept to the area and made this way, the first layer record of the cold
// comparison of the generated 3000 x 3000 artwork's one-stroke pair came after 37 ms instead of
// 336 ms, and the comparison took 793 ms instead of 1323 ms (medians of 5 alternating rounds, load
// average 7 to 9 on 8 cores). Fresh 64 MiB zeroed alone took 241 ms on one thread in 4 KiB pages,
// 107 ms on six threads, 21 ms in huge pages (medians of 7 runs, load average 8).
template <class T>
std::unique_ptr<T[]> zeroed_table(const OutputArea& area) {
  const uint64_t row = area.width();
  auto table = std::make_unique_for_overwrite<T[]>(row * area.height());
  advise_huge_pages(table.get(), row * area.height() * sizeof(T));
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, area.height()), [&](const tbb::blocked_range<uint64_t>& r) {
    std::memset(table.get() + r.begin() * row, 0, (r.end() - r.begin()) * row * sizeof(T));
  });
  return table;
}

// One pixel of the reduced picture from its box's sums: `n` canvas pixels, `covered` of them by
// tiles and the rest by the default pixel.
void average_into(uint8_t* px, const Sums& sums, uint64_t n, uint64_t covered, const std::optional<Rgba>& fill) {
  uint64_t sa = sums.a, sr = sums.r, sg = sums.g, sb = sums.b;
  if (fill) {
    const Rgba& d = *fill;
    const uint64_t rest = n - covered;
    sr += rest * d[0] * d[3];
    sg += rest * d[1] * d[3];
    sb += rest * d[2] * d[3];
    sa += rest * d[3];
  }
  px[3] = static_cast<uint8_t>(std::min<uint64_t>(255, (n + 2 * sa) / (2 * n)));
  if (sa > 0) {
    px[0] = static_cast<uint8_t>(std::min<uint64_t>(255, (sa + 2 * sr) / (2 * sa)));
    px[1] = static_cast<uint8_t>(std::min<uint64_t>(255, (sa + 2 * sg) / (2 * sa)));
    px[2] = static_cast<uint8_t>(std::min<uint64_t>(255, (sa + 2 * sb) / (2 * sa)));
  }
}

Result<std::optional<RgbaImage>> render_streaming(const LayerPixelsSource& s) {
  bool repeated = false;
  const auto last = last_at_each_position(s, repeated);
  if (!last) return std::optional<RgbaImage>();
  // Plain names, not a structured binding: the row jobs below capture them.
  const auto output = output_size(s);
  const uint32_t ow = output.first, oh = output.second;
  const uint64_t w = static_cast<uint64_t>(s.width), h = static_cast<uint64_t>(s.height);
  const AxisBoxes cols = axis_boxes(w, ow), rows = axis_boxes(h, oh);
  const uint64_t tw = static_cast<uint64_t>(s.tile_width);

  std::vector<size_t> order;
  order.reserve(s.positions.size());
  for (size_t i = 0; i < s.positions.size(); ++i) {
    if ((*last)[i] && !clip_tile(s, s.positions[i]).empty()) order.push_back(i);
  }
  // Sums are kept only where tiles fall; every other box holds the default pixel alone.
  const OutputArea area = touched_area(s, order, cols, rows);
  const auto sums = zeroed_table<Sums>(area);
  const auto covered = s.default_pixel ? zeroed_table<uint16_t>(area) : nullptr;
  const uint64_t aw = area.width();
  for (size_t first = 0; first < order.size(); first += kTileBatch) {
    const std::span<const size_t> indices(order.data() + first, std::min(kTileBatch, order.size() - first));
    auto batch = decode_batch(s, indices);
    if (!batch) return std::move(batch).error();
    std::vector<TileClip> clips(indices.size());
    uint32_t lo = oh, hi = 0;
    for (size_t k = 0; k < indices.size(); ++k) {
      clips[k] = clip_tile(s, s.positions[indices[k]]);
      lo = std::min(lo, rows.out_of[clips[k].r0]);
      hi = std::max(hi, rows.out_of[clips[k].r1 - 1] + 1);
    }
    // One job per output row: each adds only into its own row, so no two jobs share a sum.
    tbb::parallel_for(tbb::blocked_range<uint32_t>(lo, std::max(lo, hi)), [&](const tbb::blocked_range<uint32_t>& range) {
      for (uint32_t o = range.begin(); o != range.end(); ++o) {
        Sums* out_row = sums.get() + uint64_t{o - area.y0} * aw;
        uint16_t* covered_row = covered ? covered.get() + uint64_t{o - area.y0} * aw : nullptr;
        for (size_t k = 0; k < indices.size(); ++k) {
          const auto& tile = (*batch)[k];
          if (!tile) continue;
          const TileClip& c = clips[k];
          const int64_t r0 = std::max<int64_t>(c.r0, rows.first[o]);
          const int64_t r1 = std::min<int64_t>(c.r1, rows.first[o + 1]);
          if (r0 >= r1) continue;
          for (int64_t r = r0; r < r1; ++r) {
            const uint64_t tile_row = c.tile_r0 + static_cast<uint64_t>(r - c.r0);
            const uint8_t* p = tile->data() + (tile_row * tw + c.tile_c0) * 4;
            for (int64_t col = c.c0; col < c.c1; ++col, p += 4) {
              const uint32_t oc = cols.out_of[col] - area.x0;
              const uint32_t a = p[3];
              Sums& sum = out_row[oc];
              sum.r += p[0] * a;
              sum.g += p[1] * a;
              sum.b += p[2] * a;
              sum.a += a;
              if (covered_row) ++covered_row[oc];
            }
          }
        }
      }
    });
  }

  // A box no tile touches averages the default pixel alone, which gives that pixel whatever the
  // box's size (or transparent black without one).
  uint8_t outside[4] = {0, 0, 0, 0};
  average_into(outside, Sums{0, 0, 0, 0}, 1, 0, s.default_pixel);
  const bool fill_outside = outside[3] != 0;
  RgbaImage image{Bytes(), ow, oh};
  // In huge pages: a fresh 16 MiB picture was zeroed in 8 ms instead of 52 ms (same runs as above).
  reserve_large(image.pixels, uint64_t{ow} * oh * 4);
  image.pixels.resize(uint64_t{ow} * oh * 4, 0);
  tbb::parallel_for(tbb::blocked_range<uint32_t>(0, oh), [&](const tbb::blocked_range<uint32_t>& range) {
    for (uint32_t o = range.begin(); o != range.end(); ++o) {
      const uint64_t box_h = rows.first[o + 1] - rows.first[o];
      for (uint32_t i = 0; i < ow; ++i) {
        uint8_t* px = image.pixels.data() + (uint64_t{o} * ow + i) * 4;
        if (!area.contains(i, o)) {
          if (fill_outside) std::memcpy(px, outside, 4);
          continue;
        }
        const uint64_t at = uint64_t{o - area.y0} * aw + (i - area.x0);
        const uint64_t n = (cols.first[i + 1] - cols.first[i]) * box_h;
        average_into(px, sums[at], n, covered ? covered[at] : 0, s.default_pixel);
      }
    }
  });
  return std::optional<RgbaImage>(std::move(image));
}

struct LayerHeader {
  int64_t tile_width = 0;
  int64_t tile_height = 0;
  bool usable = false;
};

LayerHeader read_header(std::string_view header) {
  LayerHeader h;
  h.tile_width = header_value(header, kTileWidthKey);
  h.tile_height = header_value(header, kTileHeightKey);
  h.usable = h.tile_width > 0 && h.tile_height > 0 && header_value(header, kPixelSizeKey) == 4;
  return h;
}

LayerPixelsSource layer_source(int64_t width, int64_t height, const LayerOffset& offset, const LayerHeader& header,
                               const std::optional<Rgba>& default_pixel, std::span<const TilePosition> positions) {
  LayerPixelsSource source;
  source.width = width;
  source.height = height;
  source.offset = offset;
  source.tile_width = header.tile_width;
  source.tile_height = header.tile_height;
  source.default_pixel = default_pixel;
  source.positions = positions;
  return source;
}

std::atomic<uint64_t> renders_made{0};

bool stopped(const std::atomic<bool>* stop) { return stop && stop->load(std::memory_order_relaxed); }
CoreError stopped_error() { return CoreError(CoreError::CorruptObject, "render stopped: other work failed"); }

Result<std::optional<LayerRender>> render_and_store(const LayerPixelsSource& source,
                                                     const std::filesystem::path& repo_folder,
                                                     const std::filesystem::path& cache_folder, const CacheKey& key) {
  if (auto hit = load_layer_render(repo_folder, cache_folder, key)) return hit;
  renders_made.fetch_add(1, std::memory_order_relaxed);
  auto image = render_layer_pixels(source);
  if (!image) return std::move(image).error();
  if (!*image) return std::optional<LayerRender>();
  auto stored = store_layer_render(repo_folder, cache_folder, key, (*image)->pixels, (*image)->width, (*image)->height);
  if (!stored) return std::move(stored).error();
  stored->pixels = std::move(**image);
  return std::optional<LayerRender>(std::move(*stored));
}

}  // namespace

uint64_t layer_renders_made() { return renders_made.load(std::memory_order_relaxed); }

std::optional<RenderPath> choose_render_path(const LayerPixelsSource& s) {
  if (s.width <= 0 || s.height <= 0 || s.tile_width <= 0 || s.tile_height <= 0) return std::nullopt;
  if (s.width > kMaxRenderSide || s.height > kMaxRenderSide) return std::nullopt;
  const auto [ow, oh] = output_size(s);
  if (ow == s.width && oh == s.height) return RenderPath::Canvas;
  bool repeated = false;
  const bool grid = last_at_each_position(s, repeated).has_value();
  if (grid && !repeated) return RenderPath::Streaming;
  const uint64_t canvas = static_cast<uint64_t>(s.width) * static_cast<uint64_t>(s.height) * 4;
  if (canvas <= kMaxRenderCanvasBytes) return RenderPath::Canvas;
  // Too big to draw whole: repeated grid positions keep only their last tile, which is what the
  // canvas would show; tiles off the grid cannot be summed without it.
  if (grid) return RenderPath::Streaming;
  return std::nullopt;
}

Result<std::optional<RgbaImage>> render_layer_pixels(const LayerPixelsSource& source, std::optional<RenderPath> path) {
  const auto chosen = choose_render_path(source);
  if (!chosen) return std::optional<RgbaImage>();
  const RenderPath use = path.value_or(*chosen);
  if (use == RenderPath::Streaming) {
    const auto [ow, oh] = output_size(source);
    // Summing into boxes only works for a reduction.
    if (ow == source.width && oh == source.height) return render_canvas(source);
    return render_streaming(source);
  }
  return render_canvas(source);
}

Result<LayerRender> store_layer_render(const std::filesystem::path& repo_folder,
                                       const std::filesystem::path& cache_folder, std::string_view key,
                                       ByteView pixels, uint32_t width, uint32_t height) {
  auto png = encode_png(pixels, width, height);
  if (!png) return std::move(png).error();
  write_cached_png(cache_folder, key, *png);
  LayerRender render;
  render.key = CacheKey(key);
  if (auto thumb = make_thumbnail_png(pixels, width, height)) {
    const CacheKey tkey = thumb_key(key);
    write_cached_png(cache_folder, tkey, *thumb);
    render.thumbnail = image_ref_for(repo_folder, cache_folder, tkey, *thumb);
  }
  render.image = image_ref_for(repo_folder, cache_folder, key, *png);
  render.png = std::move(*png);
  return render;
}

std::optional<LayerRender> load_layer_render(const std::filesystem::path& repo_folder,
                                             const std::filesystem::path& cache_folder, std::string_view key) {
  auto image = cached_image_ref(repo_folder, cache_folder, key);
  if (!image) return std::nullopt;
  LayerRender render;
  render.image = std::move(*image);
  render.key = CacheKey(key);
  const CacheKey tkey = thumb_key(key);
  render.thumbnail = cached_image_ref(repo_folder, cache_folder, tkey);
  if (!render.thumbnail) {
    if (auto png = read_cached_png(cache_folder, key)) {
      if (auto decoded = decode_png_rgba(*png)) {
        if (auto thumb = make_thumbnail_png(decoded->pixels, decoded->width, decoded->height)) {
          write_cached_png(cache_folder, tkey, *thumb);
          render.thumbnail = image_ref_for(repo_folder, cache_folder, tkey, *thumb);
        }
      }
    }
  }
  return render;
}

Result<std::optional<LayerRender>> render_stored_layer(Repository& repo, std::string_view tracked_path,
                                                       std::span<const KraEntry> entries, std::string_view image_name,
                                                       std::string_view layer_file, int64_t width, int64_t height,
                                                       const LayerOffset& offset, ObjectMemo& memo,
                                                       const std::atomic<bool>* stop) {
  if (width <= 0 || height <= 0 || layer_file.empty()) return std::optional<LayerRender>();
  std::string member(image_name);
  member += "/layers/";
  member += layer_file;
  const KraEntry::Tiled* entry = nullptr;
  for (const KraEntry& e : entries) {
    const auto* tiled = std::get_if<KraEntry::Tiled>(&e.value);
    if (tiled && tiled->path == member) {
      entry = tiled;
      break;
    }
  }
  if (!entry) return std::optional<LayerRender>();
  const LayerHeader header = read_header(entry->header);
  if (!header.usable) return std::optional<LayerRender>();

  const std::filesystem::path cache_folder = image_cache_folder(repo.repo_dir());
  const auto default_pixel = read_default_pixel(repo, tracked_path, entries, member);
  std::vector<KeyTile> key_tiles;
  std::vector<TilePosition> positions;
  key_tiles.reserve(entry->tiles.size());
  positions.reserve(entry->tiles.size());
  for (const TileRef& t : entry->tiles) {
    key_tiles.push_back({t.x, t.y, t.hash});
    positions.push_back({t.x, t.y});
  }
  const CacheKey key = layer_render_key(member, width, height, offset, key_tiles, default_pixel);

  LayerPixelsSource source = layer_source(width, height, offset, header, default_pixel, positions);
  source.decode = [&](size_t i) -> Result<std::optional<Bytes>> {
    if (stopped(stop)) return stopped_error();
    const TileRef& t = entry->tiles[i];
    auto bytes = read_object_memo(memo, repo, tile_key(tracked_path, member, t.x, t.y), t.hash);
    if (!bytes) return std::move(bytes).error();
    // A raw tile object holds the decoded planes, whatever pixel size the header names.
    if (t.raw) return planar_bgra_to_rgba(**bytes, header.tile_width, header.tile_height);
    return decode_tile_rgba(**bytes, header.tile_width, header.tile_height, 4);
  };
  return render_and_store(source, repo.repo_dir(), cache_folder, key);
}

namespace {

// The key and the picture cover the same tiles: those that have a hash.
CacheKey working_layer_key(std::string_view member, std::span<const TileData> tiles,
                           std::span<const ContentHash> tile_hashes, int64_t width, int64_t height,
                           const LayerOffset& offset, const std::optional<Rgba>& default_pixel,
                           std::vector<TilePosition>* positions) {
  const size_t count = std::min(tiles.size(), tile_hashes.size());
  std::vector<KeyTile> key_tiles;
  key_tiles.reserve(count);
  if (positions) positions->reserve(count);
  for (size_t i = 0; i < count; ++i) {
    key_tiles.push_back({tiles[i].x, tiles[i].y, tile_hashes[i]});
    if (positions) positions->push_back({tiles[i].x, tiles[i].y});
  }
  return layer_render_key(member, width, height, offset, key_tiles, default_pixel);
}

}  // namespace

std::optional<LayerRender> cached_working_layer(std::string_view member, std::string_view header,
                                                std::span<const TileData> tiles,
                                                std::span<const ContentHash> tile_hashes, int64_t width,
                                                int64_t height, const LayerOffset& offset,
                                                const std::filesystem::path& cache_folder,
                                                const std::filesystem::path& repo_folder,
                                                const std::optional<Rgba>& default_pixel) {
  if (width <= 0 || height <= 0 || !read_header(header).usable) return std::nullopt;
  const CacheKey key = working_layer_key(member, tiles, tile_hashes, width, height, offset, default_pixel, nullptr);
  return load_layer_render(repo_folder, cache_folder, key);
}

Result<std::optional<LayerRender>> render_working_layer(std::string_view member, std::string_view header_text,
                                                        std::span<const TileData> tiles,
                                                        std::span<const ContentHash> tile_hashes, int64_t width,
                                                        int64_t height, const LayerOffset& offset,
                                                        const std::filesystem::path& cache_folder,
                                                        const std::filesystem::path& repo_folder,
                                                        const std::optional<Rgba>& default_pixel,
                                                        const std::atomic<bool>* stop) {
  if (width <= 0 || height <= 0) return std::optional<LayerRender>();
  const LayerHeader header = read_header(header_text);
  if (!header.usable) return std::optional<LayerRender>();
  std::vector<TilePosition> positions;
  const CacheKey key =
      working_layer_key(member, tiles, tile_hashes, width, height, offset, default_pixel, &positions);

  LayerPixelsSource source = layer_source(width, height, offset, header, default_pixel, positions);
  source.decode = [&](size_t i) -> Result<std::optional<Bytes>> {
    if (stopped(stop)) return stopped_error();
    return decode_tile_rgba(tiles[i].data, header.tile_width, header.tile_height, 4);
  };
  return render_and_store(source, repo_folder, cache_folder, key);
}

std::optional<LayerBounds> layer_tile_bounds(const TileIndex& index, std::string_view member, int64_t width,
                                             int64_t height, const LayerOffset& offset) {
  const auto it = index.find(member);
  if (it == index.end()) return std::nullopt;
  return layer_table_bounds(it->second, width, height, offset);
}

std::optional<LayerBounds> layer_table_bounds(const TileTable& table, int64_t width, int64_t height,
                                              const LayerOffset& offset) {
  if (table.tiles.empty()) return std::nullopt;
  Wide left = std::numeric_limits<int64_t>::max(), top = left;
  Wide right = std::numeric_limits<int64_t>::min(), bottom = right;
  for (const TileTableTile& t : table.tiles) {
    left = std::min<Wide>(left, t.x);
    top = std::min<Wide>(top, t.y);
    right = std::max<Wide>(right, Wide{t.x} + table.tile_width);
    bottom = std::max<Wide>(bottom, Wide{t.y} + table.tile_height);
  }
  left += offset.x;
  right += offset.x;
  top += offset.y;
  bottom += offset.y;
  const Wide x0 = std::max<Wide>(left, 0), y0 = std::max<Wide>(top, 0);
  const Wide w = std::min<Wide>(right, width) - x0, h = std::min<Wide>(bottom, height) - y0;
  if (w <= 0 || h <= 0) return std::nullopt;
  return LayerBounds{static_cast<int64_t>(x0), static_cast<int64_t>(y0), static_cast<int64_t>(w),
                     static_cast<int64_t>(h)};
}

}  // namespace ptm

/*
 * Compares two images pixel by pixel and makes a highlight image of the changes, with their
 * bounding box and outline. make_diff_mask fills a mask of one byte a pixel, derives box and
 * outline from it, paints the changed pixels and stores both results as text chunks in the PNG.
 * load_diff_overlay later takes them from those chunks, and when the box chunk cannot be had it
 * works them out again from the alpha of the cached image. Both ways share box_of and
 * trace_change_outline, and both results are fractions of the image size, so they do not depend on
 * the size at which it is shown.
 */
#include "render/diff_mask.h"

#include <spng.h>
#include <stdio.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <memory>
#include <string_view>

#include "foundation/huge_pages.h"
#include "render/image_cache.h"
#include "render/pixel_ops.h"
#include "render/rgba_image.h"

namespace ptm {

namespace {

constexpr std::string_view kBboxKeyword = "ptm-bbox";
constexpr std::string_view kOutlineKeyword = "ptm-outline";
constexpr std::string_view kNoBox = "none";
// The alpha must stay above zero: alpha_mask recovers the changed pixels from it, and unchanged
// pixels keep four zero bytes.
constexpr uint8_t kMaskColour[4] = {224, 123, 57, 128};
constexpr double kGridSide = 200.0;
constexpr size_t kMaxOutlineEdges = 8000;

struct SpngFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
struct FileClose {
  void operator()(FILE* f) const { fclose(f); }
};

// `side` must be at least 1, or the clamp has no valid range. A 2048 x 1024 mask has the scale 200
// / 2048 and gets 200 x 100 cells; a 100 x 50 one would be scaled up to 200 x 100 and is held at
// 100 x 50, one cell a pixel.
uint32_t grid_side(uint64_t side, double scale) {
  const double v = std::max(0.0, std::round(static_cast<double>(side) * scale));
  uint64_t cells = v >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(v);
  cells = std::clamp<uint64_t>(cells, 1, side);
  return static_cast<uint32_t>(cells);
}

// The bounds of the non-zero bytes of some rows of a mask; empty while left > right.
struct MarkedBounds {
  // These starting values are neutral for joined, so a worker that found nothing does not move the
  // bounds of another.
  uint64_t left = UINT64_MAX, right = 0, top = UINT64_MAX, bottom = 0;

  bool any() const { return left <= right; }
  MarkedBounds joined(const MarkedBounds& other) const {
    return {std::min(left, other.left), std::max(right, other.right), std::min(top, other.top),
            std::max(bottom, other.bottom)};
  }
};

MarkedBounds bounds_of_rows(std::span<const uint8_t> mask, uint64_t width, uint64_t first, uint64_t end) {
  MarkedBounds bounds;
  for (uint64_t y = first; y < end; ++y) {
    const uint8_t* row = mask.data() + y * width;
    for (uint64_t x = 0; x < width; ++x) {
      if (!row[x]) continue;
      bounds.left = std::min(bounds.left, x);
      bounds.right = std::max(bounds.right, x);
      bounds.top = std::min(bounds.top, y);
      bounds.bottom = y;
    }
  }
  return bounds;
}

// The box of the non-zero bytes of a W x H mask, its rows shared among the workers. With the
// outline's cells marked and the highlight painted in parallel too, the highlight of two 2048 x 2048
// previews was made in 11.2 ms instead of 17.9 ms (`BM_DiffMaskOfPixels`, medians of 7).
std::optional<MaskBox> box_of(std::span<const uint8_t> mask, uint64_t width, uint64_t height) {
  const MarkedBounds bounds = tbb::parallel_reduce(
      tbb::blocked_range<uint64_t>(0, height), MarkedBounds{},
      [&](const tbb::blocked_range<uint64_t>& rows, MarkedBounds found) {
        return found.joined(bounds_of_rows(mask, width, rows.begin(), rows.end()));
      },
      [](const MarkedBounds& a, const MarkedBounds& b) { return a.joined(b); });
  if (!bounds.any()) return std::nullopt;
  const double w = static_cast<double>(width), h = static_cast<double>(height);
  // The bounds are inclusive, hence the + 1: left 512 and right 1023 in a width of 2048 give x
  // 0.25 and w 0.25.
  return MaskBox{static_cast<double>(bounds.left) / w, static_cast<double>(bounds.top) / h,
                 static_cast<double>(bounds.right - bounds.left + 1) / w,
                 static_cast<double>(bounds.bottom - bounds.top + 1) / h};
}

// The cells of a gw x gh grid over a W x H mask that hold a non-zero byte.
std::vector<uint8_t> marked_cells(std::span<const uint8_t> mask, uint64_t width, uint64_t height, uint32_t gw,
                                  uint32_t gh) {
  std::vector<uint8_t> marked(uint64_t{gw} * gh, 0);
  std::vector<uint32_t> column_cell(width);
  for (uint64_t x = 0; x < width; ++x) column_cell[x] = static_cast<uint32_t>(std::min<uint64_t>(x * gw / width, gw - 1));
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, height), [&](const tbb::blocked_range<uint64_t>& rows) {
    for (uint64_t y = rows.begin(); y != rows.end(); ++y) {
      uint8_t* cells = marked.data() + std::min<uint64_t>(y * gh / height, gh - 1) * gw;
      const uint8_t* row = mask.data() + y * width;
      // Rows of one cell go to different workers, which may mark the same cell.
      for (uint64_t x = 0; x < width; ++x) {
        if (row[x]) std::atomic_ref<uint8_t>(cells[column_cell[x]]).store(1, std::memory_order_relaxed);
      }
    }
  });
  return marked;
}

// One byte a pixel: non-zero where the alpha is.
std::optional<std::pair<Bytes, RgbaImage>> alpha_mask(ByteView png) {
  auto image = decode_png_rgba(png);
  if (!image) return std::nullopt;
  Bytes mask(uint64_t{image->width} * image->height);
  for (size_t i = 0; i < mask.size(); ++i) mask[i] = image->pixels[i * 4 + 3] != 0;
  return std::make_pair(std::move(mask), std::move(*image));
}

// The fewest digits that read back as the same double, without an exponent and independent of the
// locale, so parse_box restores the exact box.
std::string shortest_decimal(double v) {
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Pieces that are not wholly a number are passed over, and exactly four numbers must remain.
// "none" leaves zero of them and so reads as no box.
std::optional<MaskBox> parse_box(std::string_view text) {
  std::vector<double> numbers;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find(' ', start), text.size());
    const std::string_view piece = text.substr(start, end - start);
    double v = 0;
    const auto r = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    if (!piece.empty() && r.ec == std::errc() && r.ptr == piece.data() + piece.size()) numbers.push_back(v);
    start = end + 1;
  }
  if (numbers.size() != 4) return std::nullopt;
  return MaskBox{numbers[0], numbers[1], numbers[2], numbers[3]};
}

}  // namespace

std::string mask_box_text(const std::optional<MaskBox>& box) {
  if (!box) return std::string(kNoBox);
  return shortest_decimal(box->x) + " " + shortest_decimal(box->y) + " " + shortest_decimal(box->w) + " " +
         shortest_decimal(box->h);
}

void add_outline_edge(OutlineEdges& edges, uint32_t a, uint32_t b) {
  edges[a].push_back(b);
  edges[b].push_back(a);
}

// Lays a coarse grid over the mask, collects the sides where a marked cell meets an unmarked one
// or the border, and joins those sides into closed loops, written as path commands with
// coordinates from 0 to 1. Gives nothing for an empty or short mask, one without a marked pixel,
// or one with more than 8000 sides.
std::optional<std::string> trace_change_outline(std::span<const uint8_t> mask, uint64_t width, uint64_t height) {
  if (width == 0 || height == 0 || mask.size() < width * height) return std::nullopt;
  const double scale = kGridSide / static_cast<double>(std::max(width, height));
  const uint32_t gw = grid_side(width, scale), gh = grid_side(height, scale);
  const std::vector<uint8_t> marked = marked_cells(mask, width, height, gw, gh);
  const auto is_marked = [&](int64_t i, int64_t j) {
    return i >= 0 && j >= 0 && i < gw && j < gh && marked[uint64_t(j) * gw + uint64_t(i)];
  };
  // Grid corners are numbered row by row, gw + 1 to a row: with gw 200, corner (3, 2) is 2 * 201 +
  // 3 = 405, and write_point turns 405 back into 3 and 2.
  const auto vertex = [gw](uint32_t i, uint32_t j) { return j * (gw + 1) + i; };
  OutlineEdges edges((uint64_t{gw} + 1) * (gh + 1));
  size_t count = 0;
  for (uint32_t j = 0; j < gh; ++j) {
    for (uint32_t i = 0; i < gw; ++i) {
      if (!is_marked(i, j)) continue;
      // Signed, so that the neighbour before cell 0 is -1, which is_marked reports as unmarked,
      // and not a huge index.
      const int64_t si = i, sj = j;
      if (!is_marked(si, sj - 1)) add_outline_edge(edges, vertex(i, j), vertex(i + 1, j)), ++count;
      if (!is_marked(si, sj + 1)) add_outline_edge(edges, vertex(i, j + 1), vertex(i + 1, j + 1)), ++count;
      if (!is_marked(si - 1, sj)) add_outline_edge(edges, vertex(i, j), vertex(i, j + 1)), ++count;
      if (!is_marked(si + 1, sj)) add_outline_edge(edges, vertex(i + 1, j), vertex(i + 1, j + 1)), ++count;
      // Very ragged changes would send the page a huge path for little use.
      if (count > kMaxOutlineEdges) return std::nullopt;
    }
  }
  if (count == 0) return std::nullopt;

  std::string out;
  char point[64];
  const auto write_point = [&](char command, uint32_t v) {
    const uint32_t i = v % (gw + 1), j = v / (gw + 1);
    const int n = std::snprintf(point, sizeof point, "%c%.4f %.4f", command, static_cast<double>(i) / gw,
                                static_cast<double>(j) / gh);
    out.append(point, static_cast<size_t>(n));
  };
  // Takes each side out of the lists as it is walked. An even number of sides meets at every
  // corner, so a walk can leave each corner it enters until it is back at its start. A 1 x 1 grid
  // with its cell marked runs (0,0), (0,1), (1,1), (1,0), (0,0).
  for (uint32_t s = 0; s < edges.size(); ++s) {
    while (!edges[s].empty()) {
      write_point('M', s);
      uint32_t cur = s;
      while (!edges[cur].empty()) {
        const uint32_t n = edges[cur].back();
        edges[cur].pop_back();
        auto& back = edges[n];
        const auto at = std::find(back.begin(), back.end(), cur);
        if (at != back.end()) {
          *at = back.back();
          back.pop_back();
        }
        write_point('L', n);
        // A start corner with four sides is closed at its first return, and the loop around this
        // one begins another part for the rest.
        if (n == s) break;
        cur = n;
      }
      out += 'Z';
    }
  }
  return out;
}

std::optional<DiffMask> make_diff_mask(ByteView earlier_png, ByteView later_png, int32_t threshold) {
  auto earlier = decode_png_rgba(earlier_png);
  if (!earlier) return std::nullopt;
  const RgbaImage a = preview_capped(std::move(*earlier));
  auto later = decode_png_rgba(later_png);
  if (!later) return std::nullopt;
  return make_diff_mask(a, preview_capped(std::move(*later)), threshold);
}

// The result has the size of `b`; an `a` of another size is sampled without blending: with `a` 100
// wide and `b` 200, column 150 is compared with column 75. A pixel is changed when one channel,
// alpha included, differs by more than the threshold: with a threshold of 8, a difference of 8 is
// unchanged and 9 is changed.
std::optional<DiffMask> make_diff_mask(const RgbaImage& a, const RgbaImage& b, int32_t threshold) {
  const uint64_t w = b.width, h = b.height;
  const bool same_size = a.width == w && a.height == h;

  Bytes mask = zeroed_large(w * h);
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, h), [&](const tbb::blocked_range<uint64_t>& rows) {
    for (uint64_t y = rows.begin(); y != rows.end(); ++y) {
      const uint64_t ay = same_size ? y : std::min<uint64_t>(y * a.height / h, a.height - 1);
      for (uint64_t x = 0; x < w; ++x) {
        const uint64_t ax = same_size ? x : std::min<uint64_t>(x * a.width / w, a.width - 1);
        const uint8_t* p = a.pixels.data() + (ay * a.width + ax) * 4;
        const uint8_t* q = b.pixels.data() + (y * w + x) * 4;
        bool changed = false;
        for (int c = 0; c < 4; ++c) changed |= std::abs(int32_t{p[c]} - int32_t{q[c]}) > threshold;
        mask[y * w + x] = changed;
      }
    }
  });

  DiffMask result;
  result.outline = trace_change_outline(mask, w, h);
  result.bbox = box_of(mask, w, h);
  Bytes image = zeroed_large(w * h * 4);
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, mask.size()), [&](const tbb::blocked_range<uint64_t>& r) {
    for (uint64_t i = r.begin(); i != r.end(); ++i) {
      if (mask[i]) std::copy(std::begin(kMaskColour), std::end(kMaskColour), image.begin() + i * 4);
    }
  });
  // The box chunk is written even without a change, as "none", because its presence tells
  // decode_diff_mask_png that the results are stored; a missing outline just has no chunk.
  std::vector<PngText> texts = {{std::string(kBboxKeyword), mask_box_text(result.bbox)}};
  if (result.outline) texts.push_back({std::string(kOutlineKeyword), *result.outline});
  auto png = encode_png(image, b.width, b.height, texts);
  if (!png) return std::nullopt;
  result.png = std::move(*png);
  return result;
}

std::optional<std::string> outline_from_mask(ByteView mask_png) {
  auto mask = alpha_mask(mask_png);
  if (!mask) return std::nullopt;
  return trace_change_outline(mask->first, mask->second.width, mask->second.height);
}

std::optional<MaskBox> bbox_from_mask(ByteView mask_png) {
  auto mask = alpha_mask(mask_png);
  if (!mask) return std::nullopt;
  return box_of(mask->first, mask->second.width, mask->second.height);
}

std::optional<MaskChunks> decode_diff_mask_png(const std::filesystem::path& path) {
  std::unique_ptr<FILE, FileClose> file(fopen(path.c_str(), "rbe"));
  if (!file) return std::nullopt;
  std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(0));
  if (!ctx || spng_set_png_file(ctx.get(), file.get()) != 0) return std::nullopt;
  // Reads the chunks up to the first image data chunk, and no further.
  uint32_t count = 0;
  // The first call asks for the count, the second fills the list. A file without text chunks fails
  // here and is left to the full decode in load_diff_overlay.
  if (spng_get_text(ctx.get(), nullptr, &count) != 0) return std::nullopt;
  std::vector<spng_text> texts(count);
  if (spng_get_text(ctx.get(), texts.data(), &count) != 0) return std::nullopt;
  const spng_text* bbox = nullptr;
  const spng_text* outline = nullptr;
  for (const spng_text& t : texts) {
    if (t.type != SPNG_TEXT) continue;
    if (!bbox && t.keyword == kBboxKeyword) bbox = &t;
    if (!outline && t.keyword == kOutlineKeyword) outline = &t;
  }
  if (!bbox) return std::nullopt;
  MaskChunks chunks;
  chunks.bbox = parse_box(std::string_view(bbox->text, bbox->length));
  if (outline) chunks.outline = std::string(outline->text, outline->length);
  return chunks;
}

std::optional<DiffOverlay> load_diff_overlay(const std::filesystem::path& repo_folder, std::string_view key) {
  const std::filesystem::path cache_folder = image_cache_folder(repo_folder);
  auto image = cached_image_ref(repo_folder, cache_folder, key);
  if (!image) return std::nullopt;
  if (auto chunks = decode_diff_mask_png(cache_file_path(cache_folder, key))) {
    return DiffOverlay{std::move(*image), std::move(chunks->outline), chunks->bbox};
  }
  // Reached when the chunks cannot be read, for instance because the file has no box chunk; a
  // stored "none" is an answer and does not come here.
  auto bytes = read_cached_png(cache_folder, key);
  if (!bytes) return std::nullopt;
  return DiffOverlay{std::move(*image), outline_from_mask(*bytes), bbox_from_mask(*bytes)};
}

}  // namespace ptm

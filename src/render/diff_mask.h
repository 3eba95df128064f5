#pragma once

// Change masks: which pixels differ between two pictures, as a translucent mask image, an outline
// of the changed areas as SVG path data and their bounding box. The mask PNG carries the box and
// the outline in text chunks before its image data, so a cached mask is reused without decoding.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "render/image_ref.h"
#include "render/rgba_image.h"

namespace ptm {

// The box of the changed pixels as fractions of the mask's width and height.
struct MaskBox {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  bool operator==(const MaskBox&) const = default;
};

struct DiffMask {
  Bytes png;
  std::optional<std::string> outline;
  std::optional<MaskBox> bbox;
};

// Compares the two pictures (each first reduced to at most 2048 on its longer side) at the later
// one's size; a pixel changed when a channel differs by more than the threshold. None when either
// does not decode or the mask cannot be encoded. Call inside the CPU pool.
std::optional<DiffMask> make_diff_mask(ByteView earlier_png, ByteView later_png, int32_t threshold);
// The same for two pictures already decoded and brought to the limit (preview_capped).
std::optional<DiffMask> make_diff_mask(const RgbaImage& earlier, const RgbaImage& later, int32_t threshold);

// The borders of the changed cells of a grid of at most 200 cells a side laid over the W x H mask
// (one byte a pixel, non-zero for changed), as closed loops in units of the grid; none for an empty
// mask, no change, or more than 8000 border edges.
std::optional<std::string> trace_change_outline(std::span<const uint8_t> mask, uint64_t width, uint64_t height);

// Each vertex's neighbours, in the order they were added.
using OutlineEdges = std::vector<std::vector<uint32_t>>;
void add_outline_edge(OutlineEdges& edges, uint32_t a, uint32_t b);

// The outline and box of a mask PNG's pixels of non-zero alpha; none when it does not decode (or,
// for the box, nothing is marked).
std::optional<std::string> outline_from_mask(ByteView mask_png);
std::optional<MaskBox> bbox_from_mask(ByteView mask_png);

// What a mask PNG's text chunks say, read from the chunks before its image data only.
struct MaskChunks {
  std::optional<std::string> outline;
  std::optional<MaskBox> bbox;
};

// None when the file cannot be opened or read up to its image data, or has no "ptm-bbox" chunk.
std::optional<MaskChunks> decode_diff_mask_png(const std::filesystem::path& path);

struct DiffOverlay {
  ImageRef image;
  std::optional<std::string> outline;
  std::optional<MaskBox> bbox;
};

// The cached mask of that key in the repository folder's cache, with its outline and box; none
// for every kind of miss.
std::optional<DiffOverlay> load_diff_overlay(const std::filesystem::path& repo_folder, std::string_view key);

// The text of the "ptm-bbox" chunk: the four fractions as shortest decimals, or "none".
std::string mask_box_text(const std::optional<MaskBox>& box);

}  // namespace ptm

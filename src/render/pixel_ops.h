#pragma once

// Operations on 8-bit RGBA pixels (row-major, R, G, B, A, straight alpha): the alpha-weighted box
// filter every preview is reduced with, and the compositor that flattens a stack of layer images.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/bytes.h"

namespace ptm {

// Reduces (or enlarges) sw x sh pixels to dw x dh with an alpha-weighted box filter in integer
// arithmetic, each mean rounded half up; a wholly transparent box gives 0, 0, 0, 0. Target rows
// run in parallel (call inside the CPU pool). Needs dw >= 1 and at least sw x sh x 4 bytes.
Bytes downscale_box(ByteView pixels, uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh);

// downscale_box for an image that comes in bands of whole rows, top to bottom, so that the whole
// source never has to be held: each band's target rows are made as it arrives, and only the rows
// the next target row still needs are kept. The result is the same bytes as downscale_box of the
// whole image (with 3 channels, of the image made opaque RGBA). Call inside the CPU pool.
class BoxReducer {
 public:
  BoxReducer(uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh, uint32_t channels);

  // The source rows [first, first + rows), `first` being the row after the last band's; at least
  // rows x sw x channels bytes.
  void add_rows(uint32_t first, uint32_t rows, ByteView band);
  // The dw x dh RGBA target, once every source row has been added.
  Bytes finish() { return std::move(out_); }

 private:
  uint64_t first_source_row(uint64_t y) const;
  uint64_t end_source_row(uint64_t y) const;

  uint32_t sw_, sh_, dw_, dh_, channels_;
  std::vector<uint32_t> x0_, x1_;
  Bytes out_;
  uint32_t next_row_ = 0;   // the first target row not made yet
  Bytes kept_;              // source rows [kept_first_, the last band's end) that it still needs
  uint64_t kept_first_ = 0;
};

// One layer of a stack, as its PNG, the view blend mode name and an opacity of nominally 0 to 1.
struct CompositeLayer {
  Bytes png;
  std::string blend_mode;
  float opacity = 1.0f;
};

// The layers painted in order from the bottom onto a transparent canvas of the first decodable
// layer's size; layers that do not decode or are of another size are left out. None when no layer
// decodes or the result cannot be encoded. Call inside the CPU pool.
std::optional<Bytes> composite_layers(std::span<const CompositeLayer> layers);

// Paints one layer's pixels over the canvas in place (same size, pixels in parallel).
void blend_layer(std::span<uint8_t> canvas, ByteView layer, std::string_view blend_mode, float opacity);

// The name under which the compositor and the page know the blend mode of a Krita composite op:
// "add", "screen", "overlay", "multiply" or "normal".
std::string_view view_blend_mode(std::string_view composite_op);

}  // namespace ptm

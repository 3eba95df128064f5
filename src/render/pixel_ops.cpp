/*
 * Reduces RGBA pictures with an integer box filter and flattens stacks of PNG layers by alpha
 * compositing. The reducer takes its source in bands from the top: a band completes the target
 * rows whose source rows have now arrived, and the rows still needed are carried to the next band.
 * A whole-picture reduction is the same reducer fed a single band. Compositing decodes the layers
 * one after another and blends them in place. Parallel pieces write separate rows or pixels, so
 * they share no output.
 */
#include "render/pixel_ops.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <optional>
#include <vector>

#include "foundation/huge_pages.h"
#include "render/rgba_image.h"

namespace ptm {

namespace {

enum class Blend { Normal, Add, Screen, Overlay, Multiply };

// An unknown name falls back to Normal, so such a layer still paints.
Blend blend_of(std::string_view mode) {
  if (mode == "add") return Blend::Add;
  if (mode == "screen") return Blend::Screen;
  if (mode == "overlay") return Blend::Overlay;
  if (mode == "multiply") return Blend::Multiply;
  return Blend::Normal;
}

// Mixes one colour channel, source s over canvas d, both 0 to 1 and not weighted by alpha. The two
// Overlay branches meet at d = 0.5, where both give s; with s = 0.5, d = 0.25 stays 0.25 and d =
// 0.75 stays 0.75.
template <Blend kMode>
float blend_value(float s, float d) {
  if constexpr (kMode == Blend::Add) return std::min(s + d, 1.0f);
  if constexpr (kMode == Blend::Screen) return s + d - s * d;
  if constexpr (kMode == Blend::Overlay) return d <= 0.5f ? 2.0f * d * s : 1.0f - 2.0f * (1.0f - d) * (1.0f - s);
  if constexpr (kMode == Blend::Multiply) return s * d;
  return s;
}

uint8_t to_byte(float v) {
  const float scaled = std::round(std::clamp(v, 0.0f, 1.0f) * 255.0f);
  return static_cast<uint8_t>(std::clamp(scaled, 0.0f, 255.0f));
}

template <Blend kMode>
void blend_pixels(uint8_t* canvas, const uint8_t* layer, size_t count, float opacity) {
  for (size_t i = 0; i < count; ++i, canvas += 4, layer += 4) {
    const float sa = (static_cast<float>(layer[3]) / 255.0f) * opacity;
    // Leaves the canvas bytes exactly as they are, without a round trip through float.
    if (sa <= 0.0f) continue;
    const float da = static_cast<float>(canvas[3]) / 255.0f;
    // The share of the canvas that still shows: with sa = 0.5 over an opaque canvas, u = 0.5 and
    // ra = 1.
    const float u = (1.0f - sa) * da;
    const float ra = sa + u;
    // Keeps the divisor away from zero when a tiny opacity makes ra almost vanish.
    const float q = std::max(ra, FLT_EPSILON);
    for (int c = 0; c < 3; ++c) {
      const float s = static_cast<float>(layer[c]) / 255.0f;
      const float d = static_cast<float>(canvas[c]) / 255.0f;
      const float b = blend_value<kMode>(s, d);
      // The blend mode counts only as far as the canvas is covered (da); the rest takes the plain
      // layer colour, so on a transparent canvas every mode gives s. Dividing by q returns to
      // straight alpha. Normal white at sa = 0.5 over opaque black gives 0.5, stored as 128.
      canvas[c] = to_byte((d * u + sa * (da * b + (1.0f - da) * s)) / q);
    }
    canvas[3] = to_byte(ra);
  }
}

// Pixels per parallel piece of a blend pass.
constexpr size_t kBlendGrain = 16384;

// One target pixel: the alpha-weighted mean of the source box [x0, x1) x rows, each row found by
// `row`; opaque where the source has no alpha channel.
template <uint32_t kChannels, class Row>
void box_pixel(const Row& row, uint64_t y0, uint64_t y1, uint32_t x0, uint32_t x1, uint8_t* target) {
  uint64_t sum_a = 0, sum_r = 0, sum_g = 0, sum_b = 0;
  for (uint64_t sy = y0; sy < y1; ++sy) {
    const uint8_t* p = row(sy) + uint64_t{x0} * kChannels;
    for (uint32_t sx = x0; sx < x1; ++sx, p += kChannels) {
      // Colours are summed weighted by alpha, so the hidden colour of a transparent pixel does not
      // bleed in: opaque red beside a transparent black pixel stays red 255, with alpha 128.
      const uint64_t a = kChannels == 4 ? p[3] : 255;
      sum_a += a;
      sum_r += p[0] * a;
      sum_g += p[1] * a;
      sum_b += p[2] * a;
    }
  }
  const uint64_t n = (x1 - x0) * (y1 - y0);
  // Adding half the divisor before dividing rounds half up: sum_a = 255 over n = 2 gives (510 + 2)
  // / 4 = 128.
  target[3] = static_cast<uint8_t>(std::min<uint64_t>(255, (2 * sum_a + n) / (2 * n)));
  // A wholly transparent box has no weight to divide by; its colour bytes keep the zeros the
  // target buffer started with.
  if (sum_a > 0) {
    target[0] = static_cast<uint8_t>(std::min<uint64_t>(255, (2 * sum_r + sum_a) / (2 * sum_a)));
    target[1] = static_cast<uint8_t>(std::min<uint64_t>(255, (2 * sum_g + sum_a) / (2 * sum_a)));
    target[2] = static_cast<uint8_t>(std::min<uint64_t>(255, (2 * sum_b + sum_a) / (2 * sum_a)));
  }
}

}  // namespace

BoxReducer::BoxReducer(uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh, uint32_t channels)
    : sw_(sw), sh_(sh), dw_(dw), dh_(dh), channels_(channels), x0_(dw), x1_(dw),
      out_(zeroed_large(uint64_t{dw} * dh * 4)) {
  // The source columns of every target column, computed once for all rows.
  for (uint64_t x = 0; x < dw; ++x) {
    // Neighbouring boxes meet without gap or overlap when reducing: 5 columns to 2 gives [0, 2)
    // and [2, 5). When enlarging, the a + 1 below keeps a box from being empty: 2 columns to 4
    // gives [0, 1), [0, 1), [1, 2), [1, 2).
    const uint64_t a = x * sw / dw;
    x0_[x] = static_cast<uint32_t>(a);
    x1_[x] = static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(a + 1, (x + 1) * sw / dw), sw));
  }
}

uint64_t BoxReducer::first_source_row(uint64_t y) const { return y * sh_ / dh_; }

// The same rule as for the columns, and never falling as y grows, which lets add_rows stop at the
// first target row that is not ready.
uint64_t BoxReducer::end_source_row(uint64_t y) const {
  return std::min<uint64_t>(std::max<uint64_t>(first_source_row(y) + 1, (y + 1) * sh_ / dh_), sh_);
}

void BoxReducer::add_rows(uint32_t first, uint32_t rows, ByteView band) {
  if (sw_ == 0 || sh_ == 0 || dw_ == 0 || dh_ == 0) return;
  const uint64_t stride = uint64_t{sw_} * channels_;
  const uint64_t end = uint64_t{first} + rows;
  // Rows before this band come from kept_, which ends exactly where the band begins; a gap between
  // bands would break this lookup.
  const auto row = [&](uint64_t sy) {
    return sy >= first ? band.data() + (sy - first) * stride : kept_.data() + (sy - kept_first_) * stride;
  };
  // With 5 source rows going to 2 and a first band of 3, target row 0 (rows 0 to 1) is ready and
  // row 1 (rows 2 to 4) is not, so source row 2 is kept.
  uint32_t ready = next_row_;
  while (ready < dh_ && end_source_row(ready) <= end) ++ready;
  const auto make_rows = [&]<uint32_t kChannels>(const tbb::blocked_range<uint32_t>& r) {
    for (uint64_t y = r.begin(); y != r.end(); ++y) {
      const uint64_t y0 = first_source_row(y), y1 = end_source_row(y);
      uint8_t* target = out_.data() + y * dw_ * 4;
      for (uint32_t x = 0; x < dw_; ++x, target += 4) box_pixel<kChannels>(row, y0, y1, x0_[x], x1_[x], target);
    }
  };
  // The tasks only read the band and kept_, and all of them have ended when this returns, so kept_
  // can be replaced afterwards. The channel count is chosen once per range, not per pixel.
  tbb::parallel_for(tbb::blocked_range<uint32_t>(next_row_, ready), [&](const tbb::blocked_range<uint32_t>& r) {
    if (channels_ == 4) {
      make_rows.template operator()<4>(r);
    } else {
      make_rows.template operator()<3>(r);
    }
  });
  next_row_ = ready;
  // The rows the next target row starts from stay for the bands after this one.
  const uint64_t keep_from = next_row_ < dh_ ? std::min(first_source_row(next_row_), end) : end;
  // Filled apart from kept_ because row() may still read from it: a target row taller than a band
  // carries the same source rows over several times.
  Bytes kept;
  kept.reserve((end - keep_from) * stride);
  for (uint64_t sy = keep_from; sy < end; ++sy) kept.insert(kept.end(), row(sy), row(sy) + stride);
  kept_ = std::move(kept);
  kept_first_ = keep_from;
}

Bytes downscale_box(ByteView pixels, uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh) {
  BoxReducer reducer(sw, sh, dw, dh, 4);
  reducer.add_rows(0, sh, pixels);
  return reducer.finish();
}

void blend_layer(std::span<uint8_t> canvas, ByteView layer, std::string_view blend_mode, float opacity) {
  // Whole pixels that both buffers hold; anything beyond the shorter one is left untouched.
  const size_t count = std::min(canvas.size(), layer.size()) / 4;
  const Blend mode = blend_of(blend_mode);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, count, kBlendGrain), [&](const tbb::blocked_range<size_t>& r) {
    uint8_t* c = canvas.data() + r.begin() * 4;
    const uint8_t* l = layer.data() + r.begin() * 4;
    const size_t n = r.size();
    // The mode is chosen here, once per piece, so that the pixel loop carries no branch for it.
    switch (mode) {
      case Blend::Add: return blend_pixels<Blend::Add>(c, l, n, opacity);
      case Blend::Screen: return blend_pixels<Blend::Screen>(c, l, n, opacity);
      case Blend::Overlay: return blend_pixels<Blend::Overlay>(c, l, n, opacity);
      case Blend::Multiply: return blend_pixels<Blend::Multiply>(c, l, n, opacity);
      case Blend::Normal: return blend_pixels<Blend::Normal>(c, l, n, opacity);
    }
  });
}

std::optional<Bytes> composite_layers(std::span<const CompositeLayer> layers) {
  std::optional<RgbaImage> canvas;
  for (const CompositeLayer& layer : layers) {
    auto image = decode_png_rgba(layer.png);
    if (!image) continue;
    if (!canvas) {
      // The first decodable layer fixes the size even when it paints nothing itself.
      canvas = RgbaImage{Bytes(image->pixels.size(), 0), image->width, image->height};
    } else if (image->width != canvas->width || image->height != canvas->height) {
      continue;
    }
    const float opacity = std::clamp(layer.opacity, 0.0f, 1.0f);
    // Written as a negated comparison so that an opacity that is not a number is skipped as well.
    if (!(opacity > 0.0f)) continue;
    blend_layer(canvas->pixels, image->pixels, layer.blend_mode, opacity);
  }
  if (!canvas) return std::nullopt;
  auto png = encode_png(canvas->pixels, canvas->width, canvas->height);
  if (!png) return std::nullopt;
  return std::move(*png);
}

// The names returned are the ones blend_of knows. They are literals, so the view stays valid after
// `op` is gone.
std::string_view view_blend_mode(std::string_view op) {
  if (op == "add" || op == "linear_dodge") return "add";
  if (op == "screen" || op == "svg:screen") return "screen";
  if (op == "overlay" || op == "svg:overlay") return "overlay";
  if (op == "multiply" || op == "svg:multiply") return "multiply";
  return "normal";
}

}  // namespace ptm

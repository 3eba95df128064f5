#include "render/pixel_ops.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <optional>
#include <vector>

#include "render/rgba_image.h"

namespace ptm {

namespace {

enum class Blend { Normal, Add, Screen, Overlay, Multiply };

Blend blend_of(std::string_view mode) {
  if (mode == "add") return Blend::Add;
  if (mode == "screen") return Blend::Screen;
  if (mode == "overlay") return Blend::Overlay;
  if (mode == "multiply") return Blend::Multiply;
  return Blend::Normal;
}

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
    if (sa <= 0.0f) continue;
    const float da = static_cast<float>(canvas[3]) / 255.0f;
    const float u = (1.0f - sa) * da;
    const float ra = sa + u;
    const float q = std::max(ra, FLT_EPSILON);
    for (int c = 0; c < 3; ++c) {
      const float s = static_cast<float>(layer[c]) / 255.0f;
      const float d = static_cast<float>(canvas[c]) / 255.0f;
      const float b = blend_value<kMode>(s, d);
      canvas[c] = to_byte((d * u + sa * (da * b + (1.0f - da) * s)) / q);
    }
    canvas[3] = to_byte(ra);
  }
}

// Pixels per parallel piece of a blend pass.
constexpr size_t kBlendGrain = 16384;

}  // namespace

Bytes downscale_box(ByteView pixels, uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh) {
  Bytes out(uint64_t{dw} * dh * 4, 0);
  if (sw == 0 || sh == 0 || dw == 0 || dh == 0) return out;
  // The source columns of every target column, computed once for all rows.
  std::vector<uint32_t> x0(dw), x1(dw);
  for (uint64_t x = 0; x < dw; ++x) {
    const uint64_t a = x * sw / dw;
    x0[x] = static_cast<uint32_t>(a);
    x1[x] = static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(a + 1, (x + 1) * sw / dw), sw));
  }
  const uint64_t stride = uint64_t{sw} * 4;
  tbb::parallel_for(tbb::blocked_range<uint32_t>(0, dh), [&](const tbb::blocked_range<uint32_t>& rows) {
    for (uint64_t y = rows.begin(); y != rows.end(); ++y) {
      const uint64_t y0 = y * sh / dh;
      const uint64_t y1 = std::min<uint64_t>(std::max<uint64_t>(y0 + 1, (y + 1) * sh / dh), sh);
      uint8_t* target = out.data() + y * dw * 4;
      for (uint32_t x = 0; x < dw; ++x, target += 4) {
        uint64_t sum_a = 0, sum_r = 0, sum_g = 0, sum_b = 0;
        for (uint64_t sy = y0; sy < y1; ++sy) {
          const uint8_t* p = pixels.data() + sy * stride + uint64_t{x0[x]} * 4;
          for (uint32_t sx = x0[x]; sx < x1[x]; ++sx, p += 4) {
            const uint64_t a = p[3];
            sum_a += a;
            sum_r += p[0] * a;
            sum_g += p[1] * a;
            sum_b += p[2] * a;
          }
        }
        const uint64_t n = (x1[x] - x0[x]) * (y1 - y0);
        target[3] = static_cast<uint8_t>(std::min<uint64_t>(255, (2 * sum_a + n) / (2 * n)));
        if (sum_a > 0) {
          target[0] = static_cast<uint8_t>(std::min<uint64_t>(255, (2 * sum_r + sum_a) / (2 * sum_a)));
          target[1] = static_cast<uint8_t>(std::min<uint64_t>(255, (2 * sum_g + sum_a) / (2 * sum_a)));
          target[2] = static_cast<uint8_t>(std::min<uint64_t>(255, (2 * sum_b + sum_a) / (2 * sum_a)));
        }
      }
    }
  });
  return out;
}

void blend_layer(std::span<uint8_t> canvas, ByteView layer, std::string_view blend_mode, float opacity) {
  const size_t count = std::min(canvas.size(), layer.size()) / 4;
  const Blend mode = blend_of(blend_mode);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, count, kBlendGrain), [&](const tbb::blocked_range<size_t>& r) {
    uint8_t* c = canvas.data() + r.begin() * 4;
    const uint8_t* l = layer.data() + r.begin() * 4;
    const size_t n = r.size();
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
    if (!(opacity > 0.0f)) continue;
    blend_layer(canvas->pixels, image->pixels, layer.blend_mode, opacity);
  }
  if (!canvas) return std::nullopt;
  auto png = encode_png(canvas->pixels, canvas->width, canvas->height);
  if (!png) return std::nullopt;
  return std::move(*png);
}

std::string_view view_blend_mode(std::string_view op) {
  if (op == "add" || op == "linear_dodge") return "add";
  if (op == "screen" || op == "svg:screen") return "screen";
  if (op == "overlay" || op == "svg:overlay") return "overlay";
  if (op == "multiply" || op == "svg:multiply") return "multiply";
  return "normal";
}

}  // namespace ptm

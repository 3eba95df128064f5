/*
 * Turns short lists of RGBA pixels into byte buffers and PNG files, and PNG files back into
 * images, so that render tests can state pictures as literal pixels. Encoding and decoding go
 * through on_pool; a failure there marks the test as failed and hands back an empty result, so the
 * test body still runs on.
 */
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "foundation/cpu_pool.h"
#include "render/rgba_image.h"

namespace ptm::test {

using Pixel = std::array<uint8_t, 4>;

inline Bytes pixels_of(const std::vector<Pixel>& px) {
  Bytes out;
  for (const auto& p : px) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// i counts pixels, not bytes: pixel 2 is bytes 8 to 11. The caller keeps i below the byte count
// divided by 4.
inline Pixel pixel_at(ByteView pixels, size_t i) { return {pixels[i * 4], pixels[i * 4 + 1], pixels[i * 4 + 2], pixels[i * 4 + 3]}; }

// Runs the body on the CPU pool, where the pixel operations expect to be called.
template <class F>
auto on_pool(F&& body) {
  return cpu_pool()->run(std::forward<F>(body));
}

inline Bytes png_of(const std::vector<Pixel>& px, uint32_t w, uint32_t h, std::span<const PngText> texts = {}) {
  auto png = on_pool([&] { return encode_png(pixels_of(px), w, h, texts); });
  EXPECT_TRUE(png.ok());
  return png.ok() ? *png : Bytes{};
}

inline RgbaImage decoded(ByteView png) {
  auto image = on_pool([&] { return decode_png_rgba(png); });
  EXPECT_TRUE(image.has_value());
  return image.value_or(RgbaImage{});
}

}  // namespace ptm::test

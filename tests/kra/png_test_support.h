#pragma once

#include <gtest/gtest.h>
#include <spng.h>

#include <cstring>
#include <functional>

#include "foundation/bytes.h"

namespace ptm::test {

inline int append_png_bytes(spng_ctx*, void* user, void* src, size_t length) {
  auto* out = static_cast<Bytes*>(user);
  out->insert(out->end(), static_cast<uint8_t*>(src), static_cast<uint8_t*>(src) + length);
  return 0;
}

// A PNG written by the library's own encoder, with whatever extra chunks `setup` adds.
inline Bytes spng_png(uint32_t width, uint32_t height, uint8_t bit_depth, uint8_t color_type, uint8_t interlace,
                      ByteView pixels, const std::function<void(spng_ctx*)>& setup = {}) {
  Bytes out;
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_png_stream(ctx, append_png_bytes, &out);
  spng_ihdr ihdr{width, height, bit_depth, color_type, 0, 0, interlace};
  EXPECT_EQ(spng_set_ihdr(ctx, &ihdr), 0);
  if (setup) setup(ctx);
  EXPECT_EQ(spng_encode_image(ctx, pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
  spng_ctx_free(ctx);
  return out;
}

// An embedded colour profile (iCCP chunk), for use as spng_png's setup.
inline void add_profile(spng_ctx* ctx) {
  static char profile[128] = {1, 2, 3};
  spng_iccp iccp{};
  std::strcpy(iccp.profile_name, "Display");
  iccp.profile = profile;
  iccp.profile_len = sizeof profile;
  EXPECT_EQ(spng_set_iccp(ctx, &iccp), 0);
}

}  // namespace ptm::test

#pragma once

// Names of cached images. A key is the BLAKE3 digest of a descriptor that covers everything that
// shapes the image, so one key names one image for ever; keys are file names on disk and must never
// change for the same inputs.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ptm {

// 64 lower-case hexadecimal digits, the same form as a ContentHash.
using CacheKey = std::string;

// The version of the downscale filter whose output the cache holds.
inline constexpr std::string_view kFilterVersion = "box1";

// One tile of a layer as the key sees it: its position and the hash of its content.
struct KeyTile {
  int64_t x = 0;
  int64_t y = 0;
  std::string_view hash;
};

// The render of a layer: member path, document size, default pixel (R, G, B, A; four zero bytes
// when there is none) and the tiles in any order.
CacheKey layer_render_key(std::string_view member, int64_t width, int64_t height, std::span<const KeyTile> tiles,
                          const std::optional<std::array<uint8_t, 4>>& default_pixel);
CacheKey thumb_key(std::string_view image_key);
CacheKey composite_key(std::string_view composite_hash);
CacheKey diffmask_key(std::string_view earlier_hash, std::string_view later_hash);
CacheKey stack_key(std::string_view fingerprint);
CacheKey layerdiff_key(std::string_view earlier_key, std::string_view later_key);

}  // namespace ptm

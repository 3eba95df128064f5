#pragma once

#include <cstdint>
#include <optional>

#include "foundation/bytes.h"

namespace ptm {

// Tile payloads: one flag byte, then the tile's pixel bytes as they are (0) or LZF-compressed (1).
// Pixel bytes are planar: one plane of width x height bytes per byte of the pixel (blue, green, red,
// alpha for 8-bit RGBA). None of these report an error text: invalid input yields nothing.

inline constexpr uint8_t kTilePayloadRaw = 0;
inline constexpr uint8_t kTilePayloadLzf = 1;

// The largest tile decoded anywhere: sides of at most 1024 pixels of 4 bytes. The size of a tile comes
// from a file's header, so a header that asks for more decodes nothing, and its payloads are taken as
// they are.
inline constexpr int64_t kMaxTileSide = 1024;
inline constexpr uint64_t kMaxDecodedTileBytes = uint64_t{kMaxTileSide} * kMaxTileSide * 4;

// The pixel bytes of a payload, which must come to exactly `pixel_bytes`; nothing when it is invalid
// or `pixel_bytes` is above kMaxDecodedTileBytes.
std::optional<Bytes> decode_tile_payload(ByteView payload, uint64_t pixel_bytes);

// A payload for the pixel bytes: LZF when that is strictly shorter, else the bytes unchanged.
Bytes encode_tile_payload(ByteView pixels);

// Greedy single-pass LZF compressor; any LZF decompressor reads its output.
Bytes lzf_compress(ByteView input);

// Decompresses an LZF stream; `expected_len` only sizes the first reservation. Nothing when the stream
// is invalid. The output's length is not checked against `expected_len`.
std::optional<Bytes> lzf_decompress(ByteView input, uint64_t expected_len);

// Interleaved 8-bit RGBA (straight alpha, row-major) of one decoded BGRA tile; nothing unless the pixel
// size is 4, both sides lie in 1..1024 and the payload decodes to width x height x 4 bytes.
std::optional<Bytes> decode_tile_rgba(ByteView payload, int64_t width, int64_t height, int64_t pixel_size);

// Interleaved 8-bit RGBA of decoded BGRA pixel bytes (four planes of width x height bytes); nothing unless
// both sides lie in 1..1024 and there are exactly width x height x 4 bytes.
std::optional<Bytes> planar_bgra_to_rgba(ByteView planes, int64_t width, int64_t height);

}  // namespace ptm

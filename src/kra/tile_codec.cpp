#include "kra/tile_codec.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace ptm {

namespace {

constexpr size_t kHashSlots = 8192;
constexpr uint64_t kEmptySlot = ~uint64_t{0};
constexpr size_t kMaxDistance = 8192;
constexpr size_t kMaxMatch = 263;
constexpr size_t kMaxLiteralRun = 32;

// The most output one input byte can expand to: a 3-byte back-reference yields 264 bytes.
constexpr uint64_t kMaxExpansionPerItem = 264;
// The largest first reservation: the pixels of the largest tile decoded. A size hint comes from a file
// header, and the stream can only prove what it produces by producing it; beyond this the output grows
// as bytes really arrive.
constexpr uint64_t kMaxFirstRoom = kMaxDecodedTileBytes;

// Output written through a cursor into a buffer that doubles when it runs out.
class Output {
 public:
  Output(size_t prefix, size_t initial) : buf_(prefix + initial), pos_(prefix) {}

  uint8_t* room(size_t n) {
    if (buf_.size() - pos_ < n) buf_.resize(std::max(buf_.size() * 2, pos_ + n));
    uint8_t* at = buf_.data() + pos_;
    pos_ += n;
    return at;
  }
  void put(uint8_t b) { *room(1) = b; }
  size_t size() const { return pos_; }
  uint8_t* data() { return buf_.data(); }
  Bytes finish() && {
    buf_.resize(pos_);
    return std::move(buf_);
  }

 private:
  Bytes buf_;
  size_t pos_;
};

void put_literals(Output& out, const uint8_t* from, size_t count) {
  while (count > 0) {
    const size_t run = std::min(count, kMaxLiteralRun);
    uint8_t* at = out.room(run + 1);
    at[0] = static_cast<uint8_t>(run - 1);
    std::memcpy(at + 1, from, run);
    from += run;
    count -= run;
  }
}

// The LZF stream of `input`, written after `prefix` bytes left free at the front of the result.
Bytes lzf_compress_after(ByteView input, size_t prefix) {
  const uint8_t* in = input.data();
  const size_t n = input.size();
  Output out(prefix, n / 2 + 16);
  size_t literal_start = 0;
  if (n >= 3) {
    std::vector<uint64_t> table(kHashSlots, kEmptySlot);
    size_t i = 0;
    while (true) {
      const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
      const uint32_t slot = (v * 2654435761u) >> 19;
      const uint64_t candidate = table[slot];
      table[slot] = i;
      const bool match = candidate < i && i - candidate <= kMaxDistance && in[candidate] == in[i] &&
                         in[candidate + 1] == in[i + 1] && in[candidate + 2] == in[i + 2];
      if (!match) {
        if (i + 3 >= n) break;
        ++i;
        continue;
      }
      const size_t c = static_cast<size_t>(candidate);
      const size_t longest = std::min(n - i, kMaxMatch);
      size_t len = 3;
      while (len < longest && in[c + len] == in[i + len]) ++len;
      put_literals(out, in + literal_start, i - literal_start);
      const size_t offset = i - c - 1;
      if (len <= 8) {
        uint8_t* at = out.room(2);
        at[0] = static_cast<uint8_t>(((len - 2) << 5) + (offset >> 8));
        at[1] = static_cast<uint8_t>(offset & 0xFF);
      } else {
        uint8_t* at = out.room(3);
        at[0] = static_cast<uint8_t>((7 << 5) + (offset >> 8));
        at[1] = static_cast<uint8_t>(len - 9);
        at[2] = static_cast<uint8_t>(offset & 0xFF);
      }
      // Positions inside the match stay out of the table: the slot keeps the match's start, which is
      // what makes long runs repeat at the previous match's distance.
      literal_start = i + len;
      if (n - literal_start < 3) break;
      i = literal_start;
    }
  }
  put_literals(out, in + literal_start, n - literal_start);
  return std::move(out).finish();
}

// Decompresses an LZF stream whose output may not pass `max_len` bytes; nothing when it is invalid or
// would be longer.
std::optional<Bytes> lzf_decompress_up_to(ByteView input, uint64_t expected_len, uint64_t max_len) {
  // The hint comes from a file header; never reserve more than the stream could produce.
  const uint64_t producible = (input.size() / 3 + 1) * kMaxExpansionPerItem;
  Output out(0, static_cast<size_t>(std::min({expected_len, producible, max_len, kMaxFirstRoom})));
  const uint8_t* in = input.data();
  const size_t n = input.size();
  size_t i = 0;
  while (i < n) {
    const unsigned c = in[i++];
    if (c < 32) {
      const size_t run = c + 1;
      if (n - i < run || run > max_len - out.size()) return std::nullopt;
      std::memcpy(out.room(run), in + i, run);
      i += run;
      continue;
    }
    size_t len = c >> 5;
    if (len == 7) {
      if (i >= n) return std::nullopt;
      len += in[i++];
    }
    if (i >= n) return std::nullopt;
    const size_t distance = ((c & 31u) << 8) + in[i++];
    if (distance >= out.size()) return std::nullopt;
    len += 2;
    if (len > max_len - out.size()) return std::nullopt;
    const size_t from = out.size() - distance - 1;
    uint8_t* to = out.room(len);
    const uint8_t* src = out.data() + from;  // after room(): the buffer may have moved
    if (len <= 8 || (distance + 1 < len && distance != 0)) {
      for (size_t k = 0; k < len; ++k) to[k] = src[k];  // short or overlapping: byte by byte
    } else if (distance == 0) {
      std::memset(to, *src, len);
    } else {
      std::memcpy(to, src, len);
    }
  }
  return std::move(out).finish();
}

}  // namespace

Bytes lzf_compress(ByteView input) { return lzf_compress_after(input, 0); }

std::optional<Bytes> lzf_decompress(ByteView input, uint64_t expected_len) {
  return lzf_decompress_up_to(input, expected_len, std::numeric_limits<uint64_t>::max());
}

std::optional<Bytes> decode_tile_payload(ByteView payload, uint64_t pixel_bytes) {
  if (payload.empty() || pixel_bytes > kMaxDecodedTileBytes) return std::nullopt;
  const ByteView body = payload.subspan(1);
  switch (payload[0]) {
    case kTilePayloadRaw:
      if (body.size() != pixel_bytes) return std::nullopt;
      return Bytes(body.begin(), body.end());
    case kTilePayloadLzf: {
      // Pixels past the expected length make the payload invalid: stop there instead of inflating them.
      auto pixels = lzf_decompress_up_to(body, pixel_bytes, pixel_bytes);
      if (!pixels || pixels->size() != pixel_bytes) return std::nullopt;
      return pixels;
    }
    default:
      return std::nullopt;
  }
}

Bytes encode_tile_payload(ByteView pixels) {
  Bytes payload = lzf_compress_after(pixels, 1);
  if (payload.size() - 1 < pixels.size()) {
    payload[0] = kTilePayloadLzf;
    return payload;
  }
  payload.assign(pixels.size() + 1, kTilePayloadRaw);
  std::copy(pixels.begin(), pixels.end(), payload.begin() + 1);
  return payload;
}

std::optional<Bytes> planar_bgra_to_rgba(ByteView planes, int64_t width, int64_t height) {
  if (width < 1 || height < 1 || width > kMaxTileSide || height > kMaxTileSide) return std::nullopt;
  const size_t e = static_cast<size_t>(width) * static_cast<size_t>(height);
  if (planes.size() != e * 4) return std::nullopt;
  const uint8_t* blue = planes.data();
  const uint8_t* green = blue + e;
  const uint8_t* red = green + e;
  const uint8_t* alpha = red + e;
  Bytes rgba(e * 4);
  uint8_t* out = rgba.data();
  for (size_t k = 0; k < e; ++k) {
    out[4 * k] = red[k];
    out[4 * k + 1] = green[k];
    out[4 * k + 2] = blue[k];
    out[4 * k + 3] = alpha[k];
  }
  return rgba;
}

std::optional<Bytes> decode_tile_rgba(ByteView payload, int64_t width, int64_t height, int64_t pixel_size) {
  if (pixel_size != 4 || width < 1 || height < 1 || width > kMaxTileSide || height > kMaxTileSide) {
    return std::nullopt;
  }
  const size_t e = static_cast<size_t>(width) * static_cast<size_t>(height);
  const auto planes = decode_tile_payload(payload, e * 4);
  if (!planes) return std::nullopt;
  return planar_bgra_to_rgba(*planes, width, height);
}

}  // namespace ptm

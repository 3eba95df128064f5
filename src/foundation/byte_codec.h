#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/bytes.h"
#include "foundation/core_error.h"
#include "foundation/utf8.h"

namespace ptm {

// Appends the fixed-width little-endian fields of the binary store formats.
class ByteWriter {
 public:
  explicit ByteWriter(Bytes& out) : out_(out) {}

  void u8(uint8_t v) { out_.push_back(v); }
  void u32(uint32_t v) { le(v, 4); }
  void u64(uint64_t v) { le(v, 8); }
  void raw(ByteView bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  // A text is its 64-bit byte length and its bytes.
  void text(std::string_view s) {
    u64(s.size());
    raw(as_bytes(s));
  }

 private:
  void le(uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  Bytes& out_;
};

// Reads the same fields from untrusted bytes. Every read checks what remains first and answers none
// when it does not fit, so no claimed length is ever trusted before the bytes are seen to exist.
class ByteReader {
 public:
  explicit ByteReader(ByteView bytes) : bytes_(bytes) {}

  size_t remaining() const { return bytes_.size() - pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }

  std::optional<uint8_t> u8() {
    if (remaining() < 1) return std::nullopt;
    return bytes_[pos_++];
  }
  std::optional<uint32_t> u32() {
    auto v = le(4);
    if (!v) return std::nullopt;
    return static_cast<uint32_t>(*v);
  }
  std::optional<uint64_t> u64() { return le(8); }

  // A 64-bit length and that many bytes, which must be valid UTF-8.
  std::optional<std::string> text() {
    const auto len = u64();
    if (!len || *len > remaining()) return std::nullopt;
    const std::string_view s = as_text(bytes_.subspan(pos_, static_cast<size_t>(*len)));
    if (!is_valid_utf8(s)) return std::nullopt;
    pos_ += static_cast<size_t>(*len);
    return std::string(s);
  }

  // True when `count` records of at least `min_size` bytes each could still follow. Checked before
  // anything is reserved for a count read from the input.
  bool could_hold(uint64_t count, size_t min_size) const { return count <= remaining() / min_size; }

 private:
  std::optional<uint64_t> le(int width) {
    if (remaining() < static_cast<size_t>(width)) return std::nullopt;
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) v |= static_cast<uint64_t>(bytes_[pos_ + i]) << (8 * i);
    pos_ += width;
    return v;
  }
  ByteView bytes_;
  size_t pos_ = 0;
};

}  // namespace ptm

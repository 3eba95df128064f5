#pragma once

// Helpers shared by the fuzz programs: each program is one LLVMFuzzerTestOneInput over untrusted bytes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "foundation/bytes.h"

namespace ptm::fuzz {

// A property the code promises for every input it accepts; a broken one is reported as a crash.
inline void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

// Takes fixed-width fields off the front of the input and hands out what is left.
class InputSplitter {
 public:
  InputSplitter(const uint8_t* data, size_t size) : rest_(data, size) {}

  uint8_t u8() {
    if (rest_.empty()) return 0;
    const uint8_t v = rest_[0];
    rest_ = rest_.subspan(1);
    return v;
  }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{u8()} << (8 * i);
    return v;
  }
  // Up to `n` bytes.
  ByteView take(size_t n) {
    const size_t k = n < rest_.size() ? n : rest_.size();
    const ByteView out = rest_.first(k);
    rest_ = rest_.subspan(k);
    return out;
  }
  ByteView rest() const { return rest_; }

 private:
  ByteView rest_;
};

}  // namespace ptm::fuzz

#include "foundation/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

namespace ptm {
namespace {

const char* method_name(Crc32Method m) {
  switch (m) {
    case Crc32Method::Zlib:
      return "zlib";
    case Crc32Method::Clmul128:
      return "clmul128";
    case Crc32Method::Clmul512:
      return "clmul512";
  }
  return "?";
}

// Lengths around every step of the folds: the 64 bytes the narrow fold needs, the 256 of the wide
// one, the 16-byte blocks they take whole, and the tail zlib finishes.
constexpr size_t kLengths[] = {0,   1,   15,  16,  17,  31,  63,   64,   65,   79,   80,   127,     128,
                               191, 255, 256, 257, 271, 272, 319,  320,  383,  447,  511,  512,     513,
                               767, 1023, 1024, 1040, 4093, 65536, 65551, (size_t{1} << 20) + 13};
constexpr size_t kOffsets[] = {0, 1, 8, 15};
constexpr uint32_t kStarts[] = {0, 0xCBF43926, 0xFFFFFFFF};

TEST(Crc32, EveryMethodGivesZlibsValueForAnyLengthAlignmentAndStart) {
  std::mt19937_64 rng(28);
  Bytes data((size_t{1} << 20) + 64);
  for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
  ASSERT_EQ(crc32_methods().front(), Crc32Method::Zlib);
  for (Crc32Method method : crc32_methods()) {
    for (size_t length : kLengths) {
      for (size_t offset : kOffsets) {
        for (uint32_t start : kStarts) {
          const ByteView view(data.data() + offset, length);
          const auto expected = static_cast<uint32_t>(::crc32(start, view.data(), static_cast<uInt>(length)));
          ASSERT_EQ(crc32_update_by(method, start, view), expected)
              << method_name(method) << " length " << length << " offset " << offset << " start " << start;
        }
      }
    }
  }
  // All zeros and all ones take the folds through their degenerate products.
  for (uint8_t fill : {uint8_t{0}, uint8_t{0xFF}}) {
    const Bytes same(4096 + 48, fill);
    const auto expected = static_cast<uint32_t>(::crc32(0, same.data(), static_cast<uInt>(same.size())));
    for (Crc32Method method : crc32_methods()) EXPECT_EQ(crc32_update_by(method, 0, same), expected) << method_name(method);
  }
  EXPECT_EQ(crc32_update(0, as_bytes("123456789")), 0xCBF43926u);
}

}  // namespace
}  // namespace ptm

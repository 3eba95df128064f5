#include "foundation/huge_pages.h"

#include <sys/mman.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>

namespace ptm {
namespace {

// The VmFlags line of the mapping that holds `address`, from this process's own map.
std::string mapping_flags(const void* address) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    uintptr_t begin = 0, end = 0;
    char dash = 0;
    std::istringstream range(line);
    if (range >> std::hex >> begin >> dash >> end && dash == '-') {
      inside = begin <= at && at < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return "";
}

TEST(HugePages, AdviceCoversTheAlignedInsideOfABuffer) {
  constexpr size_t kHuge = size_t{2} << 20;
  constexpr size_t kSize = 6 * kHuge;
  void* region = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  auto* base = static_cast<uint8_t*>(region);
  // A buffer starting just past the region's start: its first partial huge page is left out.
  uint8_t* buffer = base + 4096;
  advise_huge_pages(buffer, kSize - 4096);
  const uintptr_t aligned = (reinterpret_cast<uintptr_t>(buffer) + kHuge - 1) & ~(kHuge - 1);
  const std::string flags = mapping_flags(reinterpret_cast<void*>(aligned + kHuge / 2));
  if (flags.empty()) GTEST_SKIP() << "no mapping flags to read here";
  EXPECT_NE(flags.find(" hg"), std::string::npos) << flags;
  if (aligned > reinterpret_cast<uintptr_t>(base)) {
    EXPECT_EQ(mapping_flags(base).find(" hg"), std::string::npos) << mapping_flags(base);
  }
  // A small buffer is not worth the call and stays as it was.
  void* small = ::mmap(nullptr, kHuge * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(small, MAP_FAILED);
  advise_huge_pages(small, kHuge * 2 - 1);
  EXPECT_EQ(mapping_flags(small).find(" hg"), std::string::npos);
  ::munmap(small, kHuge * 2);
  ::munmap(region, kSize);
}

TEST(HugePages, ALargeBufferComesAdvised) {
  constexpr size_t kHuge = size_t{2} << 20;
  const auto buffer = allocate_large(4 * kHuge);
  ASSERT_NE(buffer, nullptr);
  const uintptr_t aligned = (reinterpret_cast<uintptr_t>(buffer.get()) + kHuge - 1) & ~(kHuge - 1);
  const std::string flags = mapping_flags(reinterpret_cast<void*>(aligned + kHuge / 2));
  if (flags.empty()) GTEST_SKIP() << "no mapping flags to read here";
  EXPECT_NE(flags.find(" hg"), std::string::npos) << flags;
}

// Only whole pages before the count read as zeros afterwards, whole huge pages of a buffer large
// enough to have been advised; every other byte stays as it was.
TEST(HugePages, DiscardingTheFrontLeavesEveryOtherByte) {
  constexpr size_t kPage = 4096;
  constexpr size_t kHuge = size_t{2} << 20;
  struct Case {
    size_t size, count, unit;
  };
  const Case cases[] = {
      {size_t{1} << 20, 300001, kPage},
      {size_t{1} << 20, size_t{5} << 20, kPage},  // a count past the end stops at the end
      {size_t{1} << 20, 100, kPage},               // less than a page: nothing
      {6 * kHuge, 3 * kHuge + 5, kHuge},
      {6 * kHuge, kHuge - 1, kHuge},
  };
  for (const Case& c : cases) {
    Bytes bytes;
    reserve_large(bytes, c.size);
    bytes.assign(c.size, 0x5A);
    discard_front_pages(bytes, c.count);
    const auto at = reinterpret_cast<uintptr_t>(bytes.data());
    const uintptr_t begin = (at + c.unit - 1) / c.unit * c.unit;
    const uintptr_t end = std::max(begin, (at + std::min(c.count, c.size)) / c.unit * c.unit);
    size_t wrong = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
      const bool gone = at + i >= begin && at + i < end;
      wrong += bytes[i] != (gone ? 0 : 0x5A);
    }
    EXPECT_EQ(wrong, 0u) << c.size << " bytes, " << c.count << " let go";
  }
}

// Whether buffers of almost whole huge pages, as the C library maps them on its own in a fresh
// process, are advised from their first byte: exits 0 when they are (or the flags cannot be read).
[[noreturn]] void check_buffers_advised_from_their_start() {
  constexpr size_t kHuge = size_t{2} << 20;
  for (const size_t size : {3 * kHuge - 100000, 6 * kHuge - 100}) {
    const auto buffer = allocate_large(size);
    const std::string flags = mapping_flags(buffer.get());
    if (flags.empty()) std::_Exit(0);
    if (flags.find(" hg") == std::string::npos) std::_Exit(1);
    Bytes bytes{1, 2, 3};
    reserve_large(bytes, size);
    if (bytes != Bytes{1, 2, 3} || mapping_flags(bytes.data()).find(" hg") == std::string::npos) std::_Exit(2);
  }
  std::_Exit(0);
}

// Rounded up to whole huge pages, such a buffer has its first partial huge page advised too. Checked
// in a process of its own: after earlier frees the library serves such sizes from its heap.
TEST(HugePages, ABufferOfAlmostWholeHugePagesIsAdvisedFromItsStart) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator lays out its buffers in its own way";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(check_buffers_advised_from_their_start(), ::testing::ExitedWithCode(0), "");
}

TEST(HugePages, ReservingLargeKeepsTheBytesHeld) {
  Bytes bytes(100000);
  std::iota(bytes.begin(), bytes.end(), uint8_t{7});
  const Bytes before = bytes;
  reserve_large(bytes, size_t{8} << 20);
  EXPECT_EQ(bytes, before);
  EXPECT_GE(bytes.capacity(), size_t{8} << 20);
  // Room already there: nothing moves.
  const uint8_t* data = bytes.data();
  reserve_large(bytes, 1000);
  EXPECT_EQ(bytes.data(), data);
  Bytes empty;
  reserve_large(empty, size_t{5} << 20);
  EXPECT_TRUE(empty.empty());
  EXPECT_GE(empty.capacity(), size_t{5} << 20);
}

}  // namespace
}  // namespace ptm

#include "foundation/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace ptm {

namespace {

constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
// Below two huge pages the aligned part is at most one page and the advice is not worth a call.
constexpr size_t kAdviseFrom = size_t{4} << 20;

}  // namespace

void advise_huge_pages(void* data, size_t bytes) {
  if (data == nullptr || bytes < kAdviseFrom) return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHugePage - 1);
  if (end <= begin) return;
  // Advice only: a kernel without huge pages refuses it and the buffer works as before.
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

std::unique_ptr<uint8_t[]> allocate_large(size_t bytes) {
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(bytes);
  advise_huge_pages(buffer.get(), bytes);
  return buffer;
}

void reserve_large(Bytes& bytes, size_t capacity) {
  if (capacity <= bytes.capacity()) return;
  Bytes grown;
  grown.reserve(capacity);
  advise_huge_pages(grown.data(), grown.capacity());
  grown.insert(grown.end(), bytes.begin(), bytes.end());
  bytes.swap(grown);
}

}  // namespace ptm

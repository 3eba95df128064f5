#include "foundation/huge_pages.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

namespace ptm {

namespace {

constexpr uintptr_t kPage = 4096;
constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
// Below two huge pages the aligned part is at most one page and the advice is not worth a call.
constexpr size_t kAdviseFrom = size_t{4} << 20;

// The C library serves a large request from a mapping of its own, which starts with a 16-byte chunk
// header before the pointer it returns and is rounded up to whole pages; a request of a whole
// number of huge pages less kMappingExtra bytes fills a mapping of exactly that many huge pages,
// and the kernel places such a mapping on a huge-page boundary. All of it can then come in huge
// pages, its first and last partial pages included, where otherwise up to a huge page at each end
// took a fault per 4 KiB page. On the Krita-made 2400 x 2400 painting a one-stroke save took 0.213 s
// instead of 0.239 s with 5,835 page faults instead of 8,330 (365 ms of processor time instead of
// 419 ms), its first save 9,821 faults instead of 12,123 (569 ms instead of 638 ms), at a peak about
// 0.5 MiB higher (medians of seven alternating runs, 8 processors, load average 9 to 13).
constexpr size_t kChunkHeader = 16;
#ifdef MADV_COLLAPSE
constexpr int kCollapse = MADV_COLLAPSE;
#else
constexpr int kCollapse = 25;
#endif
#ifdef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kPopulateWrite = 23;
#endif
constexpr size_t kMappingExtra = 32;

// The capacity to ask for: rounded up as above when that adds at most an eighth of the bytes.
size_t large_capacity(size_t bytes) {
  if (bytes > SIZE_MAX - 2 * kHugePage) return bytes;
  const size_t whole = ((bytes + kMappingExtra + kHugePage - 1) & ~(kHugePage - 1)) - kMappingExtra;
  return whole - bytes <= bytes / 8 ? whole : bytes;
}

// Gives `advice` for the whole pages of `unit` bytes inside [data, data + bytes); nothing when none lie
// there. Advice only: a kernel that does not know it refuses it, and the pages stay as they were.
void advise_whole_pages(const void* data, size_t bytes, uintptr_t unit, int advice) {
  const auto at = reinterpret_cast<uintptr_t>(data);
  const uintptr_t begin = (at + unit - 1) & ~(unit - 1);
  const uintptr_t end = (at + bytes) & ~(unit - 1);
  if (data == nullptr || end <= begin) return;
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, advice);
}

// Brings in the whole pages of a buffer that is about to be filled, in one call. On this machine a
// buffer of 1.5 MB was filled in 2.8 ms instead of 5.6 to 6.4 ms (medians of eleven fresh processes);
// with the document, the members stored in blocks and the composite's decoding buffers brought in so,
// a one-stroke save of the Krita-made 2400 x 2400 painting took 0.162 s instead of 0.184 s with
// 3,255 page faults instead of 6,481, its first save 0.203 s instead of 0.220 s (medians of nine and
// seven alternating runs, 8 processors, load average 8 to 12).
// Kernels without the call refuse it; the pages then come in as they are touched.
void populate(void* data, size_t bytes) { advise_whole_pages(data, bytes, kPage, kPopulateWrite); }

// Whether a buffer of `capacity` bytes fills a mapping of the C library's on a huge-page boundary.
bool is_own_mapping(const void* data, size_t capacity) {
  const auto at = reinterpret_cast<uintptr_t>(data);
  return data != nullptr && (capacity + kMappingExtra) % kHugePage == 0 && at >= kChunkHeader &&
         (at - kChunkHeader) % kHugePage == 0;
}

// Advises a buffer of `capacity` bytes just allocated: its whole mapping when it is one that the
// C library made for it on a huge-page boundary, else the aligned inside as advise_huge_pages does.
void advise_new_buffer(void* data, size_t capacity) {
  const auto at = reinterpret_cast<uintptr_t>(data);
  if (!is_own_mapping(data, capacity)) {
    advise_huge_pages(data, capacity);
    return;
  }
  void* mapping = reinterpret_cast<void*>(at - kChunkHeader);
  (void)::madvise(mapping, capacity + kMappingExtra, MADV_HUGEPAGE);
  // The library wrote the chunk header before the advice, so the first huge page already holds one
  // small page and would take the rest of its faults in small pages too; it is made a huge page at
  // once instead (a 12 MB buffer filled in 2.7 to 4.9 ms instead of 12 to 18 ms, medians of eleven
  // fresh processes). Kernels without the call refuse it, and the page stays as it was.
  (void)::madvise(mapping, kHugePage, kCollapse);
}

}  // namespace

void advise_huge_pages(void* data, size_t bytes) {
  if (bytes >= kAdviseFrom) advise_whole_pages(data, bytes, kHugePage, MADV_HUGEPAGE);
}

void populate_pages(void* data, size_t bytes) { populate(data, bytes); }

void discard_front_pages(Bytes& bytes, size_t count) {
  if (bytes.empty()) return;
  const bool advised = bytes.capacity() >= kAdviseFrom || is_own_mapping(bytes.data(), bytes.capacity());
  advise_whole_pages(bytes.data(), std::min(count, bytes.size()), advised ? kHugePage : kPage, MADV_DONTNEED);
}

std::unique_ptr<uint8_t[]> allocate_large(size_t bytes, Fill fill) {
  const size_t capacity = large_capacity(bytes);
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(capacity);
  advise_new_buffer(buffer.get(), capacity);
  if (fill == Fill::Whole) populate(buffer.get(), capacity);
  return buffer;
}

Bytes zeroed_large(size_t size) {
  Bytes out;
  reserve_large(out, size, Fill::Whole);
  out.resize(size);
  return out;
}

void reserve_large(Bytes& bytes, size_t capacity, Fill fill) {
  if (capacity <= bytes.capacity()) return;
  Bytes grown;
  grown.reserve(large_capacity(capacity));
  advise_new_buffer(grown.data(), grown.capacity());
  if (fill == Fill::Whole) populate(grown.data(), grown.capacity());
  grown.insert(grown.end(), bytes.begin(), bytes.end());
  bytes.swap(grown);
}

}  // namespace ptm

/*
 * Replaces the global new and delete so that the size of a request reaches the innermost probe of
 * the calling thread before malloc is tried. Probes form a stack through outer_, so they must end
 * in the reverse order of their making.
 */
#include "views/allocation_probe.h"

#include <cstdlib>
#include <new>

namespace ptm::test {

namespace {
thread_local AllocationProbe* current = nullptr;

void* allocate(size_t bytes) {
  note_allocation(bytes);
  // malloc(0) may return null, which would look like running out of memory, so an empty request
  // takes one byte.
  if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
  throw std::bad_alloc();
}
}  // namespace

AllocationProbe::AllocationProbe() : outer_(current) { current = this; }
AllocationProbe::~AllocationProbe() { current = outer_; }

void note_allocation(size_t bytes) {
  if (current && bytes > current->largest_) current->largest_ = bytes;
}

}  // namespace ptm::test

// Plain malloc and free underneath, so that every new meets its own kind of delete.
void* operator new(size_t bytes) { return ptm::test::allocate(bytes); }
void* operator new[](size_t bytes) { return ptm::test::allocate(bytes); }
void* operator new(size_t bytes, const std::nothrow_t&) noexcept {
  // This form may not throw, so the bad_alloc from allocate becomes a null result.
  try {
    return ptm::test::allocate(bytes);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t bytes, const std::nothrow_t& tag) noexcept { return operator new(bytes, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/bytes.h"

namespace ptm {

// A document and its members pass through fresh buffers of tens of megabytes. Taking their first
// touch in 2 MiB pages instead of 4 KiB ones removes most page faults, which on virtual machines
// cost more than the copying itself.

// Asks the kernel to back a large buffer with huge pages. Only the part aligned to whole huge pages
// is advised; small buffers and refusals are left alone.
void advise_huge_pages(void* data, size_t bytes);

// The two ways a large buffer is made; callers use these rather than give the advice themselves.
// A fresh buffer of that many bytes, left uninitialised, with the advice given.
std::unique_ptr<uint8_t[]> allocate_large(size_t bytes);
// `bytes.reserve(capacity)`, with the advice given for the new room before the bytes already held
// move into it.
void reserve_large(Bytes& bytes, size_t capacity);

// The C library's allocator can ask for huge pages for all of its memory (its "glibc.malloc.hugetlb"
// tunable), but reads that setting only when a program starts. Called first thing in main, this
// starts the program once more in place with the setting added to its environment. It returns,
// changing nothing, when the setting is already there, when the kernel has no huge pages to give,
// in sanitizer builds (their allocator is their own) and when the restart fails.
void restart_with_huge_page_allocator(char** argv);

// The tunables text the restart passes on, given the one the program was started with (none when
// unset): the setting appended to the user's own; nothing when a huge-page choice is there already.
std::optional<std::string> tunables_with_huge_pages(const char* current);

}  // namespace ptm

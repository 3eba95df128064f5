#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/bytes.h"

namespace ptm {

// A document and its members pass through fresh buffers of tens of megabytes. Taking their first
// touch in 2 MiB pages instead of 4 KiB ones removes most page faults, which on virtual machines
// cost more than the copying itself.

// Asks the kernel to back a large buffer with huge pages. Only the part aligned to whole huge pages
// is advised; small buffers and refusals are left alone.
void advise_huge_pages(void* data, size_t bytes);

// The two ways a large buffer is made; callers use these rather than give the advice themselves.
// Both may set aside a little more room than asked for (at most an eighth), so that the whole buffer
// can come in huge pages.
// A fresh buffer of that many bytes, left uninitialised, with the advice given.
// Whether the caller fills the room whole right away: its pages are then brought in by one call
// instead of a fault each.
enum class Fill { Later, Whole };
std::unique_ptr<uint8_t[]> allocate_large(size_t bytes, Fill fill = Fill::Later);
// `bytes.reserve(capacity)`, with the advice given for the new room before the bytes already held
// move into it.
void reserve_large(Bytes& bytes, size_t capacity, Fill fill = Fill::Later);
// A zero-filled buffer of that many bytes, its pages brought in whole with the advice given. The
// change views' pictures are made in such buffers: a 3000 x 3000 composite decoded whole took 127 ms
// instead of 250 ms, a preview's highlight with its outline 47-57 ms instead of 130-152 ms, and a
// cold `working_diff` of the generated artwork's one-stroke save answered after 410 ms instead of
// 535 ms (medians of 5 runs, and of 7 alternating rounds; 8 processors).
Bytes zeroed_large(size_t size);
// Gives back to the system the whole pages among the first `count` bytes of a buffer that
// reserve_large made; they read as zeros afterwards. Of a buffer advised to take huge pages only
// whole huge pages go, so that none is left split and held.
void discard_front_pages(Bytes& bytes, size_t count);
// Brings in the whole pages inside [data, data + bytes) in one call, as Fill::Whole does for a
// whole buffer; threads may bring in parts of one buffer side by side.
void populate_pages(void* data, size_t bytes);

}  // namespace ptm

#pragma once

// The one loop of whole-buffer reads and writes on an open file: a call interrupted by a signal is
// made again, a short one goes on from where it stopped.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "foundation/bytes.h"
#include "foundation/result.h"

namespace ptm {

// Writes all bytes: at the file's own position when `offset` is none, else positionally there
// (the file's position stays).
IoStatus write_all_at(int fd, ByteView bytes, std::optional<uint64_t> offset);

// Reads until `size` bytes are in or the file ends; the number of bytes read. With an offset the
// reads are positional, so many threads can read one open file at once.
IoResult<size_t> read_full(int fd, uint8_t* out, size_t size, std::optional<uint64_t> offset = std::nullopt);

}  // namespace ptm

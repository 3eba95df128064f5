#pragma once

// The one loop of whole-buffer reads and writes on an open file: a call interrupted by a signal is
// made again, a short one goes on from where it stopped.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "foundation/bytes.h"
#include "foundation/result.h"

namespace ptm {

// Writes all bytes: at the file's own position when `offset` is none, else positionally there
// (the file's position stays).
IoStatus write_all_at(int fd, ByteView bytes, std::optional<uint64_t> offset);

// Writes the pieces one after another at the file's own position, many to a system call. With
// `writeback_every` above 0, the system is asked to start writing each that many bytes to disk as
// soon as they are written (the file must be written from its start), so that a flush at the end
// finds little left to do; the caller's flush is still what makes them durable.
IoStatus write_pieces(int fd, std::span<const ByteView> pieces, uint64_t writeback_every = 0);

// Writes the pieces one after another from the start of an empty file, around the system's page
// cache: joined in an aligned buffer, a block at a time, the last block padded and the file then cut
// to the pieces' length. False, with the file left empty, where the file system does not take such
// writes; the caller then writes the usual way. The caller's flush is still what makes them durable.
IoResult<bool> write_pieces_direct(int fd, std::span<const ByteView> pieces);

// Reads until `size` bytes are in or the file ends; the number of bytes read. With an offset the
// reads are positional, so many threads can read one open file at once.
IoResult<size_t> read_full(int fd, uint8_t* out, size_t size, std::optional<uint64_t> offset = std::nullopt);

}  // namespace ptm

#pragma once

#include <cstdint>

#include "foundation/bytes.h"
#include "foundation/result.h"

namespace ptm {

// The bytes as one zstd frame at the given level, without a dictionary. A library failure is an `Io`
// error carrying the library's text.
Result<Bytes> zstd_compress(ByteView data, int level);

// Decodes a zstd stream (one frame, or several back to back) up to the end of the input. A missing,
// damaged or truncated frame is an `Io` error with the library's text, and so is content longer than
// `max_output` bytes: the output grows only as content is actually produced and stops at the cap, so
// a hostile frame can neither claim nor inflate to more memory than the caller allows.
Result<Bytes> zstd_decompress(ByteView stream, uint64_t max_output);

}  // namespace ptm

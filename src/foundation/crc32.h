#pragma once

#include <cstdint>
#include <span>

#include "foundation/bytes.h"

namespace ptm {

// The CRC-32 of ZIP, PNG and zlib, continued over `bytes` from `crc` exactly as zlib's crc32() does
// (start with 0). Uses carry-less multiplication where the processor has it, zlib's tables otherwise.
uint32_t crc32_update(uint32_t crc, ByteView bytes);

// The ways crc32_update can compute, from the plainest. Tests compare each one the processor offers.
enum class Crc32Method { Zlib, Clmul128, Clmul512 };

// The methods this processor can run, Zlib first; crc32_update uses the last.
std::span<const Crc32Method> crc32_methods();

// crc32_update by one given method, which must be one of crc32_methods().
uint32_t crc32_update_by(Crc32Method method, uint32_t crc, ByteView bytes);

}  // namespace ptm

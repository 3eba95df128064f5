#pragma once

#include <cstdint>

#include "foundation/bytes.h"

namespace ptm {

// What the archive reader and writer share of the ZIP format: record signatures, method numbers, the
// MS-DOS time fields, and one member's data as it lies in an archive.

inline constexpr uint16_t kZipStored = 0;
inline constexpr uint16_t kZipDeflated = 8;

inline constexpr uint32_t kZipLocalHeaderSig = 0x04034b50;
inline constexpr uint32_t kZipCentralHeaderSig = 0x02014b50;
inline constexpr uint32_t kZipEndSig = 0x06054b50;
inline constexpr uint32_t kZip64EndSig = 0x06064b50;
inline constexpr uint32_t kZip64LocatorSig = 0x07064b50;
inline constexpr uint16_t kZip64ExtraId = 0x0001;

inline constexpr size_t kZipLocalHeaderSize = 30;
inline constexpr size_t kZipCentralHeaderSize = 46;
inline constexpr size_t kZipEndSize = 22;
inline constexpr size_t kZip64EndSize = 56;
inline constexpr size_t kZip64LocatorSize = 20;

// General-purpose flag bits.
inline constexpr uint16_t kZipFlagEncrypted = 0x0001;
inline constexpr uint16_t kZipFlagCompressionOptions = 0x0006;  // deflate's level hint, kept on copies
inline constexpr uint16_t kZipFlagUtf8Name = 0x0800;

// The MS-DOS date and time fields of a member (local time in the format; this system writes UTC).
// The default is 1980-01-01 00:00:00, the earliest time the fields can hold.
struct DosTime {
  uint16_t time = 0;
  uint16_t date = (1 << 5) | 1;

  bool operator==(const DosTime&) const = default;
};

// The fields for a UTC time in seconds since 1970, at two-second resolution; 1980-01-01 00:00:00 for a
// time before 1980 or after 2107, which the fields cannot hold.
DosTime dos_time_from_unix(int64_t unix_seconds);

// The fields for the current UTC time.
DosTime dos_time_now();

// One member's data as an archive holds it: the bytes after its local header and what describes them.
// The writer takes this for raw copies from another archive and for members compressed elsewhere.
struct ZipMemberData {
  uint16_t method = kZipStored;
  uint16_t flags = 0;      // only the compression-option bits are carried into another archive
  uint32_t crc32 = 0;      // of the uncompressed bytes
  uint64_t size = 0;       // uncompressed
  DosTime time;
  ByteView compressed;     // exactly the member's data bytes
};

// Little-endian fields, as every ZIP record stores them.
inline uint16_t zip_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t zip_u32(const uint8_t* p) { return uint32_t{zip_u16(p)} | (uint32_t{zip_u16(p + 2)} << 16); }
inline uint64_t zip_u64(const uint8_t* p) { return uint64_t{zip_u32(p)} | (uint64_t{zip_u32(p + 4)} << 32); }

}  // namespace ptm

#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/result.h"
#include "foundation/sparse_file.h"
#include "kra/zip_format.h"

struct zip;
struct zip_file;

namespace ptm {

namespace detail {
struct ZipDirectoryEntry;
}  // namespace detail

// The most uncompressed bytes ever taken from one member, and the largest member accepted: one byte
// less, so that reaching the limit proves a member too large.
inline constexpr uint64_t MEMBER_READ_LIMIT = 0x80000001;
inline constexpr uint64_t MAX_MEMBER_BYTES = 0x80000000;

// A member as the central directory records it; nothing is decompressed to learn this.
struct KraMemberInfo {
  uint64_t index = 0;   // position in the central directory, from 0
  std::string name;     // as stored; folders separated by "/"
  uint32_t crc32 = 0;   // recorded CRC-32 of the uncompressed bytes
  uint64_t size = 0;    // recorded uncompressed size
  uint16_t method = kZipStored;  // recorded compression method
  uint64_t compressed_size = 0;  // recorded size of the member's data in the archive

  // A name ending in "/" or "\" is a directory entry, which whole-archive walks skip.
  bool is_directory() const { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }
};

// A member's compressed bytes and header data, for copying it into another archive unchanged.
// `data.compressed` points into the archive's source bytes.
struct RawKraMember {
  std::string name;
  ZipMemberData data;
};

// One member opened for reading its uncompressed bytes. Belongs to the archive it came from, which
// must outlive it. The CRC-32 is checked when the end of the member is reached.
class KraMember {
 public:
  KraMember(KraMember&&) noexcept;
  KraMember& operator=(KraMember&&) noexcept;
  ~KraMember();

  const KraMemberInfo& info() const { return info_; }

  // Up to `into.size()` bytes; 0 at the end of the member. Damaged data or a CRC mismatch is Io.
  Result<size_t> read(std::span<uint8_t> into);

 private:
  friend class KraArchive;
  KraMember(KraMemberInfo info, zip_file* file) : info_(std::move(info)), file_(file) {}
  KraMemberInfo info_;
  zip_file* file_ = nullptr;
};

// A ZIP archive read from bytes held in memory, which must outlive it, or from a file (for archives
// too large to hold). Not for use from several threads at once: one thread opens and reads its members.
class KraArchive {
 public:
  KraArchive(KraArchive&&) noexcept;
  KraArchive& operator=(KraArchive&&) noexcept;
  ~KraArchive();

  uint64_t member_count() const { return count_; }

  // Name, CRC-32 and size of the member at `index` (below member_count()).
  Result<KraMemberInfo> member_info(uint64_t index) const;

  // The index of the member whose whole name equals `name` byte for byte; nothing when there is none.
  std::optional<uint64_t> find_member(std::string_view name) const;

  // Opens a member for reading. A failure is CorruptKra with the reader's text; a name the archive does
  // not hold is CorruptKra with the reader's not-found text.
  Result<KraMember> open_member(uint64_t index);
  Result<KraMember> open_member(std::string_view name);

  // The member's compressed bytes and header data (method, flags, CRC-32, sizes, time) without
  // decompressing anything; CorruptKra when its local header cannot be located or read, or the
  // archive was opened from a file.
  Result<RawKraMember> raw_member(uint64_t index) const;

  // Where the member's local header and data lie in the archive's bytes; nothing when the directory
  // or the local header cannot be read, or the archive was opened from a file.
  struct Extent {
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  std::optional<Extent> member_extent(uint64_t index) const;

 private:
  friend Result<KraArchive> open_kra_archive(ByteView bytes);

// Loads into `file` what opening it as an archive and copying its members raw reads: the end records,
// the central directory and every member's local header. Where those are not found as the end
// records say, the whole file is loaded, so that the archive then reads as one read whole would.
// Members' data is loaded apart, with member_extent. Io when reading fails.
Status load_archive_outline(SparseFile& file);

// Opens an archive file, reading it as its members are read; the file stays open with the archive.
// map_io_error on the path when the file cannot be opened; CorruptKra with the reader's text when it
// holds no readable ZIP archive.
Result<KraArchive> open_kra_archive_file(const std::filesystem::path& path);
  friend Result<KraArchive> open_kra_archive_file(const std::filesystem::path& path);
  struct ZipDeleter {
    void operator()(zip* archive) const;
  };
  KraArchive(ByteView source, std::unique_ptr<zip, ZipDeleter> archive);
  explicit KraArchive(std::unique_ptr<zip, ZipDeleter> archive);

  ByteView source_;
  std::unique_ptr<zip, ZipDeleter> zip_;
  uint64_t count_ = 0;
  // Our own reading of the central directory, for what libzip does not expose (local header offsets,
  // MS-DOS times); empty with `directory_error_` set when it could not be read.
  std::vector<detail::ZipDirectoryEntry> directory_;
  std::string directory_error_;
};

// Opens the bytes of a whole archive. CorruptKra (through kra_archive_error) when they are no readable
// ZIP archive, an empty byte string included.
Result<KraArchive> open_kra_archive(ByteView bytes);

// Loads into `file` what opening it as an archive and copying its members raw reads: the end records,
// the central directory and every member's local header. Where those are not found as the end
// records say, the whole file is loaded, so that the archive then reads as one read whole would.
// Members' data is loaded apart, with member_extent. Io when reading fails.
Status load_archive_outline(SparseFile& file);

// Opens an archive file, reading it as its members are read; the file stays open with the archive.
// map_io_error on the path when the file cannot be opened; CorruptKra with the reader's text when it
// holds no readable ZIP archive.
Result<KraArchive> open_kra_archive_file(const std::filesystem::path& path);

// All uncompressed bytes of a member, at most MAX_MEMBER_BYTES of them: a member that yields more is
// CorruptKra "archive entry is implausibly large (possible decompression bomb)", whatever size the
// directory records. Nothing is reserved from the recorded size. Damaged data is Io.
Result<Bytes> read_entry_capped(KraMember& member);
Result<Bytes> read_entry_capped(KraMember&& member);

// CorruptKra carrying the ZIP reader's (or writer's) own error text.
CoreError kra_archive_error(std::string_view reader_message);

namespace detail {
// All uncompressed bytes of a member that yields at most `max_bytes`; nothing for a member that yields
// more, of which no more than one byte past `max_bytes` is decompressed. Damaged data is Io.
Result<std::optional<Bytes>> read_entry_within(KraMember& member, uint64_t max_bytes);

// read_entry_capped with another cap, so the cap's behaviour can be shown without 2 GiB of data.
Result<Bytes> read_entry_up_to(KraMember& member, uint64_t max_bytes);
}  // namespace detail

}  // namespace ptm

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/result.h"
#include "kra/zip_format.h"

namespace ptm {

// Where an archive goes. Offsets are counted from the archive's first byte. The writer patches a
// member's local header after streaming its data, hence overwrite().
// What a sink copied straight from a file: the byte count and their CRC-32.
struct ZipFileCopy {
  uint64_t size = 0;
  uint32_t crc32 = 0;
};

class ZipSink {
 public:
  virtual ~ZipSink() = default;
  virtual Status append(ByteView bytes) = 0;
  virtual Status overwrite(uint64_t offset, ByteView bytes) = 0;
  // Appends up to `length` bytes of `fd` from its current position (advancing it) without passing them
  // through the caller, as far as the sink can; it stops quietly at the end of the file or at the first
  // step it cannot take, and the caller copies the rest by ordinary reads. The default copies nothing.
  virtual Result<ZipFileCopy> append_from_file(int fd, uint64_t length);
  // The same without the CRC-32, for bytes whose checksum is known already; the bytes taken. The
  // default takes none.
  virtual Result<uint64_t> copy_from_file(int fd, uint64_t length);
};

// An archive built in memory.
class MemoryZipSink final : public ZipSink {
 public:
  Status append(ByteView bytes) override;
  Status overwrite(uint64_t offset, ByteView bytes) override;
  const Bytes& bytes() const { return bytes_; }
  Bytes take() { return std::move(bytes_); }

 private:
  Bytes bytes_;
};

// An archive written into an open file, starting at the file's current position. The descriptor stays
// the caller's. Failures are Io with the system's text.
//
// append_from_file copies in the kernel (copy_file_range) and takes the CRC-32 from the source's pages
// in parallel while it copies. With `early_writeback` the sink asks the system to start writing each
// few MiB to disk as soon as they are appended, so a flush at the end finds little left to do.
class FileZipSink final : public ZipSink {
 public:
  explicit FileZipSink(int fd, bool early_writeback = false);
  Status append(ByteView bytes) override;
  Status overwrite(uint64_t offset, ByteView bytes) override;
  Result<ZipFileCopy> append_from_file(int fd, uint64_t length) override;
  Result<uint64_t> copy_from_file(int fd, uint64_t length) override;

 private:
  void appended(uint64_t bytes);
  // copy_file_range from `fd`'s position for up to `length` bytes; the bytes copied.
  uint64_t kernel_copy(int fd, uint64_t length);

  int fd_;
  int64_t base_;  // file offset of the archive's first byte; -1 when the file cannot seek
  bool early_writeback_;
  uint64_t end_ = 0;          // bytes appended, from base_
  uint64_t written_back_ = 0;  // bytes handed to the system's writeback, from base_
};

// CRC-32 of `length` bytes of `fd` from `offset`, read with pread in pieces checked in parallel on
// the CPU pool and joined with crc32_combine. Fails with the system's Io error, or when the file ends
// first.
Result<uint32_t> file_crc32(int fd, uint64_t offset, uint64_t length);

// A member's bytes encoded for an archive, possibly on another thread than the writer's.
struct EncodedZipMember {
  uint16_t method = kZipStored;
  uint32_t crc32 = 0;
  uint64_t size = 0;  // uncompressed
  Bytes compressed;

  ZipMemberData data(DosTime time) const { return ZipMemberData{method, 0, crc32, size, time, compressed}; }
};

// zlib's own default, which is level 6.
inline constexpr int kZipDefaultLevel = -1;

// Stores the bytes as they are, or deflates them at `level` (0 to 9, or kZipDefaultLevel).
Result<EncodedZipMember> encode_zip_member(ByteView bytes, bool stored, int level);
// The same taking the bytes over: a stored member keeps them without a copy.
Result<EncodedZipMember> encode_zip_member(Bytes&& bytes, bool stored, int level);

// Writes a ZIP archive member by member, in call order, and its central directory on finish(). No data
// descriptors: every local header carries the member's CRC-32 and sizes. Large-archive (ZIP64) records
// appear only where a member's offset, its sizes or the member count need them.
//
// Refusals (a second member of one name, an empty or over-long name, calls out of order) are CorruptKra
// with the writer's text; failures of the sink are its Io errors, as is a member that grows past 4 GiB
// without the large-archive form. After any failure the writer refuses everything.
class ZipWriter {
 public:
  explicit ZipWriter(ZipSink& sink);

  // A whole member from its uncompressed bytes; no large-archive form, so at most 4 GiB - 1.
  Status add_member(std::string_view name, ByteView bytes, bool stored, int level, DosTime time = dos_time_now());

  // A member whose data is ready: a raw copy from another archive (method, CRC-32, sizes and time kept)
  // or bytes encoded elsewhere with encode_zip_member. Sizes beyond the 32-bit fields get the
  // large-archive form, the only way such a copy can be written.
  Status add_encoded(std::string_view name, const ZipMemberData& member);
  // The same for a raw copy whose data bytes are read from the file `fd` at `offset`, of the length
  // of `member.compressed` (whose bytes are not read): the sink copies them from the file as far as it
  // can (ZipSink::copy_from_file), so they need not pass through memory, and the rest is read here.
  // The file's position moves. A negative `fd` is add_encoded.
  Status add_encoded_from_file(std::string_view name, const ZipMemberData& member, int fd, uint64_t offset);

  // A stored member whose bytes come in consecutive parts, their CRC-32 known; each part is released
  // once it is written.
  Status add_stored_parts(std::string_view name, uint32_t crc32, std::vector<Bytes>& parts, DosTime time);

  // A member streamed in pieces. With `large` the member carries the large-archive form from its start,
  // so it may exceed 4 GiB.
  Status begin_member(std::string_view name, bool stored, int level, DosTime time = dos_time_now(),
                      bool large = false);
  Status write(ByteView bytes);
  // Stored data taken straight from a file at its current position, as far as the sink can take it
  // (ZipSink::append_from_file); returns the bytes taken. The caller writes what is left with write().
  Result<uint64_t> write_from_file(int fd, uint64_t length);
  Status end_member();

  // Writes the central directory and the end records. The writer takes no members afterwards.
  Status finish();

  uint64_t member_count() const { return entries_.size(); }
  // True once a failure has stopped the writer.
  bool failed() const { return failed_; }
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

 private:
  struct Entry {
    std::string name;
    uint16_t method = kZipStored;
    uint16_t flags = 0;
    uint32_t crc32 = 0;
    uint64_t compressed_size = 0;
    uint64_t size = 0;
    DosTime time;
    uint64_t offset = 0;
    bool large = false;  // local header carries ZIP64 sizes
  };
  class Stream;

  Status refuse(std::string text);
  Status fail(CoreError error);
  Status check_open(std::string_view name);
  Status append(ByteView bytes);
  Status append_file_range(int fd, uint64_t offset, uint64_t length);
  Status append_streamed(ByteView piece);  // compressed data of the member being streamed
  Status put_local_header(const Entry& e);

  ZipSink& sink_;
  uint64_t written_ = 0;
  std::vector<Entry> entries_;
  std::unordered_set<std::string> names_;
  std::unique_ptr<Stream> stream_;  // the member being streamed
  bool finished_ = false;
  bool failed_ = false;
};

}  // namespace ptm

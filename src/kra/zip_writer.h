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
class ZipSink {
 public:
  virtual ~ZipSink() = default;
  virtual Status append(ByteView bytes) = 0;
  virtual Status overwrite(uint64_t offset, ByteView bytes) = 0;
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
class FileZipSink final : public ZipSink {
 public:
  explicit FileZipSink(int fd);
  Status append(ByteView bytes) override;
  Status overwrite(uint64_t offset, ByteView bytes) override;

 private:
  int fd_;
  int64_t base_;  // file offset of the archive's first byte; -1 when the file cannot seek
};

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

  // A member streamed in pieces. With `large` the member carries the large-archive form from its start,
  // so it may exceed 4 GiB.
  Status begin_member(std::string_view name, bool stored, int level, DosTime time = dos_time_now(),
                      bool large = false);
  Status write(ByteView bytes);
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

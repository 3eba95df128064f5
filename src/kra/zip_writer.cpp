#include "kra/zip_writer.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include <tbb/parallel_invoke.h>

#include "foundation/cpu_pool.h"
#include "foundation/crc32.h"
#include "foundation/fd_io.h"
#include "foundation/parallel_stage.h"

namespace ptm {

namespace {

constexpr uint64_t kU32Max = 0xFFFFFFFF;
constexpr uint64_t kU16Max = 0xFFFF;
constexpr size_t kMaxNameLength = 0xFFFF;
constexpr uint16_t kMadeByUnix = (3 << 8) | 63;
constexpr uint32_t kRegularFileAttributes = 0100644u << 16;
constexpr uint16_t kZip64Version = 45;
constexpr size_t kZip64LocalExtraSize = 4 + 16;
constexpr size_t kDeflateOut = 32768;
constexpr uint64_t kZlibMaxFeed = uint64_t{1} << 30;  // zlib counts in 32-bit units
// Members from this size on are deflated in pieces of kParallelDeflatePiece bytes in parallel.
constexpr uint64_t kParallelDeflateFrom = uint64_t{4} << 20;
constexpr uint64_t kParallelDeflatePiece = uint64_t{1} << 20;
constexpr uint64_t kDeflateWindow = 32768;
// Pieces a file's CRC-32 is computed in, one pool job each, and the read buffer of each job. With the
// kernel copy below and the early writeback, a backup export of a 500 MB history fell from about
// 1.05 s to about 0.62 s (both builds run in turn on one loaded machine); the copy with its CRC-32
// now takes about 0.35 s where a plain kernel copy of the same files takes about 0.2 s.
constexpr uint64_t kCrcPiece = uint64_t{4} << 20;
// Small enough to stay in a core's own cache between the read and the CRC: against 1 MiB this took
// such an export from 0.93 s to 0.82 s of CPU time, and from 1.20 s to 1.15 s (medians of 10 rounds
// whose order was reversed every other round, load average 22 to 27).
constexpr size_t kCrcBuffer = size_t{256} << 10;
// Bytes copied per copy_file_range call, and how much is appended before its writeback is started:
// in a kernel copy of a 500 MB archive this let the final flush fall from about 0.35 s to about
// 0.1 s, the disk writing while the copy went on.
constexpr uint64_t kKernelCopyPiece = uint64_t{16} << 20;
constexpr uint64_t kWritebackPiece = uint64_t{16} << 20;

class Le {
 public:
  explicit Le(Bytes& out) : out_(out) {}
  Le& u16(uint64_t v) { return put(v, 2); }
  Le& u32(uint64_t v) { return put(v, 4); }
  Le& u64(uint64_t v) { return put(v, 8); }
  Le& text(std::string_view s) {
    out_.insert(out_.end(), s.begin(), s.end());
    return *this;
  }

 private:
  Le& put(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes& out_;
};

uint16_t version_needed(uint16_t method, bool zip64) {
  if (zip64) return kZip64Version;
  switch (method) {
    case kZipStored:
      return 10;
    case 12:  // bzip2
      return 46;
    case 14:  // LZMA
      return 63;
    default:
      return 20;
  }
}

uint16_t name_flags(std::string_view name) {
  const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? 0 : kZipFlagUtf8Name;
}

uint32_t crc_update(uint32_t crc, ByteView bytes) { return crc32_update(crc, bytes); }

CoreError encoder_failure(const char* text) { return CoreError(CoreError::Message, text); }

CoreError too_large() {
  return CoreError::io(IoError::other("archive member is larger than 4 GiB without the large-archive form"));
}

// Raw deflate (no zlib header) for ZIP members, fed in pieces.
class Deflater {
 public:
  Status init(int level) {
    std::memset(&z_, 0, sizeof z_);
    if (deflateInit2(&z_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return encoder_failure("deflate could not start");
    }
    live_ = true;
    return {};
  }
  ~Deflater() {
    if (live_) deflateEnd(&z_);
  }

  // Starts the stream with the bytes that precede its input, so matches may reach back into them.
  Status set_dictionary(ByteView before) {
    if (deflateSetDictionary(&z_, before.data(), static_cast<uInt>(before.size())) != Z_OK) {
      return encoder_failure("deflate could not start");
    }
    return {};
  }

  // Compresses `in` (all of it when `finish`), handing each produced piece to `sink`.
  template <class Sink>
  Status run(ByteView in, bool finish, Sink&& sink) {
    return run_to(in, finish ? Z_FINISH : Z_NO_FLUSH, sink);
  }

  // Compresses `in` and ends with `end_flush`: Z_NO_FLUSH keeps the stream open, Z_SYNC_FLUSH brings
  // its output to a byte boundary, Z_FINISH ends it.
  template <class Sink>
  Status run_to(ByteView in, int end_flush, Sink&& sink) {
    size_t done = 0;
    uint8_t out[kDeflateOut];
    while (true) {
      const size_t feed = static_cast<size_t>(std::min<uint64_t>(in.size() - done, kZlibMaxFeed));
      z_.next_in = const_cast<Bytef*>(in.data() + done);
      z_.avail_in = static_cast<uInt>(feed);
      const int mode = done + feed == in.size() ? end_flush : Z_NO_FLUSH;
      int rc;
      do {
        z_.next_out = out;
        z_.avail_out = sizeof out;
        rc = deflate(&z_, mode);
        if (rc == Z_STREAM_ERROR) return encoder_failure("deflate failed");
        const size_t produced = sizeof out - z_.avail_out;
        if (produced > 0) {
          if (auto st = sink(ByteView(out, produced)); !st) return st;
        }
      } while (z_.avail_out == 0 || (mode == Z_FINISH && rc != Z_STREAM_END));
      done += feed - z_.avail_in;
      if (done == in.size() && (mode != Z_FINISH || rc == Z_STREAM_END)) return {};
    }
  }

 private:
  z_stream z_{};
  bool live_ = false;
};

}  // namespace

// The member being streamed: its entry and, for deflate, the compressor.
class ZipWriter::Stream {
 public:
  Entry entry;
  std::unique_ptr<Deflater> deflater;
};

Status MemoryZipSink::append(ByteView bytes) {
  try {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  } catch (const std::bad_alloc&) {
    return encoder_failure("out of memory");
  }
  return {};
}

Status MemoryZipSink::overwrite(uint64_t offset, ByteView bytes) {
  if (offset > bytes_.size() || bytes_.size() - offset < bytes.size()) return encoder_failure("overwrite past the end");
  std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<ptrdiff_t>(offset));
  return {};
}

Result<ZipFileCopy> ZipSink::append_from_file(int, uint64_t) { return ZipFileCopy{}; }

Result<uint64_t> ZipSink::copy_from_file(int, uint64_t) { return uint64_t{0}; }

FileZipSink::FileZipSink(int fd, bool early_writeback)
    : fd_(fd), base_(::lseek(fd, 0, SEEK_CUR)), early_writeback_(early_writeback) {}

void FileZipSink::appended(uint64_t bytes) {
  end_ += bytes;
  if (!early_writeback_ || base_ < 0 || end_ - written_back_ < kWritebackPiece) return;
  // Only a hint to start the disk writing; the caller's flush is what makes the bytes durable.
  (void)::sync_file_range(fd_, static_cast<off_t>(static_cast<uint64_t>(base_) + written_back_),
                          static_cast<off_t>(end_ - written_back_), SYNC_FILE_RANGE_WRITE);
  written_back_ = end_;
}

Status FileZipSink::append(ByteView bytes) {
  if (auto st = write_all_at(fd_, bytes, std::nullopt); !st) return CoreError::io(std::move(st).error());
  appended(bytes.size());
  return {};
}

Result<ZipFileCopy> FileZipSink::append_from_file(int fd, uint64_t length) {
  const off_t from = ::lseek(fd, 0, SEEK_CUR);
  if (from < 0 || base_ < 0 || length == 0) return ZipFileCopy{};
  const uint64_t start = static_cast<uint64_t>(base_) + end_;
  ZipFileCopy copy;
  std::optional<Result<uint32_t>> source_crc;
  // The kernel copies page to page while the pool computes the CRC-32 from the same source pages.
  cpu_pool()->run([&] {
    tbb::parallel_invoke([&] { copy.size = kernel_copy(fd, length); },
                         [&] { source_crc.emplace(file_crc32(fd, static_cast<uint64_t>(from), length)); });
  });
  if (copy.size == length && *source_crc) {
    copy.crc32 = **source_crc;
    return copy;
  }
  // Cut short, or the source could not be read again: the CRC-32 comes from the archive's own pages.
  auto crc = file_crc32(fd_, start, copy.size);
  if (!crc) return std::move(crc).error();
  copy.crc32 = *crc;
  return copy;
}

uint64_t FileZipSink::kernel_copy(int fd, uint64_t length) {
  uint64_t copied = 0;
  while (copied < length) {
    const size_t want = static_cast<size_t>(std::min(length - copied, kKernelCopyPiece));
    const ssize_t n = ::copy_file_range(fd, nullptr, fd_, nullptr, want, 0);
    if (n < 0 && errno == EINTR) continue;
    // Anything the kernel cannot do (another file system, an error) is left to ordinary reads and
    // writes, which report which side failed.
    if (n <= 0) break;
    copied += static_cast<uint64_t>(n);
    appended(static_cast<uint64_t>(n));
  }
  return copied;
}

Result<uint64_t> FileZipSink::copy_from_file(int fd, uint64_t length) {
  if (base_ < 0 || length == 0) return uint64_t{0};
  return kernel_copy(fd, length);
}

Status FileZipSink::overwrite(uint64_t offset, ByteView bytes) {
  if (base_ < 0) return CoreError::io(IoError::from_errno(ESPIPE));
  if (auto st = write_all_at(fd_, bytes, static_cast<uint64_t>(base_) + offset); !st)
    return CoreError::io(std::move(st).error());
  return {};
}

Result<uint32_t> file_crc32(int fd, uint64_t offset, uint64_t length) {
  auto piece_crc = [&](uint64_t begin, uint64_t end) -> Result<uint32_t> {
    const size_t capacity = static_cast<size_t>(std::min<uint64_t>(kCrcBuffer, end - begin));
    // Left uninitialised: clearing every job's buffer cost a few per cent of an export.
    const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(capacity);
    uint32_t crc = 0;
    for (uint64_t at = begin; at < end;) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(capacity, end - at));
      const ssize_t n = ::pread(fd, buffer.get(), want, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return CoreError::io(IoError::from_last_errno());
      if (n == 0) return CoreError::io(IoError::other("file ended before the bytes to check"));
      crc = crc_update(crc, ByteView(buffer.get(), static_cast<size_t>(n)));
      at += static_cast<uint64_t>(n);
    }
    return crc;
  };
  const size_t pieces = static_cast<size_t>((length + kCrcPiece - 1) / kCrcPiece);
  if (pieces <= 1) return piece_crc(offset, offset + length);
  auto crcs = cpu_pool()->run([&] {
    return run_parallel_stage<uint32_t>(pieces, [&](size_t i) {
      const uint64_t begin = offset + i * kCrcPiece;
      return piece_crc(begin, std::min(offset + length, begin + kCrcPiece));
    });
  });
  if (!crcs) return std::move(crcs).error();
  uint32_t crc = 0;
  for (size_t i = 0; i < pieces; ++i) {
    const uint64_t piece = std::min(length - i * kCrcPiece, kCrcPiece);
    crc = static_cast<uint32_t>(crc32_combine64(crc, (*crcs)[i], static_cast<z_off64_t>(piece)));
  }
  return crc;
}

namespace {

// One piece of a member deflated on its own: its CRC-32 and raw deflate data that ends on a byte
// boundary (or ends the stream, for the last piece), primed with the bytes before it.
struct DeflatedPiece {
  uint32_t crc32 = 0;
  Bytes compressed;
};

Result<DeflatedPiece> deflate_piece(ByteView bytes, size_t index, size_t pieces, int level) {
  const uint64_t begin = index * kParallelDeflatePiece;
  const uint64_t end = std::min<uint64_t>(bytes.size(), begin + kParallelDeflatePiece);
  const ByteView piece = bytes.subspan(begin, end - begin);
  DeflatedPiece out;
  out.crc32 = crc_update(0, piece);
  Deflater deflater;
  if (auto st = deflater.init(level); !st) return std::move(st).error();
  if (begin > 0) {
    const uint64_t from = begin > kDeflateWindow ? begin - kDeflateWindow : 0;
    if (auto st = deflater.set_dictionary(bytes.subspan(from, begin - from)); !st) return std::move(st).error();
  }
  out.compressed.reserve(static_cast<size_t>(compressBound(static_cast<uLong>(piece.size()))) + 16);
  auto st = deflater.run_to(piece, index + 1 == pieces ? Z_FINISH : Z_SYNC_FLUSH, [&](ByteView produced) -> Status {
    out.compressed.insert(out.compressed.end(), produced.begin(), produced.end());
    return {};
  });
  if (!st) return std::move(st).error();
  return out;
}

// Large members on a pool worker are deflated piece by piece in parallel; the pieces join into one
// deflate stream, a little longer than a sequential one.
Result<EncodedZipMember> deflate_in_parallel(ByteView bytes, int level) {
  const size_t count = static_cast<size_t>((bytes.size() + kParallelDeflatePiece - 1) / kParallelDeflatePiece);
  auto pieces = run_parallel_stage<DeflatedPiece>(count, [&](size_t i) { return deflate_piece(bytes, i, count, level); });
  if (!pieces) return std::move(pieces).error();
  EncodedZipMember out;
  out.method = kZipDeflated;
  out.size = bytes.size();
  size_t total = 0;
  for (const DeflatedPiece& piece : *pieces) total += piece.compressed.size();
  out.compressed.reserve(total);
  uint64_t at = 0;
  for (DeflatedPiece& piece : *pieces) {
    const uint64_t length = std::min<uint64_t>(bytes.size() - at, kParallelDeflatePiece);
    out.crc32 = static_cast<uint32_t>(crc32_combine64(out.crc32, piece.crc32, static_cast<z_off64_t>(length)));
    at += length;
    out.compressed.insert(out.compressed.end(), piece.compressed.begin(), piece.compressed.end());
    Bytes().swap(piece.compressed);
  }
  return out;
}

}  // namespace

Result<EncodedZipMember> encode_zip_member(ByteView bytes, bool stored, int level) {
  try {
    if (!stored && bytes.size() >= kParallelDeflateFrom && on_cpu_pool_worker()) {
      return deflate_in_parallel(bytes, level);
    }
    EncodedZipMember out;
    out.size = bytes.size();
    out.crc32 = crc_update(0, bytes);
    if (stored) {
      out.method = kZipStored;
      out.compressed.assign(bytes.begin(), bytes.end());
      return out;
    }
    out.method = kZipDeflated;
    Deflater deflater;
    if (auto st = deflater.init(level); !st) return std::move(st).error();
    out.compressed.reserve(static_cast<size_t>(compressBound(static_cast<uLong>(bytes.size()))));
    auto st = deflater.run(bytes, true, [&](ByteView piece) -> Status {
      out.compressed.insert(out.compressed.end(), piece.begin(), piece.end());
      return {};
    });
    if (!st) return std::move(st).error();
    return out;
  } catch (const std::bad_alloc&) {
    return encoder_failure("out of memory");
  }
}

Result<EncodedZipMember> encode_zip_member(Bytes&& bytes, bool stored, int level) {
  if (!stored) return encode_zip_member(ByteView(bytes), false, level);
  EncodedZipMember out;
  out.method = kZipStored;
  out.size = bytes.size();
  out.crc32 = crc_update(0, bytes);
  out.compressed = std::move(bytes);
  return out;
}

ZipWriter::ZipWriter(ZipSink& sink) : sink_(sink) {}
ZipWriter::~ZipWriter() = default;

Status ZipWriter::fail(CoreError error) {
  failed_ = true;
  return error;
}

Status ZipWriter::refuse(std::string text) { return fail(CoreError(CoreError::CorruptKra, std::move(text))); }

Status ZipWriter::append(ByteView bytes) {
  if (auto st = sink_.append(bytes); !st) return fail(std::move(st).error());
  written_ += bytes.size();
  return {};
}

Status ZipWriter::append_file_range(int fd, uint64_t offset, uint64_t length) {
  uint64_t copied = 0;
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset)) {
    auto taken = sink_.copy_from_file(fd, length);
    if (!taken) return fail(std::move(taken).error());
    copied = *taken;
    written_ += copied;
  }
  // What the sink could not take is read here, piece by piece.
  Bytes piece;
  while (copied < length) {
    piece.resize(static_cast<size_t>(std::min<uint64_t>(length - copied, kCrcBuffer)));
    auto got = read_full(fd, piece.data(), piece.size(), offset + copied);
    if (!got) return fail(CoreError::io(std::move(got).error()));
    if (*got != piece.size()) return fail(CoreError::io(IoError::other("file ended before the bytes to copy")));
    if (auto st = append(piece); !st) return st;
    copied += piece.size();
  }
  return {};
}

Status ZipWriter::check_open(std::string_view name) {
  if (failed_) return CoreError(CoreError::CorruptKra, "archive writer stopped after an earlier failure");
  if (finished_) return refuse("archive is already finished");
  if (stream_) return refuse("a member is still being written");
  if (name.empty()) return refuse("empty member name");
  if (name.size() > kMaxNameLength) return refuse("member name is too long");
  if (names_.contains(std::string(name))) return refuse("duplicate member name: " + std::string(name));
  return {};
}

Status ZipWriter::put_local_header(const Entry& e) {
  Bytes h;
  h.reserve(kZipLocalHeaderSize + e.name.size() + kZip64LocalExtraSize);
  Le(h).u32(kZipLocalHeaderSig)
      .u16(version_needed(e.method, e.large))
      .u16(e.flags)
      .u16(e.method)
      .u16(e.time.time)
      .u16(e.time.date)
      .u32(e.crc32)
      .u32(e.large ? kU32Max : e.compressed_size)
      .u32(e.large ? kU32Max : e.size)
      .u16(e.name.size())
      .u16(e.large ? kZip64LocalExtraSize : 0)
      .text(e.name);
  if (e.large) Le(h).u16(kZip64ExtraId).u16(16).u64(e.size).u64(e.compressed_size);
  return append(h);
}

Status ZipWriter::add_member(std::string_view name, ByteView bytes, bool stored, int level, DosTime time) {
  if (auto st = check_open(name); !st) return st;
  if (bytes.size() >= kU32Max) return fail(too_large());
  auto encoded = encode_zip_member(bytes, stored, level);
  if (!encoded) return fail(std::move(encoded).error());
  if (encoded->compressed.size() >= kU32Max) return fail(too_large());
  return add_encoded(name, encoded->data(time));
}

Status ZipWriter::add_encoded(std::string_view name, const ZipMemberData& member) {
  return add_encoded_from_file(name, member, -1, 0);
}

Status ZipWriter::add_encoded_from_file(std::string_view name, const ZipMemberData& member, int fd, uint64_t offset) {
  if (auto st = check_open(name); !st) return st;
  Entry e;
  e.name = std::string(name);
  e.method = member.method;
  e.flags = static_cast<uint16_t>((member.flags & kZipFlagCompressionOptions) | name_flags(name));
  e.crc32 = member.crc32;
  e.compressed_size = member.compressed.size();
  e.size = member.size;
  e.time = member.time;
  e.offset = written_;
  // A copied member too large for the 32-bit fields can only be written in the large form.
  e.large = e.size >= kU32Max || e.compressed_size >= kU32Max;
  if (auto st = put_local_header(e); !st) return st;
  if (fd < 0) {
    if (auto st = append(member.compressed); !st) return st;
  } else if (auto st = append_file_range(fd, offset, e.compressed_size); !st) {
    return st;
  }
  names_.insert(e.name);
  entries_.push_back(std::move(e));
  return {};
}

Status ZipWriter::add_stored_parts(std::string_view name, uint32_t crc32, std::vector<Bytes>& parts, DosTime time) {
  if (auto st = check_open(name); !st) return st;
  Entry e;
  e.name = std::string(name);
  e.method = kZipStored;
  e.flags = name_flags(name);
  e.crc32 = crc32;
  for (const Bytes& part : parts) e.size += part.size();
  e.compressed_size = e.size;
  e.time = time;
  e.offset = written_;
  e.large = e.size >= kU32Max;
  if (auto st = put_local_header(e); !st) return st;
  for (Bytes& part : parts) {
    if (auto st = append(part); !st) return st;
    Bytes().swap(part);
  }
  names_.insert(e.name);
  entries_.push_back(std::move(e));
  return {};
}

Status ZipWriter::begin_member(std::string_view name, bool stored, int level, DosTime time, bool large) {
  if (auto st = check_open(name); !st) return st;
  auto stream = std::make_unique<Stream>();
  Entry& e = stream->entry;
  e.name = std::string(name);
  e.method = stored ? kZipStored : kZipDeflated;
  e.flags = name_flags(name);
  e.time = time;
  e.offset = written_;
  e.large = large;
  if (!stored) {
    stream->deflater = std::make_unique<Deflater>();
    if (auto st = stream->deflater->init(level); !st) return fail(std::move(st).error());
  }
  if (auto st = put_local_header(e); !st) return st;
  names_.insert(e.name);
  stream_ = std::move(stream);
  return {};
}

Status ZipWriter::write(ByteView bytes) {
  if (failed_) return CoreError(CoreError::CorruptKra, "archive writer stopped after an earlier failure");
  if (!stream_) return refuse("no member is being written");
  Entry& e = stream_->entry;
  e.crc32 = crc_update(e.crc32, bytes);
  e.size += bytes.size();
  if (!e.large && e.size >= kU32Max) return fail(too_large());
  auto put = [this](ByteView piece) { return append_streamed(piece); };
  if (!stream_->deflater) return put(bytes);
  return stream_->deflater->run(bytes, false, put);
}

Result<uint64_t> ZipWriter::write_from_file(int fd, uint64_t length) {
  if (failed_) return CoreError(CoreError::CorruptKra, "archive writer stopped after an earlier failure");
  if (!stream_) return refuse("no member is being written").error();
  if (stream_->deflater) return uint64_t{0};
  Entry& e = stream_->entry;
  // What would take a small member past its 32-bit limit is left to write(), which refuses it.
  if (!e.large) length = std::min(length, kU32Max - 1 - e.size);
  auto copy = sink_.append_from_file(fd, length);
  if (!copy) return fail(std::move(copy).error()).error();
  e.crc32 = static_cast<uint32_t>(crc32_combine64(e.crc32, copy->crc32, static_cast<z_off64_t>(copy->size)));
  e.size += copy->size;
  e.compressed_size += copy->size;
  written_ += copy->size;
  return copy->size;
}

Status ZipWriter::append_streamed(ByteView piece) {
  Entry& e = stream_->entry;
  e.compressed_size += piece.size();
  if (!e.large && e.compressed_size >= kU32Max) return fail(too_large());
  return append(piece);
}

Status ZipWriter::end_member() {
  if (failed_) return CoreError(CoreError::CorruptKra, "archive writer stopped after an earlier failure");
  if (!stream_) return refuse("no member is being written");
  Entry& e = stream_->entry;
  if (stream_->deflater) {
    auto st = stream_->deflater->run({}, true, [this](ByteView piece) { return append_streamed(piece); });
    if (!st) return st;
  }
  // The local header went out before the data; now its CRC-32 and sizes are known.
  Bytes fields;
  if (e.large) {
    Le(fields).u32(e.crc32);
    if (auto st = sink_.overwrite(e.offset + 14, fields); !st) return fail(std::move(st).error());
    fields.clear();
    Le(fields).u64(e.size).u64(e.compressed_size);
    if (auto st = sink_.overwrite(e.offset + kZipLocalHeaderSize + e.name.size() + 4, fields); !st) {
      return fail(std::move(st).error());
    }
  } else {
    Le(fields).u32(e.crc32).u32(e.compressed_size).u32(e.size);
    if (auto st = sink_.overwrite(e.offset + 14, fields); !st) return fail(std::move(st).error());
  }
  entries_.push_back(std::move(e));
  stream_.reset();
  return {};
}

Status ZipWriter::finish() {
  if (failed_) return CoreError(CoreError::CorruptKra, "archive writer stopped after an earlier failure");
  if (finished_) return refuse("archive is already finished");
  if (stream_) return refuse("a member is still being written");
  const uint64_t directory_offset = written_;
  Bytes dir;
  for (const Entry& e : entries_) {
    const bool big_size = e.large || e.size >= kU32Max;
    const bool big_compressed = e.large || e.compressed_size >= kU32Max;
    const bool big_offset = e.offset >= kU32Max;
    const size_t extra = (big_size || big_compressed || big_offset)
                             ? 4 + 8 * (size_t{big_size} + size_t{big_compressed} + size_t{big_offset})
                             : 0;
    Le(dir).u32(kZipCentralHeaderSig)
        .u16(kMadeByUnix)
        .u16(version_needed(e.method, extra > 0))
        .u16(e.flags)
        .u16(e.method)
        .u16(e.time.time)
        .u16(e.time.date)
        .u32(e.crc32)
        .u32(big_compressed ? kU32Max : e.compressed_size)
        .u32(big_size ? kU32Max : e.size)
        .u16(e.name.size())
        .u16(extra)
        .u16(0)   // comment
        .u16(0)   // disk
        .u16(0)   // internal attributes
        .u32(kRegularFileAttributes)
        .u32(big_offset ? kU32Max : e.offset)
        .text(e.name);
    if (extra > 0) {
      Le(dir).u16(kZip64ExtraId).u16(extra - 4);
      if (big_size) Le(dir).u64(e.size);
      if (big_compressed) Le(dir).u64(e.compressed_size);
      if (big_offset) Le(dir).u64(e.offset);
    }
  }
  const uint64_t directory_size = dir.size();
  const uint64_t count = entries_.size();
  const bool zip64 = count >= kU16Max || directory_size >= kU32Max || directory_offset >= kU32Max;
  if (zip64) {
    const uint64_t record_offset = directory_offset + directory_size;
    Le(dir).u32(kZip64EndSig)
        .u64(kZip64EndSize - 12)
        .u16(kMadeByUnix)
        .u16(kZip64Version)
        .u32(0)
        .u32(0)
        .u64(count)
        .u64(count)
        .u64(directory_size)
        .u64(directory_offset);
    Le(dir).u32(kZip64LocatorSig).u32(0).u64(record_offset).u32(1);
  }
  Le(dir).u32(kZipEndSig)
      .u16(0)
      .u16(0)
      .u16(std::min(count, kU16Max))
      .u16(std::min(count, kU16Max))
      .u32(std::min(directory_size, kU32Max))
      .u32(std::min(directory_offset, kU32Max))
      .u16(0);
  if (auto st = append(dir); !st) return st;
  finished_ = true;
  return {};
}

}  // namespace ptm

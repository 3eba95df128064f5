#include "kra/kra_archive.h"

#include <fcntl.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>

#include "foundation/core_error.h"
#include "foundation/huge_pages.h"
#include "foundation/unique_fd.h"
#include "foundation/utf8.h"

namespace ptm {

namespace {

constexpr std::string_view kImplausiblyLarge = "archive entry is implausibly large (possible decompression bomb)";
constexpr std::string_view kDirectoryMismatch = "central directory does not match the archive reader's";
constexpr std::string_view kBadLocalHeader = "local header of a member cannot be read";
constexpr std::string_view kEncrypted = "encrypted members are not supported";
constexpr std::string_view kNotInMemory = "raw copies need the archive's bytes in memory";
constexpr size_t kReadChunk = size_t{1} << 16;
// Small enough for a worker thread's stack; most members other than layers fit into it.
constexpr size_t kFirstReadChunk = size_t{1} << 14;
constexpr size_t kMaxEndCommentLength = 0xFFFF;

std::string zip_code_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

std::string zip_error_text(zip_error_t* error) { return zip_error_strerror(error); }

CoreError out_of_memory() { return CoreError(CoreError::Message, "out of memory"); }

}  // namespace

// What we read of one central-directory record ourselves.
struct detail::ZipDirectoryEntry {
  uint16_t flags = 0;
  uint16_t method = 0;
  DosTime time;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t size = 0;
  uint64_t local_offset = 0;
};

namespace {

// The central directory's records, read with every offset checked against the bytes; an error text
// when they cannot be read.
std::optional<std::string> read_central_directory(ByteView src, std::vector<detail::ZipDirectoryEntry>& out);

}  // namespace

CoreError kra_archive_error(std::string_view reader_message) {
  return CoreError(CoreError::CorruptKra, std::string(reader_message));
}

void KraArchive::ZipDeleter::operator()(zip* archive) const { zip_discard(archive); }

KraArchive::KraArchive(ByteView source, std::unique_ptr<zip, ZipDeleter> archive)
    : source_(source), zip_(std::move(archive)) {
  const zip_int64_t n = zip_get_num_entries(zip_.get(), 0);
  count_ = n < 0 ? 0 : static_cast<uint64_t>(n);
  if (auto error = read_central_directory(source_, directory_)) {
    directory_.clear();
    directory_error_ = std::move(*error);
  } else if (directory_.size() != count_) {
    directory_.clear();
    directory_error_ = kDirectoryMismatch;
  }
}

KraArchive::KraArchive(std::unique_ptr<zip, ZipDeleter> archive)
    : zip_(std::move(archive)), directory_error_(kNotInMemory) {
  const zip_int64_t n = zip_get_num_entries(zip_.get(), 0);
  count_ = n < 0 ? 0 : static_cast<uint64_t>(n);
}

KraArchive::KraArchive(KraArchive&&) noexcept = default;
KraArchive& KraArchive::operator=(KraArchive&&) noexcept = default;
KraArchive::~KraArchive() = default;

Result<KraArchive> open_kra_archive(ByteView bytes) {
  // libzip takes an empty buffer for an empty archive; an empty file is no document.
  if (bytes.empty()) return kra_archive_error(zip_code_text(ZIP_ER_NOZIP));
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    CoreError e = kra_archive_error(zip_error_text(&error));
    zip_error_fini(&error);
    return e;
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    zip_source_free(source);
    CoreError e = kra_archive_error(zip_error_text(&error));
    zip_error_fini(&error);
    return e;
  }
  zip_error_fini(&error);
  return KraArchive(bytes, std::unique_ptr<zip, KraArchive::ZipDeleter>(archive));
}

Result<KraArchive> open_kra_archive_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return map_io_error(path, IoError::from_last_errno());
  int code = 0;
  zip_t* archive = zip_fdopen(fd.get(), ZIP_RDONLY, &code);
  if (archive == nullptr) return kra_archive_error(zip_code_text(code));
  fd.release();  // the archive closes it
  return KraArchive(std::unique_ptr<zip, KraArchive::ZipDeleter>(archive));
}

Result<KraMemberInfo> KraArchive::member_info(uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_.get(), index, 0, &st) != 0) return kra_archive_error(zip_strerror(zip_.get()));
  KraMemberInfo info;
  info.index = index;
  info.name = (st.valid & ZIP_STAT_NAME) && st.name ? st.name : "";
  info.crc32 = (st.valid & ZIP_STAT_CRC) ? st.crc : 0;
  info.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
  info.method = (st.valid & ZIP_STAT_COMP_METHOD) ? st.comp_method : kZipStored;
  info.compressed_size = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
  return info;
}

std::optional<uint64_t> KraArchive::find_member(std::string_view name) const {
  // libzip takes C strings; a name with a NUL byte in it can match no member.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  const zip_int64_t index = zip_name_locate(zip_.get(), std::string(name).c_str(), 0);
  if (index < 0) return std::nullopt;
  return static_cast<uint64_t>(index);
}

Result<KraMember> KraArchive::open_member(uint64_t index) {
  auto info = member_info(index);
  if (!info) return std::move(info).error();
  zip_file_t* file = zip_fopen_index(zip_.get(), index, 0);
  if (file == nullptr) return kra_archive_error(zip_strerror(zip_.get()));
  return KraMember(std::move(*info), file);
}

Result<KraMember> KraArchive::open_member(std::string_view name) {
  const auto index = find_member(name);
  if (!index) return kra_archive_error(zip_code_text(ZIP_ER_NOENT) + ": " + lossy_utf8(name));
  return open_member(*index);
}

namespace {

// Where a member's data starts, after its local header; nothing when that header cannot be read or
// the data would run past the end of the bytes.
std::optional<uint64_t> local_data_start(ByteView source, const detail::ZipDirectoryEntry& entry) {
  const uint64_t n = source.size();
  if (entry.local_offset > n || n - entry.local_offset < kZipLocalHeaderSize) return std::nullopt;
  const uint8_t* local = source.data() + entry.local_offset;
  if (zip_u32(local) != kZipLocalHeaderSig) return std::nullopt;
  const uint64_t data_start = entry.local_offset + kZipLocalHeaderSize + zip_u16(local + 26) + zip_u16(local + 28);
  if (data_start > n || n - data_start < entry.compressed_size) return std::nullopt;
  return data_start;
}

}  // namespace

Result<RawKraMember> KraArchive::raw_member(uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_.get(), index, 0, &st) != 0) return kra_archive_error(zip_strerror(zip_.get()));
  if (!directory_error_.empty()) return kra_archive_error(directory_error_);
  const detail::ZipDirectoryEntry& entry = directory_[index];

  // Our reading of the directory must agree with libzip's before its offsets are trusted.
  if (st.size != entry.size || st.comp_size != entry.compressed_size || st.crc != entry.crc32 ||
      st.comp_method != entry.method) {
    return kra_archive_error(kDirectoryMismatch);
  }
  if (entry.flags & kZipFlagEncrypted) return kra_archive_error(kEncrypted);
  const auto data_start = local_data_start(source_, entry);
  if (!data_start) return kra_archive_error(kBadLocalHeader);

  RawKraMember raw;
  raw.name = st.name != nullptr ? st.name : "";
  raw.data.method = entry.method;
  raw.data.flags = entry.flags & kZipFlagCompressionOptions;
  raw.data.crc32 = entry.crc32;
  raw.data.size = entry.size;
  raw.data.time = entry.time;
  raw.data.compressed = source_.subspan(static_cast<size_t>(*data_start), static_cast<size_t>(entry.compressed_size));
  return raw;
}

std::optional<KraArchive::Extent> KraArchive::member_extent(uint64_t index) const {
  if (!directory_error_.empty() || index >= directory_.size()) return std::nullopt;
  const detail::ZipDirectoryEntry& entry = directory_[index];
  const auto data_start = local_data_start(source_, entry);
  if (!data_start) return std::nullopt;
  return Extent{entry.local_offset, *data_start + entry.compressed_size - entry.local_offset};
}

KraMember::KraMember(KraMember&& other) noexcept
    : info_(std::move(other.info_)), file_(std::exchange(other.file_, nullptr)) {}

KraMember& KraMember::operator=(KraMember&& other) noexcept {
  if (this != &other) {
    if (file_ != nullptr) zip_fclose(file_);
    info_ = std::move(other.info_);
    file_ = std::exchange(other.file_, nullptr);
  }
  return *this;
}

KraMember::~KraMember() {
  if (file_ != nullptr) zip_fclose(file_);
}

Result<size_t> KraMember::read(std::span<uint8_t> into) {
  if (into.empty()) return size_t{0};
  const zip_int64_t n = zip_fread(file_, into.data(), into.size());
  if (n < 0) return CoreError::io(IoError::other(zip_file_strerror(file_)));
  return static_cast<size_t>(n);
}

namespace {

// A deflate stream cannot inflate to more than this many times its own size (a 258-byte match costs
// at least two bits).
constexpr uint64_t kMaxInflateRatio = 1032;

// Room for a member of at least a first chunk by the directory's record, one byte more than its
// recorded size so that the read that meets its end needs no more: all of it filled at once, never
// copied on growing. The record is only believed as far as the member's data could hold that many
// bytes and within the limit; 0 for a smaller member, which is read as its bytes arrive. On the
// Krita-made 2400 x 2400 painting a one-stroke save took 0.239 s instead of 0.270 s, with 8,760 page
// faults instead of 9,770 and a peak of 46.2 MiB instead of 48.7 MiB (medians of nine alternating
// runs, 8 processors, load average 6 to 11).
uint64_t sized_room(const KraMemberInfo& info, uint64_t limit) {
  if (info.size < kFirstReadChunk) return 0;
  const uint64_t most = info.method == kZipStored
                            ? info.compressed_size
                            : (info.compressed_size > UINT64_MAX / kMaxInflateRatio ? UINT64_MAX
                                                                                    : info.compressed_size * kMaxInflateRatio);
  const uint64_t room = std::min({info.size, most, limit - 1});
  return room < kFirstReadChunk ? 0 : room + 1;
}

}  // namespace

namespace detail {

Result<std::optional<Bytes>> read_entry_within(KraMember& member, uint64_t max_bytes) {
  try {
    // Reading stops at one byte past the allowance: that byte proves the member larger.
    const uint64_t limit = max_bytes == UINT64_MAX ? max_bytes : max_bytes + 1;
    Bytes out;
    if (const uint64_t sized = sized_room(member.info(), limit)) {
      // The archive holds as many bytes as a member stored or deflated in stored blocks yields, so
      // only such room is brought in ahead of the data.
      const Fill fill = member.info().size <= member.info().compressed_size ? Fill::Whole : Fill::Later;
      reserve_large(out, static_cast<size_t>(sized), fill);
    } else {
      // The first chunk is read aside, and a member that ends within it gets a buffer of exactly its
      // size: a document of many small members costs no more than their bytes, whatever the
      // directory records of them.
      std::array<uint8_t, kFirstReadChunk> first;
      size_t got = 0;
      while (got < first.size()) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(first.size() - got, limit - got));
        if (want == 0) return std::optional<Bytes>();
        auto n = member.read(std::span<uint8_t>(first.data() + got, want));
        if (!n) return std::move(n).error();
        if (*n == 0) return std::optional<Bytes>(Bytes(first.begin(), first.begin() + static_cast<ptrdiff_t>(got)));
        got += *n;
      }
      reserve_large(out, static_cast<size_t>(std::min<uint64_t>(uint64_t{got} * 2, limit)));
      out.assign(first.begin(), first.end());
    }
    // A member grows only by what really arrives, doubling, never past the limit, and the data lands
    // straight in the result's spare room, so a large member is not copied once more on its way.
    // The room set aside may be a little larger than asked for; the data never fills it past the limit.
    const auto room = [&] { return static_cast<size_t>(std::min<uint64_t>(out.capacity(), limit)); };
    while (true) {
      if (out.size() >= room()) {
        if (out.size() >= limit) return std::optional<Bytes>();
        reserve_large(out, static_cast<size_t>(std::min<uint64_t>(uint64_t{out.capacity()} * 2, limit)));
      }
      // Read in chunks, so that only room the data really fills is ever touched.
      const size_t used = out.size();
      out.resize(used + std::min(room() - used, kReadChunk));
      auto n = member.read(std::span<uint8_t>(out.data() + used, out.size() - used));
      if (!n) return std::move(n).error();
      out.resize(used + *n);
      if (*n == 0) return std::optional<Bytes>(std::move(out));
    }
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

Result<Bytes> read_entry_up_to(KraMember& member, uint64_t max_bytes) {
  auto bytes = read_entry_within(member, max_bytes);
  if (!bytes) return std::move(bytes).error();
  if (!*bytes) return kra_archive_error(kImplausiblyLarge);
  return std::move(**bytes);
}

}  // namespace detail

Result<Bytes> read_entry_capped(KraMember& member) { return detail::read_entry_up_to(member, MAX_MEMBER_BYTES); }

Result<Bytes> read_entry_capped(KraMember&& member) {
  KraMember owned = std::move(member);
  return detail::read_entry_up_to(owned, MAX_MEMBER_BYTES);
}

namespace {

constexpr uint32_t kU32Max = 0xFFFFFFFF;

struct EndRecord {
  uint64_t entries = 0;
  uint64_t directory_size = 0;
  uint64_t directory_offset = 0;
};

std::optional<EndRecord> find_end_record(ByteView src) {
  const size_t n = src.size();
  if (n < kZipEndSize) return std::nullopt;
  const uint8_t* p = src.data();
  const size_t lowest = n - kZipEndSize > kMaxEndCommentLength ? n - kZipEndSize - kMaxEndCommentLength : 0;
  for (size_t pos = n - kZipEndSize + 1; pos-- > lowest;) {
    if (zip_u32(p + pos) != kZipEndSig) continue;
    if (pos + kZipEndSize + zip_u16(p + pos + 20) > n) continue;
    EndRecord end{zip_u16(p + pos + 10), zip_u32(p + pos + 12), zip_u32(p + pos + 16)};
    if (pos >= kZip64LocatorSize && zip_u32(p + pos - kZip64LocatorSize) == kZip64LocatorSig) {
      const uint64_t at = zip_u64(p + pos - kZip64LocatorSize + 8);
      if (at > n || n - at < kZip64EndSize || zip_u32(p + at) != kZip64EndSig) return std::nullopt;
      end.entries = zip_u64(p + at + 32);
      end.directory_size = zip_u64(p + at + 40);
      end.directory_offset = zip_u64(p + at + 48);
    }
    return end;
  }
  return std::nullopt;
}

// Replaces the fields that hold their all-ones marker by the values of the ZIP64 extra field.
bool apply_zip64_extra(const uint8_t* extra, size_t len, bool want_size, bool want_compressed, bool want_offset,
                       detail::ZipDirectoryEntry& e) {
  size_t pos = 0;
  while (len - pos >= 4) {
    const uint16_t id = zip_u16(extra + pos);
    const uint16_t field_len = zip_u16(extra + pos + 2);
    pos += 4;
    if (field_len > len - pos) return false;
    if (id == kZip64ExtraId) {
      const uint8_t* f = extra + pos;
      size_t left = field_len;
      for (auto [wanted, target] : {std::pair{want_size, &e.size}, std::pair{want_compressed, &e.compressed_size},
                                    std::pair{want_offset, &e.local_offset}}) {
        if (!wanted) continue;
        if (left < 8) return false;
        *target = zip_u64(f);
        f += 8;
        left -= 8;
      }
      return true;
    }
    pos += field_len;
  }
  return !(want_size || want_compressed || want_offset);
}

std::optional<std::string> read_central_directory(ByteView src, std::vector<detail::ZipDirectoryEntry>& out) {
  const auto end = find_end_record(src);
  if (!end) return std::string("end of central directory not found");
  const uint64_t n = src.size();
  if (end->directory_offset > n || n - end->directory_offset < end->directory_size) {
    return std::string("central directory lies outside the archive");
  }
  const uint8_t* p = src.data() + end->directory_offset;
  const uint64_t size = end->directory_size;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(end->entries, size / kZipCentralHeaderSize)));
  uint64_t pos = 0;
  for (uint64_t i = 0; i < end->entries; ++i) {
    if (size - pos < kZipCentralHeaderSize || zip_u32(p + pos) != kZipCentralHeaderSig) {
      return std::string("central directory record cannot be read");
    }
    const uint8_t* r = p + pos;
    const size_t name_len = zip_u16(r + 28);
    const size_t extra_len = zip_u16(r + 30);
    const size_t comment_len = zip_u16(r + 32);
    const uint64_t record = kZipCentralHeaderSize + name_len + extra_len + comment_len;
    if (size - pos < record) return std::string("central directory record cannot be read");
    detail::ZipDirectoryEntry e;
    e.flags = zip_u16(r + 8);
    e.method = zip_u16(r + 10);
    e.time = DosTime{zip_u16(r + 12), zip_u16(r + 14)};
    e.crc32 = zip_u32(r + 16);
    e.compressed_size = zip_u32(r + 20);
    e.size = zip_u32(r + 24);
    e.local_offset = zip_u32(r + 42);
    const bool big_size = e.size == kU32Max;
    const bool big_compressed = e.compressed_size == kU32Max;
    const bool big_offset = e.local_offset == kU32Max;
    if ((big_size || big_compressed || big_offset) &&
        !apply_zip64_extra(r + kZipCentralHeaderSize + name_len, extra_len, big_size, big_compressed, big_offset, e)) {
      return std::string("large-archive field of a member cannot be read");
    }
    out.push_back(e);
    pos += record;
  }
  return std::nullopt;
}

}  // namespace

Status load_archive_outline(SparseFile& file) {
  const uint64_t n = file.size();
  const uint64_t tail = std::min<uint64_t>(n, kZipEndSize + kMaxEndCommentLength + kZip64LocatorSize);
  if (auto st = file.load(n - tail, tail); !st) return st;
  // A large-archive end record lies before the tail; unloaded bytes read as zeros, so it is not found
  // and the whole file is loaded, as it is for anything else out of the ordinary.
  const auto end = find_end_record(file.view());
  if (!end || end->directory_offset > n || n - end->directory_offset < end->directory_size) return file.load_all();
  if (auto st = file.load(end->directory_offset, end->directory_size); !st) return st;
  std::vector<detail::ZipDirectoryEntry> directory;
  if (read_central_directory(file.view(), directory)) return file.load_all();
  for (const detail::ZipDirectoryEntry& entry : directory) {
    if (auto st = file.load(entry.local_offset, kZipLocalHeaderSize); !st) return st;
    if (entry.local_offset > n || n - entry.local_offset < kZipLocalHeaderSize) continue;
    const uint8_t* local = file.view().data() + entry.local_offset;
    if (zip_u32(local) != kZipLocalHeaderSig) continue;
    const uint64_t names = uint64_t{zip_u16(local + 26)} + zip_u16(local + 28);
    if (auto st = file.load(entry.local_offset + kZipLocalHeaderSize, names); !st) return st;
  }
  return {};
}

}  // namespace ptm

#include "store/pack_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <system_error>

#include "foundation/byte_codec.h"
#include "foundation/content_hash.h"
#include "foundation/fd_io.h"
#include "foundation/files.h"
#include "foundation/utf8.h"
#include "foundation/zstd_frame.h"

namespace ptm {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMagic = "PTMP2";
constexpr int kIndexCompressionLevel = 1;
// Magic, index length and body length.
constexpr uint64_t kHeaderBytes = 5 + 4 + 8;
constexpr uint64_t kMaxEntryBytes = std::numeric_limits<uint32_t>::max();
// The smallest encoded entry: an empty name's length, the offset and the length.
constexpr size_t kMinEntryRecord = 8 + 8 + 4;

CoreError too_big_to_pack(uint64_t length) {
  return CoreError(CoreError::CorruptIndex, std::to_string(length) + "-byte object is too big to pack");
}

std::optional<Bytes> read_exactly(int fd, uint64_t offset, size_t size) {
  Bytes out(size);
  const auto done = read_full(fd, out.data(), size, offset);
  if (!done || *done != size) return std::nullopt;
  return out;
}

std::optional<uint64_t> read_u64_at(int fd, uint64_t offset) {
  const auto bytes = read_exactly(fd, offset, 8);
  if (!bytes) return std::nullopt;
  return ByteReader(*bytes).u64();
}

Bytes encode_entry_list(std::span<const PackEntryInfo> entries) {
  Bytes out;
  ByteWriter w(out);
  w.u64(entries.size());
  for (const auto& e : entries) {
    w.text(e.name);
    w.u64(e.offset);
    w.u32(e.length);
  }
  return out;
}

std::optional<std::vector<PackEntryInfo>> decode_entry_list(ByteView content) {
  ByteReader in(content);
  const auto count = in.u64();
  if (!count || !in.could_hold(*count, kMinEntryRecord)) return std::nullopt;
  std::vector<PackEntryInfo> entries;
  entries.reserve(static_cast<size_t>(*count));
  for (uint64_t i = 0; i < *count; ++i) {
    auto name = in.text();
    const auto offset = name ? in.u64() : std::nullopt;
    const auto length = offset ? in.u32() : std::nullopt;
    if (!length) return std::nullopt;
    entries.push_back({std::move(*name), *offset, *length});
  }
  return entries;
}

bool has_pack_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "pack") == 0;
}

// Where the file system takes no direct writes, the pack's bytes go to the file in few system calls
// rather than 8 KiB at a time, and the disk starts writing them while the rest follow. The first save
// of the Krita-made 2400 x 2400 painting wrote and flushed its 15 MiB pack in 41 ms instead of 86 ms,
// and took 0.18 s instead of 0.23 s (medians of 8 alternating runs, 8 processors).
constexpr uint64_t kPackWritebackBytes = uint64_t{4} << 20;

// A pack is written around the page cache where the file system allows it. Filling fresh cache pages
// cost about 2 ms per MiB on this machine, more than the disk took to write them: the first save of
// the Krita-made 2400 x 2400 painting took 152 ms instead of 163 ms, and switching back and on after
// its four saves took the same time within the noise (179 and 177 ms against 180 and 176 ms), at the
// same peak (medians of nine alternating runs, 8 processors).
IoStatus write_pack_file(int fd, ByteView index, uint64_t body_length, std::span<const PackItem> items) {
  Bytes head;
  ByteWriter w(head);
  w.raw(as_bytes(kMagic));
  w.u32(static_cast<uint32_t>(index.size()));
  Bytes body_head;
  ByteWriter(body_head).u64(body_length);
  std::vector<ByteView> pieces;
  pieces.reserve(items.size() + 3);
  pieces.push_back(head);
  pieces.push_back(index);
  pieces.push_back(body_head);
  for (const auto& item : items) pieces.push_back(item.bytes);
  auto direct = write_pieces_direct(fd, pieces);
  if (!direct) return std::move(direct).error();
  if (!*direct) {
    if (auto st = write_pieces(fd, pieces, kPackWritebackBytes); !st) return st;
  }
  if (::fsync(fd) != 0) return IoError::from_last_errno();
  return {};
}

// A copy of the index when others share it, so that their view does not change.
PackIndex& exclusive(std::shared_ptr<const PackIndex>& slot) {
  if (slot.use_count() != 1) {
    slot = std::make_shared<PackIndex>(*slot);
  } else {
    // The last other holder may have just let go; see its reads before writing.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  // Every index is created non-const here and handed out as const only.
  return const_cast<PackIndex&>(*slot);
}

void insert_entries(PackIndex& index, const std::shared_ptr<const PackFile>& pack,
                    std::span<const PackEntryInfo> entries) {
  for (const auto& e : entries) index.insert_or_assign(e.name, PackEntry{pack, e.offset, e.length});
}

}  // namespace

fs::path pack_folder(const fs::path& objects_dir) { return objects_dir / "pack"; }

Result<std::vector<PackEntryInfo>> pack_index_entries(std::span<const PackItem> items) {
  std::vector<PackEntryInfo> entries;
  entries.reserve(items.size());
  uint64_t offset = 0;
  for (const auto& item : items) {
    if (item.bytes.size() > kMaxEntryBytes) return too_big_to_pack(item.bytes.size());
    entries.push_back({std::string(item.name), offset, static_cast<uint32_t>(item.bytes.size())});
    offset += item.bytes.size();
  }
  return entries;
}

std::optional<std::vector<PackEntryInfo>> open_pack(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return std::nullopt;
  const auto size = static_cast<uint64_t>(st.st_size);
  const auto head = read_exactly(fd, 0, 9);
  if (!head || as_text(ByteView(*head).first(5)) != kMagic) return std::nullopt;
  const uint64_t index_length = *ByteReader(ByteView(*head).subspan(5)).u32();
  // The header and the index must fit in the file before anything is read for the index.
  if (size < index_length + kHeaderBytes) return std::nullopt;
  const auto index = read_exactly(fd, 9, static_cast<size_t>(index_length));
  if (!index) return std::nullopt;
  const auto content = zstd_decompress(*index, kMaxPackIndexBytes);
  if (!content) return std::nullopt;
  auto entries = decode_entry_list(*content);
  if (!entries) return std::nullopt;
  const auto body_length = read_u64_at(fd, 9 + index_length);
  if (!body_length || size - index_length - kHeaderBytes != *body_length) return std::nullopt;
  const uint64_t base = index_length + kHeaderBytes;
  for (auto& e : *entries) {
    if (e.offset > std::numeric_limits<uint64_t>::max() - base) return std::nullopt;
    e.offset += base;
  }
  return entries;
}

PackIndex load_pack_index(const fs::path& objects_dir) {
  PackIndex index;
  std::error_code ec;
  fs::directory_iterator it(pack_folder(objects_dir), ec);
  if (ec) return index;
  // Later packs win, so the order must not depend on the file system's listing order.
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (has_pack_extension(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const fs::path path = pack_folder(objects_dir) / name;
    // A pack that is a link or no regular file counts as unreadable, like a damaged one.
    auto fd = open_regular_file(path);
    if (!fd) continue;
    const auto entries = open_pack(fd->get());
    if (!entries) continue;
    insert_entries(index, std::make_shared<const PackFile>(PackFile{std::move(*fd), path}), *entries);
  }
  return index;
}

Result<Bytes> read_pack_entry(int fd, const fs::path& pack_path, uint64_t offset, uint32_t length) {
  const auto truncated = [&](uint64_t done) {
    return CoreError(CoreError::ObjectMissing,
                     display_path(pack_path) + " truncated at " + std::to_string(offset) + "+" + std::to_string(done));
  };
  // The length comes from the pack's index: the file must hold it before memory is set aside for it.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return map_io_error(pack_path, IoError::from_last_errno());
  const auto size = static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));
  const uint64_t available = offset < size ? size - offset : 0;
  if (available < length) return truncated(available);
  Bytes out(length);
  const auto done = read_full(fd, out.data(), out.size(), offset);
  if (!done) return map_io_error(pack_path, done.error());
  if (*done != out.size()) return truncated(*done);
  return out;
}

Status live_pack_entries(std::span<const PackEntryInfo> entries, const std::function<bool(std::string_view)>& is_live,
                         int fd, const fs::path& pack_path,
                         const std::function<Status(const std::string& name, Bytes bytes)>& take) {
  for (const auto& e : entries) {
    if (!is_live(e.name)) continue;
    auto bytes = read_pack_entry(fd, pack_path, e.offset, e.length);
    if (!bytes) return bytes.error();
    if (auto st = take(e.name, std::move(*bytes)); !st) return st;
  }
  return {};
}

struct PackIndexCache::State {
  std::mutex mutex;
  std::shared_ptr<const PackIndex> index;
};

PackIndexCache::PackIndexCache() : state_(std::make_unique<State>()) {}
PackIndexCache::~PackIndexCache() = default;
PackIndexCache::PackIndexCache(PackIndexCache&&) noexcept = default;
PackIndexCache& PackIndexCache::operator=(PackIndexCache&&) noexcept = default;

std::shared_ptr<const PackIndex> PackIndexCache::pack_index(const fs::path& objects_dir) {
  std::lock_guard lock(state_->mutex);
  if (!state_->index) state_->index = std::make_shared<PackIndex>(load_pack_index(objects_dir));
  return state_->index;
}

void PackIndexCache::forget_pack_index() {
  std::lock_guard lock(state_->mutex);
  state_->index.reset();
}

void PackIndexCache::add_pack(const fs::path& objects_dir, std::shared_ptr<const PackFile> pack,
                              std::span<const PackEntryInfo> entries) {
  std::lock_guard lock(state_->mutex);
  if (!state_->index) state_->index = std::make_shared<PackIndex>(load_pack_index(objects_dir));
  insert_entries(exclusive(state_->index), pack, entries);
}

Status write_pack(PackIndexCache& cache, const fs::path& objects_dir, std::span<const PackItem> items) {
  auto entries = pack_index_entries(items);
  if (!entries) return entries.error();
  auto index = zstd_compress(encode_entry_list(*entries), kIndexCompressionLevel);
  if (!index) return index.error();
  const std::string name = content_hash(*index);
  uint64_t body_length = 0;
  for (const auto& e : *entries) body_length += e.length;

  const fs::path folder = pack_folder(objects_dir);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return map_io_error(folder, IoError::from_errno(ec.value()));

  const fs::path final_path = folder / (name + ".pack");
  struct stat st {};
  if (::lstat(final_path.c_str(), &st) != 0) {
    // A temporary file left by a failed write is replaced; cleanup removes stale ones.
    const fs::path tmp = folder / (name + ".tmp");
    auto out = create_fresh_file(tmp, 0644);
    if (!out) return map_io_error(tmp, std::move(out).error());
    if (index->size() > kMaxEntryBytes) return too_big_to_pack(index->size());
    if (auto st = write_pack_file(out->get(), *index, body_length, items); !st)
      return map_io_error(tmp, std::move(st).error());
    if (out->close() != 0) return map_io_error(tmp, IoError::from_last_errno());
    if (auto st = rename_with_retry(tmp, final_path); !st) return map_io_error(final_path, std::move(st).error());
    sync_folder(folder);
  }

  auto in = open_regular_file(final_path);
  if (!in) return std::move(in).error();
  const uint64_t base = index->size() + kHeaderBytes;
  for (auto& e : *entries) e.offset += base;
  cache.add_pack(objects_dir, std::make_shared<const PackFile>(PackFile{std::move(*in), final_path}), *entries);
  return {};
}

}  // namespace ptm

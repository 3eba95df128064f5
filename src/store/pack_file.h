#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/result.h"
#include "foundation/text_hash.h"
#include "foundation/unique_fd.h"

namespace ptm {

// A pack holds many stored files in one:
//   "PTMP2" | index length L (u32) | index: one zstd frame | body length B (u64) | bodies, no gaps
// The index lists, per entry, its name, its offset from the start of the bodies and its length.

// The decompressed index of one pack may not exceed this; a longer one makes the pack invalid.
inline constexpr uint64_t kMaxPackIndexBytes = uint64_t{1} << 30;

// One pack file, open for positional reads, shared by every index entry that points into it. It stays
// open as long as some index refers to it.
struct PackFile {
  UniqueFd fd;
  std::filesystem::path path;
};

// Where a stored file lies: its pack, its offset from the start of the pack file, its length.
struct PackEntry {
  std::shared_ptr<const PackFile> pack;
  uint64_t offset = 0;
  uint32_t length = 0;
};

// Stored-file name to entry, over every readable pack of a folder; for a name in several packs the
// pack loaded last wins.
using PackIndex = std::unordered_map<std::string, PackEntry, TextHash, std::equal_to<>>;

// One entry as a pack lists it. From open_pack the offset is absolute; from pack_index_entries it is
// counted from the start of the bodies.
struct PackEntryInfo {
  std::string name;
  uint64_t offset = 0;
  uint32_t length = 0;

  bool operator==(const PackEntryInfo&) const = default;
};

// One stored file to pack.
struct PackItem {
  std::string_view name;
  ByteView bytes;
};

// The "pack" folder of an objects folder.
std::filesystem::path pack_folder(const std::filesystem::path& objects_dir);

// The entries of a pack of these items, in order, with running offsets; CorruptIndex
// "{length}-byte object is too big to pack" for an item longer than 2^32 - 1 bytes.
Result<std::vector<PackEntryInfo>> pack_index_entries(std::span<const PackItem> items);

// The entries of an open pack file with absolute offsets, or none when it is not a valid pack (wrong
// magic, short or long file, undecodable index). Reads only the header and the index.
std::optional<std::vector<PackEntryInfo>> open_pack(int fd);

// The index of every valid ".pack" file in the objects folder's pack folder, in name order; empty
// when the folder cannot be listed.
PackIndex load_pack_index(const std::filesystem::path& objects_dir);

// The bytes of one entry, read at its absolute offset without moving the file's position. A read that
// ends early is ObjectMissing "{pack path} truncated at {offset}+{bytes read}"; other failures
// map_io_error of the pack path.
Result<Bytes> read_pack_entry(int fd, const std::filesystem::path& pack_path, uint64_t offset, uint32_t length);
inline Result<Bytes> read_pack_entry(const PackEntry& entry) {
  return read_pack_entry(entry.pack->fd.get(), entry.pack->path, entry.offset, entry.length);
}

// Hands each entry of one pack whose name is live to `take`, in index order; the first read error (or
// error of `take`) ends the walk and is returned.
Status live_pack_entries(std::span<const PackEntryInfo> entries, const std::function<bool(std::string_view)>& is_live,
                         int fd, const std::filesystem::path& pack_path,
                         const std::function<Status(const std::string& name, Bytes bytes)>& take);

// The pack index of one repository handle: built on first need, extended by write_pack, dropped by
// forget_pack_index. Readers keep the index they were given even after the cache moves on. A
// moved-from cache may only be destroyed or assigned to.
class PackIndexCache {
 public:
  PackIndexCache();
  ~PackIndexCache();
  PackIndexCache(PackIndexCache&&) noexcept;
  PackIndexCache& operator=(PackIndexCache&&) noexcept;

  std::shared_ptr<const PackIndex> pack_index(const std::filesystem::path& objects_dir);
  void forget_pack_index();

  // Adds the entries of a pack just written (absolute offsets), loading the folder first when the
  // cache is empty. Holders of the current index keep their view.
  void add_pack(const std::filesystem::path& objects_dir, std::shared_ptr<const PackFile> pack,
                std::span<const PackEntryInfo> entries);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Writes one pack of the items, in order, into the pack folder (unless a pack of that name exists)
// and adds its entries to the cache. Nothing is registered on failure.
Status write_pack(PackIndexCache& cache, const std::filesystem::path& objects_dir, std::span<const PackItem> items);

}  // namespace ptm

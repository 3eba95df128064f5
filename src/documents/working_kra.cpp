/*
 * Lists the non-directory members of a .kra archive and turns them into hashed tiles or plain
 * bytes on demand. Opening fixes the names, directory indexes and a placeholder entry for each
 * member. A decode then passes a once flag, borrows an archive from a pool, inflates the member
 * and stores either the result or the error. The lookups at the end go through ParsedKra::entry
 * where they need contents, and through the recorded names where they do not. Views and pointers
 * they return borrow from the document.
 */
#include "documents/working_kra.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "kra/kra_archive.h"

namespace ptm {

namespace {

constexpr std::string_view kTileWidthKey = "TILEWIDTH ";
constexpr std::string_view kTileHeightKey = "TILEHEIGHT ";

// The kind is decided by the inflated bytes, not by the member's name. Low-memory mode still reads
// a plain member in full before dropping its bytes, so a read error shows at decoding and not
// first at a later reread.
Result<WorkingEntry> read_working_entry(KraMember& member, bool low_memory) {
  auto bytes = read_entry_capped(member);
  if (!bytes) return std::move(bytes).error();
  const KraMemberInfo& info = member.info();
  if (!is_tile_data_block(*bytes)) {
    return WorkingEntry{WorkingEntry::Plain{info.name, info.index, low_memory ? Bytes() : std::move(*bytes)}};
  }
  auto block = parse_tile_block(*bytes);
  if (!block) return std::move(block).error();
  *bytes = Bytes();
  WorkingEntry::Tiled tiled{info.name, info.index, std::move(block->header), std::move(block->tiles), {}};
  // Has to come before the low-memory loop below, which empties the payloads these hashes are
  // computed from.
  tiled.tile_hashes = hash_tiles(tiled.tiles);
  if (low_memory) {
    for (TileData& tile : tiled.tiles) tile.data = Bytes();
  }
  return WorkingEntry{std::move(tiled)};
}

// The decoded tiled member at that position; null for a plain member or one that failed.
const WorkingEntry::Tiled* tiled_at(const ParsedKra& kra, size_t i) {
  const auto entry = kra.entry(i);
  return entry ? std::get_if<WorkingEntry::Tiled>(&(*entry)->value) : nullptr;
}

// The rows hold views of the hashes in `tiled`, so the table is valid only as long as that entry.
// Taking the shorter of the two lengths keeps the paired indexing in range.
TileTable table_of(const WorkingEntry::Tiled& tiled) {
  TileTable table{header_value(tiled.header, kTileWidthKey), header_value(tiled.header, kTileHeightKey), {}};
  const size_t count = std::min(tiled.tiles.size(), tiled.tile_hashes.size());
  table.tiles.reserve(count);
  for (size_t i = 0; i < count; ++i) table.tiles.push_back({tiled.tiles[i].x, tiled.tiles[i].y, tiled.tile_hashes[i]});
  return table;
}

// Archives over the document's bytes, each used by one thread at a time: the reader keeps state
// per archive, and one archive per decoding thread lets members be inflated side by side.
class ArchivePool {
 public:
  class Lease {
   public:
    Lease(ArchivePool* pool, std::unique_ptr<KraArchive> archive) : pool_(pool), archive_(std::move(archive)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    // A moved-from lease holds null and gives nothing back. take() depends on this: the temporary
    // it returns is destroyed while the mutex is still held, and give_back would lock that mutex a
    // second time.
    ~Lease() {
      if (archive_) pool_->give_back(std::move(archive_));
    }
    KraArchive* operator->() const { return archive_.get(); }

   private:
    ArchivePool* pool_;
    std::unique_ptr<KraArchive> archive_;
  };

  void set_source(ByteView bytes, std::unique_ptr<KraArchive> first) {
    std::lock_guard lock(mutex_);
    bytes_ = bytes;
    free_.clear();
    if (first) free_.push_back(std::move(first));
  }

  // Hands out an idle archive or opens one more, so the pool grows only to the number of leases
  // out at once: three threads reading together need at most three archives.
  Result<Lease> take() {
    ByteView bytes;
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        std::unique_ptr<KraArchive> archive = std::move(free_.back());
        free_.pop_back();
        return Lease(this, std::move(archive));
      }
      bytes = bytes_;
    }
    // Opened outside the lock, so other threads can take and return archives meanwhile.
    auto archive = open_kra_archive(bytes);
    if (!archive) return std::move(archive).error();
    return Lease(this, std::make_unique<KraArchive>(std::move(*archive)));
  }

  // Closes every archive; none may be lent out.
  void clear() {
    std::lock_guard lock(mutex_);
    free_.clear();
    bytes_ = {};
  }

 private:
  void give_back(std::unique_ptr<KraArchive> archive) {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(archive));
  }

  std::mutex mutex_;
  ByteView bytes_;
  std::vector<std::unique_ptr<KraArchive>> free_;
};

}  // namespace

struct ParsedKra::State {
  bool low_memory = false;
  // Declared before `archives` and so destroyed after it: the pooled archives may be reading from
  // these bytes.
  Bytes owned;  // the archive, when the document keeps it
  ArchivePool archives;
  // Known from the directory and never changed, so any thread may read them while others decode.
  std::vector<std::string> names;
  std::vector<uint64_t> indexes;  // positions in the archive's directory
  // Sized in open and not resized afterwards, so threads can fill different elements at the same
  // time and pointers handed out by entry() stay valid.
  std::vector<WorkingEntry> entries;  // each written once, when decoded
  // An array rather than a vector that grows, because a once_flag can be neither copied nor moved.
  std::unique_ptr<std::once_flag[]> once;
  std::vector<std::optional<CoreError>> errors;
  // Counts failed members down as well as decoded ones; otherwise one bad member would keep the
  // archive open for good.
  std::atomic<size_t> undecoded{0};
  std::atomic<uint64_t> reads{0};

  // The lease ends when this returns, before decode counts the member as done. When the count
  // reaches zero, no decoding thread still holds an archive, as ArchivePool::clear requires.
  Result<WorkingEntry> read(size_t i) {
    auto archive = archives.take();
    if (!archive) return std::move(archive).error();
    auto member = (*archive)->open_member(indexes[i]);
    if (!member) return std::move(member).error();
    reads.fetch_add(1, std::memory_order_relaxed);
    return read_working_entry(*member, low_memory);
  }

  // Later callers for the same member wait here until the first has finished, then find its
  // result. A failure is recorded like a success and is not tried again.
  void decode(size_t i) {
    std::call_once(once[i], [&] {
      // Isolated: while this thread waits for the member's hashing it must not take up other work
      // that could ask for this same member and wait on itself.
      tbb::this_task_arena::isolate([&] {
        auto entry = read(i);
        if (entry) {
          entries[i] = std::move(*entry);
        } else {
          errors[i] = std::move(entry).error();
        }
      });
      // In normal mode the decoded members hold everything: the archive is let go with the last.
      if (undecoded.fetch_sub(1) == 1 && !low_memory) release_archive();
    });
  }

  // Closes the archives before freeing the bytes they read from.
  void release_archive() {
    archives.clear();
    owned = Bytes();
  }
};

// Even an empty document gets a State, so size() works on it. A moved-from one has none and may
// only be assigned to or destroyed.
ParsedKra::ParsedKra() : state_(std::make_unique<State>()) {}
ParsedKra::ParsedKra(ParsedKra&&) noexcept = default;
ParsedKra& ParsedKra::operator=(ParsedKra&&) noexcept = default;
ParsedKra::~ParsedKra() = default;

size_t ParsedKra::size() const { return state_->names.size(); }

const std::string& ParsedKra::name(size_t i) const { return state_->names.at(i); }

// Takes a position among the listed members, which must be below size(); it is not checked. No
// lock is needed to read the result, since call_once makes the finished write visible to every
// thread that returns from it.
Result<const WorkingEntry*> ParsedKra::entry(size_t i) const {
  state_->decode(i);
  if (state_->errors[i]) return *state_->errors[i];
  return &state_->entries[i];
}

// Stops at the first failure, so members after it may stay undecoded and, in normal mode, the
// archive then stays open.
Status ParsedKra::decode_all() const {
  for (size_t i = 0; i < size(); ++i) {
    if (auto e = entry(i); !e) return std::move(e).error();
  }
  return {};
}

const std::vector<WorkingEntry>& ParsedKra::entries() const {
  for (size_t i = 0; i < size(); ++i) state_->decode(i);
  return state_->entries;
}

bool ParsedKra::low_memory() const { return state_->low_memory; }

const Bytes* ParsedKra::archive() const { return state_->low_memory ? &state_->owned : nullptr; }

// `index` is the directory position, not the position entry() takes. With a directory entry at 0
// and a file at 1, that file is entry(0) but reread(1).
Result<Bytes> ParsedKra::reread(uint64_t index) const {
  if (!state_->low_memory) return kra_archive_error("the document kept no archive");
  auto archive = state_->archives.take();
  if (!archive) return std::move(archive).error();
  auto member = (*archive)->open_member(index);
  if (!member) return std::move(member).error();
  state_->reads.fetch_add(1, std::memory_order_relaxed);
  return read_entry_capped(std::move(*member));
}

uint64_t ParsedKra::member_reads() const { return state_->reads.load(std::memory_order_relaxed); }

Result<ParsedKra> ParsedKra::open(Bytes owned, ByteView kra, bool low_memory) {
  ParsedKra parsed;
  State& state = *parsed.state_;
  state.low_memory = low_memory;
  state.owned = std::move(owned);
  // Without owned bytes the archives read the caller's memory, which must then last until the
  // final member is decoded.
  const ByteView source = state.owned.empty() ? kra : ByteView(state.owned);
  auto archive = open_kra_archive(source);
  if (!archive) return std::move(archive).error();
  for (uint64_t i = 0; i < archive->member_count(); ++i) {
    auto info = archive->member_info(i);
    if (!info) return std::move(info).error();
    if (info->is_directory()) continue;
    state.names.push_back(info->name);
    state.indexes.push_back(info->index);
    // The placeholder already carries the name, which is what remains if decoding fails.
    state.entries.push_back(WorkingEntry{WorkingEntry::Plain{info->name, info->index, {}}});
  }
  state.once = std::make_unique<std::once_flag[]>(state.entries.size());
  state.errors.resize(state.entries.size());
  state.undecoded = state.entries.size();
  // The archive that served the directory listing becomes the pool's first, so decoding on one
  // thread opens no second one.
  state.archives.set_source(source, std::make_unique<KraArchive>(std::move(*archive)));
  // With no members, no decode will ever count down to zero, so the release happens here.
  if (state.entries.empty() && !low_memory) state.release_archive();
  return parsed;
}

const std::string& WorkingEntry::name() const {
  return std::visit([](const auto& e) -> const std::string& { return e.name; }, value);
}

// The result is sized beforehand and each index writes its own slot, so tile order is kept without
// locking.
std::vector<ContentHash> hash_tiles(std::span<const TileData> tiles) {
  std::vector<ContentHash> hashes(tiles.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, tiles.size()), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t i = range.begin(); i != range.end(); ++i) hashes[i] = content_hash(tiles[i].data);
  });
  return hashes;
}

Result<ParsedKra> open_working_kra(ByteView kra, bool low_memory) {
  // The archive is opened over the kept copy, so what the caller holds is not needed afterwards.
  auto parsed = ParsedKra::open(low_memory ? Bytes(kra.begin(), kra.end()) : Bytes(), kra, low_memory);
  if (!parsed) return parsed;
  // In normal mode this also ends the use of the caller's bytes: the last decode closes the
  // archives before the document is returned.
  if (auto all = parsed->decode_all(); !all) return std::move(all).error();
  return parsed;
}

Result<ParsedKra> open_working_kra_lazily(Bytes kra, bool low_memory) {
  if (kra.empty()) return open_working_kra(ByteView(), low_memory);
  return ParsedKra::open(std::move(kra), ByteView(), low_memory);
}

Result<Bytes> reread_working_member(const ParsedKra& kra, uint64_t index) { return kra.reread(index); }

// With members a and b both damaged, asking for b reports the error of a. A name that no member
// has counts as ready.
Status working_members_ready(const ParsedKra& kra, std::string_view name) {
  for (size_t i = 0; i < kra.size(); ++i) {
    if (kra.name(i) == name && !kra.entry(i)) return kra.decode_all();
  }
  return {};
}

std::optional<WorkingMemberBytes> find_working_member(const ParsedKra& kra, std::string_view name) {
  for (size_t i = 0; i < kra.size(); ++i) {
    if (kra.name(i) != name) continue;
    const auto entry = kra.entry(i);
    const auto* plain = entry ? std::get_if<WorkingEntry::Plain>(&(*entry)->value) : nullptr;
    // A tiled or failed member does not end the search; a later plain member of the same name can
    // still be found.
    if (!plain) continue;
    if (!kra.low_memory()) return WorkingMemberBytes(ByteView(plain->bytes));
    auto bytes = reread_working_member(kra, plain->index);
    if (!bytes) return std::nullopt;
    return WorkingMemberBytes(std::move(*bytes));
  }
  return std::nullopt;
}

// Members that fail to decode are left out without an error. Call working_members_ready or
// decode_all first where that matters.
TileIndex working_tile_index(const ParsedKra& kra) {
  TileIndex index;
  for (size_t i = 0; i < kra.size(); ++i) {
    if (const WorkingEntry::Tiled* tiled = tiled_at(kra, i))
      index.insert_or_assign(std::string_view(tiled->name), table_of(*tiled));
  }
  return index;
}

std::optional<TileTable> working_tile_table(const ParsedKra& kra, std::string_view name) {
  const WorkingEntry::Tiled* last = nullptr;
  for (size_t i = 0; i < kra.size(); ++i) {
    if (kra.name(i) != name) continue;
    // Keeps the last tiled match, as insert_or_assign does in working_tile_index; a later plain or
    // failed namesake does not displace it.
    if (const WorkingEntry::Tiled* tiled = tiled_at(kra, i)) last = tiled;
  }
  if (!last) return std::nullopt;
  return table_of(*last);
}

std::vector<std::string_view> working_member_names(const ParsedKra& kra) {
  std::vector<std::string_view> names;
  names.reserve(kra.size());
  for (size_t i = 0; i < kra.size(); ++i) names.push_back(kra.name(i));
  return names;
}

// Has to decode every member to learn its kind, unlike working_member_names, and skips those that
// fail.
std::vector<std::string> list_working_members(const ParsedKra& kra) {
  std::vector<std::string> names;
  for (size_t i = 0; i < kra.size(); ++i) {
    const auto entry = kra.entry(i);
    if (entry && std::holds_alternative<WorkingEntry::Plain>((*entry)->value)) names.push_back(kra.name(i));
  }
  return names;
}

}  // namespace ptm

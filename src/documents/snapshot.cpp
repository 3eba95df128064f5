#include "documents/snapshot.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include "documents/document_objects.h"
#include "foundation/background_job.h"
#include "foundation/parallel_stage.h"
#include "foundation/text_hash.h"
#include "kra/kra_archive.h"
#include "store/binary_patch.h"
#include "store/object_reader.h"
#include "store/object_store.h"

namespace ptm {

namespace {

constexpr std::string_view kDefaultPixelSuffix = ".defaultpixel";

using EntryIndex = std::unordered_map<std::string_view, const KraEntry*, TextHash, std::equal_to<>>;

EntryIndex index_entries(const KraManifest* previous) {
  EntryIndex index;
  if (!previous) return index;
  // A path listed twice is found as its later entry.
  for (const KraEntry& entry : previous->entries) index[entry.path()] = &entry;
  return index;
}

// The previous entry that stands for the member unchanged: same name, CRC-32 and size as the
// directory records them, and hashes that can name stored content. A recorded size of 0 proves
// nothing, so such a member is always read.
const KraEntry* reusable_entry(const EntryIndex& index, const KraMemberInfo& info) {
  if (info.size == 0) return nullptr;
  const auto it = index.find(std::string_view(info.name));
  if (it == index.end()) return nullptr;
  const KraEntry& entry = *it->second;
  if (entry.crc32() != info.crc32 || entry.size() != info.size) return nullptr;
  return entry_hashes_are_valid(entry) ? &entry : nullptr;
}

// Such a version could be stored but never written back: the archive writer refuses both.
Status check_member_names(const KraArchive& archive) {
  std::unordered_set<std::string, TextHash, std::equal_to<>> names;
  for (uint64_t i = 0; i < archive.member_count(); ++i) {
    auto info = archive.member_info(i);
    if (!info) return std::move(info).error();
    if (info->is_directory()) continue;
    if (info->name.empty()) return kra_archive_error("a member has an empty name");
    if (!names.insert(info->name).second) return kra_archive_error("two members are named " + info->name);
  }
  return {};
}

// A member the walk reads: its place in the archive and what the directory records of it.
struct PlannedRead {
  uint64_t index = 0;
  KraMemberInfo info;
};

// What the walk decided for one member: its previous entry taken over, a read, or the error of
// opening it, which fails the snapshot once the walk reaches that member.
using PlannedItem = std::variant<KraEntry, PlannedRead, CoreError>;

// Opens every member in archive order and decides what becomes of it; directory entries drop out.
std::vector<PlannedItem> plan_members(KraArchive& archive, const EntryIndex& index) {
  std::vector<PlannedItem> plan;
  for (uint64_t i = 0; i < archive.member_count(); ++i) {
    auto member = archive.open_member(i);
    if (!member) {
      plan.emplace_back(std::move(member).error());
      break;
    }
    const KraMemberInfo& info = member->info();
    if (info.is_directory()) continue;
    if (const KraEntry* reused = reusable_entry(index, info)) {
      plan.emplace_back(*reused);
    } else {
      plan.emplace_back(PlannedRead{i, info});
    }
  }
  return plan;
}

// Members read ahead are read in groups of consecutive members of at least this many bytes by their
// recorded sizes, one group per job.
constexpr uint64_t kReadGroupBytes = uint64_t{1} << 20;

// Reads members ahead of the batches, several at once. Decompressing them one after another on the
// walking thread would leave the pool idle behind the largest member; here each worker reads through
// an archive reader of its own, as one reader serves one thread. A reader holds a copy of the whole
// directory, so small members are read in groups: a worker opens its reader only when there is at
// least a group's worth of bytes for it, and many small members cost no reader beyond the walk's own.
//
// Which members are read ahead is chosen by the sizes the directory records, but those are only
// claims: a member read ahead may yield no more than its recorded size. One that yields more is given
// up at that point and read again, whole, when the walk reaches it; from then on the archive's
// directory is not believed and nothing more is read ahead. So the bytes held ahead of the walk never
// pass the room they were chosen for, whatever the directory says.
class MemberReader {
 public:
  // `walk` is the archive the walk opened, used for reads on the walking thread.
  MemberReader(ByteView document, KraArchive& walk, const std::vector<PlannedItem>& plan)
      : document_(document), walk_(walk), walker_(std::this_thread::get_id()), plan_(plan), bytes_(plan.size()) {}

  // The bytes of the read at `at`, reading it and the reads after it first when they are not read
  // yet: as many as fit into `room` by their recorded sizes, and always at least this one.
  Result<Bytes> take(size_t at, uint64_t room) {
    if (!bytes_[at]) read_from(at, room);
    Result<Bytes> out = std::move(*bytes_[at]);
    bytes_[at].reset();
    return out;
  }

 private:
  uint64_t recorded_size(size_t i) const { return std::get<PlannedRead>(plan_[i]).info.size; }

  void read_from(size_t at, uint64_t room) {
    std::vector<size_t> window{at};
    uint64_t planned = recorded_size(at);
    for (size_t i = at + 1; i < plan_.size() && !understated_; ++i) {
      const auto* read = std::get_if<PlannedRead>(&plan_[i]);
      if (!read) {
        // Nothing after a member that cannot be opened is read: the walk ends there.
        if (std::holds_alternative<CoreError>(plan_[i])) break;
        continue;
      }
      if (planned > room || read->info.size > room - planned) break;
      window.push_back(i);
      planned += read->info.size;
    }
    std::vector<size_t> group_starts{0};
    uint64_t group_bytes = 0;
    for (size_t k = 0; k < window.size(); ++k) {
      if (group_bytes >= kReadGroupBytes) {
        group_starts.push_back(k);
        group_bytes = 0;
      }
      group_bytes += recorded_size(window[k]);
    }
    tbb::parallel_for(size_t{0}, group_starts.size(), [&](size_t g) {
      const size_t end = g + 1 < group_starts.size() ? group_starts[g + 1] : window.size();
      for (size_t k = group_starts[g]; k < end; ++k) read_one(window[k], k == 0);
    });
  }

  // The requested member is read whole; one read ahead no further than its recorded size.
  void read_one(size_t i, bool requested) {
    const PlannedRead& read = std::get<PlannedRead>(plan_[i]);
    auto member = open_member(read.index);
    if (!member) {
      bytes_[i] = std::move(member).error();
    } else if (requested) {
      bytes_[i] = read_entry_capped(std::move(*member));
    } else if (auto ahead = detail::read_entry_within(*member, read.info.size); !ahead) {
      bytes_[i] = std::move(ahead).error();
    } else if (*ahead) {
      bytes_[i] = std::move(**ahead);
    } else {
      understated_ = true;
    }
  }

  Result<KraMember> open_member(uint64_t index) {
    if (std::this_thread::get_id() == walker_) return walk_.open_member(index);
    auto& archive = archives_.local();
    if (!archive) {
      auto opened = open_kra_archive(document_);
      if (!opened) return std::move(opened).error();
      archive.emplace(std::move(*opened));
    }
    return archive->open_member(index);
  }

  ByteView document_;
  KraArchive& walk_;
  const std::thread::id walker_;
  const std::vector<PlannedItem>& plan_;
  std::vector<std::optional<Result<Bytes>>> bytes_;
  tbb::enumerable_thread_specific<std::optional<KraArchive>> archives_;
  std::atomic<bool> understated_ = false;
};

}  // namespace

namespace {

CoreError document_changed() { return CoreError(CoreError::Message, std::string(kDocumentChangedText)); }

// The member as the reopened document holds it now: under its name, with the CRC-32 and size that
// were read before, and read back whole without a checksum mismatch.
Result<Bytes> reread_member(const DocumentReopen& reopen, const ReadMember& member) {
  auto archive = reopen();
  if (!archive) return std::move(archive).error();
  auto opened = archive->open_member(member.name);
  if (!opened || opened->info().crc32 != member.crc32 || opened->info().size != member.size) {
    return document_changed();
  }
  auto bytes = read_entry_capped(std::move(*opened));
  if (!bytes) return document_changed();
  return bytes;
}

// The order in which the batch's members are begun: the composite first, as its decoding is the
// longest serial work of a save, then the members read by their size, largest first, then those
// taken over. The pool's workers pick the members up in this order, so the longest work no longer
// waits behind the layers' many short tile jobs. Saving the Krita-made 2400 x 2400 painting after
// one stroke took 129 ms instead of 135 ms, after a new layer as well 182 ms instead of 189 ms, and
// after hiding a layer too 358 ms instead of 400 ms, peaking 2.5 MiB higher at 53 MiB (medians of 31
// alternating saves on a saved first version, 8 processors, quiet machine).
std::vector<size_t> ingest_order(const std::vector<PendingItem>& items) {
  const auto weight = [](const PendingItem& item) -> uint64_t {
    const auto* read = std::get_if<ReadMember>(&item);
    if (!read) return 0;
    return read->name == kCompositeMemberName ? UINT64_MAX : read->bytes.size() + 1;
  };
  std::vector<size_t> order(items.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return weight(items[a]) > weight(items[b]); });
  return order;
}

}  // namespace

Result<std::vector<KraEntry>> ingest_batch(Repository& repo, std::string_view doc_path, SnapshotBatch batch,
                                           const std::function<void()>& before_storing, const DocumentReopen& reopen) {
  const MemberReread reread = [&](const ReadMember& member) { return reread_member(reopen, member); };
  const IngestContext ctx{repo, doc_path, reopen ? &reread : nullptr};
  const std::vector<size_t> order = ingest_order(batch.items);
  auto begun = run_parallel_stage<IngestedMember>(
      batch.items.size(), [&](size_t k) { return ingest_member(ctx, std::move(batch.items[order[k]])); });
  if (!begun) return std::move(begun).error();
  // Back in the archive's order, in which the manifest lists them and their objects are stored.
  std::vector<IngestedMember*> ingested(order.size());
  for (size_t k = 0; k < order.size(); ++k) ingested[order[k]] = &(*begun)[k];

  std::vector<KraEntry> entries;
  entries.reserve(ingested.size());
  size_t object_count = 0;
  for (const IngestedMember* member : ingested) object_count += member->objects.size();
  std::vector<StoreItem> objects;
  objects.reserve(object_count);
  for (IngestedMember* member : ingested) {
    entries.push_back(std::move(member->entry));
    for (auto& object : member->objects) objects.push_back(std::move(object));
  }
  // The members' patches are done; the working memory the workers kept for more is let go of before
  // the objects are written and the manifest is patched. Kept to the end, it stood under those steps,
  // which then set the peak: the save that hides a layer of the Krita-made 2400 x 2400 painting
  // peaked at 34.2 MiB instead of 35.1 MiB, in the same time within the noise (0.299 s against
  // 0.293 s; medians of nine and eleven alternating runs, 8 processors, quiet machine).
  release_idle_patch_memory();
  if (before_storing) before_storing();
  if (auto stored = store_objects_batch(repo, objects); !stored) return std::move(stored).error();
  return entries;
}

namespace {

// Walks the archive in order, putting every member into `batch`, taken over or read, and handing each
// batch that is full to `flush`; the last one is left in `batch`. Nothing reads the document after
// this returns.
Status walk_members(ByteView document, const EntryIndex& index, uint64_t batch_bytes, SnapshotBatch& batch,
                    const std::function<Status()>& flush) {
  auto archive = open_kra_archive(document);
  if (!archive) return std::move(archive).error();
  if (auto names = check_member_names(*archive); !names) return names;

  std::vector<PlannedItem> plan = plan_members(*archive, index);
  MemberReader reader(document, *archive, plan);
  for (size_t at = 0; at < plan.size(); ++at) {
    if (auto* failed = std::get_if<CoreError>(&plan[at])) return std::move(*failed);
    if (auto* reused = std::get_if<KraEntry>(&plan[at])) {
      batch.items.emplace_back(std::move(*reused));
      continue;
    }
    const KraMemberInfo& info = std::get<PlannedRead>(plan[at]).info;
    ReadMember read{info.name, info.crc32, info.size, {}};
    // Read ahead only what the batch still has room for (a full batch has been processed already),
    // so a batch holds no more than before.
    auto bytes = reader.take(at, batch_bytes - batch.read_bytes);
    if (!bytes) return std::move(bytes).error();
    read.bytes = std::move(*bytes);
    batch.read_bytes += read.bytes.size();
    batch.items.emplace_back(std::move(read));
    // Tested only after a member was read, so the member that crosses the line closes its batch.
    if (batch.read_bytes >= batch_bytes) {
      if (auto st = flush(); !st) return st;
    }
  }
  return {};
}

}  // namespace

namespace detail {

// A one-stroke save's manifest is patched against the version before it; the suffix sort of that
// base took about 13 ms of a 225 KiB manifest's 15 ms patch, serial at the very end of the save.
// Indexed while the last batch's objects are written and flushed, it costs the save little, and the
// index (about five times the base) is not held while the members are ingested, when a save holds
// the most: the painting's one-stroke save took 128 ms instead of 142 ms, at the same peak (medians
// of 31 alternating saves, 8 processors, quiet machine). Only bases up to this size are indexed so,
// beside the writes; larger ones are indexed after them as before.
constexpr uint64_t kManifestBaseAheadBytes = uint64_t{4} << 20;

Result<ContentHash> snapshot_kra_in_batches(Repository& repo, std::string_view doc_path, ByteView document,
                                            const KraManifest* previous, uint64_t batch_bytes,
                                            const std::function<void()>& release,
                                            const DocumentReopen& reopen) {
  const EntryIndex index = index_entries(previous);
  // The manifest's patch base is indexed while the last batch's objects are stored; see
  // kManifestBaseAheadBytes.
  const std::string key = manifest_key(doc_path);
  std::optional<IndexedBase> ahead;
  std::optional<BackgroundJob> indexing;
  const auto index_ahead = [&] {
    if (!indexing) indexing.emplace([&] { ahead = index_next_base(repo, key, kManifestBaseAheadBytes); });
  };
  KraManifest manifest;
  SnapshotBatch batch;
  const auto flush = [&](const std::function<void()>& before_storing) -> Status {
    auto entries = ingest_batch(repo, doc_path, std::exchange(batch, SnapshotBatch{}), before_storing, reopen);
    if (!entries) return std::move(entries).error();
    for (auto& entry : *entries) manifest.entries.push_back(std::move(entry));
    return {};
  };
  if (auto st = walk_members(document, index, batch_bytes, batch, [&] { return flush({}); }); !st)
    return std::move(st).error();
  // Ingesting the last batch holds the most memory of a save, while the document's own bytes are no
  // longer needed; letting them go first, a one-stroke save of the Krita-made 2400 x 2400 painting
  // peaked at 33.3 MiB instead of 37.7 MiB, its first save at 40.7 MiB instead of 52.8 MiB, in the
  // same time within the noise (medians of seven alternating runs, 8 processors, load average 8 to 13).
  if (release) release();
  if (!batch.items.empty()) {
    if (auto st = flush(index_ahead); !st) return std::move(st).error();
  }
  index_ahead();

  const Bytes text = kra_manifest_json(manifest);
  indexing->wait();
  return put_object(repo, key, text, ahead ? &*ahead : nullptr);
}

}  // namespace detail

Result<ContentHash> snapshot_kra(Repository& repo, std::string_view doc_path, ByteView document,
                                 const KraManifest* previous, const std::function<void()>& release,
                                 const DocumentReopen& reopen) {
  return detail::snapshot_kra_in_batches(repo, doc_path, document, previous, kSnapshotBatchBytes, release, reopen);
}

std::optional<std::array<uint8_t, 4>> read_default_pixel(Repository& repo, std::string_view doc_path,
                                                         std::span<const KraEntry> entries,
                                                         std::string_view layer_member) {
  std::string name(layer_member);
  name += kDefaultPixelSuffix;
  for (const KraEntry& entry : entries) {
    const auto* raw = std::get_if<KraEntry::Raw>(&entry.value);
    if (!raw || raw->path != name) continue;
    if (!is_content_hash_text(raw->blob)) return std::nullopt;
    auto bytes = read_object(repo, entry_key(doc_path, name), raw->blob);
    if (!bytes || bytes->size() != 4) return std::nullopt;
    const Bytes& bgra = *bytes;
    return std::array<uint8_t, 4>{bgra[2], bgra[1], bgra[0], bgra[3]};
  }
  return std::nullopt;
}

}  // namespace ptm

/*
 * Turns the members of a .kra archive into stored objects plus a manifest that lists them, and
 * reads a layer's default pixel back from such entries. A snapshot walks the archive in order,
 * carries over entries from the previous manifest where name, checksum and size agree, and reads
 * the other members into a batch. Full batches are ingested in parallel and their objects stored
 * together, then their entries join the manifest. The manifest is written last, after the content
 * it names.
 */
#include "kra/snapshot.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "foundation/parallel_stage.h"
#include "foundation/text_hash.h"
#include "kra/document_objects.h"
#include "kra/kra_archive.h"
#include "store/object_reader.h"
#include "store/object_store.h"

namespace ptm {

namespace {

// Appended to the layer's member path, so "a/layers/layer2" leads to
// "a/layers/layer2.defaultpixel".
constexpr std::string_view kDefaultPixelSuffix = ".defaultpixel";

using EntryIndex = std::unordered_map<std::string_view, const KraEntry*, TextHash, std::equal_to<>>;

// The index points into previous->entries, so that manifest must stay alive and unchanged while
// the index is used. Without a previous manifest the index is empty and every member that is not a
// directory gets read.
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

}  // namespace

Result<std::vector<KraEntry>> ingest_batch(Repository& repo, std::string_view doc_path, SnapshotBatch batch) {
  const IngestContext ctx{repo, doc_path};
  // Each task moves out only the item at its own index, so the tasks share no item although the
  // batch is used up in parallel.
  auto ingested = run_parallel_stage<IngestedMember>(
      batch.items.size(), [&](size_t i) { return ingest_member(ctx, std::move(batch.items[i])); });
  if (!ingested) return std::move(ingested).error();

  std::vector<KraEntry> entries;
  entries.reserve(ingested->size());
  size_t object_count = 0;
  for (const auto& member : *ingested) object_count += member.objects.size();
  std::vector<StoreItem> objects;
  objects.reserve(object_count);
  // Entries keep the order of the stage's results, which becomes their order in the manifest.
  for (auto& member : *ingested) {
    entries.push_back(std::move(member.entry));
    for (auto& object : member.objects) objects.push_back(std::move(object));
  }
  if (auto stored = store_objects_batch(repo, objects); !stored) return std::move(stored).error();
  return entries;
}

namespace detail {

Result<ContentHash> snapshot_kra_in_batches(Repository& repo, std::string_view doc_path, ByteView document,
                                            const KraManifest* previous, uint64_t batch_bytes) {
  const EntryIndex index = index_entries(previous);
  auto archive = open_kra_archive(document);
  if (!archive) return std::move(archive).error();
  // Names are checked across the whole archive before the first batch is stored, so a refused name
  // costs no writes.
  if (auto names = check_member_names(*archive); !names) return std::move(names).error();

  KraManifest manifest;
  SnapshotBatch batch;
  // The exchange leaves an empty batch with its byte count back at its initial value, ready for
  // the next members. If a later batch fails, objects of earlier ones have already been stored,
  // but no manifest is written.
  auto flush = [&]() -> Status {
    auto entries = ingest_batch(repo, doc_path, std::exchange(batch, SnapshotBatch{}));
    if (!entries) return std::move(entries).error();
    for (auto& entry : *entries) manifest.entries.push_back(std::move(entry));
    return {};
  };

  for (uint64_t i = 0; i < archive->member_count(); ++i) {
    auto member = archive->open_member(i);
    if (!member) return std::move(member).error();
    const KraMemberInfo& info = member->info();
    if (info.is_directory()) continue;
    if (const KraEntry* reused = reusable_entry(index, info)) {
      // A reused entry waits in the batch too, adding nothing to read_bytes: put straight into the
      // manifest, it would overtake members read before it that are still waiting.
      batch.items.emplace_back(*reused);
      continue;
    }
    // Name, checksum and size are taken first because the member is moved away in the next step.
    ReadMember read{info.name, info.crc32, info.size, {}};
    auto bytes = read_entry_capped(std::move(*member));
    if (!bytes) return std::move(bytes).error();
    read.bytes = std::move(*bytes);
    batch.read_bytes += read.bytes.size();
    batch.items.emplace_back(std::move(read));
    // Tested only after a member was read, so the member that crosses the line closes its batch.
    if (batch.read_bytes >= batch_bytes) {
      if (auto st = flush(); !st) return std::move(st).error();
    }
  }
  // Tests the items, not the bytes, since the rest may consist of reused entries alone.
  if (!batch.items.empty()) {
    if (auto st = flush(); !st) return std::move(st).error();
  }

  const Bytes text = kra_manifest_json(manifest);
  return put_object(repo, manifest_key(doc_path), text);
}

}  // namespace detail

Result<ContentHash> snapshot_kra(Repository& repo, std::string_view doc_path, ByteView document,
                                 const KraManifest* previous) {
  return detail::snapshot_kra_in_batches(repo, doc_path, document, previous, kSnapshotBatchBytes);
}

// Gives the pixel as RGBA, or none when no raw entry has the name, its hash is malformed, the read
// fails or the content is not four bytes. The first raw entry with the name decides; later ones
// are not tried.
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
    // Stored as blue, green, red, alpha: bytes 10, 20, 30, 255 come back as 30, 20, 10, 255.
    return std::array<uint8_t, 4>{bgra[2], bgra[1], bgra[0], bgra[3]};
  }
  return std::nullopt;
}

}  // namespace ptm

#include "documents/kra_update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <cerrno>
#include <set>
#include <unordered_map>

#include "documents/manifest_cache.h"
#include "foundation/huge_pages.h"
#include "foundation/parallel_stage.h"
#include "foundation/text_hash.h"
#include "kra/kra_archive.h"
#include "kra/tile_block.h"

namespace ptm {

namespace {

using EntryIndex = std::unordered_map<std::string_view, const KraEntry*, TextHash, std::equal_to<>>;
using Position = std::pair<int64_t, int64_t>;

struct Plan {
  std::vector<MemberStep> steps;
  std::vector<RebuildJob> jobs;
};

// The working file's member of that name when the directory shows it unchanged since the current
// version: its recorded CRC-32 and size equal the current entry's, and its local header reads. A current
// entry recorded with CRC-32 and size both 0 proves nothing. Any failure while looking counts as changed.
std::optional<uint64_t> unchanged_member(const KraArchive& archive, const KraEntry* current, std::string_view name) {
  if (!current || (current->crc32() == 0 && current->size() == 0)) return std::nullopt;
  const auto index = archive.find_member(name);
  if (!index) return std::nullopt;
  auto info = archive.member_info(*index);
  if (!info || !archive.raw_member(*index)) return std::nullopt;
  if (info->crc32 != current->crc32() || info->size != current->size()) return std::nullopt;
  return index;
}

bool same_content(const KraEntry& target, const KraEntry* current) {
  if (!current) return false;
  if (const auto* t = std::get_if<KraEntry::Raw>(&target.value)) {
    const auto* e = std::get_if<KraEntry::Raw>(&current->value);
    return e && e->blob == t->blob;
  }
  if (const auto* t = std::get_if<KraEntry::Tiled>(&target.value)) {
    const auto* e = std::get_if<KraEntry::Tiled>(&current->value);
    return e && e->header == t->header && sorted_tile_list(e->tiles) == sorted_tile_list(t->tiles);
  }
  const auto& t = std::get<KraEntry::CompositePng>(target.value);
  const auto* e = std::get_if<KraEntry::CompositePng>(&current->value);
  return e && e->pixels_hash == t.pixels_hash;
}

// The payloads of the working member's tiles that the target stores with the same hash and raw flag at
// the same position. The member is read only when there is such a tile.
Result<ReusablePayloads> reusable_payloads(KraArchive& archive, uint64_t index, const KraEntry::Tiled& current,
                                           const std::vector<TileRef>& target_tiles) {
  std::map<Position, const TileRef*> old_tiles;
  for (const TileRef& tile : current.tiles) old_tiles[{tile.x, tile.y}] = &tile;
  std::set<Position> reuse;
  for (const TileRef& tile : target_tiles) {
    const auto it = old_tiles.find({tile.x, tile.y});
    if (it != old_tiles.end() && it->second->hash == tile.hash && it->second->raw == tile.raw) reuse.insert(it->first);
  }
  ReusablePayloads payloads;
  if (reuse.empty()) return payloads;

  auto member = archive.open_member(index);
  if (!member) return std::move(member).error();
  auto bytes = read_entry_capped(std::move(*member));
  if (!bytes) return std::move(bytes).error();
  if (!is_tile_data_block(*bytes)) return payloads;
  auto block = parse_tile_block(*bytes);
  if (!block) return std::move(block).error();
  for (TileData& tile : block->tiles) {
    if (reuse.contains({tile.x, tile.y})) payloads.insert_or_assign({tile.x, tile.y}, std::move(tile.data));
  }
  return payloads;
}

RebuildJob make_job(ByteView source, const KraEntry& target, const KraEntry* current,
                    std::optional<uint64_t> unchanged) {
  RebuildJob job;
  job.weight = member_weight(target.size());
  if (const auto* raw = std::get_if<KraEntry::Raw>(&target.value)) {
    job.value = RawRebuild{raw->path, raw->blob, raw->stored};
    return job;
  }
  if (const auto* tiled = std::get_if<KraEntry::Tiled>(&target.value)) {
    TilePatch patch{tiled->path, tiled->header, tiled->tiles, source, std::nullopt, nullptr};
    const auto* old = current ? std::get_if<KraEntry::Tiled>(&current->value) : nullptr;
    if (unchanged && old) {
      patch.source_member = unchanged;
      patch.current = old;
    }
    job.value = std::move(patch);
    return job;
  }
  job.value = CompositeRebuild{&target};
  return job;
}

Result<Plan> plan_update(const KraArchive& archive, ByteView source, const KraManifest& target,
                         const KraManifest& current) {
  EntryIndex index;
  for (const KraEntry& entry : current.entries) index[entry.path()] = &entry;
  Plan plan;
  plan.steps.reserve(target.entries.size());
  for (const KraEntry& t : target.entries) {
    const auto found = index.find(std::string_view(t.path()));
    const KraEntry* e = found == index.end() ? nullptr : found->second;
    const auto unchanged = unchanged_member(archive, e, t.path());
    if (unchanged && same_content(t, e)) {
      plan.steps.emplace_back(CopyStep{*unchanged});
      continue;
    }
    plan.steps.emplace_back(RebuildStep{plan.jobs.size()});
    plan.jobs.push_back(make_job(source, t, e, unchanged));
  }
  return plan;
}

// Copies and rebuilt members in plan order. Rebuild jobs are cut into batches by weight across the
// whole plan, so the changed members of one batch are rebuilt in parallel even when copied members
// lie between them; copies hold no bytes of their own and never close a batch.
Status write_plan(Repository& repo, std::string_view doc_path, const KraArchive& archive, const Plan& plan,
                  RebuiltMemberWriter& writer) {
  std::vector<uint64_t> weights;
  weights.reserve(plan.jobs.size());
  for (const RebuildJob& job : plan.jobs) weights.push_back(job.weight);
  size_t step = 0;
  auto copy_until = [&](size_t job) -> Status {
    for (; step < plan.steps.size(); ++step) {
      if (const auto* rebuild = std::get_if<RebuildStep>(&plan.steps[step])) {
        if (rebuild->job == job) {
          ++step;
          return {};
        }
        continue;
      }
      auto raw = archive.raw_member(std::get<CopyStep>(plan.steps[step]).member_index);
      if (!raw) return std::move(raw).error();
      if (auto st = writer.zip().add_encoded(raw->name, raw->data); !st) return st;
    }
    return {};
  };
  for (size_t begin = 0; begin < plan.jobs.size();) {
    const size_t end = member_batch_end(weights, begin);
    auto st = writer.write_batch(
        end - begin, [&](size_t k) { return rebuild_changed_member(repo, doc_path, plan.jobs[begin + k]); },
        [&](size_t k) { return copy_until(begin + k); });
    if (!st) return st;
    begin = end;
  }
  if (auto st = copy_until(plan.jobs.size()); !st) return st;
  return writer.zip().finish();
}

// The whole content of an open file, in a buffer that is not cleared first: the working document
// is large and every byte of it is read over anyway.
struct FileBytes {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
  ByteView view() const { return ByteView(data.get(), size); }
};

Result<FileBytes> read_whole_fd(int fd) {
  // The file's size sizes the buffer (one byte more, so the read that meets the end fits);
  // reading still goes on to the real end of the file should it have grown.
  struct stat st {};
  const bool sized = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0;
  size_t capacity = sized ? static_cast<size_t>(st.st_size) + 1 : size_t{1} << 16;
  FileBytes out{allocate_large(capacity), 0};
  for (;;) {
    if (out.size == capacity) {
      auto grown = allocate_large(capacity * 2);
      std::memcpy(grown.get(), out.data.get(), out.size);
      out.data = std::move(grown);
      capacity *= 2;
    }
    const ssize_t n = ::pread(fd, out.data.get() + out.size, capacity - out.size, static_cast<off_t>(out.size));
    if (n < 0) {
      if (errno == EINTR) continue;
      return CoreError::io(IoError::from_last_errno());
    }
    if (n == 0) return out;
    out.size += static_cast<size_t>(n);
  }
}

}  // namespace

std::vector<SortedTile> sorted_tile_list(const std::vector<TileRef>& tiles) {
  std::vector<SortedTile> out;
  out.reserve(tiles.size());
  for (const TileRef& t : tiles) out.push_back({t.x, t.y, t.hash, t.compression});
  std::sort(out.begin(), out.end());
  return out;
}

Result<RebuiltMember> rebuild_changed_member(Repository& repo, std::string_view doc_path, const RebuildJob& job) {
  if (const auto* raw = std::get_if<RawRebuild>(&job.value)) {
    return rebuild_raw_member(repo, doc_path, raw->name, raw->blob, raw->stored);
  }
  if (const auto* composite = std::get_if<CompositeRebuild>(&job.value)) {
    return rebuild_member(repo, doc_path, *composite->entry);
  }
  const auto& patch = std::get<TilePatch>(job.value);
  ReusablePayloads reusable;
  if (patch.source_member && patch.current) {
    // An archive reader of the job's own: readers are not shared between threads.
    auto archive = open_kra_archive(patch.source);
    if (!archive) return std::move(archive).error();
    auto payloads = reusable_payloads(*archive, *patch.source_member, *patch.current, patch.tiles);
    if (!payloads) return std::move(payloads).error();
    reusable = std::move(*payloads);
  }
  auto tiles = run_parallel_stage<TileData>(patch.tiles.size(), [&](size_t i) -> Result<TileData> {
    const TileRef& tile = patch.tiles[i];
    const auto reused = reusable.find({tile.x, tile.y});
    if (reused != reusable.end()) return TileData{tile.x, tile.y, tile.compression, reused->second};
    return rebuild_tile(repo, doc_path, patch.name, tile);
  });
  if (!tiles) return std::move(tiles).error();
  const TileBlock block{patch.header, std::move(*tiles)};
  return RebuiltMember{write_tile_block(block), patch.name, false};
}

Status update_kra_between_versions(Repository& repo, std::string_view doc_path, std::string_view target_id,
                                   std::string_view current_id, ByteView source, ZipSink& sink) {
  auto target = load_manifest(repo, doc_path, target_id);
  if (!target) return std::move(target).error();
  auto current = load_manifest(repo, doc_path, current_id);
  if (!current) return std::move(current).error();
  auto archive = open_kra_archive(source);
  if (!archive) return std::move(archive).error();
  auto plan = plan_update(*archive, source, **target, **current);
  if (!plan) return std::move(plan).error();
  RebuiltMemberWriter writer(sink);
  return write_plan(repo, doc_path, *archive, *plan, writer);
}

Status update_kra_between_versions(Repository& repo, std::string_view doc_path, std::string_view target_id,
                                   std::string_view current_id, int source_fd, ZipSink& sink) {
  auto source = read_whole_fd(source_fd);
  if (!source) return std::move(source).error();
  return update_kra_between_versions(repo, doc_path, target_id, current_id, source->view(), sink);
}

}  // namespace ptm

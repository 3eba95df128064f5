#include "documents/kra_update.h"

#include <algorithm>
#include <memory>
#include <set>
#include <unordered_map>

#include "documents/manifest_cache.h"
#include "documents/working_kra.h"
#include "foundation/parallel_stage.h"
#include "foundation/text_hash.h"
#include "kra/kra_archive.h"
#include "kra/tile_block.h"

namespace ptm {

namespace {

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

// The current version's entries whose working member is unchanged since it was recorded, and what a
// target entry can take from them. A member can be found under another name: layers added or removed
// in front of a layer renumber its member ("layer3" becomes "layer4") without changing its content.
// On a Krita-made 2400 x 2400 painting whose later saves added a layer in front of four others,
// switching back to the first save took 1.15 s of processor time instead of 1.73 s and 8,600 page
// faults instead of 12,200 (medians of five alternating runs, load average 13 to 23).
//
// A working member that the current version does not record as it is may still be one of the
// target's members byte for byte, recognised by the same CRC-32 and size: a switch copies members
// from another name or tile order, so after it the working file holds what the version it came from
// recorded, not what the version it went to did. Such a member serves as that target entry. Switching
// the painting from its first save back on to its last then copied its three unchanged layers instead
// of rebuilding them from the store: 0.17 s instead of 0.21 s, peaking at 28.0 MiB instead of 37.0 MiB
// (medians of 9 alternating runs, 8 processors).
class WorkingSources {
 public:
  WorkingSources(const KraArchive& archive, const KraManifest& current, const KraManifest& target) {
    std::set<uint64_t> taken;
    for (const KraEntry& entry : current.entries) {
      const auto index = unchanged_member(archive, &entry, entry.path());
      if (!index) continue;
      add(entry, *index);
      taken.insert(*index);
    }
    std::map<std::pair<uint32_t, uint64_t>, const KraEntry*> by_crc;
    for (const KraEntry& entry : target.entries) by_crc.emplace(std::pair{entry.crc32(), entry.size()}, &entry);
    for (uint64_t index = 0; index < archive.member_count(); ++index) {
      if (taken.contains(index)) continue;
      auto info = archive.member_info(index);
      if (!info) continue;
      const auto found = by_crc.find({info->crc32, info->size});
      if (found == by_crc.end() || !unchanged_member(archive, found->second, info->name)) continue;
      add(*found->second, index);
    }
  }

  // The working member that holds exactly the target's content: the one of the same name when it
  // does, else the first of another name that does.
  std::optional<uint64_t> copy_of(const KraEntry& target) const {
    const auto same = by_path_.find(std::string_view(target.path()));
    if (same != by_path_.end() && same_content(target, sources_[same->second].entry)) {
      return sources_[same->second].member_index;
    }
    const auto* tiled = std::get_if<KraEntry::Tiled>(&target.value);
    std::vector<SortedTile> sorted;
    if (tiled) sorted = sorted_tile_list(tiled->tiles);
    for (const Source& source : sources_) {
      if (tiled) {
        const auto* old = std::get_if<KraEntry::Tiled>(&source.entry->value);
        if (old && old->header == tiled->header && source.sorted == sorted) return source.member_index;
      } else if (same_content(target, source.entry)) {
        return source.member_index;
      }
    }
    return std::nullopt;
  }

  // The working member that shares the most tiles (position, hash and raw flag) with the target
  // layer, the one of the same name winning a tie; nothing when no member shares any.
  std::optional<std::pair<uint64_t, const KraEntry::Tiled*>> tile_source(const KraEntry::Tiled& target) const {
    std::vector<size_t> shared(sources_.size(), 0);
    for (const TileRef& tile : target.tiles) {
      const auto found = tiles_.find(TileTableTile{tile.x, tile.y, tile.hash});
      if (found == tiles_.end()) continue;
      for (const auto& [at, raw] : found->second) {
        if (raw == tile.raw) ++shared[at];
      }
    }
    std::optional<size_t> best;
    const auto same = by_path_.find(std::string_view(target.path));
    if (same != by_path_.end() && shared[same->second] > 0) best = same->second;
    for (size_t at = 0; at < sources_.size(); ++at) {
      if (shared[at] > (best ? shared[*best] : 0)) best = at;
    }
    if (!best) return std::nullopt;
    return std::pair{sources_[*best].member_index, &std::get<KraEntry::Tiled>(sources_[*best].entry->value)};
  }

 private:
  void add(const KraEntry& entry, uint64_t member_index) {
    const size_t at = sources_.size();
    sources_.push_back({&entry, member_index, {}});
    by_path_.emplace(entry.path(), at);
    if (const auto* tiled = std::get_if<KraEntry::Tiled>(&entry.value)) {
      sources_.back().sorted = sorted_tile_list(tiled->tiles);
      for (const TileRef& tile : tiled->tiles) tiles_[TileTableTile{tile.x, tile.y, tile.hash}].push_back({at, tile.raw});
    }
  }

  struct Source {
    const KraEntry* entry = nullptr;
    uint64_t member_index = 0;
    std::vector<SortedTile> sorted;  // of a tile-data block
  };
  std::vector<Source> sources_;
  std::unordered_map<std::string_view, size_t, TextHash, std::equal_to<>> by_path_;
  // Every tile of the sources: which of them holds it at that position, with which raw flag.
  std::unordered_map<TileTableTile, std::vector<std::pair<size_t, bool>>, TileTableTileHash> tiles_;
};

RebuildJob make_job(ByteView source, const KraEntry& target, const WorkingSources& sources) {
  RebuildJob job;
  job.weight = member_weight(target.size());
  if (const auto* raw = std::get_if<KraEntry::Raw>(&target.value)) {
    job.value = RawRebuild{raw->path, raw->blob, raw->stored};
    return job;
  }
  if (const auto* tiled = std::get_if<KraEntry::Tiled>(&target.value)) {
    TilePatch patch{tiled->path, tiled->header, tiled->tiles, source, std::nullopt, nullptr};
    if (const auto from = sources.tile_source(*tiled)) {
      patch.source_member = from->first;
      patch.current = from->second;
    }
    job.value = std::move(patch);
    return job;
  }
  job.value = CompositeRebuild{&target};
  return job;
}

Result<Plan> plan_update(const KraArchive& archive, ByteView source, const KraManifest& target,
                         const KraManifest& current) {
  const WorkingSources sources(archive, current, target);
  Plan plan;
  plan.steps.reserve(target.entries.size());
  for (const KraEntry& t : target.entries) {
    if (const auto copy = sources.copy_of(t)) {
      plan.steps.emplace_back(CopyStep{*copy, t.path()});
      continue;
    }
    plan.steps.emplace_back(RebuildStep{plan.jobs.size()});
    plan.jobs.push_back(make_job(source, t, sources));
  }
  return plan;
}

// The working file as the update reads it: its bytes, and the open file the copies are taken from
// (-1 when the bytes are all there is).
struct WorkingFile {
  ByteView bytes;
  int fd = -1;
};

// Copies and rebuilt members in plan order. Rebuild jobs are cut into batches by weight across the
// whole plan, so the changed members of one batch are rebuilt in parallel even when copied members
// lie between them; copies hold no bytes of their own and never close a batch.
Status write_plan(Repository& repo, std::string_view doc_path, const KraArchive& archive, const WorkingFile& working,
                  const Plan& plan, RebuiltMemberWriter& writer) {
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
      const CopyStep& copy = std::get<CopyStep>(plan.steps[step]);
      auto raw = archive.raw_member(copy.member_index);
      if (!raw) return std::move(raw).error();
      const auto offset = static_cast<uint64_t>(raw->data.compressed.data() - working.bytes.data());
      if (auto st = writer.zip().add_encoded_from_file(copy.name, raw->data, working.fd, offset); !st) return st;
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

// Loads the members whose tiles the plan's jobs reuse, which is all the update reads of them.
Status load_reused_members(SparseFile& file, const KraArchive& archive, const Plan& plan) {
  for (const RebuildJob& job : plan.jobs) {
    const auto* patch = std::get_if<TilePatch>(&job.value);
    if (!patch || !patch->source_member) continue;
    const auto extent = archive.member_extent(*patch->source_member);
    if (!extent) continue;  // the job's own reading fails then, and the caller writes the file whole
    if (auto st = file.load(extent->offset, extent->length); !st) return st;
  }
  return {};
}

Status update_from(Repository& repo, std::string_view doc_path, std::string_view target_id,
                   std::string_view current_id, const WorkingFile& working, SparseFile* sparse, ZipSink& sink) {
  auto target = load_manifest(repo, doc_path, target_id);
  if (!target) return std::move(target).error();
  auto current = load_manifest(repo, doc_path, current_id);
  if (!current) return std::move(current).error();
  auto archive = open_kra_archive(working.bytes);
  if (!archive) return std::move(archive).error();
  auto plan = plan_update(*archive, working.bytes, **target, **current);
  if (!plan) return std::move(plan).error();
  if (sparse) {
    if (auto st = load_reused_members(*sparse, *archive, *plan); !st) return st;
  }
  RebuiltMemberWriter writer(sink);
  return write_plan(repo, doc_path, *archive, working, *plan, writer);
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
  return RebuiltMember{write_tile_block(block), patch.name, false, {}};
}

Status update_kra_between_versions(Repository& repo, std::string_view doc_path, std::string_view target_id,
                                   std::string_view current_id, ByteView source, ZipSink& sink) {
  return update_from(repo, doc_path, target_id, current_id, WorkingFile{source, -1}, nullptr, sink);
}

// The working file is read in part, and copied members go from file to file in the kernel: switching
// the Krita-made 2400 x 2400 painting back to its first save peaked at 34.6 MiB instead of 39.3 MiB,
// and on to its last save at 39.0 MiB instead of 46.9 MiB, in the same time (0.17 s and 0.21 s,
// medians of 11 alternating runs, 8 processors).
Status update_kra_between_versions(Repository& repo, std::string_view doc_path, std::string_view target_id,
                                   std::string_view current_id, int source_fd, ZipSink& sink) {
  auto file = SparseFile::open(source_fd);
  if (!file) return std::move(file).error();
  if (auto st = load_archive_outline(*file); !st) return st;
  return update_from(repo, doc_path, target_id, current_id, WorkingFile{file->view(), source_fd}, &*file, sink);
}

}  // namespace ptm

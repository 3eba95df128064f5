/*
 * Writes the target version's archive by reusing what it can from a working file compared against
 * the current version. Planning matches both manifests with the working file's directory and turns
 * each target entry into either a copy of the compressed member or a rebuild job, which may carry
 * tile payloads taken from the working file. Writing then follows the steps in target order,
 * copying members as they are and rebuilding the runs between them in parallel batches. Copy steps
 * hold member indexes and composite jobs hold pointers into the target manifest, so the archive
 * and manifest a plan was made from must outlive it.
 */
#include "kra/kra_update.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <unordered_map>

#include "foundation/parallel_stage.h"
#include "foundation/text_hash.h"
#include "kra/kra_archive.h"
#include "kra/manifest_cache.h"
#include "kra/tile_block.h"

namespace ptm {

namespace {

using EntryIndex = std::unordered_map<std::string_view, const KraEntry*, TextHash, std::equal_to<>>;
using Position = std::pair<int64_t, int64_t>;

// There is one step per target entry, in order, and a rebuild step names its job by index. If only
// the second of three entries changed, the steps are a copy, a rebuild of job 0 and a copy, with a
// single job.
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
  // raw_member is tried already here because write_plan depends on it: a member that cannot be
  // copied becomes a rebuild instead of failing halfway through the output.
  if (!info || !archive.raw_member(*index)) return std::nullopt;
  if (info->crc32 != current->crc32() || info->size != current->size()) return std::nullopt;
  return index;
}

// Compares what the manifests refer to, without reading any object. Entries of different kinds
// never match, because get_if on the current entry then gives null.
bool same_content(const KraEntry& target, const KraEntry* current) {
  if (!current) return false;
  if (const auto* t = std::get_if<KraEntry::Raw>(&target.value)) {
    const auto* e = std::get_if<KraEntry::Raw>(&current->value);
    return e && e->blob == t->blob;
  }
  if (const auto* t = std::get_if<KraEntry::Tiled>(&target.value)) {
    const auto* e = std::get_if<KraEntry::Tiled>(&current->value);
    // Both lists are sorted first, so the same tiles listed in another order still count as equal.
    return e && e->header == t->header && sorted_tile_list(e->tiles) == sorted_tile_list(t->tiles);
  }
  const auto& t = std::get<KraEntry::CompositePng>(target.value);
  const auto* e = std::get_if<KraEntry::CompositePng>(&current->value);
  return e && e->pixels_hash == t.pixels_hash;
}

// The payloads of the working member's tiles that the target stores with the same hash and raw flag at
// the same position. The member is read only when there is such a tile.
Result<ReusablePayloads> reusable_payloads(KraArchive& archive, uint64_t index, const KraEntry::Tiled& current,
                                           const KraEntry::Tiled& target) {
  std::map<Position, const TileRef*> old_tiles;
  for (const TileRef& tile : current.tiles) old_tiles[{tile.x, tile.y}] = &tile;
  std::set<Position> reuse;
  for (const TileRef& tile : target.tiles) {
    const auto it = old_tiles.find({tile.x, tile.y});
    // The raw flag has to match as well: rebuild_tile encodes an object only when it is raw, so
    // equal hashes with different flags would not mean equal payloads.
    if (it != old_tiles.end() && it->second->hash == tile.hash && it->second->raw == tile.raw) reuse.insert(it->first);
  }
  ReusablePayloads payloads;
  // Returning here spares decompressing and parsing a member that has nothing to offer.
  if (reuse.empty()) return payloads;

  auto member = archive.open_member(index);
  if (!member) return std::move(member).error();
  auto bytes = read_entry_capped(std::move(*member));
  if (!bytes) return std::move(bytes).error();
  // Without a tile block there is nothing to reuse, and the empty result makes every tile come
  // from the repository. A block that is recognised but fails to parse is an error instead.
  if (!is_tile_data_block(*bytes)) return payloads;
  auto block = parse_tile_block(*bytes);
  if (!block) return std::move(block).error();
  for (TileData& tile : block->tiles) {
    if (reuse.contains({tile.x, tile.y})) payloads.insert_or_assign({tile.x, tile.y}, std::move(tile.data));
  }
  return payloads;
}

Result<RebuildJob> make_job(KraArchive& archive, const KraEntry& target, const KraEntry* current,
                            std::optional<uint64_t> unchanged) {
  RebuildJob job;
  job.weight = member_weight(target.size());
  if (const auto* raw = std::get_if<KraEntry::Raw>(&target.value)) {
    job.value = RawRebuild{raw->path, raw->blob, raw->stored};
    return job;
  }
  if (const auto* tiled = std::get_if<KraEntry::Tiled>(&target.value)) {
    TilePatch patch{tiled->path, tiled->header, tiled->tiles, {}};
    const auto* old = current ? std::get_if<KraEntry::Tiled>(&current->value) : nullptr;
    // Old payloads may be used only if the working member was shown unchanged; otherwise the
    // current manifest's hashes say nothing about the tiles in the file.
    if (unchanged && old) {
      auto payloads = reusable_payloads(archive, *unchanged, *old, *tiled);
      if (!payloads) return std::move(payloads).error();
      patch.reusable_payloads = std::move(*payloads);
    }
    job.value = std::move(patch);
    return job;
  }
  // Keeps a pointer rather than a copy, so the target manifest has to outlive the job.
  job.value = CompositeRebuild{&target};
  return job;
}

Result<Plan> plan_update(KraArchive& archive, const KraManifest& target, const KraManifest& current) {
  EntryIndex index;
  // If a path occurs more than once, the last entry with it is the one compared.
  for (const KraEntry& entry : current.entries) index[entry.path()] = &entry;
  Plan plan;
  plan.steps.reserve(target.entries.size());
  for (const KraEntry& t : target.entries) {
    const auto found = index.find(std::string_view(t.path()));
    const KraEntry* e = found == index.end() ? nullptr : found->second;
    const auto unchanged = unchanged_member(archive, e, t.path());
    // Both tests are needed: the first ties the working file to the current version, the second
    // ties the current version to the target. Only together do they show that the member already
    // holds the target's content.
    if (unchanged && same_content(t, e)) {
      plan.steps.emplace_back(CopyStep{*unchanged});
      continue;
    }
    auto job = make_job(archive, t, e, unchanged);
    if (!job) return std::move(job).error();
    // The size is read before the push below, so it is the index the new job will get.
    plan.steps.emplace_back(RebuildStep{plan.jobs.size()});
    plan.jobs.push_back(std::move(*job));
  }
  return plan;
}

Status write_plan(Repository& repo, std::string_view doc_path, const KraArchive& archive, const Plan& plan,
                  RebuiltMemberWriter& writer) {
  std::vector<uint64_t> weights;
  for (size_t i = 0; i < plan.steps.size();) {
    if (const auto* copy = std::get_if<CopyStep>(&plan.steps[i])) {
      // The compressed data still points into the source bytes, which therefore have to stay alive
      // while the plan is written.
      auto raw = archive.raw_member(copy->member_index);
      if (!raw) return std::move(raw).error();
      if (auto st = writer.zip().add_encoded(raw->name, raw->data); !st) return st;
      ++i;
      continue;
    }
    // The run of rebuild steps that starts here, cut into batches by weight.
    size_t run_end = i;
    weights.clear();
    // A run ends at the next copy step, so no batch reaches past a copied member and the target's
    // order is kept.
    while (run_end < plan.steps.size() && std::holds_alternative<RebuildStep>(plan.steps[run_end])) {
      weights.push_back(plan.jobs[std::get<RebuildStep>(plan.steps[run_end]).job].weight);
      ++run_end;
    }
    for (size_t begin = 0; begin < weights.size();) {
      const size_t end = member_batch_end(weights, begin);
      // Turns a position within the run into one in the step list. With i = 4 and a run of three
      // cut after two, the second batch has begin = 2 and first = 6, so its k = 0 is step 6.
      const size_t first = i + begin;
      auto st = writer.write_batch(end - begin, [&](size_t k) {
        return rebuild_changed_member(repo, doc_path, plan.jobs[std::get<RebuildStep>(plan.steps[first + k]).job]);
      });
      if (!st) return st;
      begin = end;
    }
    i = run_end;
  }
  return writer.zip().finish();
}

// Reads from offset 0 whatever the descriptor's own position is, and leaves that position
// unchanged. Short reads are fine, since only a read of 0 bytes ends the loop: 100000 bytes may
// arrive as 65536, 34464 and then 0. An interrupted read is repeated at the same offset.
Result<Bytes> read_whole_fd(int fd) {
  Bytes out;
  uint8_t buf[1 << 16];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return CoreError::io(IoError::from_last_errno());
    }
    if (n == 0) return out;
    out.insert(out.end(), buf, buf + n);
    at += n;
  }
}

}  // namespace

// Gives tile lists a common order so that they can be compared with ==. Repeated tiles are kept,
// so lists that differ only in a repetition remain different.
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
  auto tiles = run_parallel_stage<TileData>(patch.tiles.size(), [&](size_t i) -> Result<TileData> {
    const TileRef& tile = patch.tiles[i];
    const auto reused = patch.reusable_payloads.find({tile.x, tile.y});
    // The payload is copied because the job is const and shared by the parallel tasks, which only
    // look things up in the map. A tile without a reusable payload is read from the repository.
    if (reused != patch.reusable_payloads.end()) return TileData{tile.x, tile.y, tile.compression, reused->second};
    return rebuild_tile(repo, doc_path, patch.name, tile);
  });
  if (!tiles) return std::move(tiles).error();
  const TileBlock block{patch.header, std::move(*tiles)};
  return RebuiltMember{write_tile_block(block), patch.name, false};
}

// The writer is created only after both manifests, the archive and the plan are ready, so a
// failure in any of them leaves the sink untouched. Manifests and archive are locals that last
// until write_plan returns, as the plan requires.
Status update_kra_between_versions(Repository& repo, std::string_view doc_path, std::string_view target_id,
                                   std::string_view current_id, ByteView source, ZipSink& sink) {
  auto target = load_manifest(repo, doc_path, target_id);
  if (!target) return std::move(target).error();
  auto current = load_manifest(repo, doc_path, current_id);
  if (!current) return std::move(current).error();
  auto archive = open_kra_archive(source);
  if (!archive) return std::move(archive).error();
  auto plan = plan_update(*archive, **target, **current);
  if (!plan) return std::move(plan).error();
  RebuiltMemberWriter writer(sink);
  return write_plan(repo, doc_path, *archive, *plan, writer);
}

Status update_kra_between_versions(Repository& repo, std::string_view doc_path, std::string_view target_id,
                                   std::string_view current_id, int source_fd, ZipSink& sink) {
  // The whole file is loaded because raw_member, which both planning and copying need, fails for
  // an archive opened from a file.
  auto source = read_whole_fd(source_fd);
  if (!source) return std::move(source).error();
  return update_kra_between_versions(repo, doc_path, target_id, current_id, *source, sink);
}

}  // namespace ptm

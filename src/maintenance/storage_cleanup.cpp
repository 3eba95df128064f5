/*
 * Finds what the history no longer reaches, then removes it. The first half checks the history,
 * fills a Survey with the retained chains, the live file names and the files to act on, and
 * derives the report from it; a dry run returns there. A real run rewrites the chains and saves
 * the history before it moves object files, so stopping in between leaves unused files behind
 * rather than a saved history that names missing ones. Failed moves and deletions are ignored,
 * while a failure to save, rewrite or merge ends the run.
 */
#include "maintenance/storage_cleanup.h"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "foundation/core_error.h"
#include "foundation/files.h"
#include "foundation/text_hash.h"
#include "foundation/time_text.h"
#include "foundation/utf8.h"
#include "maintenance/folder_listing.h"
#include "records/branches.h"
#include "render/image_cache.h"
#include "store/chain_cache.h"
#include "store/chain_files.h"
#include "store/loose_objects.h"
#include "store/pack_file.h"

namespace fs = std::filesystem;

namespace ptm {

namespace {

using NameSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

struct SizedFile {
  fs::path path;
  uint64_t size = 0;
};

// One readable pack measured against the live names: an entry adds either to live_entries or, with
// its length, to dead_bytes.
struct PackRecord {
  fs::path path;
  std::vector<PackEntryInfo> entries;
  size_t live_entries = 0;
  uint64_t dead_bytes = 0;
  uint64_t file_size = 0;

  // For a file of 1000 bytes, 250 dead bytes give 1000 > 1000 and no rewrite, while 251 give 1004
  // and a rewrite. A pack without live entries is excluded because it is moved whole.
  bool rewrite() const { return live_entries > 0 && dead_bytes * 4 > file_size; }
};

// What one run found: the retained chains, the live file names and the files to act on.
struct Survey {
  // Moved out when the shards are rewritten, so it must not be read after that; live_names is
  // still needed later for rewriting packs.
  ChainShard retained;
  NameSet live_names;
  std::vector<SizedFile> loose;
  std::vector<PackRecord> packs;
  std::vector<SizedFile> stale_temps;
};

int64_t nanos_of(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Every file below objects/ outside objects/pack whose name is no live file name. Links are taken
// as files (moving one moves the link), never walked through.
void find_loose_objects(const fs::path& objects, const NameSet& live, std::vector<SizedFile>& out) {
  // The pack folder is skipped because a pack file's own name is no object name, and the pack
  // would be taken for a dead loose file.
  walk_files(objects, pack_folder(objects), [&](const ListedEntry& entry) {
    if (is_valid_utf8(entry.name) && !live.contains(entry.name)) out.push_back({entry.path, entry.size});
  });
}

void find_packs(const fs::path& objects, const NameSet& live, std::vector<PackRecord>& out) {
  const auto listed = list_folder(pack_folder(objects));
  if (!listed) return;
  for (const ListedEntry& entry : *listed) {
    if (!has_extension(entry.name, "pack")) continue;
    auto fd = open_regular_file(entry.path);
    if (!fd) continue;
    auto entries = open_pack(fd->get());
    // A pack that cannot be parsed is left out of the survey, so it is neither counted nor moved.
    if (!entries) continue;
    PackRecord record{entry.path, std::move(*entries), 0, 0, entry.size};
    for (const PackEntryInfo& e : record.entries) {
      if (live.contains(e.name)) ++record.live_entries;
      else record.dead_bytes += e.length;
    }
    out.push_back(std::move(record));
  }
}

void find_stale_temps(const fs::path& repo_dir, int64_t now_nanos, std::vector<SizedFile>& out) {
  constexpr int64_t kStaleNanos = kStaleTempSeconds * int64_t{1000000000};
  // Each folder is read one level deep. Other folders below objects/ are not listed here because
  // find_loose_objects already takes files there whose names are not live, whatever their age.
  for (const fs::path& folder : {repo_dir, repo_dir / "chains", pack_folder(repo_dir / "objects"), repo_dir / "cache"}) {
    const auto listed = list_folder(folder);
    if (!listed) continue;
    for (const ListedEntry& entry : *listed) {
      // The `readable` test matters because an unread time is 0 and would pass for a very old
      // file. A time in the future gives a negative age and is not stale.
      if (!entry.readable || entry.is_folder || !has_extension(entry.name, "tmp")) continue;
      if (now_nanos - entry.mtime_nanos > kStaleNanos) out.push_back({entry.path, entry.size});
    }
  }
}

// Rewrites one mostly dead pack without its dead entries: loose files for a few, a pack for many.
Status rewrite_pack(Repository& repo, const PackRecord& pack, const NameSet& live) {
  // The old pack stays in place here; the caller moves it only after success, when its live
  // entries have been written elsewhere.
  const fs::path objects = repo.objects().objects_dir();
  auto fd = open_regular_file(pack.path);
  if (!fd) return std::move(fd).error();
  std::vector<std::pair<std::string, Bytes>> kept;
  const auto is_live = [&](std::string_view name) { return live.contains(name); };
  if (auto st = live_pack_entries(pack.entries, is_live, fd->get(), pack.path,
                                  [&](const std::string& name, Bytes bytes) -> Status {
                                    kept.emplace_back(name, std::move(bytes));
                                    return {};
                                  });
      !st) {
    return st;
  }
  // 31 live entries become loose files, 32 go into a new pack.
  if (kept.size() < kRewritePackThreshold) {
    for (const auto& [name, bytes] : kept) {
      if (auto st = write_loose_object(objects, name, bytes); !st) return st;
    }
    return {};
  }
  std::vector<PackItem> items;
  items.reserve(kept.size());
  for (const auto& [name, bytes] : kept) items.push_back({name, bytes});
  return write_pack(repo.objects().packs(), objects, items);
}

}  // namespace

Chain retain_live_versions(const ObjectKey& key, const Chain& versions, const std::set<ObjectRef>& live) {
  Chain kept;
  for (const ObjectVersion& v : versions) {
    // Versions that share a hash under this key stay or go together.
    if (live.contains(ObjectRef{key, v.hash})) kept.push_back(v);
  }
  return kept;
}

Result<CleanupReport> cleanup_storage(Repository& repo, bool dry_run) {
  return cleanup_storage(repo, dry_run, std::chrono::system_clock::now());
}

Result<CleanupReport> cleanup_storage(Repository& repo, bool dry_run, TimePoint now) {
  auto walk = check_history(repo, /*lenient=*/false);
  if (!walk) return std::move(walk).error();

  CleanupReport report;
  report.dry_run = dry_run;
  Survey survey;
  // With five versions of which three are live, versions_removed grows by two. Names are collected
  // before `kept` is moved away, and a key with nothing live gets no chain at all.
  for (const auto& [key, versions] : walk->chains) {
    Chain kept = retain_live_versions(key, versions, walk->live_objects);
    report.versions_removed += versions.size() - kept.size();
    for (const ObjectVersion& v : kept) survey.live_names.insert(stored_file_name(v));
    if (!kept.empty()) survey.retained.emplace(key, std::move(kept));
  }
  for (const Commit& commit : repo.commits()) {
    if (!walk->live_commits.contains(commit.id)) ++report.commits_removed;
  }
  // The searches need live_names complete: run any earlier, they would take files in use for dead
  // ones.
  const fs::path objects = repo.objects().objects_dir();
  find_loose_objects(objects, survey.live_names, survey.loose);
  find_packs(objects, survey.live_names, survey.packs);
  find_stale_temps(repo.repo_dir(), nanos_of(now), survey.stale_temps);

  report.objects_deleted = survey.loose.size();
  for (const SizedFile& f : survey.loose) report.bytes_reclaimed += f.size;
  for (const PackRecord& pack : survey.packs) {
    if (pack.live_entries == 0) {
      ++report.objects_deleted;
      report.bytes_reclaimed += pack.file_size;
    } else if (pack.rewrite()) {
      // Only the dead part counts, since the live bytes are written again. The dead entries are
      // not added to objects_deleted, whereas a fully dead pack adds one.
      report.bytes_reclaimed += pack.dead_bytes;
    }
  }
  for (const SizedFile& f : survey.stale_temps) report.bytes_reclaimed += f.size;
  const fs::path cache = repo.repo_dir() / "cache";
  // A stale cache counts in full, otherwise only the excess: 700 bytes with a limit of 500 gives
  // 200. This is an estimate, which a real run replaces with the measured result.
  const uint64_t cache_size = image_cache_size(cache);
  if (image_cache_is_stale(cache)) report.cache_bytes_reclaimed = cache_size;
  else if (cache_size > repo.config().cache_max_bytes)
    report.cache_bytes_reclaimed = cache_size - repo.config().cache_max_bytes;
  if (dry_run) return report;

  // Changes the commit list, so the removed commits had to be counted before this.
  std::erase_if(repo.rewrite_history(), [&](const Commit& c) { return !walk->live_commits.contains(c.id); });
  const auto decoded = scan_chain_files(repo.objects().chains()).decoded_files;
  if (auto st = rewrite_shards(repo.objects().chains(), std::move(survey.retained), decoded); !st) {
    return std::move(st).error();
  }
  // The last step before object files move: an error up to here returns with none of them in the
  // trash.
  if (auto st = save_repository(repo); !st) return std::move(st).error();

  // Two runs in one second share a folder; the moves create it, so a run that moves nothing
  // leaves none.
  const fs::path trash = repo.repo_dir() / "trash" /
                          file_stamp_from_unix_seconds(std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count());
  // A file whose move fails stays in place, and a later run can find it again while its name is
  // still not live.
  for (const SizedFile& f : survey.loose) (void)move_into_trash(trash, objects, f.path);
  for (const PackRecord& pack : survey.packs) {
    // The same tests as in the measuring loop, so the packs acted on are those the report counted.
    if (pack.live_entries == 0) {
      (void)move_into_trash(trash, objects, pack.path);
    } else if (pack.rewrite()) {
      if (auto st = rewrite_pack(repo, pack, survey.live_names); !st) return std::move(st).error();
      (void)move_into_trash(trash, objects, pack.path);
    }
  }
  // Packs have moved since the index was built, and merging looks up its new pack there, so the
  // old index must go first.
  repo.objects().packs().forget_pack_index();
  if (auto st = merge_small_packs(repo, trash); !st) return std::move(st).error();

  for (const SizedFile& f : survey.stale_temps) (void)::unlink(f.path.c_str());
  // Assigned, not added, to replace the estimate. The size limit is then applied to what the reset
  // left.
  report.cache_bytes_reclaimed = reset_stale_image_cache(cache);
  report.cache_bytes_reclaimed += prune_image_cache(cache, repo.config().cache_max_bytes);
  // 1209600 seconds are 14 days, so a trash folder just created by a run at the current time
  // outlasts the pruning below.
  const TimePoint cutoff = now - std::chrono::seconds(kRetentionSeconds);
  report.trash_bytes_pruned = prune_trash(repo.repo_dir(), cutoff);
  report.trash_bytes_pruned += prune_replaced_copies(repo.repo_dir(), cutoff);

  // Cleanup moves no branch, so the same tip is logged as before and after. A failed log write
  // does not fail the finished cleanup.
  const std::optional<std::string> tip = current_tip(repo.branches());
  (void)append_ops_log(repo, "cleanup", tip, tip,
                       "reclaimed " + std::to_string(report.bytes_reclaimed) + " bytes (" +
                           std::to_string(report.objects_deleted) + " objects, " +
                           std::to_string(report.versions_removed) + " versions, " +
                           std::to_string(report.commits_removed) + " commits)");
  return report;
}

}  // namespace ptm

#pragma once

// Reclaiming the storage a history no longer needs: object versions no branch and no set-aside
// work reaches, commits no branch reaches, the object files only those used, packs that hold
// mostly such files, and stale temporary files. A dry run only measures; a real run rewrites the
// chain shards and the history, moves what it removes into trash/{stamp}, rewrites and merges
// packs, trims the image cache, removes what the retention period has passed and writes one line
// to ops.log.

#include <cstdint>
#include <set>

#include "foundation/json_record.h"
#include "foundation/result.h"
#include "maintenance/pack_consolidation.h"
#include "records/object_version.h"
#include "store/repository.h"
#include "versions/history_check.h"

namespace ptm {

struct CleanupReport {
  bool dry_run = false;
  uint64_t commits_removed = 0;
  uint64_t versions_removed = 0;
  uint64_t objects_deleted = 0;
  uint64_t bytes_reclaimed = 0;
  uint64_t cache_bytes_reclaimed = 0;
  uint64_t trash_bytes_pruned = 0;

  bool operator==(const CleanupReport&) const = default;
};

template <>
struct JsonRecord<CleanupReport> {
  static constexpr std::string_view kName = "CleanupReport";
  static constexpr auto kFields = std::make_tuple(
      json_field("dryRun", &CleanupReport::dry_run), json_field("commitsRemoved", &CleanupReport::commits_removed),
      json_field("versionsRemoved", &CleanupReport::versions_removed),
      json_field("objectsDeleted", &CleanupReport::objects_deleted),
      json_field("bytesReclaimed", &CleanupReport::bytes_reclaimed),
      json_field("cacheBytesReclaimed", &CleanupReport::cache_bytes_reclaimed),
      json_field("trashBytesPruned", &CleanupReport::trash_bytes_pruned));
};

// Temporary files older than this are stale.
inline constexpr int64_t kStaleTempSeconds = 3600;
// Trash folders, replaced histories and rewritten-log copies are kept this long.
inline constexpr int64_t kRetentionSeconds = 1209600;
// A pack is rewritten once more than a quarter of it is dead; with fewer live entries than this
// the live ones go loose instead of into a new pack.
inline constexpr size_t kRewritePackThreshold = 32;

// The versions of one key whose (key, hash) pair is live, copied in their order.
Chain retain_live_versions(const ObjectKey& key, const Chain& versions, const std::set<ObjectRef>& live);

// Cleans up the handle's repository. A dry run takes no lock and changes nothing, handle included;
// a real run needs the caller to hold the repository lock for its whole length and changes the
// handle's commit list, save flags, chain index and pack index. Refuses a damaged history with the
// strict history walk's error before measuring anything.
Result<CleanupReport> cleanup_storage(Repository& repo, bool dry_run);
// The same at a given moment, which decides what is stale and what the retention period has passed.
Result<CleanupReport> cleanup_storage(Repository& repo, bool dry_run, TimePoint now);

}  // namespace ptm

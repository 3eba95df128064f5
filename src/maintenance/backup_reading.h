#pragma once

// Reading a backup archive before anything is restored from it: its manifest, a proposal of where
// each artwork goes back to, and the versions of one backed-up history. Nothing here locks or writes.
// A backup may come from anywhere, so what it names is checked before it is used as a path.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "foundation/json_record.h"
#include "foundation/result.h"
#include "kra/kra_archive.h"
#include "records/backup_manifest.h"
#include "records/commit_record.h"

namespace ptm {

inline constexpr std::string_view kArchiveEntryNotFound = "specified file not found in archive";

// One proposal of where a backed-up artwork goes back to.
struct RestorePlanItem {
  std::string dir;
  std::string relpath;
  std::string original_dir;
  bool original_dir_exists = false;  // a folder (links followed) named by a usable entry
  std::string dest_dir;              // empty when no folder can be proposed
  std::string dest_path;             // empty when the relpath cannot be joined
  bool occupied = false;             // a regular file stands at dest_path (links followed)
  bool tracked = false;              // an artwork at dest_path has a history

  bool operator==(const RestorePlanItem&) const = default;
};

// One version as the restore comparison lists it.
struct VersionSummary {
  std::string id;
  std::string message;
  std::string timestamp;
  std::string author;
  std::string branch;

  bool operator==(const VersionSummary&) const = default;
};

template <>
struct JsonRecord<RestorePlanItem> {
  static constexpr std::string_view kName = "RestorePlanItem";
  static constexpr auto kFields = std::make_tuple(
      json_field("dir", &RestorePlanItem::dir), json_field("relpath", &RestorePlanItem::relpath),
      json_field("originalDir", &RestorePlanItem::original_dir),
      json_field("originalDirExists", &RestorePlanItem::original_dir_exists),
      json_field("destDir", &RestorePlanItem::dest_dir), json_field("destPath", &RestorePlanItem::dest_path),
      json_field("occupied", &RestorePlanItem::occupied), json_field("tracked", &RestorePlanItem::tracked));
};

template <>
struct JsonRecord<VersionSummary> {
  static constexpr std::string_view kName = "VersionSummary";
  static constexpr auto kFields = std::make_tuple(
      json_field("id", &VersionSummary::id), json_field("message", &VersionSummary::message),
      json_field("timestamp", &VersionSummary::timestamp), json_field("author", &VersionSummary::author),
      json_field("branch", &VersionSummary::branch));
};

// Opens a backup archive file: map_io_error when the file cannot be opened, CorruptKra with the
// reader's text when it is no ZIP archive, and CorruptKra when it holds one entry name twice (which
// of the two a reader took would be anybody's guess).
Result<KraArchive> open_backup_archive(const std::filesystem::path& archive);

// Reads a member to its end through a fixed buffer, handing every piece to `sink`, and checks that it
// yields exactly the size its directory records (its CRC-32 is checked by the reader at the end). A
// compressed member recorded larger than MAX_MEMBER_BYTES is refused before anything is inflated.
Status stream_backup_entry(KraMember& member, const std::function<Status(ByteView)>& sink);

// Nothing for an entry as export writes it: `dir` one plain name, `relpath` one plain file name
// ending in ".kra" (any case), `originalDir` a full path. Otherwise CorruptKra saying what is wrong.
std::optional<CoreError> backup_entry_problem(const BackupEntry& entry);

// The first entry of that dir, or none.
const BackupEntry* find_backup_entry(const BackupManifest& manifest, std::string_view dir);

// MANIFEST.json of the archive, read through the archive entry size cap.
Result<BackupManifest> load_backup_manifest(const std::filesystem::path& archive);

// One proposal per manifest entry, in manifest order; an entry whose dir an earlier one already has
// gets none. Fails only when the manifest cannot be loaded.
Result<std::vector<RestorePlanItem>> build_restore_plan(const std::filesystem::path& archive,
                                                        const std::optional<std::string>& fallback);

// The versions of one backed-up history that its recorded tip reaches (all of them without a tip),
// newest first. CorruptKra "{dir} is not in this backup" for an unknown dir; an empty list when the
// history holds no commits.log.
Result<std::vector<VersionSummary>> backup_versions(const std::filesystem::path& archive, std::string_view dir);

// The commits whose id is in `ids`, in list order.
std::vector<const Commit*> collect_backup_commits(std::span<const Commit> commits,
                                                  const std::unordered_set<std::string>& ids);

// Summaries in the reverse order of the input, so a log's last line comes first.
std::vector<VersionSummary> version_summaries(std::span<const Commit* const> commits);
VersionSummary version_summary_of(const Commit& commit);

}  // namespace ptm

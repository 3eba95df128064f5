#pragma once

// Putting backed-up artworks back on disk with their whole histories. A history is unpacked beside
// its place as "{R}.restoring" first; what stood at the place is moved aside under a time-stamped
// name, never deleted and never over an earlier moved-aside copy; each restored history is checked.
// The places of the history and of the artwork are taken over in one step each, so that whenever
// the process ends each holds a whole old or a whole restored one.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json_record.h"
#include "foundation/result.h"
#include "kra/kra_archive.h"
#include "versions/history_verify.h"

namespace ptm {

inline constexpr std::string_view kRestoringSuffix = ".restoring";
inline constexpr std::string_view kReplacedInfix = ".replaced-";
inline constexpr std::string_view kNotInThisBackup = "not in this backup";

// One backed-up artwork to restore, and the folder it goes into.
struct ImportItem {
  std::string dir;
  std::string dest_dir;

  bool operator==(const ImportItem&) const = default;
};

struct ImportResult {
  std::string dir;
  std::string path;   // the artwork restored, or that would have been
  std::string name;
  std::string store;  // its repository folder
  std::vector<std::string> problems;  // what the check of the restored history found
  std::optional<std::string> error;
  // Where what stood at `path` and `store` was moved. Also on a failure, whenever the moved copy
  // still carries that name, so nothing the artist had is left unaccounted for.
  std::optional<std::string> replaced_artwork;
  std::optional<std::string> replaced_history;

  bool operator==(const ImportResult&) const = default;
};

template <>
struct JsonRecord<ImportItem> {
  static constexpr std::string_view kName = "ImportItem";
  static constexpr auto kFields =
      std::make_tuple(json_field("dir", &ImportItem::dir), json_field("destDir", &ImportItem::dest_dir));
};

template <>
struct JsonRecord<ImportResult> {
  static constexpr std::string_view kName = "ImportResult";
  static constexpr auto kFields = std::make_tuple(
      json_field("dir", &ImportResult::dir), json_field("path", &ImportResult::path),
      json_field("name", &ImportResult::name), json_field("store", &ImportResult::store),
      json_field("problems", &ImportResult::problems), json_field("error", &ImportResult::error),
      json_field("replacedArtwork", &ImportResult::replaced_artwork),
      json_field("replacedHistory", &ImportResult::replaced_history));
};

// Restores every item in order; a failed item gets its error in its result and the next one goes
// on. Fails as a whole only when the archive or its manifest cannot be read.
Result<std::vector<ImportResult>> import_backup(const std::filesystem::path& archive, std::span<const ImportItem> items);

// Unpacks the entries under `prefix` ("{dir}/.ptm/") into `target`, leaving out transient files, and
// checks that the unpacked doc.json names `expected_relpath`. Every name is joined with safe_join;
// a name that two entries lead to is refused.
Status extract_backup_history(KraArchive& archive, std::string_view prefix, const std::filesystem::path& target,
                              std::string_view expected_relpath);

// The failure form of a result.
ImportResult import_error_result(std::string dir, std::string path, std::string store, std::string error);

// "{folder}/{stem}.replaced-{stamp}.kra".
std::filesystem::path replaced_artwork_path(const std::filesystem::path& artwork, std::string_view stamp);

// The path's whole text with `suffix` appended.
std::filesystem::path path_with_suffix(const std::filesystem::path& path, std::string_view suffix);

// Renames a moved-aside history back to `repo_dir`; true when it is back (or none was moved).
bool put_back_replaced_history(const std::filesystem::path& repo_dir, const std::optional<std::filesystem::path>& moved);

// "{kind}: {detail}" per finding, in the report's order.
std::vector<std::string> problem_texts(std::span<const CheckProblem> problems);

}  // namespace ptm

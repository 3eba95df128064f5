#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/env.h"
#include "foundation/result.h"
#include "records/branches.h"
#include "records/commit_record.h"
#include "records/ops_log.h"
#include "records/repo_records.h"
#include "records/stashes.h"
#include "store/objects.h"

namespace ptm {

// One artwork's repository, loaded for the length of one operation: its records, and the object store
// it owns, which is why it sits in the store rather than among the plain records.
struct Repository {
  std::filesystem::path work_dir;  // the artwork's folder
  std::filesystem::path repo_dir;  // every repository file lives here
  DocMeta doc_meta;
  ObjectStore objects;
  std::vector<Commit> commits;  // commits.log order, oldest first
  Branches branches;
  Stashes stashes;
  std::optional<std::string> note;  // set while the handle lacks its complete history; never saved then
  Config config;
  Index index;
  uint64_t commits_on_disk = 0;  // leading entries of `commits` already in commits.log
  uint64_t stored_bytes = 0;     // bytes of object files written by the current operation
  bool history_rewritten = false;
  bool branches_first = false;
  // What the operations on this handle write, rename and measure free space through; tests
  // point it at their own.
  const Env* env = &default_env();

  explicit Repository(std::filesystem::path repo) : repo_dir(std::move(repo)), objects(repo_dir) {}
};

// The note of a handle opened without commits.log.
inline constexpr std::string_view kWithoutHistoryNote = "opened without its history, for reading only";

// The note for unreadable commits.log lines (1-based, ascending); none when there are none.
std::optional<std::string> unreadable_lines_note(const std::vector<uint64_t>& lines);

// Makes the repository folder of a new artwork history: its folders, doc.json, index.json, an
// empty commits.log, branches.json and, last, config.json, which is what makes the folder a
// repository. A creation cut off part-way therefore leaves no repository, and a second attempt
// starts afresh. Returns no handle; takes no lock.
Status create_repository(const std::filesystem::path& artwork);

// Opens the repository with its whole history. Unreadable log lines give a handle with a note
// (readable, never saved); a torn last line only makes the next save rewrite the log.
Result<Repository> load_repository(const std::filesystem::path& artwork);

// Opens the repository without reading commits.log, for views that need only the branch table,
// set-aside work, settings or the working-folder status. The handle carries kWithoutHistoryNote.
Result<Repository> open_without_history(const std::filesystem::path& artwork);

// The common tail of both openers: reads doc.json, config.json, index.json and stashes.json (in
// that order, the first failure wins) and builds the handle around the given history.
Result<Repository> assemble_repository(std::filesystem::path work_dir, std::filesystem::path repo_dir,
                                       std::vector<Commit> commits, Branches branches,
                                       std::optional<std::string> note, uint64_t commits_on_disk,
                                       bool history_rewritten);

// Writes the handle back: refuses a handle with a note (HistoryDamaged, nothing written); sets
// aside undecodable chain files and refuses while any chain file failed to load; then the changed
// chain shards, commits.log and branches.json (branches first after undo and cleanup),
// stashes.json, and index.json last, so a save cut off part-way never leaves the index claiming
// work as saved that no version records.
Status save_repository(Repository& repo);

// append_ops_log for the handle's folder and current branch.
inline Status append_ops_log(const Repository& repo, std::string_view op, std::optional<std::string> tip_before,
                             std::optional<std::string> tip_after, std::string detail) {
  return append_ops_log(repo.repo_dir, repo.branches.current, op, std::move(tip_before), std::move(tip_after),
                        std::move(detail));
}

}  // namespace ptm

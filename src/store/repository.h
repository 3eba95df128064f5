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
#include "records/commit_log.h"
#include "records/commit_record.h"
#include "records/ops_log.h"
#include "records/repo_records.h"
#include "records/stashes.h"
#include "store/objects.h"

namespace ptm {

namespace test {
struct RepositoryAccess;
}

// One artwork's repository, loaded for the length of one operation: its records, and the object store
// it owns, which is why it sits in the store rather than among the plain records. The records are read
// through the const accessors. Whatever the next save must know about goes through a member that
// keeps its bookkeeping: a new version, a rewritten history, the bytes the store wrote.
class Repository {
 public:
  // What the handle holds of the repository's files; the openers fill it.
  struct Records {
    std::filesystem::path work_dir;  // the artwork's folder
    DocMeta doc_meta;
    std::vector<Commit> commits;  // commits.log order, oldest first
    Branches branches;
    Stashes stashes;
    std::optional<std::string> note;  // set while the handle lacks its complete history; never saved then
    Config config;
    Index index;
  };

  // A handle on the folder with empty records, as before anything is read.
  explicit Repository(std::filesystem::path repo_dir) : repo_dir_(std::move(repo_dir)), objects_(repo_dir_) {}

  const std::filesystem::path& work_dir() const { return records_.work_dir; }
  const std::filesystem::path& repo_dir() const { return repo_dir_; }  // every repository file lives here
  const DocMeta& doc_meta() const { return records_.doc_meta; }
  const std::vector<Commit>& commits() const { return records_.commits; }
  const Branches& branches() const { return records_.branches; }
  const Stashes& stashes() const { return records_.stashes; }
  const std::optional<std::string>& note() const { return records_.note; }
  const Config& config() const { return records_.config; }
  const Index& index() const { return records_.index; }
  ObjectStore& objects() { return objects_; }
  const ObjectStore& objects() const { return objects_; }

  // The records operations change in place; every save writes each of them whole.
  Branches& edit_branches() { return records_.branches; }
  Stashes& edit_stashes() { return records_.stashes; }
  Index& edit_index() { return records_.index; }

  // Adds a version after the others; the next save appends it to commits.log.
  void append_commit(Commit commit) { records_.commits.push_back(std::move(commit)); }
  // The versions, handed out for removing or changing some, as undo and cleanup do. The next save
  // rewrites commits.log whole and writes the branch table before it, so that no branch is left
  // naming a version the log no longer holds.
  std::vector<Commit>& rewrite_history() {
    log_.history_rewritten = true;
    log_.branches_first = true;
    return records_.commits;
  }
  // How commits.log stands against commits() for the next save.
  const CommitLogState& log_state() const { return log_; }

  // Bytes of object files the store wrote since the count was reset: what the current operation stored.
  uint64_t stored_bytes() const { return objects_.stored_bytes(); }
  void reset_stored_bytes() { objects_.reset_stored_bytes(); }

  // What the operations on this handle write, rename and measure free space through; tests point it
  // at their own, which must outlive the handle.
  const Env& env() const { return *env_; }
  void set_env(const Env& env) { env_ = &env; }

 private:
  friend Result<Repository> load_repository(const std::filesystem::path& artwork);
  friend Result<Repository> open_without_history(const std::filesystem::path& artwork);
  friend Status save_repository(Repository& repo);
  friend struct test::RepositoryAccess;

  // The common tail of both openers: reads doc.json, config.json, index.json and stashes.json (in
  // that order, the first failure wins) and builds the handle around the given branch table.
  static Result<Repository> assemble(std::filesystem::path work_dir, std::filesystem::path repo_dir,
                                     Branches branches, std::optional<std::string> note);

  std::filesystem::path repo_dir_;
  ObjectStore objects_;
  Records records_;
  CommitLogState log_;
  const Env* env_ = &default_env();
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

// Writes the handle back: refuses a handle with a note (HistoryDamaged, nothing written); sets
// aside undecodable chain files and refuses while any chain file failed to load; then the changed
// chain shards, commits.log and branches.json (branches first after undo and cleanup),
// stashes.json, and index.json last, so a save cut off part-way never leaves the index claiming
// work as saved that no version records.
Status save_repository(Repository& repo);

// append_ops_log for the handle's folder and current branch.
inline Status append_ops_log(const Repository& repo, std::string_view op, std::optional<std::string> tip_before,
                             std::optional<std::string> tip_after, std::string detail) {
  return append_ops_log(repo.repo_dir(), repo.branches().current, op, std::move(tip_before), std::move(tip_after),
                        std::move(detail));
}

}  // namespace ptm

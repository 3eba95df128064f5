/*
 * Moves the current branch back, or forward onto an older state, by editing the history, branches
 * and index held in the Repository and storing them together with save_repository. undo_commit
 * changes those records and leaves the working folder alone. rollback_to and revert_changes also
 * write or delete working files, and they pass the SeenFile from their scan to those steps so that
 * a save made in between is noticed. rollback_to aimed at the tip has nothing to record, so it
 * hands over to revert_changes. Lines for the ops log are written after the save has succeeded.
 */
#include "versions/undo.h"

#include <algorithm>
#include <set>

#include "foundation/content_hash.h"
#include "foundation/files.h"
#include "foundation/time_text.h"
#include "records/branches.h"
#include "records/file_status.h"
#include "store/working_scan.h"
#include "versions/commit.h"
#include "versions/version_identity.h"
#include "versions/worktree_write.h"

namespace ptm {

namespace {

constexpr std::string_view kUndoOp = "undo";
constexpr std::string_view kDiscardOp = "discard";
constexpr std::string_view kRestoredPrefix = "Restored to ";

// Looks at every parent, not just the first, so a version that was merged into another also counts
// as built upon.
bool builds_on(const std::vector<Commit>& commits, const std::string& id) {
  return std::any_of(commits.begin(), commits.end(), [&](const Commit& c) {
    return std::find(c.parents.begin(), c.parents.end(), id) != c.parents.end();
  });
}

// The current branch is skipped because it points at this id itself; without that, every undo
// would be refused.
bool other_branch_at(const Branches& table, const std::string& id) {
  return std::any_of(table.branches.begin(), table.branches.end(),
                     [&](const auto& branch) { return branch.first != table.current && branch.second == id; });
}

std::optional<CommittedFile> entry_of(const VersionState& state, const std::string& path) {
  const auto found = state.find(path);
  if (found == state.end()) return std::nullopt;
  return found->second;
}

// Refuses when a working file that is about to be rewritten or deleted holds work no version has:
// rolling back must not paint over the artist's unsaved strokes. Gives what the scan saw of the
// working file, for the writes that follow.
Result<SeenFile> refuse_unsaved_work(const Repository& repo, const std::set<std::string>& touched) {
  SeenFile seen;
  auto changes = load_index_status(repo, seen);
  if (!changes) return std::move(changes).error();
  for (const auto& [path, status] : *changes) {
    // A file missing from the folder has no strokes to lose, so a Deleted status passes. Changes
    // to paths outside the touched set pass too, since the rollback leaves those files alone.
    if (!has_status(status, FileStatus::Deleted) && touched.contains(path)) return CoreError(CoreError::UnsavedChanges);
  }
  return seen;
}

}  // namespace

Result<std::optional<Commit>> undo_commit(Repository& repo) {
  const std::optional<std::string> tip = current_tip(repo.branches());
  if (!tip) return std::optional<Commit>();
  const Commit* found = find_commit(repo.commits(), *tip);
  if (!found) return CoreError(CoreError::NoSuchCommit, *tip);
  if (builds_on(repo.commits(), *tip)) return CoreError(CoreError::CannotUndo, std::string(kUndoBuiltOn));
  if (other_branch_at(repo.branches(), *tip)) return CoreError(CoreError::CannotUndo, std::string(kUndoSharedTip));

  // A full copy, because erasing the element ends the object that found points to, while the
  // parents, files, id and message are still needed below.
  const Commit removed = *found;
  std::vector<Commit>& history = repo.rewrite_history();
  history.erase(history.begin() + (found - history.data()));
  // The first parent becomes the tip, and an empty id marks a branch whose only version was
  // removed. This has to come before tip_state, which reads the tip from the branches and would
  // otherwise not describe the previous version.
  set_current_tip(repo.edit_branches(), removed.parents.empty() ? std::string() : removed.parents.front());

  // The working files stay as they are; the index goes back to what the previous version saved,
  // with size and time 0 so the next scan compares the working file by its digest.
  const VersionState state = tip_state(repo);
  for (const CommittedFile& file : removed.files) {
    const auto previous = state.find(file.path);
    // When the removed version was the one that added the document, the previous state has no
    // entry for it. Its index entry goes, and the file still in the folder counts as never saved.
    if (previous == state.end() || !previous->second.content) {
      repo.edit_index().files.erase(file.path);
      continue;
    }
    ContentHash hash;
    // The index compares whole files, so it needs the digest of the complete document. An entry
    // without a recorded one has the document rebuilt in memory just to hash it.
    if (previous->second.file_hash) {
      hash = *previous->second.file_hash;
    } else {
      auto rebuilt = build_version_kra(repo, previous->second);
      if (!rebuilt) return std::move(rebuilt).error();
      hash = content_hash(*rebuilt);
    }
    repo.edit_index().files.insert_or_assign(file.path,
                                             TrackedFile{std::move(hash), previous->second.is_kra, 0, 0, false});
  }
  if (auto st = save_repository(repo); !st) return std::move(st).error();

  // Read again from the branches after the save; it stays empty when the undone version was the
  // first. The log line that follows is best effort: its result is dropped, so a failed log does
  // not turn a saved undo into an error.
  std::optional<Commit> result;
  if (const std::optional<std::string> now = current_tip(repo.branches())) {
    if (const Commit* commit = find_commit(repo.commits(), *now)) result = *commit;
  }
  (void)append_ops_log(repo, kUndoOp, removed.id, result ? std::optional(result->id) : std::nullopt,
                       "undid \"" + removed.message + "\"");
  return result;
}

Result<Commit> rollback_to(Repository& repo, std::string_view target, std::string_view author) {
  const std::optional<std::string> tip = current_tip(repo.branches());
  if (tip && *tip == target) {
    if (auto st = revert_changes(repo, target, std::nullopt); !st) return std::move(st).error();
    // Searched from the back so that, if two records share the id, the later one is returned, the
    // same one version_state works from.
    const auto last = std::find_if(repo.commits().rbegin(), repo.commits().rend(),
                                   [&](const Commit& c) { return c.id == target; });
    if (last == repo.commits().rend()) return CoreError(CoreError::NoSuchCommit, std::string(target));
    return *last;
  }
  if (repo.note()) return CoreError(CoreError::HistoryDamaged, *repo.note());
  const std::optional<VersionState> wanted = version_state(repo.commits(), target);
  if (!wanted) return CoreError(CoreError::NoSuchCommit, std::string(target));
  const VersionState current = tip_state(repo);
  // Both states are checked, as paths of the wanted one will be written and paths of the current
  // one may be recorded as deleted.
  if (auto st = require_tracked_paths(repo, *wanted); !st) return std::move(st).error();
  if (auto st = require_tracked_paths(repo, current); !st) return std::move(st).error();
  const StateDifference difference = state_difference(current, *wanted);

  // Two lists of what disappears, from different sources: this one comes from the index and
  // decides which working files are deleted, while removals comes from the tip's state and decides
  // which deletions the new version records.
  std::vector<std::string> gone_from_index;
  for (const auto& [path, tracked] : repo.index().files) {
    // The index only ever records the tracked document; another path in it is not deleted.
    if (!tracks_path(repo, path)) return CoreError(CoreError::UnsafePath, path);
    if (!wanted->contains(path)) gone_from_index.push_back(path);
  }
  std::vector<CommittedFile> removals;
  for (const auto& [path, entry] : current) {
    if (!wanted->contains(path)) removals.push_back(
          CommittedFile{path, status_letter(FileStatus::Deleted), std::nullopt, entry.is_kra, std::nullopt, 0});
  }
  // A path found only in the index is not a difference between versions. If that is all there is,
  // the call ends here and the file stays.
  if (difference.to_write.empty() && removals.empty()) return CoreError(CoreError::NothingToCommit);

  // The union of what will be deleted and what will be rewritten. It has to be complete before the
  // check below, because a path left out would lose its unsaved work without a refusal.
  std::set<std::string> touched(gone_from_index.begin(), gone_from_index.end());
  for (const CommittedFile* entry : difference.to_write) touched.insert(entry->path);
  auto seen = refuse_unsaved_work(repo, touched);
  if (!seen) return std::move(seen).error();
  if (auto st = require_free_space(repo.env(), repo.work_dir(), difference.bytes_needed); !st) {
    return std::move(st).error();
  }
  // A named local, so it lasts until the function returns and covers the reads of stored content
  // in the loop below.
  const VerifyScope verified(repo.objects(), true);

  std::vector<CommittedFile> files;
  for (const CommittedFile* entry : difference.to_write) {
    auto path = working_file_path(repo, entry->path);
    if (!path) return std::move(path).error();
    if (auto st = create_parent_folders(*path); !st) return std::move(st).error();
    // The entry the tip has for this path, if there is one. It is handed to the write and also
    // decides the letter: present gives Modified, absent gives Added, as when the tip had deleted
    // the document and the target brings it back.
    const std::optional<CommittedFile> old = entry_of(current, entry->path);
    auto hash = update_version_file(repo, *entry, old, *path, *seen);
    if (!hash) return std::move(hash).error();
    // Size and time are read from the file on disk, so this must follow the write. The next scan
    // can then match the file against its index entry.
    TrackedFile tracked = tracked_after_write(*path, *hash, entry->is_kra);
    files.push_back(CommittedFile{entry->path, status_letter(old ? FileStatus::Modified : FileStatus::Added),
                                  entry->content, entry->is_kra, *hash, tracked.size});
    // The entry is moved into the index last, after its size was copied into the version's file
    // record.
    repo.edit_index().files.insert_or_assign(entry->path, std::move(tracked));
  }
  for (const std::string& rel : gone_from_index) {
    auto path = working_file_path(repo, rel);
    if (!path) return std::move(path).error();
    if (auto st = delete_working_file(*path, *seen); !st) return std::move(st).error();
    repo.edit_index().files.erase(rel);
  }
  // The deletions join the list before the id is computed, because the id covers every file line.
  // A deleted path contributes its name with a dash in place of content.
  files.insert(files.end(), removals.begin(), removals.end());

  Commit commit;
  commit.message = std::string(kRestoredPrefix) + version_label(repo, target);
  commit.timestamp = utc_now_text();
  // Without a tip the new version has no parent and starts the branch's line.
  if (tip) commit.parents = single_parent(*tip);
  // The id digests the time, message, parents and files, so all four must be final here, and files
  // may be moved into the commit only afterwards.
  commit.id = version_id(commit.timestamp, commit.message, commit.parents, files);
  commit.hash = commit.id;
  commit.author = std::string(author);
  commit.branch = repo.branches().current;
  commit.files = std::move(files);
  commit.restored_from = std::string(target);
  // The file entries reuse the content ids of versions already in the history, so no new stored
  // content is counted for this one.
  commit.stored_bytes = 0;

  // The version joins the history before the tip names it, and one save then stores both together
  // with the index changes made in the loops.
  repo.append_commit(commit);
  set_current_tip(repo.edit_branches(), commit.id);
  if (auto st = save_repository(repo); !st) return std::move(st).error();
  return commit;
}

Status revert_changes(Repository& repo, std::string_view tip, const std::optional<std::vector<std::string>>& paths,
                      const std::optional<SeenFile>& seen_before) {
  if (repo.note()) return CoreError(CoreError::HistoryDamaged, *repo.note());
  const std::optional<VersionState> state = version_state(repo.commits(), tip);
  if (!state) return CoreError(CoreError::NoSuchCommit, std::string(tip));
  SeenFile seen;
  auto scanned = scan_working_tree(repo, false, seen);
  if (!scanned) return std::move(scanned).error();
  // What the caller's own scan decided about is what may be discarded, nothing saved since.
  if (seen_before && *seen_before != seen) return CoreError(CoreError::UnsavedChanges);
  const std::vector<FileChange> selected = select_changes(std::move(*scanned), paths);
  if (selected.empty()) return CoreError(CoreError::NothingToCommit);
  const VerifyScope verified(repo.objects(), true);

  for (const FileChange& change : selected) {
    auto path = working_file_path(repo, change.path);
    if (!path) return std::move(path).error();
    // No version holds this file, so there is nothing to put back and no index entry to renew;
    // deleting it is the whole discard.
    if (change.status == FileStatus::Unsaved) {
      if (auto st = delete_working_file(*path, seen); !st) return st;
      continue;
    }
    // The change comes from the scan but the content comes from the version named by tip, so a
    // path that version lacks cannot be restored.
    const auto saved = state->find(change.path);
    if (saved == state->end()) return CoreError(CoreError::FileNotTracked, change.path);
    if (auto st = create_parent_folders(*path); !st) return st;
    // Written whole: the working file holds unknown changes, so nothing in it can be trusted.
    auto hash = write_version_file(repo, saved->second, *path, seen);
    if (!hash) return std::move(hash).error();
    repo.edit_index().files.insert_or_assign(change.path,
                                             tracked_after_write(*path, std::move(*hash), saved->second.is_kra));
  }
  // Only the index has changed, as the branch does not move. That is why the log line gives the
  // same id for before and after.
  if (auto st = save_repository(repo); !st) return st;
  (void)append_ops_log(repo, kDiscardOp, std::string(tip), std::string(tip),
                       std::to_string(selected.size()) + " file(s)");
  return {};
}

}  // namespace ptm

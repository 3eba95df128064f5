#include "versions/branch_merge.h"

#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "foundation/time_text.h"
#include "records/branches.h"
#include "records/file_status.h"
#include "versions/branch_ops.h"
#include "versions/version_identity.h"
#include "versions/worktree_write.h"

namespace ptm {

namespace {

constexpr std::string_view kMergeIntoItself = "a branch cannot be merged into itself";

// A path's entry in one file set, or null when the set lacks the path.
const CommittedFile* entry_in(const VersionState& state, const std::string& path) {
  const auto found = state.find(path);
  return found == state.end() ? nullptr : &found->second;
}

// Two sides agree on a path when both lack it, or both hold it with the same content (or none).
bool same_side(const CommittedFile* a, const CommittedFile* b) {
  if (!a || !b) return !a && !b;
  return a->content == b->content;
}

CommittedFile with_status(const CommittedFile& entry, const std::string& path, FileStatus status) {
  CommittedFile out = entry;
  out.path = path;
  out.status = status_letter(status);
  return out;
}

// The file set of the newest version, by place in the history, that both lines build on; empty
// when they share none.
VersionState merge_base_state(const std::vector<Commit>& commits, const std::unordered_set<std::string>& ours,
                              const std::unordered_set<std::string>& theirs) {
  if (ours.empty()) return {};
  for (auto it = commits.rbegin(); it != commits.rend(); ++it) {
    if (ours.contains(it->id) && theirs.contains(it->id)) {
      return version_state(commits, it->id).value_or(VersionState{});
    }
  }
  return {};
}

// What the merge records, path by path in byte order: the source's work wherever only the source
// changed a path or both changed it differently, and ours where the source deleted what ours changed.
std::vector<CommittedFile> merge_entries(const VersionState& base, const VersionState& ours,
                                         const VersionState& theirs) {
  std::set<std::string> paths;
  for (const VersionState* state : {&base, &ours, &theirs}) {
    for (const auto& [path, entry] : *state) paths.insert(path);
  }
  std::vector<CommittedFile> out;
  for (const std::string& path : paths) {
    const CommittedFile* b = entry_in(base, path);
    const CommittedFile* o = entry_in(ours, path);
    const CommittedFile* t = entry_in(theirs, path);
    if (same_side(t, o) || same_side(t, b)) continue;
    const bool ours_unchanged = same_side(o, b);
    if (t) {
      out.push_back(with_status(*t, path,
                                 !ours_unchanged ? FileStatus::Conflicted
                                 : o             ? FileStatus::Modified
                                                 : FileStatus::Added));
    } else if (ours_unchanged) {
      // o is present here: t is absent and differs from o.
      out.push_back(CommittedFile{path, status_letter(FileStatus::Deleted), std::nullopt, o->is_kra, std::nullopt, 0});
    } else {
      out.push_back(with_status(*o, path, FileStatus::Conflicted));
    }
  }
  return out;
}

}  // namespace

const Commit* find_commit_by_id(std::span<const Commit> versions, std::string_view id) {
  return find_commit(versions, id);
}

Result<Commit> merge_branches(Repository& repo, std::string_view source, std::string_view author) {
  const std::string current = repo.branches().current;
  if (source == current) return CoreError(CoreError::NothingToMerge, std::string(kMergeIntoItself));
  const auto found = repo.branches().branches.find(std::string(source));
  if (found == repo.branches().branches.end() || found->second.empty()) {
    return CoreError(CoreError::NoSuchBranch, std::string(source));
  }
  const std::string source_tip = found->second;
  auto seen = require_clean_worktree(repo);
  if (!seen) return std::move(seen).error();

  const std::optional<std::string> current_tip_id = current_tip(repo.branches());
  std::unordered_set<std::string> current_line;
  if (current_tip_id) {
    current_line = ancestors_of(repo.commits(), *current_tip_id);
    if (current_line.contains(source_tip)) {
      return CoreError(CoreError::NothingToMerge, std::string(source) + " is already part of " + current);
    }
  }

  // Both sides must name versions whose files can be rebuilt: taking a lost version for "no files"
  // would delete the artwork and still report a merge.
  auto theirs = branch_tip_state(repo, source_tip);
  if (!theirs) return std::move(theirs).error();
  auto ours = branch_tip_state(repo, current_tip_id.value_or(std::string()));
  if (!ours) return std::move(ours).error();

  const std::unordered_set<std::string> source_line = ancestors_of(repo.commits(), source_tip);
  if (!current_tip_id || source_line.contains(*current_tip_id)) {
    if (auto st = switch_worktree(repo, *ours, *theirs, *seen); !st) return std::move(st).error();
    set_current_tip(repo.edit_branches(), source_tip);
    if (auto st = save_repository(repo); !st) return std::move(st).error();
    const Commit* reached = find_commit_by_id(repo.commits(), source_tip);
    if (!reached) return CoreError(CoreError::NoSuchCommit, source_tip);
    return *reached;
  }

  const VersionState base = merge_base_state(repo.commits(), current_line, source_line);
  std::vector<CommittedFile> files = merge_entries(base, *ours, *theirs);

  Commit merge;
  merge.timestamp = utc_now_text();
  merge.parents = {*current_tip_id, source_tip};
  merge.message = "Merge " + std::string(source) + " into " + current;
  merge.id = version_id(merge.timestamp, merge.message, merge.parents, files);
  merge.hash = merge.id;
  merge.author = std::string(author);
  merge.branch = current;
  merge.stored_bytes = 0;

  VersionState merged = *ours;
  for (const CommittedFile& entry : files) {
    if (has_status(entry.status, FileStatus::Deleted)) merged.erase(entry.path);
    else merged.insert_or_assign(entry.path, entry);
  }
  if (auto st = switch_worktree(repo, *ours, merged, *seen); !st) return std::move(st).error();
  // The files as the switch left them; the id does not cover file hashes, so it stays valid.
  for (CommittedFile& entry : files) {
    if (!entry.content) continue;
    const auto tracked = repo.index().files.find(entry.path);
    if (tracked != repo.index().files.end()) entry.file_hash = tracked->second.hash;
  }
  merge.files = std::move(files);

  repo.append_commit(merge);
  set_current_tip(repo.edit_branches(), merge.id);
  if (auto st = save_repository(repo); !st) return std::move(st).error();
  return merge;
}

}  // namespace ptm

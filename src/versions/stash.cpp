#include "versions/stash.h"

#include <algorithm>

#include "foundation/time_text.h"
#include "records/branches.h"
#include "store/working_scan.h"
#include "versions/commit.h"
#include "versions/undo.h"
#include "versions/version_identity.h"

namespace ptm {

Result<Stash> save_stash(Repository& repo, std::string_view label, std::string_view author,
                         const std::optional<std::vector<std::string>>& paths) {
  const std::optional<std::string> tip = current_tip(repo.branches());
  if (!tip) return CoreError(CoreError::NoSuchCommit, std::string());
  SeenFile seen;
  auto scanned = scan_working_tree(repo, true, seen);
  if (!scanned) return std::move(scanned).error();
  std::vector<FileChange> changes = select_changes(std::move(*scanned), paths);
  if (changes.empty()) return CoreError(CoreError::NothingToCommit);

  const VersionState state = tip_state(repo);
  std::vector<std::string> kept;
  std::vector<CommittedFile> files;
  for (FileChange& change : changes) {
    kept.push_back(change.path);
    // Only the stored entry matters: setting work aside never changes the index.
    auto stored = store_changed_file(repo, change, state);
    if (!stored) return std::move(stored).error();
    files.push_back(std::move(stored->file));
  }

  Stash stash;
  stash.timestamp = utc_now_text();
  // Label and count stand where a version has its message and parents, so two entries set aside
  // in the same second with the same label still differ.
  const std::string header =
      stash.timestamp + "\n" + std::string(label) + "\n" + std::to_string(repo.stashes().stashes.size()) + "\n";
  stash.id = finish_version_id(header, files);
  stash.label = std::string(label);
  stash.author = std::string(author);
  stash.branch = repo.branches().current;
  stash.files = std::move(files);

  repo.edit_stashes().stashes.push_back(stash);
  if (auto st = save_repository(repo); !st) return std::move(st).error();
  // The discard may drop only what was just stored: a save since then stays in the working folder.
  if (auto st = revert_changes(repo, *tip, kept, seen); !st) return std::move(st).error();
  return stash;
}

Status remove_stash(Repository& repo, std::string_view id) {
  auto& list = repo.stashes().stashes;
  const auto found = std::find_if(list.begin(), list.end(), [&](const Stash& s) { return s.id == id; });
  if (found == list.end()) return CoreError(CoreError::NoSuchStash, std::string(id));
  // Removed from a copy, so a refused save leaves the handle's list as it is on disk.
  Stashes remaining = repo.stashes();
  remaining.stashes.erase(remaining.stashes.begin() + (found - list.begin()));
  if (auto st = save_stashes(repo.repo_dir(), repo.note(), remaining); !st) return st;
  repo.edit_stashes() = std::move(remaining);
  return {};
}

std::vector<StashSummary> stashes_newest_first(const Repository& repo) {
  std::vector<StashSummary> out;
  out.reserve(repo.stashes().stashes.size());
  for (auto it = repo.stashes().stashes.rbegin(); it != repo.stashes().stashes.rend(); ++it) {
    StashSummary summary{it->id, it->label, it->author, it->timestamp, it->branch, {}};
    for (const CommittedFile& file : it->files) summary.changes.push_back(StashChange{file.path, file.status});
    out.push_back(std::move(summary));
  }
  return out;
}

}  // namespace ptm

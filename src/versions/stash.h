#pragma once

// Setting unsaved work aside: its changed files are stored like a version but recorded in
// stashes.json instead of the history, and the working folder goes back to the tip.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/files.h"
#include "foundation/result.h"
#include "records/stashes.h"
#include "store/repository.h"

namespace ptm {

// One change of a set-aside entry as the list shows it: its path and stored status.
struct StashChange {
  std::string path;
  std::string status;  // "A", "M" or "D"

  bool operator==(const StashChange&) const = default;
};

// One set-aside entry as the list shows it.
struct StashSummary {
  std::string id;
  std::string label;
  std::string author;
  std::string timestamp;
  std::string branch;
  std::vector<StashChange> changes;

  bool operator==(const StashSummary&) const = default;
};

// Stores the selected changes (all when `paths` is absent; an empty list selects none), records
// them as a new set-aside entry, saves, and puts those working files back to the tip version.
// Errors: NoSuchCommit "" on a branch without a version, NothingToCommit, and those of scanning,
// storing, saving (HistoryDamaged for a handle with a note) and reverting (UnsavedChanges when the
// artist saved after the scan: the entry is kept and the working file stays as saved). The index is
// not changed by the entry itself. The working files are written through repo.env(). Call inside the
// CPU pool.
Result<Stash> save_stash(Repository& repo, std::string_view label, std::string_view author,
                         const std::optional<std::vector<std::string>>& paths);

// Drops the first entry with this id and saves stashes.json alone. NoSuchStash for an unknown id,
// HistoryDamaged for a handle with a note.
Status remove_stash(Repository& repo, std::string_view id);

// The set-aside entries, newest first.
std::vector<StashSummary> stashes_newest_first(const Repository& repo);

}  // namespace ptm

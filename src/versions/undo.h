#pragma once

// Three ways back on the current branch: taking the newest version off it, making an older version
// current again as a new version, and discarding unsaved work.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/files.h"
#include "foundation/result.h"
#include "records/commit_record.h"
#include "store/object_store.h"
#include "store/repository.h"
#include "store/working_scan.h"

namespace ptm {

// Why a version cannot be undone, shown inside the CannotUndo message.
inline constexpr std::string_view kUndoBuiltOn = "later versions build on this one";
inline constexpr std::string_view kUndoSharedTip = "another branch points at this version";

// Removes the current branch's tip from the history, as if it had never been saved; the working
// files stay, so its work becomes unsaved work again. Returns the new tip, or none when the branch
// has no version left (or had none: then nothing at all is written). Errors: NoSuchCommit,
// CannotUndo, those of rebuilding a document without a recorded file hash, and those of saving
// (HistoryDamaged for a handle with a note). Writes an "undo" line to ops.log. Call inside the CPU pool.
Result<std::optional<Commit>> undo_commit(Repository& repo);

// Makes the version `target` current again: writes its files into the working folder and records a
// new version "Restored to {label}" on top of the tip. On the tip itself it discards the unsaved
// changes instead and returns the tip. Refuses with UnsavedChanges, before touching anything, when
// a working file it would rewrite or delete holds unsaved work, and also when the artist saves
// while it runs. Errors also: HistoryDamaged, NoSuchCommit, UnsafePath (a path the repository does
// not track, before anything is touched), InsufficientDiskSpace, NothingToCommit, and those of
// writing and saving. The working files are written through repo.env(). Call inside the CPU pool.
Result<Commit> rollback_to(Repository& repo, std::string_view target, std::string_view author);

// Puts the version `tip`'s files back over the selected changes of the working folder (all of
// them when `paths` is absent); a file never saved is deleted. `seen_before` is the working file
// as a scan of the caller saw it, when the caller decided on that scan. Errors: HistoryDamaged,
// NoSuchCommit, NothingToCommit, FileNotTracked, UnsavedChanges (the artist saved since the scan),
// and those of writing and saving. Writes a "discard" line to ops.log. Call inside the CPU pool.
Status revert_changes(Repository& repo, std::string_view tip, const std::optional<std::vector<std::string>>& paths,
                      const std::optional<SeenFile>& seen_before = std::nullopt);

}  // namespace ptm

#pragma once

// Lines of work: naming a branch, starting one (from the current tip, from another branch or at any
// saved version), switching the working folder to one, deleting one, and the list the views show.
// Every operation works on a handle loaded with its history under the repository lock and saves it
// at its end; none takes the lock itself.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/files.h"
#include "foundation/result.h"
#include "store/object_store.h"
#include "store/repository.h"
#include "versions/version_identity.h"

namespace ptm {

// The branch every repository starts with; it can never be deleted.
inline constexpr std::string_view kMainBranch = "main";

// Reasons of a refused branch name, shown inside the InvalidBranchName message.
inline constexpr std::string_view kBranchNameLength = "use 1-60 characters";
inline constexpr std::string_view kBranchNameCharacters = "avoid slashes, quotes, and punctuation like : * ? < > |";

// One element of the branch list.
struct BranchInfo {
  std::string name;
  std::optional<std::string> tip;  // none while the branch has no version
  bool current = false;

  bool operator==(const BranchInfo&) const = default;
};

// The name with white space trimmed from both ends, when it is 1 to 60 UTF-8 bytes of valid UTF-8
// without control characters or any of " * / : < > ? \ |. InvalidBranchName otherwise.
Result<std::string> check_branch_name(std::string_view name);

// Creates the branch `name` (trimmed) and makes it current. Without a base, or with the current
// branch's name as base, it starts at the current tip and only branches.json is written. With another
// base it starts at that branch's tip, after switching the working folder there, and the whole handle
// is saved. Errors: InvalidBranchName, BranchExists, NoSuchBranch (base unknown or without a
// version), NoSuchCommit (base's tip names no version whose file set can be rebuilt; HistoryDamaged
// instead when the handle lacks part of its history), UnsavedChanges, and those of switching and
// saving. Call inside the CPU pool.
Status start_branch(Repository& repo, std::string_view name, const std::optional<std::string>& base);

// Creates the branch `name` (trimmed) at any saved version, switches the working folder there and
// makes it current. Errors: InvalidBranchName, BranchExists, NoSuchCommit, UnsavedChanges, and those
// of switching and saving. Call inside the CPU pool.
Status start_branch_at(Repository& repo, std::string_view name, std::string_view version_id);

// Makes an existing branch current and switches the working folder to its tip (to no files for a
// branch without a version). Nothing happens for the current branch. Errors: NoSuchBranch,
// NoSuchCommit (a tip that names no version whose file set can be rebuilt; HistoryDamaged instead
// when the handle lacks part of its history), UnsavedChanges (also when the artist saves while the
// switch runs), and those of switching and saving. The working files are written through repo.env().
// Call inside the CPU pool.
Status checkout_branch(Repository& repo, std::string_view name);

// Deletes a branch from the table (its versions stay in the history) and writes branches.json and a
// "branch_delete" line to ops.log. Errors: CannotDeleteMainBranch, CannotDeleteCurrentBranch,
// NoSuchBranch, HistoryDamaged with the handle's note, and those of writing branches.json.
Status remove_branch(Repository& repo, std::string_view name);

// Every branch in byte order of the names.
std::vector<BranchInfo> branch_list(const Repository& repo);

// The file set a branch's tip leads to: empty for an empty tip, else its version's file set.
// NoSuchCommit with the tip when that cannot be rebuilt (HistoryDamaged with the note for a handle
// that lacks part of its history), so a tip that lost its version never reads as "no files".
Result<VersionState> branch_tip_state(const Repository& repo, const std::string& tip);

}  // namespace ptm

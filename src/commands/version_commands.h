#pragma once

#include "commands/command_frame.h"

namespace ptm {

// Everyday work with versions: commit_snapshot, discard_changes, undo_last_commit,
// rollback_to_commit and restore_file (heavy, each under the repository lock), list_commits and
// scan_repository (plain readers without a lock).
void add_version_commands(CommandRegistry& registry);

// The reply of a roll-back that would change nothing.
inline constexpr std::string_view kAlreadyAtThisVersion = "already at this version";

}  // namespace ptm

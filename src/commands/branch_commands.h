#pragma once

#include "commands/command_frame.h"

namespace ptm {

// Lines of work: create_branch, switch_branch, merge_branch and delete_branch (heavy, under the
// repository lock) and list_branches (plain, a consistent read without a lock). All but
// merge_branch answer the branch list as it stands afterwards; merge_branch answers the version
// the current branch then points at.
void add_branch_commands(CommandRegistry& registry);

}  // namespace ptm

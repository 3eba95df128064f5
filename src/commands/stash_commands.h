#pragma once

#include "commands/command_frame.h"

namespace ptm {

// Set-aside work: create_stash and pop_stash (heavy), drop_stash and drop_all_stashes (plain, under
// the repository lock), list_stashes (plain, no lock). All but drop_all_stashes answer the
// set-aside list as it stands afterwards, newest first.
void add_stash_commands(CommandRegistry& registry);

}  // namespace ptm

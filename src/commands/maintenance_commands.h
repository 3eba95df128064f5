#pragma once

#include "commands/command_frame.h"

namespace ptm {

// Upkeep of one artwork's history: check_repository, cleanup_repository and repo_storage_stats.
// All heavy.
void add_maintenance_commands(CommandRegistry& registry);

}  // namespace ptm

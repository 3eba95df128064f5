#pragma once

#include "commands/command_frame.h"

namespace ptm {

// Tracking and settings: is_repository, init_repository, delete_repository, open_repository,
// get_repo_config, set_repo_config, get_store_root, set_store_root and set_cpu_budget. All plain.
void add_repository_commands(CommandRegistry& registry);

}  // namespace ptm

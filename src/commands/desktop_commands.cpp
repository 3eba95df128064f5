/*
 * Fills one registry by handing it to seven group functions in turn, each adding the commands of
 * its own area; a new group needs its call added here to reach the page.
 */
#include "commands/desktop_commands.h"

#include "commands/backup_commands.h"
#include "commands/branch_commands.h"
#include "commands/change_view_commands.h"
#include "commands/maintenance_commands.h"
#include "commands/repository_commands.h"
#include "commands/stash_commands.h"
#include "commands/version_commands.h"

namespace ptm {

void add_desktop_commands(CommandRegistry& registry) {
  add_repository_commands(registry);
  add_version_commands(registry);
  add_branch_commands(registry);
  add_stash_commands(registry);
  add_change_view_commands(registry);
  add_maintenance_commands(registry);
  add_backup_commands(registry);
}

}  // namespace ptm

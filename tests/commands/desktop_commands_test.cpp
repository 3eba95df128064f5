/*
 * Compares the registry filled by add_desktop_commands() with a handwritten table of command names
 * and modes. The size checks catch additions and removals, and the lookups catch renamed commands
 * and changed modes.
 */
#include "commands/desktop_commands.h"

#include <gtest/gtest.h>

#include <string>

namespace ptm {
namespace {

// Which commands hold a heavy-work permit decides what can run beside what, so a command in the
// wrong mode is a real fault even when its answers are right.
TEST(DesktopCommands, EachCommandIsRegisteredInItsMode) {
  struct ModeCase {
    const char* name;
    CommandMode mode;
  };
  // Heavy commands wait for a permit and plain ones do not, so moving a command between modes must
  // be a deliberate change here too. For example, export_repositories_zip is heavy while
  // read_backup_manifest is plain.
  const ModeCase cases[] = {
      {"set_store_root", CommandMode::Plain},    {"set_cpu_budget", CommandMode::Plain},
      {"set_repo_config", CommandMode::Plain},   {"get_repo_config", CommandMode::Plain},
      {"init_repository", CommandMode::Plain},   {"get_store_root", CommandMode::Plain},
      {"delete_repository", CommandMode::Plain}, {"open_repository", CommandMode::Plain},
      {"is_repository", CommandMode::Plain},     {"commit_snapshot", CommandMode::Heavy},
      {"list_commits", CommandMode::Plain},      {"scan_repository", CommandMode::Plain},
      {"discard_changes", CommandMode::Heavy},   {"undo_last_commit", CommandMode::Heavy},
      {"rollback_to_commit", CommandMode::Heavy}, {"restore_file", CommandMode::Heavy},
      {"delete_branch", CommandMode::Heavy},     {"merge_branch", CommandMode::Heavy},
      {"switch_branch", CommandMode::Heavy},     {"create_branch", CommandMode::Heavy},
      {"list_branches", CommandMode::Plain},     {"drop_all_stashes", CommandMode::Plain},
      {"drop_stash", CommandMode::Plain},        {"pop_stash", CommandMode::Heavy},
      {"create_stash", CommandMode::Heavy},      {"list_stashes", CommandMode::Plain},
      {"check_repository", CommandMode::Heavy},  {"cleanup_repository", CommandMode::Heavy},
      {"repo_storage_stats", CommandMode::Heavy}, {"export_repositories_zip", CommandMode::Heavy},
      {"read_backup_manifest", CommandMode::Plain}, {"plan_restore", CommandMode::Plain},
      {"compare_restore_versions", CommandMode::Plain}, {"import_repository_zip", CommandMode::Heavy},
      {"working_layers", CommandMode::Heavy},    {"working_diff", CommandMode::Heavy},
      {"commit_layers", CommandMode::Heavy},     {"commit_diff", CommandMode::Heavy},
      {"layer_diff", CommandMode::Heavy},
  };
  CommandRegistry registry;
  add_desktop_commands(registry);
  // The literal guards the table itself: removing a row together with its registration would
  // satisfy the next check but fail this one.
  EXPECT_EQ(std::size(cases), 39u);  // every named command the page may call
  // A registry of 40 commands against 39 rows fails here, although each listed name would still be
  // found below.
  EXPECT_EQ(registry.size(), std::size(cases));
  for (const auto& c : cases) {
    const CommandEntry* entry = registry.find(c.name);
    // This has to be an ASSERT because the entry is dereferenced next; the test stops at the first
    // missing name.
    ASSERT_NE(entry, nullptr) << c.name;
    EXPECT_EQ(entry->mode, c.mode) << c.name;
  }
}

}  // namespace
}  // namespace ptm

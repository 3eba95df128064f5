#pragma once

#include <vector>

#include "commands/command_frame.h"
#include "foundation/json_record.h"
#include "maintenance/backup_reading.h"

namespace ptm {

// The versions of one backed-up artwork beside those of the history at its destination, each list
// newest first.
struct RestoreComparison {
  std::vector<VersionSummary> backup;
  std::vector<VersionSummary> current;
};

template <>
struct JsonRecord<RestoreComparison> {
  static constexpr std::string_view kName = "RestoreComparison";
  static constexpr auto kFields = std::make_tuple(json_field("backup", &RestoreComparison::backup),
                                                  json_field("current", &RestoreComparison::current));
};

// Backups: export_repositories_zip and import_repository_zip (heavy; the core locks each history
// itself), read_backup_manifest, plan_restore and compare_restore_versions (plain; no lock).
//
// Every archive, destination and restore folder the page names must be a full path: taken
// relative, it would mean whatever folder the program happens to run in. Such a call is refused
// with a text naming the path before anything is read or written.
void add_backup_commands(CommandRegistry& registry);

}  // namespace ptm

#include "commands/maintenance_commands.h"

#include <filesystem>

#include "maintenance/storage_cleanup.h"
#include "maintenance/storage_stats.h"
#include "records/repo_lock.h"
#include "store/locked_repository.h"
#include "store/repository.h"
#include "versions/history_verify.h"

namespace ptm {

namespace fs = std::filesystem;

void add_maintenance_commands(CommandRegistry& registry) {
  // Reads only, so it takes no lock; damage it can describe is in the report, not an error.
  registry.add("check_repository", CommandMode::Heavy, [](ArgReader& args) {
    fs::path path = artwork_arg(args);
    const auto scrub = args.required<bool>("scrub");
    return [path, scrub]() -> Result<CheckReport> {
      auto repo = load_repository(path);
      if (!repo) return repo.error();
      return verify_history(*repo, scrub);
    };
  });

  // A dry run only measures and so reads without the lock, beside any writer; the real run holds
  // the lock from before the load until the handle is gone.
  registry.add("cleanup_repository", CommandMode::Heavy, [](ArgReader& args) {
    fs::path path = artwork_arg(args);
    const auto dry_run = args.required<bool>("dryRun");
    return [path, dry_run]() -> Result<CleanupReport> {
      if (!dry_run) {
        return with_locked_repository(path, lock_holder::kCleaningUpStorage,
                                      [](Repository& repo) { return cleanup_storage(repo, false); });
      }
      auto repo = load_repository(path);
      if (!repo) return repo.error();
      return cleanup_storage(*repo, true);
    };
  });

  registry.add("repo_storage_stats", CommandMode::Heavy, [](ArgReader& args) {
    fs::path path = artwork_arg(args);
    return [path]() -> Result<StorageStats> {
      auto repo = load_repository(path);
      if (!repo) return repo.error();
      return storage_stats(*repo);
    };
  });
}

}  // namespace ptm

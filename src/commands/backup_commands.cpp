#include "commands/backup_commands.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/utf8.h"
#include "maintenance/backup_export.h"
#include "maintenance/backup_import.h"
#include "records/backup_manifest.h"
#include "records/branches.h"
#include "store/repository.h"
#include "versions/version_identity.h"

namespace ptm {

namespace fs = std::filesystem;

namespace {

std::string in_quotes(std::string_view text) { return "\"" + lossy_utf8(text) + "\""; }

// None for a full path. A NUL would cut the path short where the system reads it, so that another
// file than the one named would be read or written.
std::optional<CoreError> full_path_refusal(std::string_view what, std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return command_failure(std::string(what) + " must not hold a NUL character: " + in_quotes(text));
  }
  if (!text.empty() && fs::path(text).is_absolute()) return std::nullopt;
  return command_failure(std::string(what) + " must be a full path: " + in_quotes(text));
}

std::optional<CoreError> archive_refusal(std::string_view archive) {
  return full_path_refusal("the backup file", archive);
}

std::optional<CoreError> restore_folder_refusal(std::string_view folder) {
  return full_path_refusal("the folder to restore into", folder);
}

// The destination of a new backup: a full path in a folder that exists, and no folder itself. The
// finished archive could not take a folder's place, and that would show only after all the work
// of writing it.
std::optional<CoreError> destination_refusal(std::string_view dest) {
  if (auto refused = full_path_refusal("the backup file to write", dest)) return refused;
  const fs::path path(dest);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return command_failure("the backup file to write is a folder: " + in_quotes(dest));
  }
  const fs::path parent = path.parent_path();
  if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return command_failure("there is no folder " + in_quotes(parent.native()) + " to write the backup into");
  }
  return std::nullopt;
}

// The versions that the destination's current branch leads to, newest first; none when that branch
// is missing or has no version yet.
std::vector<VersionSummary> current_versions(const Repository& repo) {
  const auto tip = current_tip(repo.branches());
  if (!tip) return {};
  return version_summaries(collect_backup_commits(repo.commits(), ancestors_of(repo.commits(), *tip)));
}

}  // namespace

void add_backup_commands(CommandRegistry& registry) {
  // The skipped artworks are named as they came in `paths`, so they are passed on unchanged.
  registry.add("export_repositories_zip", CommandMode::Heavy, [](ArgReader& args) {
    const auto paths = args.required<std::vector<std::string>>("paths");
    const auto dest = args.required<std::string>("dest");
    return [paths, dest]() -> Result<std::vector<std::string>> {
      if (auto refused = destination_refusal(dest)) return std::move(*refused);
      const std::vector<fs::path> artworks(paths.begin(), paths.end());
      return export_backup(artworks, fs::path(dest));
    };
  });

  registry.add("read_backup_manifest", CommandMode::Plain, [](ArgReader& args) {
    const auto archive = args.required<std::string>("archive");
    return [archive]() -> Result<JsonText> {
      if (auto refused = archive_refusal(archive)) return std::move(*refused);
      auto manifest = load_backup_manifest(fs::path(archive));
      if (!manifest) return manifest.error();
      return JsonText{backup_manifest_json(*manifest)};
    };
  });

  registry.add("plan_restore", CommandMode::Plain, [](ArgReader& args) {
    const auto archive = args.required<std::string>("archive");
    const auto fallback = args.optional<std::string>("fallbackDir");
    return [archive, fallback]() -> Result<std::vector<RestorePlanItem>> {
      if (auto refused = archive_refusal(archive)) return std::move(*refused);
      if (fallback) {
        if (auto refused = restore_folder_refusal(*fallback)) return std::move(*refused);
      }
      return build_restore_plan(fs::path(archive), fallback);
    };
  });

  // Read once, without a lock and without the consistent-read retry: a writer working on the
  // destination meanwhile may or may not be seen.
  registry.add("compare_restore_versions", CommandMode::Plain, [](ArgReader& args) {
    const auto archive = args.required<std::string>("archive");
    const auto dir = args.required<std::string>("dir");
    fs::path dest_path = artwork_arg(args, "destPath");
    return [archive, dir, dest_path]() -> Result<RestoreComparison> {
      if (auto refused = archive_refusal(archive)) return std::move(*refused);
      RestoreComparison comparison;
      auto backup = backup_versions(fs::path(archive), dir);
      if (!backup) return backup.error();
      comparison.backup = std::move(*backup);
      auto repo = load_repository(dest_path);
      if (!repo) return repo.error();
      comparison.current = current_versions(*repo);
      return comparison;
    };
  });

  // Every item's folder is checked before the first item is restored, so a refused call has
  // restored nothing.
  registry.add("import_repository_zip", CommandMode::Heavy, [](ArgReader& args) {
    const auto archive = args.required<std::string>("archive");
    const auto items = args.required<std::vector<ImportItem>>("items");
    return [archive, items]() -> Result<std::vector<ImportResult>> {
      if (auto refused = archive_refusal(archive)) return std::move(*refused);
      for (const ImportItem& item : items) {
        if (auto refused = restore_folder_refusal(item.dest_dir)) return std::move(*refused);
      }
      return import_backup(fs::path(archive), items);
    };
  });
}

}  // namespace ptm

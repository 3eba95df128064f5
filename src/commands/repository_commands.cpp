#include "commands/repository_commands.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "foundation/cpu_pool.h"
#include "foundation/unicode_text.h"
#include "records/history_removal.h"
#include "records/repo_lock.h"
#include "records/repo_records.h"
#include "records/store_root.h"
#include "store/locked_repository.h"
#include "store/repository.h"

namespace ptm {

namespace fs = std::filesystem;

void add_repository_commands(CommandRegistry& registry) {
  registry.add("is_repository", CommandMode::Plain, [](ArgReader& args) {
    fs::path path = artwork_arg(args);
    return [path] { return is_tracked(path); };
  });

  // Nothing around the core step: what a failure part-way created stays for the next attempt.
  registry.add("init_repository", CommandMode::Plain, [](ArgReader& args) {
    fs::path path = artwork_arg(args);
    return [path] { return create_repository(path); };
  });

  // The lock file lies inside the folder that goes; the lock is held across the move and closed after.
  registry.add("delete_repository", CommandMode::Plain, [](ArgReader& args) {
    fs::path path = artwork_arg(args);
    return [path]() -> Result<bool> {
      auto lock = acquire_repo_lock(path, lock_holder::kRemovingHistory);
      if (!lock) return lock.error();
      return delete_history(path);
    };
  });

  registry.add("open_repository", CommandMode::Plain, [](ArgReader& args) {
    fs::path path = artwork_arg(args);
    return [path]() -> Status {
      auto repo = load_repository(path);
      if (!repo) return repo.error();
      return {};
    };
  });

  registry.add("get_repo_config", CommandMode::Plain, [](ArgReader& args) {
    fs::path path = artwork_arg(args);
    return [path]() -> Result<JsonText> {
      auto repo = open_without_history(path);
      if (!repo) return repo.error();
      auto json = config_fields_json(repo->config());
      if (!json) return json.error();
      return JsonText{std::move(*json)};
    };
  });

  // Only config.json is written: the loaded handle is dropped unsaved, whatever loading found.
  registry.add("set_repo_config", CommandMode::Plain, [](ArgReader& args) {
    fs::path path = artwork_arg(args);
    const auto cache_max_bytes = args.required<uint64_t>("cacheMaxBytes");
    const auto tile_pixel_deltas = args.required<bool>("tilePixelDeltas");
    const auto low_memory_diff = args.required<bool>("lowMemoryDiff");
    return [=] {
      return with_locked_repository(path, lock_holder::kSavingSettings, [&](Repository& repo) {
        Config config = repo.config();
        config.cache_max_bytes = cache_max_bytes;
        config.tile_pixel_deltas = tile_pixel_deltas;
        config.low_memory_diff = low_memory_diff;
        return write_config(repo.repo_dir() / "config.json", config);
      });
    };
  });

  registry.add("get_store_root", CommandMode::Plain, [](ArgReader&) {
    return []() -> std::optional<std::string> {
      const auto root = store_root();
      if (!root) return std::nullopt;
      return root->string();
    };
  });

  // The folder comes from the page (a folder dialog, or anything the page sends): it is taken only
  // when it exists and can be written, so a root chosen by mistake never hides every history.
  registry.add("set_store_root", CommandMode::Plain, [](ArgReader& args) {
    const auto path = args.optional<std::string>("path");
    return [path]() -> Status {
      std::optional<fs::path> root;
      if (path) {
        std::string trimmed = trim_unicode_space(*path);
        if (!trimmed.empty()) root = fs::path(std::move(trimmed));
      }
      if (root) {
        if (auto usable = check_store_root_folder(*root); !usable) return usable;
      }
      return save_store_root(root);
    };
  });

  // Replacing the pool starts threads, which is why this runs on a thread of its own too; a budget
  // equal to the one in force changes nothing.
  registry.add("set_cpu_budget", CommandMode::Plain, [](ArgReader& args) {
    const auto percent = args.required<uint8_t>("percent");
    return [percent] {
      apply_cpu_budget(percent);
      return Status();
    };
  });
}

}  // namespace ptm

/*
 * Registers the commands that set work aside, list it and bring it back. Each handler first reads
 * its arguments and then returns a closure holding copies of them, so the work does not depend on
 * the argument reader. The writing closures name the lock holder and pass the core step on, mostly
 * with the newest-first listing as the step that makes the reply.
 */
#include "commands/stash_commands.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_payloads.h"
#include "records/repo_lock.h"
#include "records/stashes.h"
#include "store/locked_repository.h"
#include "store/repository.h"
#include "versions/stash.h"
#include "versions/stash_apply.h"

namespace ptm {

namespace fs = std::filesystem;

void add_stash_commands(CommandRegistry& registry) {
  registry.add("create_stash", CommandMode::Heavy, [](ArgReader& args) {
    fs::path path = artwork_arg(args);
    auto label = args.required<std::string>("label");
    auto author = args.required<std::string>("author");
    // A list left out stays distinct from an empty one, and save_stash receives whichever it was.
    auto paths = args.optional<std::vector<std::string>>("paths");
    return [=] {
      return with_locked_repository_then(
          path, lock_holder::kSettingWorkAside,
          [&](Repository& repo) { return save_stash(repo, label, author, paths); }, stashes_newest_first);
    };
  });

  registry.add("list_stashes", CommandMode::Plain, [](ArgReader& args) {
    fs::path path = artwork_arg(args);
    return [path]() -> Result<std::vector<StashSummary>> {
      auto repo = open_without_history(path);
      if (!repo) return repo.error();
      // The same listing function serves the writing commands, so the page gets one order
      // everywhere.
      return stashes_newest_first(*repo);
    };
  });

  // Brings the entry back layer by layer where the working document changed meanwhile; the entry
  // leaves the list only once every file is back.
  registry.add("pop_stash", CommandMode::Heavy, [](ArgReader& args) {
    fs::path path = artwork_arg(args);
    auto id = args.required<std::string>("id");
    return [=] {
      return with_locked_repository_then(
          path, lock_holder::kBringingBackWork, [&](Repository& repo) { return apply_stash(repo, id); },
          stashes_newest_first);
    };
  });

  registry.add("drop_stash", CommandMode::Plain, [](ArgReader& args) {
    fs::path path = artwork_arg(args);
    auto id = args.required<std::string>("id");
    return [=] {
      return with_locked_repository_then(
          path, lock_holder::kRemovingSetAsideWork, [&](Repository& repo) { return remove_stash(repo, id); },
          stashes_newest_first);
    };
  });

  // The file is written even when the list was empty already.
  registry.add("drop_all_stashes", CommandMode::Plain, [](ArgReader& args) {
    fs::path path = artwork_arg(args);
    return [path] {
      return with_locked_repository(path, lock_holder::kClearingShelf, [](Repository& repo) -> Result<uint64_t> {
        // Counted before the list is cleared, since it is the reply: three entries answer 3, an
        // empty list 0.
        const uint64_t count = repo.stashes().stashes.size();
        // The empty list goes to disk first. If that save fails, the error is returned and the
        // list in the handle keeps its entries.
        if (auto saved = save_stashes(repo.repo_dir(), repo.note(), Stashes{}); !saved) return saved.error();
        repo.edit_stashes().stashes.clear();
        return count;
      });
    };
  });
}

}  // namespace ptm

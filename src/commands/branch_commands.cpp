/*
 * Registers the branch commands. Each handler first reads its arguments, then returns a closure
 * that holds its own copies and does the work when it is called. Listing goes through
 * read_consistent, while the commands that change something go through the locking helpers with a
 * text naming the holder. Create, switch and delete answer with the new branch list, and merge
 * answers with its own result.
 */
#include "commands/branch_commands.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_payloads.h"
#include "commands/consistent_read.h"
#include "records/repo_lock.h"
#include "records/store_root.h"
#include "store/locked_repository.h"
#include "store/repository.h"
#include "versions/branch_merge.h"
#include "versions/branch_ops.h"

namespace ptm {

namespace fs = std::filesystem;

void add_branch_commands(CommandRegistry& registry) {
  registry.add("list_branches", CommandMode::Plain, [](ArgReader& args) {
    fs::path path = artwork_arg(args);
    // Copied by value, because the local path is gone once this handler returns and before the
    // closure runs.
    return [path] {
      // The inner function may be run again when a read is retried, so it opens the repository
      // afresh each time and changes nothing.
      return read_consistent(repo_dir_for(path), [&]() -> Result<std::vector<BranchInfo>> {
        auto repo = open_without_history(path);
        if (!repo) return repo.error();
        return branch_list(*repo);
      });
    };
  });

  // A version to start at wins over a base branch, which is then not looked at.
  registry.add("create_branch", CommandMode::Heavy, [](ArgReader& args) {
    fs::path path = artwork_arg(args);
    auto name = args.required<std::string>("name");
    auto base = args.optional<std::string>("base");
    auto commit = args.optional<std::string>("commit");
    return [=] {
      return with_locked_repository_then(
          path, lock_holder::kCreatingBranch,
          [&](Repository& repo) {
            // With neither option given, start_branch receives an unset base.
            return commit ? start_branch_at(repo, name, *commit) : start_branch(repo, name, base);
          },
          branch_list);
    };
  });

  registry.add("switch_branch", CommandMode::Heavy, [](ArgReader& args) {
    fs::path path = artwork_arg(args);
    auto name = args.required<std::string>("name");
    return [=] {
      return with_locked_repository_then(
          path, lock_holder::kSwitchingBranches, [&](Repository& repo) { return checkout_branch(repo, name); },
          branch_list);
    };
  });

  registry.add("merge_branch", CommandMode::Heavy, [](ArgReader& args) {
    fs::path path = artwork_arg(args);
    auto source = args.required<std::string>("source");
    auto author = args.required<std::string>("author");
    return [=] {
      // No follow-up step is passed here, so the caller gets what merge_branches returns and not a
      // branch list.
      return with_locked_repository(path, lock_holder::kMergingBranches,
                                    [&](Repository& repo) { return merge_branches(repo, source, author); });
    };
  });

  registry.add("delete_branch", CommandMode::Heavy, [](ArgReader& args) {
    fs::path path = artwork_arg(args);
    auto name = args.required<std::string>("name");
    return [=] {
      return with_locked_repository_then(
          path, lock_holder::kDeletingBranch, [&](Repository& repo) { return remove_branch(repo, name); },
          branch_list);
    };
  });
}

}  // namespace ptm

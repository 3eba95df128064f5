/*
 * Registers the commands that save, list, scan, discard, undo and restore versions. Argument
 * reading happens first and yields a closure with its own copies; the closure then does the work.
 * Writers run inside with_locked_repository, whose callback may capture by reference because it is
 * called before that function returns. Listing takes no lock and instead repeats its load when the
 * branch table moved meanwhile, while scanning opens the repository without its history.
 */
#include "commands/version_commands.h"

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "commands/command_payloads.h"
#include "commands/consistent_read.h"
#include "documents/kra_rebuild.h"
#include "foundation/files.h"
#include "records/branches.h"
#include "records/repo_lock.h"
#include "records/store_root.h"
#include "store/locked_repository.h"
#include "store/repository.h"
#include "store/working_scan.h"
#include "versions/commit.h"
#include "versions/undo.h"
#include "versions/version_identity.h"

namespace ptm {

namespace fs = std::filesystem;

namespace {

// The versions of the current branch's line, or of every branch's, in history order.
std::vector<Commit> selected_versions(const Repository& repo, bool all_branches) {
  // Branches often share ancestors, so ids are gathered in a set first. With versions A, B and C,
  // where B and C both follow A and are branch tips, A is added twice but listed once.
  std::unordered_set<std::string> selected;
  auto add_line = [&](const std::string& tip) {
    // A branch without a version has an empty tip and adds nothing.
    if (tip.empty()) return;
    selected.merge(ancestors_of(repo.commits(), tip));
  };
  // Without a current tip the single-branch case selects nothing, and the answer is an empty list,
  // not an error.
  if (all_branches) {
    for (const auto& [name, tip] : repo.branches().branches) add_line(tip);
  } else if (const auto tip = current_tip(repo.branches())) {
    add_line(*tip);
  }
  std::vector<Commit> out;
  // Walking the history, not the set, gives the result its order, whatever order the branches were
  // visited in.
  for (const Commit& c : repo.commits()) {
    if (selected.contains(c.id)) out.push_back(c);
  }
  return out;
}

}  // namespace

void add_version_commands(CommandRegistry& registry) {
  registry.add("commit_snapshot", CommandMode::Heavy, [](ArgReader& args) {
    fs::path path = artwork_arg(args);
    auto message = args.required<std::string>("message");
    auto author = args.required<std::string>("author");
    // Both lists stay unset when the page leaves them out, and commit_changes receives that
    // difference.
    auto paths = args.optional<std::vector<std::string>>("paths");
    auto layers = args.optional<std::vector<std::string>>("layers");
    return [=] {
      return with_locked_repository(path, lock_holder::kCommitting, [&](Repository& repo) {
        return commit_changes(repo, message, author, paths, layers);
      });
    };
  });

  registry.add("list_commits", CommandMode::Plain, [](ArgReader& args) {
    fs::path path = artwork_arg(args);
    const bool all_branches = args.flag("allBranches");
    return [path, all_branches] {
      // The load sits inside the callback so that each attempt reads the repository afresh; a
      // handle loaded once outside would give the same answer on every attempt.
      return read_consistent(repo_dir_for(path), [&]() -> Result<std::vector<Commit>> {
        auto repo = load_repository(path);
        if (!repo) return repo.error();
        return selected_versions(*repo, all_branches);
      });
    };
  });

  registry.add("scan_repository", CommandMode::Plain, [](ArgReader& args) {
    fs::path path = artwork_arg(args);
    return [path]() -> Result<std::vector<ScanEntry>> {
      auto repo = open_without_history(path);
      if (!repo) return repo.error();
      auto changes = load_index_status(*repo);
      if (!changes) return changes.error();
      return scan_entries(std::move(*changes));
    };
  });

  // Unlike saving and setting aside, an empty list here means every change.
  registry.add("discard_changes", CommandMode::Heavy, [](ArgReader& args) {
    fs::path path = artwork_arg(args);
    auto paths = args.required<std::vector<std::string>>("paths");
    return [=] {
      return with_locked_repository(path, lock_holder::kDiscardingChanges, [&](Repository& repo) -> Status {
        const auto tip = current_tip(repo.branches());
        // Discarding goes back to the current tip, so a branch without a version has nothing to
        // return to.
        if (!tip) return CoreError(CoreError::NoSuchCommit, "");
        std::optional<std::vector<std::string>> selected;
        // An empty list leaves the selection unset: [] reverts every change, while a list with one
        // path reverts that path alone.
        if (!paths.empty()) selected = paths;
        return revert_changes(repo, *tip, selected);
      });
    };
  });

  registry.add("undo_last_commit", CommandMode::Heavy, [](ArgReader& args) {
    fs::path path = artwork_arg(args);
    return [path] {
      return with_locked_repository(path, lock_holder::kUndoingLastCommit,
                                    [](Repository& repo) { return undo_commit(repo); });
    };
  });

  registry.add("rollback_to_commit", CommandMode::Heavy, [](ArgReader& args) {
    fs::path path = artwork_arg(args);
    auto commit_id = args.required<std::string>("commitId");
    auto author = args.required<std::string>("author");
    return [=] {
      return with_locked_repository(path, lock_holder::kRollingBack, [&](Repository& repo) -> Result<Commit> {
        auto commit = rollback_to(repo, commit_id, author);
        // Only this one error is turned into the fixed reply for the page; other failures pass
        // through unchanged.
        if (!commit && commit.error().is(CoreError::NothingToCommit))
          return command_failure(std::string(kAlreadyAtThisVersion));
        return commit;
      });
    };
  });

  // Writes the one working file back as that version stored it; the index stays, so the next scan
  // compares the restored file with the last saved version like any other edit.
  registry.add("restore_file", CommandMode::Heavy, [](ArgReader& args) {
    fs::path path = artwork_arg(args);
    auto file = args.required<std::string>("file");
    auto commit_id = args.required<std::string>("commitId");
    return [=] {
      return with_locked_repository(path, lock_holder::kRestoringFile, [&](Repository& repo) -> Status {
        // A repository that carries a note is refused before anything is looked up or written,
        // with the note as the error's text.
        if (repo.note()) return CoreError(CoreError::HistoryDamaged, *repo.note());
        auto content = file_in_version(repo, file, commit_id);
        if (!content) return content.error();
        auto target = working_file_path(repo, file);
        if (!target) return target.error();
        // The write comes last, so a failed version lookup or a refused path leaves the working
        // file untouched.
        auto written = restore_kra_atomically(*target, repo, file, *content);
        if (!written) return written.error();
        return {};
      });
    };
  });
}

}  // namespace ptm

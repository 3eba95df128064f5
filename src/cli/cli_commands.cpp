#include "cli/cli_commands.h"

#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <utility>

#include "foundation/branches.h"
#include "foundation/core_error.h"
#include "foundation/json_record.h"
#include "foundation/repo_lock.h"
#include "store/working_scan.h"
#include "versions/commit.h"
#include "versions/stash.h"
#include "versions/undo.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;

CommandResult failed(const CoreError& error) { return CommandResult::failure(core_error_message(error)); }

// The values of the required options in the order given; the first one absent ends the command.
struct Required {
  std::vector<std::string> values;
  std::optional<std::string> missing;
};

Required read_required(const OptionMap& options, std::initializer_list<std::string_view> names) {
  Required out;
  for (std::string_view name : names) {
    auto value = option_value(options, name);
    if (!value) {
      out.missing = std::string(kMissingRequired) + std::string(name);
      return out;
    }
    out.values.push_back(std::move(*value));
  }
  return out;
}

// The result object of a command, keys sorted by the writer. A writer that fails here was misused,
// which is a fault of this program and ends the run as one.
template <class Fill>
CommandResult answer(Fill&& fill) {
  std::string out;
  JsonWriter w(out, JsonKeyOrder::Sorted);
  w.begin_object();
  fill(w);
  w.end_object();
  if (w.failed()) throw std::logic_error(w.failure());
  return CommandResult::success(std::move(out));
}

CommandResult answer_ok() {
  return answer([](JsonWriter& w) {
    w.key("ok");
    w.boolean(true);
  });
}

// Writing commands: the lock, then the repository with its history. Both are released when this
// returns (the repository first, being the later local), on every way out.
template <class Body>
CommandResult with_history_locked(const std::string& artwork, std::string_view holder, Body&& body) {
  auto lock = acquire_repo_lock(fs::path(artwork), holder);
  if (!lock) return failed(lock.error());
  auto repo = load_repository(fs::path(artwork));
  if (!repo) return failed(repo.error());
  return body(*repo);
}

template <class Body>
CommandResult with_history(const std::string& artwork, Body&& body) {
  auto repo = load_repository(fs::path(artwork));
  if (!repo) return failed(repo.error());
  return body(*repo);
}

template <class Body>
CommandResult for_reading(const std::string& artwork, Body&& body) {
  auto repo = open_without_history(fs::path(artwork));
  if (!repo) return failed(repo.error());
  return body(*repo);
}

void write_change(JsonWriter& w, std::string_view path, std::string_view status) {
  w.begin_object();
  w.key("path");
  w.string(path);
  w.key("status");
  w.string(status);
  w.end_object();
}

CommandResult run_status(const OptionMap& options) {
  auto req = read_required(options, {"repo"});
  if (req.missing) return CommandResult::failure(*req.missing);
  return for_reading(req.values[0], [](Repository& repo) {
    const std::string store = repo.repo_dir.string();
    if (!is_valid_utf8(store)) return CommandResult::failure(std::string(kRepoFolderNotUnicode) + lossy_utf8(store));
    auto changes = scan_working_tree(repo, false);
    if (!changes) return failed(changes.error());
    return answer([&](JsonWriter& w) {
      w.key("branch");
      w.string(repo.branches.current);
      w.key("branches");
      branches_json(repo, w);
      w.key("changes");
      w.begin_array();
      for (const FileChange& change : *changes) write_change(w, change.path, change.status);
      w.end_array();
      w.key("document");
      w.string(repo.doc_meta.relpath);
      w.key("stashes");
      w.u64(repo.stashes.stashes.size());
      w.key("store");
      w.string(store);
    });
  });
}

CommandResult run_commit(const OptionMap& options) {
  auto req = read_required(options, {"repo", "message", "author"});
  if (req.missing) return CommandResult::failure(*req.missing);
  ListOption paths = json_array_option(options, "paths", kRelativePaths);
  if (paths.error) return CommandResult::failure(*paths.error);
  ListOption layers = json_array_option(options, "layers", kLayerIds);
  if (layers.error) return CommandResult::failure(*layers.error);
  return with_history_locked(req.values[0], lock_holder::kCommitting, [&](Repository& repo) {
    auto commit = commit_changes(repo, req.values[1], req.values[2], paths.list, layers.list);
    if (!commit) return failed(commit.error());
    return answer([&](JsonWriter& w) {
      w.key("id");
      w.string(commit->id);
      w.key("message");
      w.string(commit->message);
      w.key("timestamp");
      w.string(commit->timestamp);
    });
  });
}

CommandResult run_branches(const OptionMap& options) {
  auto req = read_required(options, {"repo"});
  if (req.missing) return CommandResult::failure(*req.missing);
  return for_reading(req.values[0], [](Repository& repo) {
    return answer([&](JsonWriter& w) {
      w.key("branches");
      branches_json(repo, w);
      w.key("current");
      w.string(repo.branches.current);
    });
  });
}

CommandResult run_discard(const OptionMap& options) {
  auto req = read_required(options, {"repo"});
  if (req.missing) return CommandResult::failure(*req.missing);
  ListOption paths = json_array_option(options, "paths", kRelativePaths);
  if (paths.error) return CommandResult::failure(*paths.error);
  return with_history_locked(req.values[0], lock_holder::kDiscardingChanges, [&](Repository& repo) {
    const std::optional<std::string> tip = current_tip(repo.branches);
    if (!tip) return CommandResult::failure(std::string(kNothingCommittedYet));
    if (Status reverted = revert_changes(repo, *tip, paths.list); !reverted) return failed(reverted.error());
    return answer_ok();
  });
}

CommandResult run_stash(const OptionMap& options) {
  auto req = read_required(options, {"repo", "author"});
  if (req.missing) return CommandResult::failure(*req.missing);
  const std::string label = option_value(options, "label").value_or(std::string());
  ListOption paths = json_array_option(options, "paths", kRelativePaths);
  if (paths.error) return CommandResult::failure(*paths.error);
  return with_history_locked(req.values[0], lock_holder::kSettingWorkAside, [&](Repository& repo) {
    auto stash = save_stash(repo, label, req.values[1], paths.list);
    if (!stash) return failed(stash.error());
    return answer([&](JsonWriter& w) {
      w.key("files");
      w.u64(stash->files.size());
      w.key("id");
      w.string(stash->id);
      w.key("label");
      w.string(stash->label);
    });
  });
}

CommandResult run_stash_list(const OptionMap& options) {
  auto req = read_required(options, {"repo"});
  if (req.missing) return CommandResult::failure(*req.missing);
  return for_reading(req.values[0], [](Repository& repo) {
    const std::vector<StashSummary> list = stashes_newest_first(repo);
    return answer([&](JsonWriter& w) {
      w.key("stashes");
      w.begin_array();
      for (const StashSummary& stash : list) {
        w.begin_object();
        w.key("author");
        w.string(stash.author);
        w.key("branch");
        w.string(stash.branch);
        w.key("changes");
        w.begin_array();
        for (const StashChange& change : stash.changes) write_change(w, change.path, change.status);
        w.end_array();
        w.key("id");
        w.string(stash.id);
        w.key("label");
        w.string(stash.label);
        w.key("timestamp");
        w.string(stash.timestamp);
        w.end_object();
      }
      w.end_array();
    });
  });
}

using CommandFn = CommandResult (*)(const OptionMap&);

struct CommandRow {
  std::string_view name;
  CommandFn run;
};

constexpr CommandRow kCommands[] = {
    {"status", run_status},   {"commit", run_commit}, {"branches", run_branches},
    {"discard", run_discard}, {"stash", run_stash},   {"stash-list", run_stash_list},
};

}  // namespace

ListOption json_array_option(const OptionMap& options, std::string_view name, std::string_view what) {
  ListOption out;
  auto value = option_value(options, name);
  if (!value) return out;
  auto parsed = parse_json<std::vector<std::string>>(*value);
  if (!parsed) {
    out.error = "bad --" + std::string(name) + " (expected a JSON array of " + std::string(what) +
                "): " + parsed.error().text();
    return out;
  }
  out.list = std::move(*parsed);
  return out;
}

void branches_json(const Repository& repo, JsonWriter& w) {
  w.begin_array();
  for (const auto& [name, tip] : repo.branches.branches) {
    w.begin_object();
    w.key("current");
    w.boolean(name == repo.branches.current);
    w.key("name");
    w.string(name);
    w.key("tip");
    if (tip.empty()) w.null();
    else w.string(tip);
    w.end_object();
  }
  w.end_array();
}

CommandResult dispatch_command(std::string_view command, const OptionMap& options) {
  for (const CommandRow& row : kCommands) {
    if (row.name == command) return row.run(options);
  }
  return CommandResult::failure(std::string(kUnknownCommand) + std::string(command));
}

}  // namespace ptm

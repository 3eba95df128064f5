/*
 * Turns one command name and its option map into one CommandResult. dispatch_command finds the
 * name in a fixed table and calls that row's function, which checks its options before it touches
 * the repository. It then passes a body to a helper that resolves the artwork path and opens the
 * repository, under the lock for commands that write and without it for those that only read. The
 * body calls the library and builds the JSON answer, while a step that fails returns early with
 * its message. The repository lives only as long as the helper's call, so the body must copy what
 * it needs into the answer.
 */
#include "cli/cli_commands.h"

#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <utility>

#include "foundation/core_error.h"
#include "foundation/json_record.h"
#include "foundation/utf8.h"
#include "records/branches.h"
#include "records/file_status.h"
#include "records/repo_lock.h"
#include "records/store_root.h"
#include "store/locked_repository.h"
#include "store/working_scan.h"
#include "versions/branch_ops.h"
#include "versions/commit.h"
#include "versions/history_verify.h"
#include "versions/stash.h"
#include "versions/stash_apply.h"
#include "versions/undo.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;

void text_field(JsonWriter& w, std::string_view key, std::string_view text) {
  w.key(key);
  w.string(text);
}
void count_field(JsonWriter& w, std::string_view key, uint64_t count) {
  w.key(key);
  w.u64(count);
}
void flag_field(JsonWriter& w, std::string_view key, bool flag) {
  w.key(key);
  w.boolean(flag);
}

CommandResult failed(const CoreError& error) { return CommandResult::failure(core_error_message(error)); }

// The values of the required options in the order given; the first one absent ends the command.
struct Required {
  // Positional: values[i] belongs to the i-th name asked for, so the commands index it by the
  // order of their own name list. It is shorter than that list when missing is set.
  std::vector<std::string> values;
  // Holds the finished error message, not the bare option name. Callers test it before they index
  // values.
  std::optional<std::string> missing;
};

// Stops at the first absent name. With {"repo", "message", "author"} and only --repo given, the
// message is "missing required --message" and author is not looked at.
Required read_required(const OptionMap& options, std::initializer_list<std::string_view> names) {
  Required out;
  for (std::string_view name : names) {
    auto value = option_value(options, name);
    // Tests presence, not content: an option given as an empty text passes here and is left to the
    // later steps.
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
  // The filler writes only the fields. It must close each array or object it opens, because the
  // outer object is ended right after it.
  fill(w);
  w.end_object();
  // Tested before the text is handed out, so a broken object is not returned as a success. An
  // exception that leaves the command becomes the "internal error in ptm: " failure in
  // run_in_worker_pool.
  if (w.failed()) throw std::logic_error(w.failure());
  return CommandResult::success(std::move(out));
}

CommandResult answer_ok() {
  return answer([](JsonWriter& w) { flag_field(w, "ok", true); });
}

// The current branch's name after a branch command, with the fixed success flag.
CommandResult answer_current(const Repository& repo) {
  // The name is read after the branch operation, from the same Repository object it worked on, so
  // callers must run the operation first.
  return answer([&](JsonWriter& w) {
    text_field(w, "current", repo.branches().current);
    flag_field(w, "ok", true);
  });
}

using Opener = Result<Repository> (*)(const fs::path& artwork);

// Opens the repository of the artwork, already in its resolved form, for the body; the handle goes
// when this returns.
template <class Body>
CommandResult with_repository_at(Opener open, const fs::path& artwork, Body&& body) {
  auto repo = open(artwork);
  if (!repo) return failed(repo.error());
  // The repository is destroyed when this scope ends, so the body's result must carry its own text
  // and no reference into the repository.
  return body(*repo);
}

// Reading commands. The artwork is resolved here, once: the same file under any spelling of its
// path finds the same history, wherever the program runs.
template <class Body>
CommandResult with_repository(Opener open, const std::string& artwork, Body&& body) {
  return with_repository_at(open, resolve_artwork_path(fs::path(artwork)), std::forward<Body>(body));
}

// Writing commands: the lock, then the repository with its history. The repository is released
// before the lock, and both before this returns, on every way out.
template <class Body>
CommandResult with_history_locked(const std::string& artwork, std::string_view holder, Body&& body) {
  // There are two layers of failure. The outer Result fails with a CoreError, while a body that
  // refuses returns a failed CommandResult inside a successful Result. A discard with nothing
  // committed takes the second way, so the locking function sees it as a finished body.
  auto done = with_locked_repository(resolve_artwork_path(fs::path(artwork)), holder,
                                     [&](Repository& repo) -> Result<CommandResult> { return body(repo); });
  return done ? std::move(*done) : failed(done.error());
}

// Shared by status and stash-list, so a changed file has the same shape in both answers.
void write_change(JsonWriter& w, std::string_view path, std::string_view status) {
  w.begin_object();
  text_field(w, "path", path);
  text_field(w, "status", status);
  w.end_object();
}

CommandResult run_status(const OptionMap& options) {
  auto req = read_required(options, {"repo"});
  if (req.missing) return CommandResult::failure(*req.missing);
  return with_repository(open_without_history, req.values[0], [](Repository& repo) {
    const std::string store = repo.repo_dir().string();
    // cli_main has checked the --repo argument, but this path is the resolved one and may hold
    // other bytes. It is tested before the scan, so no work is spent on an answer that could not
    // be written as JSON text.
    if (!is_valid_utf8(store)) return CommandResult::failure(std::string(kRepoFolderNotUnicode) + lossy_utf8(store));
    auto changes = scan_working_tree(repo, false);
    if (!changes) return failed(changes.error());
    return answer([&](JsonWriter& w) {
      text_field(w, "branch", repo.branches().current);
      w.key("branches");
      branches_json(repo, w);
      w.key("changes");
      w.begin_array();
      for (const FileChange& change : *changes) write_change(w, change.path, status_letter(change.status));
      w.end_array();
      text_field(w, "document", repo.doc_meta().relpath);
      count_field(w, "stashes", repo.stashes().stashes.size());
      text_field(w, "store", store);
    });
  });
}

CommandResult run_commit(const OptionMap& options) {
  auto req = read_required(options, {"repo", "message", "author"});
  if (req.missing) return CommandResult::failure(*req.missing);
  // List options are parsed before the lock is taken, so a malformed one ends the command without
  // opening the repository. An absent option leaves the list unset, while "[]" gives a list that
  // is set but empty; the library call receives that difference.
  ListOption paths = json_array_option(options, "paths", kRelativePaths);
  if (paths.error) return CommandResult::failure(*paths.error);
  ListOption layers = json_array_option(options, "layers", kLayerIds);
  if (layers.error) return CommandResult::failure(*layers.error);
  // Capturing the options by reference is sound because the body has finished before
  // with_history_locked returns.
  return with_history_locked(req.values[0], lock_holder::kCommitting, [&](Repository& repo) {
    auto commit = commit_changes(repo, req.values[1], req.values[2], paths.list, layers.list);
    if (!commit) return failed(commit.error());
    return answer([&](JsonWriter& w) {
      text_field(w, "id", commit->id);
      text_field(w, "message", commit->message);
      text_field(w, "timestamp", commit->timestamp);
    });
  });
}

CommandResult run_branches(const OptionMap& options) {
  auto req = read_required(options, {"repo"});
  if (req.missing) return CommandResult::failure(*req.missing);
  // Names and tips both come from repo.branches(), so the opener without history is enough.
  return with_repository(open_without_history, req.values[0], [](Repository& repo) {
    return answer([&](JsonWriter& w) {
      w.key("branches");
      branches_json(repo, w);
      text_field(w, "current", repo.branches().current);
    });
  });
}

CommandResult run_switch(const OptionMap& options) {
  auto req = read_required(options, {"repo", "branch"});
  if (req.missing) return CommandResult::failure(*req.missing);
  return with_history_locked(req.values[0], lock_holder::kSwitchingBranches, [&](Repository& repo) {
    if (Status switched = checkout_branch(repo, req.values[1]); !switched) return failed(switched.error());
    return answer_current(repo);
  });
}

CommandResult run_create_branch(const OptionMap& options) {
  auto req = read_required(options, {"repo", "name"});
  if (req.missing) return CommandResult::failure(*req.missing);
  // Optional: when it is absent, start_branch receives an unset value rather than an empty name.
  const std::optional<std::string> base = option_value(options, "base");
  return with_history_locked(req.values[0], lock_holder::kCreatingBranch, [&](Repository& repo) {
    if (Status started = start_branch(repo, req.values[1], base); !started) return failed(started.error());
    return answer_current(repo);
  });
}

CommandResult run_discard(const OptionMap& options) {
  auto req = read_required(options, {"repo"});
  if (req.missing) return CommandResult::failure(*req.missing);
  ListOption paths = json_array_option(options, "paths", kRelativePaths);
  if (paths.error) return CommandResult::failure(*paths.error);
  return with_history_locked(req.values[0], lock_holder::kDiscardingChanges, [&](Repository& repo) {
    // Read inside the locked body, from the same repository that revert_changes then works on. A
    // current branch without a version has nothing to go back to, so the command ends here before
    // any file is touched.
    const std::optional<std::string> tip = current_tip(repo.branches());
    if (!tip) return CommandResult::failure(std::string(kNothingCommittedYet));
    if (Status reverted = revert_changes(repo, *tip, paths.list); !reverted) return failed(reverted.error());
    return answer_ok();
  });
}

CommandResult run_stash(const OptionMap& options) {
  auto req = read_required(options, {"repo", "author"});
  if (req.missing) return CommandResult::failure(*req.missing);
  // An absent label and an empty one become the same empty text.
  const std::string label = option_value(options, "label").value_or(std::string());
  ListOption paths = json_array_option(options, "paths", kRelativePaths);
  if (paths.error) return CommandResult::failure(*paths.error);
  return with_history_locked(req.values[0], lock_holder::kSettingWorkAside, [&](Repository& repo) {
    auto stash = save_stash(repo, label, req.values[1], paths.list);
    if (!stash) return failed(stash.error());
    return answer([&](JsonWriter& w) {
      // Counts the files recorded in the saved stash, not the paths asked for, so it also holds
      // when --paths was not given.
      count_field(w, "files", stash->files.size());
      text_field(w, "id", stash->id);
      text_field(w, "label", stash->label);
    });
  });
}

CommandResult run_stash_pop(const OptionMap& options) {
  auto req = read_required(options, {"repo", "id"});
  if (req.missing) return CommandResult::failure(*req.missing);
  return with_history_locked(req.values[0], lock_holder::kBringingBackWork, [&](Repository& repo) {
    auto stash = apply_stash(repo, req.values[1]);
    if (!stash) return failed(stash.error());
    return answer([&](JsonWriter& w) {
      text_field(w, "id", stash->id);
      flag_field(w, "ok", true);
    });
  });
}

CommandResult run_stash_list(const OptionMap& options) {
  auto req = read_required(options, {"repo"});
  if (req.missing) return CommandResult::failure(*req.missing);
  return with_repository(open_without_history, req.values[0], [](Repository& repo) {
    const std::vector<StashSummary> list = stashes_newest_first(repo);
    return answer([&](JsonWriter& w) {
      w.key("stashes");
      w.begin_array();
      for (const StashSummary& stash : list) {
        w.begin_object();
        text_field(w, "author", stash.author);
        text_field(w, "branch", stash.branch);
        w.key("changes");
        w.begin_array();
        // The status is already text here, whereas run_status converts its own through
        // status_letter.
        for (const StashChange& change : stash.changes) write_change(w, change.path, change.status);
        w.end_array();
        text_field(w, "id", stash.id);
        text_field(w, "label", stash.label);
        text_field(w, "timestamp", stash.timestamp);
        w.end_object();
      }
      w.end_array();
    });
  });
}

// Only the exact text "true" asks for a scrub; check takes no lock, as it writes nothing.
CommandResult run_check(const OptionMap& options) {
  auto req = read_required(options, {"repo"});
  if (req.missing) return CommandResult::failure(*req.missing);
  // An absent option compares unequal to the text, so it needs no test of its own. "TRUE" and "1"
  // also leave the scrub off.
  const bool scrub = option_value(options, "scrub") == "true";
  return with_repository(load_repository, req.values[0], [&](Repository& repo) {
    auto report = verify_history(repo, scrub);
    // Only a verification that could not be carried out fails the command; problems it found are
    // part of a successful answer.
    if (!report) return failed(report.error());
    return answer([&](JsonWriter& w) {
      count_field(w, "commitsChecked", report->commits_checked);
      count_field(w, "objectsChecked", report->objects_checked);
      // A history with two problems gives "ok": false here, yet the line goes to standard output
      // with exit status 0. Callers must read this field and not rely on the status.
      flag_field(w, "ok", report->problems.empty());
      w.key("problems");
      w.begin_array();
      for (const CheckProblem& problem : report->problems) {
        w.begin_object();
        text_field(w, "kind", problem.kind);
        text_field(w, "detail", problem.detail);
        w.end_object();
      }
      w.end_array();
      flag_field(w, "scrubPerformed", report->scrub_performed);
      count_field(w, "versionsScrubbed", report->versions_scrubbed);
    });
  });
}

using CommandFn = CommandResult (*)(const OptionMap&);

struct CommandRow {
  std::string_view name;
  CommandFn run;
};

// A command can be reached only through its row here. The usage text in cli_process.h is written
// separately and is not made from this table.
constexpr CommandRow kCommands[] = {
    {"status", run_status},
    {"commit", run_commit},
    {"branches", run_branches},
    {"switch", run_switch},
    {"create-branch", run_create_branch},
    {"discard", run_discard},
    {"stash", run_stash},
    {"stash-pop", run_stash_pop},
    {"stash-list", run_stash_list},
    {"check", run_check},
};

}  // namespace

// At most one of list and error is set on return, and neither when the option is absent. Callers
// must test error before they use list.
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

// Writes only the array, so the caller must have written its key first, as run_status and
// run_branches do.
void branches_json(const Repository& repo, JsonWriter& w) {
  w.begin_array();
  for (const auto& [name, tip] : repo.branches().branches) {
    w.begin_object();
    flag_field(w, "current", name == repo.branches().current);
    text_field(w, "name", name);
    w.key("tip");
    if (tip.empty()) w.null();
    else w.string(tip);
    w.end_object();
  }
  w.end_array();
}

// Names are compared exactly, so "Status" ends as "unknown command: Status". Options that a
// command does not read are ignored without an error.
CommandResult dispatch_command(std::string_view command, const OptionMap& options) {
  for (const CommandRow& row : kCommands) {
    if (row.name == command) return row.run(options);
  }
  return CommandResult::failure(std::string(kUnknownCommand) + std::string(command));
}

}  // namespace ptm

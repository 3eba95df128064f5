/*
 * Checks how ptm turns its arguments into a command, and its failures into one line of error JSON.
 * Most cases start the built program and read its streams, while the walk, the JSON escaping and
 * the worker pool are also called directly in this process. ProcessTest runs tables of arguments
 * against expected messages and then looks for files that a run may have left. The last tests
 * throw from inside a pool job to show that the fault becomes a result and that a held lock is let
 * go.
 */
#include <gtest/gtest.h>
#include <tbb/parallel_for.h>

#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/cli_process.h"
#include "cli/cli_test_support.h"
#include "records/repo_lock.h"

namespace ptm::test {
namespace {

TEST(PtmProcess, NoArgumentsPrintsTheUsageAsTheErrorAndNothingElse) {
  const PtmRun run = run_ptm({});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  // The line feed stands in its own literal because a raw string would keep the backslash and the
  // n as two characters.
  EXPECT_EQ(run.err, R"({"error":"usage: ptm <status|commit|branches|switch|create-branch|discard|stash|stash-pop|stash-list> --repo <path> [...]"})"
                     "\n");
}

struct ArgsCase {
  std::vector<std::string> args;
  std::string message;
};

class ProcessTest : public CliTest {
 protected:
  // Each run ends in the message and writes nothing into the repository.
  void expect_refusals(std::span<const ArgsCase> cases) {
    for (const ArgsCase& c : cases) EXPECT_EQ(ptm(c.args).error(), c.message) << testing::PrintToString(c.args);
    // Looked for once after all the cases, so a failure here does not tell which case wrote the
    // file.
    EXPECT_FALSE(std::filesystem::exists(file("ptm.lock")));
    EXPECT_FALSE(std::filesystem::exists(file("worktree.json")));
  }
};

// How the argument walk reads options, seen through the first check a command makes.
TEST_F(ProcessTest, ArgumentWalkEndsInTheExpectedMessage) {
  const std::string a = art();
  // In the last case the lone byte e9 does not form valid UTF-8 before the dot. The message shows
  // it as ef bf bd, the replacement character, so the error line itself stays valid text.
  const ArgsCase cases[] = {
      {{"status"}, "missing required --repo"},
      {{"status", "--repo"}, "missing required --repo"},                   // a name with nothing after it is dropped
      {{"--repo", a, "status"}, "unknown command: --repo"},                // an option before the command
      {{""}, "unknown command: "},                                         // an empty command
      {{"Status", "--repo", a}, "unknown command: Status"},                // names are case-sensitive
      // The value of --message is "--author" itself; the word after it is a stray word.
      {{"commit", "--repo", a, "--message", "--author", "Ada"}, "missing required --author"},
      {{"commit", "--repo", a, "--message", "m", "--author"}, "missing required --author"},
      {{"commit", "--repo", a, "--message", "m", "-author", "Ada"}, "missing required --author"},
      {{"status", "--repo", "caf\xe9.kra"}, "argument is not valid UTF-8 text: caf\xef\xbf\xbd.kra"},
  };
  expect_refusals(cases);
}

// Required options are looked for in each command's own order, before anything is opened.
TEST_F(ProcessTest, RequiredOptionsAreReadInOrder) {
  const std::string a = art();
  // Where several options are missing, the message names the first one looked for. A commit with
  // only --repo lacks both message and author and reports --message; one without --repo reports
  // that, although the other two are given.
  const ArgsCase cases[] = {
      {{"commit", "--repo", a}, "missing required --message"},
      {{"commit", "--repo", a, "--author", "Ada"}, "missing required --message"},
      {{"commit", "--author", "Ada", "--message", "m"}, "missing required --repo"},
      {{"stash", "--repo", a}, "missing required --author"},
      {{"switch", "--repo", a}, "missing required --branch"},
      {{"create-branch", "--repo", a, "--branch", "x"}, "missing required --name"},
      {{"stash-pop", "--repo", a}, "missing required --id"},
      {{"discard"}, "missing required --repo"},
      {{"stash-list"}, "missing required --repo"},
      {{"check", "--scrub", "true"}, "missing required --repo"},
  };
  expect_refusals(cases);
}

TEST_F(ProcessTest, StrayWordsAndUnreadOptionsAreIgnoredAndTheLastRepeatedOptionWins) {
  const std::string elsewhere = (work_ / "untracked.kra").string();
  const std::vector<std::vector<std::string>> runs = {
      {"branches", "stray", "--repo", art()},
      {"branches", "--colour", "red", "--repo", art(), "word"},
      {"branches", "--", "x", "--repo", art()},
      {"branches", "--repo", elsewhere, "--repo", art()},
  };
  for (const auto& args : runs) {
    // The tip is null because the document is tracked but has no saved version yet.
    EXPECT_EQ(run_ptm(args).json(), R"({"branches":[{"current":true,"name":"main","tip":null}],"current":"main"})")
        << testing::PrintToString(args);
  }
  // The same two paths as in the last run above, in the opposite order: now the untracked one
  // wins, so position decides and not which path is usable.
  const PtmRun last_untracked = run_ptm({"branches", "--repo", art(), "--repo", elsewhere});
  EXPECT_EQ(last_untracked.error().rfind("not tracked yet: ", 0), 0u) << last_untracked.err;
}

TEST(PtmWalk, ValuesAreTakenWhateverTheyHold) {
  // The walk pairs a name with the next word whatever it looks like. Here message takes "", author
  // takes "--repo", and --x has nothing after it and is dropped, which leaves two options and no
  // repo.
  const CommandLine line = parse_command_line({"commit", "--message", "", "--author", "--repo", "--x"});
  EXPECT_EQ(line.command, "commit");
  EXPECT_EQ(option_value(line.options, "message"), "");
  EXPECT_EQ(option_value(line.options, "author"), "--repo");
  EXPECT_EQ(option_value(line.options, "x"), std::nullopt);
  EXPECT_EQ(option_value(line.options, "repo"), std::nullopt);
  EXPECT_EQ(line.options.size(), 2u);
}

TEST(PtmErrorJson, EscapesOnlyWhatJsonNeeds) {
  EXPECT_EQ(error_json("a \"b\" \\ \n\x01 \u2014 caf\u00e9"), "{\"error\":\"a \\\"b\\\" \\\\ \\n\\u0001 \u2014 caf\u00e9\"}");
}

// Faults inside a command come back to the caller as the internal-error message, wherever they
// were raised, and whatever the command held is released on the way out.
TEST(PtmWorkerPool, FaultsBecomeTheInternalErrorMessage) {
  struct Case {
    std::function<CommandResult()> job;
    std::string message;
  };
  const Case cases[] = {
      {[]() -> CommandResult { throw std::runtime_error("broken invariant"); },
       "internal error in ptm: broken invariant"},
      {[]() -> CommandResult {
         // The throw may happen on one of the pool's threads; parallel_for passes it on to its
         // caller, so the success below is never returned.
         tbb::parallel_for(0, 64, [](int i) {
           if (i == 37) throw std::logic_error("tile 37");
         });
         return CommandResult::success("{}");
       },
       "internal error in ptm: tile 37"},
      {[]() -> CommandResult { throw 7; }, "internal error in ptm: unknown panic"},
      {[]() -> CommandResult { throw "fixed text"; }, "internal error in ptm: fixed text"},
      {[]() -> CommandResult { throw std::string("composed ") + "text"; }, "internal error in ptm: composed text"},
  };
  for (const Case& c : cases) {
    const CommandResult result = run_in_worker_pool(c.job);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.text, c.message);
  }
  // A job that does not throw has its result handed back unchanged.
  const CommandResult fine = run_in_worker_pool([] { return CommandResult::success(R"({"ok":true})"); });
  EXPECT_TRUE(fine.ok);
  EXPECT_EQ(fine.text, R"({"ok":true})");
}

TEST_F(ProcessTest, AFaultWhileHoldingTheLockReleasesIt) {
  const CommandResult result = run_in_worker_pool([&]() -> CommandResult {
    // The lock is a local of the job, so unwinding from the throw below destroys it before the
    // pool turns the fault into a result.
    auto lock = acquire_repo_lock(art_, lock_holder::kCommitting);
    if (!lock) return CommandResult::failure(core_error_message(lock.error()));
    throw std::runtime_error("fault while locked");
  });
  EXPECT_EQ(result.text, "internal error in ptm: fault while locked");
  expect_lock_free();
  // Asks again from another process: discard gets past the lock and fails for its own reason, not
  // with the busy message.
  EXPECT_EQ(ptm({"discard", "--repo", art()}).error(), "nothing committed yet \u2014 no version to revert to");
}

}  // namespace
}  // namespace ptm::test

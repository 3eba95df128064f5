/*
 * Runs the check, cleanup and storage statistics commands in a real driver process and compares
 * their answers both as JSON text and as parsed records. The fixture tracks a fresh artwork for
 * each test, save() adds versions to it, and check() and cleanup() then ask about the result. Some
 * tests damage the repository's files or hold its lock from the test process, so the driver meets
 * both as another process's doing. That only works in this order: track, save, then damage or
 * lock.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "commands/command_test_support.h"
#include "commands/driver_session.h"
#include "maintenance/storage_cleanup.h"
#include "maintenance/storage_stats.h"
#include "records/commit_record.h"
#include "records/repo_lock.h"
#include "versions/history_verify.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;
using test::Answer;
using test::Args;
using test::Artwork;
using test::doc;
using test::DriverSession;
using test::path_args;

// keys_of keeps the order of the text, so these lists fix the order of the keys as well as their
// names.
const std::vector<std::string> kCheckKeys = {"commitsChecked", "objectsChecked", "scrubPerformed",
                                             "versionsScrubbed", "problems"};
const std::vector<std::string> kCleanupKeys = {"dryRun",         "commitsRemoved",      "versionsRemoved",
                                               "objectsDeleted", "bytesReclaimed",      "cacheBytesReclaimed",
                                               "trashBytesPruned"};
const std::vector<std::string> kStatsKeys = {"naiveBytes", "actualBytes", "savedBytes", "perVersion"};
const std::vector<std::string> kVersionKeys = {"version",  "commitId",      "message",
                                               "fileCount", "originalBytes", "storedBytes"};

class MaintenanceCommands : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so no test goes on with an artwork
  // that isn't tracked.
  void SetUp() override { ASSERT_TRUE(driver.call("init_repository", path_args(art.path)).ok); }

  // Puts the n-th document in place and saves it.
  Commit save(int n, const std::string& message) {
    // Each save overwrites the same path, so the saves become versions of one artwork.
    test::put_document(doc(n), art.path);
    const Answer a = driver.call(
        "commit_snapshot", Args().text("path", art.path.string()).text("message", message).text("author", "Ann"));
    // ASSERT needs a function that returns void and this one returns a Commit, so a refused save
    // is recorded and the test goes on.
    EXPECT_TRUE(a.ok) << a;
    return test::parsed<Commit>(a.text);
  }
  Answer check(bool scrub) {
    return driver.call("check_repository", Args().text("path", art.path.string()).raw("scrub", scrub ? "true" : "false"));
  }
  // The flag goes in as a bare JSON word; the quoted text "true" would be refused as an invalid
  // argument.
  Answer cleanup(bool dry_run) {
    return driver.call("cleanup_repository",
                       Args().text("path", art.path.string()).raw("dryRun", dry_run ? "true" : "false"));
  }
  fs::path repo() { return test::repo_dir_in(art.dir); }

  // One driver process serves the whole test. Its destructor expects exit status 0, so a driver
  // that crashed also fails the test at the end.
  DriverSession driver;
  Artwork art{doc(1)};
};

TEST_F(MaintenanceCommands, CheckOfAHealthyHistoryWithAndWithoutScrub) {
  save(1, "one");
  save(2, "two");
  save(3, "three");
  const Answer plain = check(false);
  ASSERT_TRUE(plain.ok) << plain;
  EXPECT_EQ(test::keys_of(plain.text), kCheckKeys);
  const auto report = test::parsed<CheckReport>(plain.text);
  EXPECT_EQ(report.commits_checked, 3u);
  EXPECT_GT(report.objects_checked, 0u);
  EXPECT_FALSE(report.scrub_performed);
  EXPECT_EQ(report.versions_scrubbed, 0u);
  // Comparing the end of the text shows that problems is the last key and that an empty list is
  // written as [].
  EXPECT_TRUE(plain.text.ends_with(",\"problems\":[]}")) << plain;

  const auto scrubbed = test::parsed<CheckReport>(check(true).text);
  EXPECT_TRUE(scrubbed.scrub_performed);
  EXPECT_GT(scrubbed.versions_scrubbed, 0u);
  // A scrub reads further into the versions but must not change how many objects are counted.
  EXPECT_EQ(scrubbed.objects_checked, report.objects_checked);
  EXPECT_TRUE(scrubbed.problems.empty());
}

// Damage the check can describe is its answer, not a failure of the command.
TEST_F(MaintenanceCommands, CheckReportsDamageAsProblems) {
  save(1, "one");
  save(2, "two");
  // The broken line goes after the good ones, so both commits stay readable and commits_checked is
  // still 2 below.
  test::write_all(repo() / "commits.log", test::text_of(repo() / "commits.log") + "{broken\n");
  std::vector<fs::path> objects;
  // Paths are collected first and removed afterwards, because it is unspecified whether a
  // directory iterator notices files removed during its walk.
  for (const auto& e : fs::recursive_directory_iterator(repo() / "objects"))
    if (e.is_regular_file()) objects.push_back(e.path());
  ASSERT_FALSE(objects.empty());
  for (const fs::path& p : objects) fs::remove(p);

  const Answer a = check(true);
  ASSERT_TRUE(a.ok) << a;
  const auto report = test::parsed<CheckReport>(a.text);
  // Many missing objects give many problems of one kind, so only the presence of each kind is
  // asserted, not a count.
  std::set<std::string> kinds;
  for (const CheckProblem& p : report.problems) {
    kinds.insert(p.kind);
    EXPECT_FALSE(p.detail.empty()) << p.kind;
  }
  EXPECT_TRUE(kinds.contains("badLogLine")) << a;
  EXPECT_TRUE(kinds.contains("missingObject")) << a;
  EXPECT_EQ(report.commits_checked, 2u);
}

TEST_F(MaintenanceCommands, DryRunBesideAnotherWriterAndTheRealRunAfterIt) {
  save(1, "one");
  save(2, "two");
  save(3, "three");
  // Undoing the third commit gives the cleanup something to remove; with nothing to remove,
  // comparing estimate and real run would prove little.
  ASSERT_TRUE(driver.call("undo_last_commit", path_args(art.path)).ok);
  Answer dry;
  {
    // The test process holds the lock itself, which makes it another process to the driver. The
    // block ends the holder's life, and the real run further down depends on that.
    auto held = acquire_repo_lock_in(repo(), art.path, "committing");
    ASSERT_TRUE(held.ok());
    dry = cleanup(true);
    ASSERT_TRUE(dry.ok) << dry;
    // The dry run has just answered despite the held lock, while the real run is turned away with
    // the artwork's name and the holder's label.
    const Answer real = cleanup(false);
    EXPECT_TRUE(real.text.starts_with("repository is busy (locked by another process): art.kra \u2014 committing"))
        << real;
  }
  EXPECT_EQ(test::keys_of(dry.text), kCleanupKeys);
  const auto estimate = test::parsed<CleanupReport>(dry.text);
  EXPECT_TRUE(estimate.dry_run);
  EXPECT_EQ(estimate.trash_bytes_pruned, 0u);
  EXPECT_GT(estimate.versions_removed + estimate.objects_deleted + estimate.commits_removed, 0u) << dry;

  const Answer real = cleanup(false);
  ASSERT_TRUE(real.ok) << real;
  const auto done = test::parsed<CleanupReport>(real.text);
  EXPECT_FALSE(done.dry_run);
  // The estimate is what the real run then removed.
  EXPECT_EQ(done.commits_removed, estimate.commits_removed);
  EXPECT_EQ(done.versions_removed, estimate.versions_removed);
  EXPECT_EQ(done.objects_deleted, estimate.objects_deleted);
  EXPECT_EQ(done.bytes_reclaimed, estimate.bytes_reclaimed);
  // An estimate of zero shows that the real run left nothing to remove, and the scrub after it
  // shows that nothing still needed was taken.
  const auto again = test::parsed<CleanupReport>(cleanup(true).text);
  EXPECT_EQ(again.versions_removed + again.objects_deleted + again.commits_removed, 0u);
  EXPECT_EQ(test::parsed<CheckReport>(check(true).text).problems, std::vector<CheckProblem>{});
  // The real run released the lock.
  EXPECT_TRUE(acquire_repo_lock_in(repo(), art.path, "committing").ok());
}

TEST_F(MaintenanceCommands, CleanupOfADamagedHistoryAnswersTheTextThePageRecognises) {
  const Commit first = save(1, "one");
  const fs::path branches = repo() / "branches.json";
  std::string table = test::text_of(branches);
  const size_t at = table.find(first.id);
  ASSERT_NE(at, std::string::npos) << table;
  // The table stays well-formed JSON, but the branch now names a commit that was never saved.
  table.replace(at, first.id.size(), "0123456789ab");
  test::write_all(branches, table);
  for (bool dry_run : {true, false}) {
    const Answer a = cleanup(dry_run);
    EXPECT_FALSE(a.ok) << a;
    // Only the start and the end are fixed; the detail between them may vary with the damage.
    EXPECT_TRUE(a.text.starts_with("version history is damaged: ")) << a;
    EXPECT_TRUE(a.text.ends_with(". Run Check for problems (Settings \u2192 Storage) to see what's wrong")) << a;
  }
  EXPECT_TRUE(acquire_repo_lock_in(repo(), art.path, "committing").ok()) << "a failed cleanup still releases the lock";
}

TEST_F(MaintenanceCommands, StorageStatsPerVersionInCommitOrder) {
  const Answer empty = driver.call("repo_storage_stats", path_args(art.path));
  ASSERT_TRUE(empty.ok) << empty;
  EXPECT_EQ(test::keys_of(empty.text), kStatsKeys);
  EXPECT_TRUE(empty.text.ends_with(",\"perVersion\":[]}")) << empty;

  // Braced initialisers are evaluated from left to right, so the saves happen in list order and
  // commits[i] belongs to version i + 1.
  const std::vector<Commit> commits = {save(1, "one"), save(2, "two"), save(3, "three")};
  const Answer a = driver.call("repo_storage_stats", path_args(art.path));
  ASSERT_TRUE(a.ok) << a;
  // The searched text is 13 characters long, so list_at is the opening bracket, and the final - 1
  // drops the object's closing brace. In {"perVersion":[1]}, 18 characters long, find gives 1,
  // list_at is 14 and the length is 3, which leaves [1].
  const size_t list_at = a.text.find("\"perVersion\":") + 13;
  const auto per_version = test::elements_of(std::string_view(a.text).substr(list_at, a.text.size() - list_at - 1));
  // This must stop the test on a wrong size, since the entries are indexed right after it.
  ASSERT_EQ(per_version.size(), 3u) << a;
  EXPECT_EQ(test::keys_of(per_version[0]), kVersionKeys);
  const auto stats = test::parsed<StorageStats>(a.text);
  uint64_t naive = 0;
  // The index starts at 0 but versions and documents start at 1: for i = 0 the entry must be
  // version 1 with the size of doc(1).
  for (size_t i = 0; i < 3; ++i) {
    const VersionStorage& v = stats.per_version[i];
    EXPECT_EQ(v.version, i + 1);
    EXPECT_EQ(v.commit_id, commits[i].id);
    EXPECT_EQ(v.message, commits[i].message);
    EXPECT_EQ(v.file_count, 1u);
    EXPECT_EQ(v.original_bytes, fs::file_size(doc(static_cast<int>(i) + 1)));
    EXPECT_EQ(v.stored_bytes, commits[i].stored_bytes);
    naive += v.original_bytes;
  }
  EXPECT_EQ(stats.naive_bytes, naive);
  EXPECT_GT(stats.actual_bytes, 0u);
  // The saving stops at 0 instead of wrapping round as an unsigned number: naive 300 and actual
  // 130 give 170, naive 100 and actual 130 give 0.
  EXPECT_EQ(stats.saved_bytes, stats.naive_bytes > stats.actual_bytes ? stats.naive_bytes - stats.actual_bytes : 0);
}

TEST(MaintenanceCommandsUntracked, ReadersSayNotTrackedAndTheRealCleanupFailsAtTheLockFile) {
  DriverSession driver;
  Artwork art(doc(2));
  const std::string path = art.path.string();
  const std::pair<const char*, std::string> readers[] = {
      {"check_repository", Args().text("path", path).raw("scrub", "false")},
      {"repo_storage_stats", path_args(art.path)},
      {"cleanup_repository", Args().text("path", path).raw("dryRun", "true")},
  };
  for (const auto& [command, args] : readers)
    EXPECT_EQ(driver.call(command, args).text, "not tracked yet: " + path) << command;
  // The real cleanup goes for the lock before it looks for a history, so its error is about
  // ptm.lock in a folder that doesn't exist. The pattern leaves the name of the history folder
  // open.
  const Answer real = driver.call("cleanup_repository", Args().text("path", path).raw("dryRun", "false"));
  EXPECT_TRUE(std::regex_match(real.text, std::regex(".*/\\.ptm/[^/]+/ptm\\.lock: No such file or directory \\(os error 2\\)")))
      << real;
  // Neither the readers nor the failed cleanup may create the history folder.
  EXPECT_FALSE(fs::exists(art.dir / ".ptm"));
}

// The flags are required booleans: a call that leaves one out or sends null runs nothing.
TEST(MaintenanceCommandsUntracked, TheFlagsAreRequired) {
  DriverSession driver;
  struct FlagCase {
    const char* command;
    const char* key;
    const char* value;  // nullptr: left out
  };
  const FlagCase cases[] = {
      {"check_repository", "scrub", nullptr},
      {"check_repository", "scrub", "null"},
      {"cleanup_repository", "dryRun", nullptr},
      {"cleanup_repository", "dryRun", "\"true\""},
  };
  for (const auto& c : cases) {
    Args args;
    // This path doesn't exist, yet the answer is about the flag, so arguments are refused before
    // the path matters.
    args.text("path", "/nowhere/art.kra");
    if (c.value) args.raw(c.key, c.value);
    const Answer a = driver.call(c.command, args);
    EXPECT_TRUE(a.text.starts_with("invalid args `" + std::string(c.key) + "` for command `" + c.command + "`: "))
        << a;
  }
}

}  // namespace
}  // namespace ptm

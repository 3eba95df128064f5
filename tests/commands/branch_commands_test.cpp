/*
 * Drives the branch commands by name through a driver session and compares their answers, mostly
 * as exact text. The fixture sets up a repository around one artwork before each test, and its
 * helpers put a numbered document on disk, commit it or call a command. The repository and the
 * artwork on disk carry the state from call to call, so the order inside a test matters: a commit
 * lands on whichever branch is current, and a document put on disk without a commit counts as
 * unsaved work until it is discarded.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commands/command_test_support.h"
#include "commands/driver_session.h"
#include "documents/kra_rebuild.h"
#include "records/commit_record.h"
#include "records/repo_lock.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;
using test::Answer;
using test::Args;
using test::Artwork;
using test::DriverSession;
using test::path_args;
using test::doc;

// Compared with the whole answer, so creating, switching and merging must refuse in exactly these
// words.
constexpr std::string_view kUnsaved = "unsaved changes: save or discard your work before switching branches";

class BranchCommands : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs on an artwork without a
  // repository.
  void SetUp() override { ASSERT_TRUE(driver.call("init_repository", path_args(art.path)).ok); }

  // Overwrites the artwork with document n first, so unsaved work from an earlier step is lost and
  // the artwork matches the new tip afterwards. A failed commit is reported with EXPECT because
  // ASSERT needs a function returning void.
  Commit commit(int n) {
    test::put_document(doc(n), art.path);
    const Answer a =
        driver.call("commit_snapshot", Args().text("path", art.path.string()).text("message", "m").text("author", "Ann"));
    EXPECT_TRUE(a.ok) << a;
    return test::parsed<Commit>(a.text);
  }
  std::string list() { return driver.call("list_branches", path_args(art.path)).text; }
  // Base and commit go in as raw JSON: the default is a real null, and a string must bring its own
  // quotes, as in "\"first\"". The name is passed as plain text.
  Answer create(const std::string& name, std::string_view base = "null", std::string_view commit = "null") {
    return driver.call("create_branch",
                       Args().text("path", art.path.string()).text("name", name).raw("base", base).raw("commit", commit));
  }
  Answer by_name(const char* command, const std::string& name) {
    return driver.call(command, Args().text("path", art.path.string()).text("name", name));
  }
  Answer merge(const std::string& source) {
    return driver.call("merge_branch", Args().text("path", art.path.string()).text("source", source).text("author", "Cy"));
  }
  // Gives "[]" while the artwork matches the current tip, and one entry with status M once it
  // differs.
  std::string scan() { return driver.call("scan_repository", path_args(art.path)).text; }
  fs::path repo() { return test::repo_dir_in(art.dir); }

  // Does no escaping, so it suits commit ids but not free text.
  static std::string quoted(const std::string& id) { return "\"" + id + "\""; }

  DriverSession driver;
  Artwork art{doc(1)};
};

TEST_F(BranchCommands, CreatingFromTheCurrentTipWritesOnlyTheBranchTable) {
  EXPECT_EQ(list(), R"([{"name":"main","tip":null,"current":true}])");
  // Without a version the new branch has none either.
  EXPECT_EQ(create("first").text, R"([{"name":"first","tip":null,"current":true},{"name":"main","tip":null,"current":false}])");
  // Creating "first" also made it current, so this commit moves its tip and main stays without
  // one.
  const Commit saved = commit(1);

  // Unsaved work does not matter when the working folder stays as it is.
  test::put_document(doc(2), art.path);
  // Taken before the create, so the checks below can show that the index and the log keep their
  // bytes and that the backup holds the table as it was.
  const std::string index = test::text_of(repo() / "index.json");
  const std::string log = test::text_of(repo() / "commits.log");
  const std::string table = test::text_of(repo() / "branches.json");
  // The name is trimmed to "hair". Naming the current branch as base counts as staying put, which
  // is why the unsaved document 2 does not block it.
  EXPECT_EQ(create("  hair\t", "\"first\"").text,
            R"([{"name":"first","tip":")" + saved.id + R"(","current":false},{"name":"hair","tip":")" + saved.id +
                R"(","current":true},{"name":"main","tip":null,"current":false}])");
  EXPECT_EQ(test::text_of(repo() / "branches.json.bak"), table);
  EXPECT_EQ(test::text_of(repo() / "index.json"), index);
  EXPECT_EQ(test::text_of(repo() / "commits.log"), log);
  EXPECT_EQ(create("hair").text, "branch already exists: hair");
  // Trimming leaves nothing of this name, so it fails the length rule.
  EXPECT_EQ(create(" \t ").text, "invalid branch name: use 1-60 characters");
  EXPECT_EQ(create("a/b").text, "invalid branch name: avoid slashes, quotes, and punctuation like : * ? < > |");

  // Another base, or a version, moves the working folder, which needs it clean.
  EXPECT_EQ(create("alt", "\"first\"").text, kUnsaved);
  // Both "first" and this version are the tip hair already has, yet both are refused: what was
  // asked for decides, not whether the artwork would change.
  EXPECT_EQ(create("at", "null", quoted(saved.id)).text, kUnsaved);
  // Main is in the list but has no version to start from, so it is answered like an unknown name.
  // The artwork is still unsaved here, so the lookup comes before that check.
  EXPECT_EQ(create("x", "\"main\"").text, "no such branch: main");
  EXPECT_EQ(create("x", "\"nope\"").text, "no such branch: nope");
  EXPECT_EQ(create("x", "null", "\"\"").text, "no such commit: ");
  EXPECT_EQ(scan(), R"([{"change":{"path":"art.kra","status":"M"},"staged":false}])");
}

TEST_F(BranchCommands, StartingAtAVersionOrAnotherBranchSwitchesTheWorkingArtwork) {
  const Commit first = commit(1);
  ASSERT_TRUE(create("hair").ok);
  const Commit second = commit(2);

  // A version to start at wins; the base is not even looked at.
  const Answer at = create("Sketch", "\"no such base\"", quoted(first.id));
  ASSERT_TRUE(at.ok) << at;
  // The artwork held document 2 until now, so an empty scan means it was rewritten to match the
  // first version.
  EXPECT_EQ(scan(), "[]");
  ASSERT_TRUE(create("alt", "\"hair\"").ok);
  EXPECT_EQ(scan(), "[]");
  // Names sort by byte value, which puts the capital S of Sketch ahead of alt.
  EXPECT_EQ(list(), R"([{"name":"Sketch","tip":")" + first.id + R"(","current":false},{"name":"alt","tip":")" + second.id +
                        R"(","current":true},{"name":"hair","tip":")" + second.id +
                        R"(","current":false},{"name":"main","tip":")" + first.id + R"(","current":false}])");
}

TEST_F(BranchCommands, SwitchingNeedsACleanArtworkUnlessItStaysOnTheBranch) {
  const Commit first = commit(1);
  ASSERT_TRUE(create("side").ok);
  const Commit second = commit(2);
  // Document 3 matches neither tip, so it is unsaved work on both branches.
  test::put_document(doc(3), art.path);
  const std::string before = list();
  // Switching to the branch already current changes nothing and answers with the list, even with
  // unsaved work.
  EXPECT_EQ(by_name("switch_branch", "side").text, before);
  EXPECT_EQ(by_name("switch_branch", "main").text, kUnsaved);
  EXPECT_EQ(by_name("switch_branch", "nope").text, "no such branch: nope");
  EXPECT_EQ(list(), before);

  // An empty list of paths still discards the artwork's changes; without this step the switch
  // below would be refused again.
  ASSERT_EQ(driver.call("discard_changes", Args().text("path", art.path.string()).raw("paths", "[]")).text, "null");
  EXPECT_EQ(by_name("switch_branch", "main").text, R"([{"name":"main","tip":")" + first.id +
                                                      R"(","current":true},{"name":"side","tip":")" + second.id +
                                                      R"(","current":false}])");
  EXPECT_EQ(scan(), "[]");
  // Compares the maindoc.xml inside the two files, so the result does not depend on how the
  // archives are packed.
  EXPECT_EQ(read_kra_member(test::read_all(art.path), "maindoc.xml").value(),
            read_kra_member(test::read_all(doc(1)), "maindoc.xml").value());
}

TEST_F(BranchCommands, MergingFastForwardsOrSavesAMergeVersion) {
  const Commit first = commit(1);
  ASSERT_TRUE(create("side").ok);
  const Commit second = commit(2);
  // Main is still at the first version, the parent of side's tip, so merging side can simply move
  // main forward.
  ASSERT_TRUE(by_name("switch_branch", "main").ok);

  EXPECT_EQ(merge("main").text, "nothing to merge: a branch cannot be merged into itself");
  EXPECT_EQ(merge("nope").text, "no such branch: nope");
  const Answer forward = merge("side");
  ASSERT_TRUE(forward.ok) << forward;
  const Commit moved = test::parsed<Commit>(forward.text);
  EXPECT_EQ(moved, second) << "the source's tip as saved, the author not used";
  EXPECT_EQ(list(), R"([{"name":"main","tip":")" + second.id + R"(","current":true},{"name":"side","tip":")" + second.id +
                        R"(","current":false}])");
  // Both tips are now the same version, so there is nothing left to bring over.
  EXPECT_EQ(merge("side").text, "nothing to merge: side is already part of main");

  // Both lines move on; the merge version has both tips as parents, current first.
  const Commit on_main = commit(3);
  // Side is still at the second version, so the next commit makes the two branches fork from
  // there.
  ASSERT_TRUE(by_name("switch_branch", "side").ok);
  const Commit on_side = commit(4);
  test::put_document(doc(5), art.path);
  EXPECT_EQ(merge("main").text, kUnsaved);
  ASSERT_EQ(driver.call("discard_changes", Args().text("path", art.path.string()).raw("paths", "[]")).text, "null");
  const Answer merged = merge("main");
  ASSERT_TRUE(merged.ok) << merged;
  const Commit version = test::parsed<Commit>(merged.text);
  EXPECT_EQ(version.message, "Merge main into side");
  EXPECT_EQ(version.author, "Cy");
  EXPECT_EQ(version.branch, "side");
  EXPECT_EQ(version.parents, (std::vector<std::string>{on_side.id, on_main.id}));
  EXPECT_FALSE(version.restored_from.has_value());
  // The artwork on disk already matches the merge version, so no further switch is needed.
  EXPECT_EQ(scan(), "[]");

  // The version from main comes in through the second parent and is listed before side's own, in
  // the order of saving. The shared second version appears once.
  const Answer line = driver.call("list_commits", path_args(art.path));
  std::vector<std::string> ids;
  for (const Commit& c : test::parsed<std::vector<Commit>>(line.text)) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{first.id, second.id, on_main.id, on_side.id, version.id}));
}

TEST_F(BranchCommands, DeletingRemovesTheNameOnlyAndNeverMainOrTheCurrentBranch) {
  commit(1);
  // Differs from main in case alone and is accepted, so names are case-sensitive and the ban on
  // deleting main does not cover it.
  ASSERT_TRUE(create("Main").ok);
  const Commit kept = commit(2);
  ASSERT_TRUE(create("other").ok);
  // The current branch is "other" here, so main is refused for its name and not for being in use.
  EXPECT_EQ(by_name("delete_branch", "main").text, "cannot delete the main branch");
  EXPECT_EQ(by_name("delete_branch", "other").text, "cannot delete the branch you are working on");
  EXPECT_EQ(by_name("delete_branch", "nope").text, "no such branch: nope");

  // Unsaved work stays as it is.
  test::put_document(doc(3), art.path);
  const Answer left = by_name("delete_branch", "Main");
  ASSERT_TRUE(left.ok) << left;
  // The search is case-sensitive, so the "main" still in the list does not match.
  EXPECT_EQ(left.text.find("\"Main\""), std::string::npos) << left;
  EXPECT_EQ(left.text, list());
  EXPECT_NE(test::text_of(repo() / "commits.log").find(kept.id), std::string::npos) << "versions stay in the history";
  EXPECT_NE(test::text_of(repo() / "ops.log").find(R"("op":"branch_delete")"), std::string::npos);
  EXPECT_EQ(scan(), R"([{"change":{"path":"art.kra","status":"M"},"staged":false}])");
}

TEST_F(BranchCommands, UntrackedArtworksAndBusyRepositories) {
  // This artwork is not given to init_repository, so it has no repository.
  Artwork other(doc(1), "other.kra");
  EXPECT_EQ(driver.call("list_branches", path_args(other.path)).text, "not tracked yet: " + other.path.string());
  commit(1);
  const std::string before = list();
  // The test holds the lock itself, and the last argument is the text that ends the expected busy
  // message.
  auto held = acquire_repo_lock_in(repo(), art.path, "rolling back");
  ASSERT_TRUE(held.ok());
  // Merging main into itself and deleting main would be refused anyway. Getting the busy answer
  // instead shows that the lock is taken before those checks.
  const std::pair<const char*, std::string> writers[] = {
      {"create_branch", Args().text("path", art.path.string()).text("name", "n")},
      {"switch_branch", Args().text("path", art.path.string()).text("name", "main")},
      {"merge_branch", Args().text("path", art.path.string()).text("source", "main").text("author", "a")},
      {"delete_branch", Args().text("path", art.path.string()).text("name", "main")},
  };
  for (const auto& [command, args] : writers) {
    const Answer a = driver.call(command, args);
    EXPECT_TRUE(a.text.starts_with("repository is busy (locked by another process): art.kra \u2014 rolling back")) << a;
    // One set of arguments serves the four commands, so it carries keys that some of them do not
    // need.
    const std::string other_args = Args().text("path", other.path.string()).text("name", "n").text("source", "s").text("author", "a");
    const Answer untracked = driver.call(command, other_args);
    EXPECT_TRUE(untracked.text.ends_with("/ptm.lock: No such file or directory (os error 2)")) << untracked;
  }
  // Reading the list works while the lock is held, and none of the refused commands changed it.
  EXPECT_EQ(list(), before);
}

}  // namespace
}  // namespace ptm

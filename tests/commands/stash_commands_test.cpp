/*
 * Drives the commands that set unsaved artwork work aside, list it, bring it back and drop it, and
 * checks their literal JSON or error replies. The usual path is to commit a version, put another
 * document over the file, set that work aside, then list, drop or pop it. A commit has to come
 * first, because setting work aside returns the artwork to its saved version. The entries live on
 * disk in stashes.json, so refused calls are also checked by comparing that file before and after.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "commands/command_test_support.h"
#include "commands/driver_session.h"
#include "documents/kra_rebuild.h"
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

// Each test starts with an artwork that is tracked but has no version yet, so a test that needs a
// saved state must call commit() itself.
class StashCommands : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(driver.call("init_repository", path_args(art.path)).ok); }

  void commit() {
    const Answer a =
        driver.call("commit_snapshot", Args().text("path", art.path.string()).text("message", "m").text("author", "Ann"));
    ASSERT_TRUE(a.ok) << a;
  }
  // The paths argument is raw JSON, not text: null takes every change, a list takes only the files
  // it names, and an empty list takes nothing.
  Answer stash(const std::string& label, std::string_view paths = "null") {
    return driver.call("create_stash", Args()
                                           .text("path", art.path.string())
                                           .text("label", label)
                                           .text("author", "Bo")
                                           .raw("paths", paths));
  }
  // The ids of a set-aside list, in its order.
  static std::vector<std::string> ids(const Answer& list) {
    std::vector<std::string> out;
    for (const auto& entry : test::elements_of(list.text)) {
      JsonReader in(entry);
      JsonCursor cursor;
      std::string_view key;
      bool done;
      std::string id;
      // Only the first member of each entry is read, so this relies on "id" being written first.
      // An entry that starts with another key is skipped, which shows up as a wrong size in the
      // callers.
      if (in.begin_object() && in.next_member(cursor, key, done) && key == "id" && in.read_text(id)) out.push_back(id);
    }
    return out;
  }
  std::string scan() { return driver.call("scan_repository", path_args(art.path)).text; }
  fs::path repo() { return test::repo_dir_in(art.dir); }

  DriverSession driver;
  Artwork art{doc(1)};
};

TEST_F(StashCommands, SettingWorkAsideListsItNewestFirstAndCleansTheWorkingArtwork) {
  EXPECT_EQ(driver.call("list_stashes", path_args(art.path)).text, "[]");
  // Without a version there is nothing to return the artwork to. The current version id is empty,
  // so nothing follows the colon.
  EXPECT_EQ(stash("early").text, "no such commit: ");
  commit();
  EXPECT_EQ(stash("nothing yet").text, "nothing to commit");
  test::put_document(doc(2), art.path);
  // Work is waiting here, yet an empty list or a list naming only other files selects none of it.
  // The answer is the same as for an unchanged artwork.
  EXPECT_EQ(stash("none chosen", "[]").text, "nothing to commit");
  EXPECT_EQ(stash("not that one", R"(["other.kra"])").text, "nothing to commit");

  const Answer first = stash("");
  ASSERT_TRUE(first.ok) << first;
  ASSERT_EQ(ids(first).size(), 1u);
  EXPECT_TRUE(std::regex_match(first.text,
                               std::regex(R"(\[\{"id":"[0-9a-f]{12}","label":"","author":"Bo","timestamp":")"
                                          R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","branch":"main",)"
                                          R"("changes":\[\{"path":"art\.kra","status":"M"\}\]\}\])")))
      << first;
  // The changed document has moved into the entry, so the working file matches the saved version
  // again.
  EXPECT_EQ(scan(), "[]");

  // A missing file counts as work too: it is set aside with status D, and the artwork is written
  // back from the saved version.
  fs::remove(art.path);
  const Answer second = stash("gone", R"(["art.kra"])");
  ASSERT_TRUE(second.ok) << second;
  const auto listed = ids(second);
  ASSERT_EQ(listed.size(), 2u);
  // The new entry goes to the front, pushing the earlier one from index 0 to index 1.
  EXPECT_EQ(listed[1], ids(first)[0]);
  EXPECT_NE(second.text.find(R"("label":"gone","author":"Bo")"), std::string::npos);
  EXPECT_NE(second.text.find(R"("changes":[{"path":"art.kra","status":"D"}])"), std::string::npos) << second;
  EXPECT_TRUE(fs::exists(art.path)) << "the deleted artwork is back as saved";
  EXPECT_EQ(driver.call("list_stashes", path_args(art.path)).text, second.text);
}

TEST_F(StashCommands, DroppingRemovesOneEntryOrAllAndKeepsTheOthersInOrder) {
  commit();
  std::vector<std::string> made;
  for (int v : {2, 3, 4}) {
    test::put_document(doc(v), art.path);
    const Answer a = stash("v" + std::to_string(v));
    ASSERT_TRUE(a.ok) << a;
    // Inserting at the front mirrors the newest-first order of the list, so made ends up holding
    // the ids of v4, v3 and v2.
    made.insert(made.begin(), ids(a)[0]);
  }
  // The raw text is kept so that the two failing drops below can be shown to leave the file
  // untouched, byte for byte.
  const std::string file_before = test::text_of(repo() / "stashes.json");
  EXPECT_EQ(driver.call("drop_stash", Args().text("path", art.path.string()).text("id", "nope")).text,
            "no such stash: nope");
  // Ids must match in full: the first six of the twelve characters are refused even though they
  // begin an existing id.
  EXPECT_EQ(driver.call("drop_stash", Args().text("path", art.path.string()).text("id", made[1].substr(0, 6))).text,
            "no such stash: " + made[1].substr(0, 6));
  EXPECT_EQ(test::text_of(repo() / "stashes.json"), file_before);

  const Answer left = driver.call("drop_stash", Args().text("path", art.path.string()).text("id", made[1]));
  ASSERT_TRUE(left.ok) << left;
  // Dropping the middle entry, v3, leaves v4 and v2 in their former order.
  EXPECT_EQ(ids(left), (std::vector<std::string>{made[0], made[2]}));
  EXPECT_EQ(driver.call("list_stashes", path_args(art.path)).text, left.text);

  EXPECT_EQ(driver.call("drop_all_stashes", path_args(art.path)).text, "2");
  EXPECT_EQ(driver.call("list_stashes", path_args(art.path)).text, "[]");
  // Written even when there is nothing to remove.
  test::write_all(repo() / "stashes.json", "{ \"stashes\" : [ ] }");
  EXPECT_EQ(driver.call("drop_all_stashes", path_args(art.path)).text, "0");
  // The spaces put in by hand are gone, which proves the file was rewritten although the count was
  // 0.
  EXPECT_EQ(test::text_of(repo() / "stashes.json"), R"({"stashes":[]})");
}

TEST_F(StashCommands, PoppingBringsWorkBackAndMergesLayersIntoAnArtworkChangedMeanwhile) {
  Artwork scene(test::fixture("layers/scene-saved.kra"), "scene.kra");
  ASSERT_TRUE(driver.call("init_repository", path_args(scene.path)).ok);
  ASSERT_TRUE(driver.call("commit_snapshot",
                          Args().text("path", scene.path.string()).text("message", "m").text("author", "Ann"))
                  .ok);
  auto pop = [&](const std::string& id) {
    return driver.call("pop_stash", Args().text("path", scene.path.string()).text("id", id));
  };
  // Returns the whole list after setting aside, so index 0 is the entry just made. The check is an
  // EXPECT because ASSERT macros can't be used in a function that returns a value.
  auto aside = [&](const char* label) {
    const Answer a = driver.call(
        "create_stash", Args().text("path", scene.path.string()).text("label", label).text("author", "Bo"));
    EXPECT_TRUE(a.ok) << a;
    return ids(a);
  };

  test::put_document(test::fixture("layers/scene-aside.kra"), scene.path);
  const auto moon = aside("moon");
  // Setting the first entry aside restored the saved scene, so the same edits have to be put back
  // before a second entry can be made.
  test::put_document(test::fixture("layers/scene-aside.kra"), scene.path);
  const auto both = aside("again");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(pop("nope").text, "no such stash: nope");

  // Painted meanwhile: the set-aside layers come back on top of the new work.
  test::put_document(test::fixture("layers/scene-meanwhile.kra"), scene.path);
  const Answer left = pop(moon[0]);
  ASSERT_TRUE(left.ok) << left;
  // Only the popped entry leaves the list. In both, index 0 is "again" and index 1 is "moon", so
  // "again" remains.
  EXPECT_EQ(ids(left), std::vector<std::string>{both[0]});
  const auto maindoc = read_kra_member(test::read_all(scene.path), "maindoc.xml");
  ASSERT_TRUE(maindoc.ok());
  EXPECT_NE(as_text(*maindoc).find("name=\"Moon\""), std::string_view::npos);

  // A deletion set aside conflicts with work done since on the same file.
  ASSERT_EQ(driver.call("discard_changes", Args().text("path", scene.path.string()).raw("paths", "[]")).text, "null");
  ASSERT_EQ(driver.call("drop_all_stashes", path_args(scene.path)).text, "1");
  fs::remove(scene.path);
  const auto deletion = aside("deleted");
  test::put_document(test::fixture("layers/scene-working.kra"), scene.path);
  // A refused pop must not lose the entry, so the list file is compared with this copy afterwards.
  const std::string stashes = test::text_of(test::repo_dir_in(scene.dir) / "stashes.json");
  EXPECT_EQ(pop(deletion[0]).text, "stash conflict: scene.kra changed since you set this aside \u2014 save or discard first");
  EXPECT_EQ(test::text_of(test::repo_dir_in(scene.dir) / "stashes.json"), stashes);
  ASSERT_EQ(driver.call("discard_changes", Args().text("path", scene.path.string()).raw("paths", "[]")).text, "null");
  // With the newer work discarded, the same entry now applies: the file is deleted again and the
  // list becomes empty.
  EXPECT_EQ(pop(deletion[0]).text, "[]");
  EXPECT_FALSE(fs::exists(scene.path));

  // A damaged history is refused before anything is looked at.
  const fs::path log = test::repo_dir_in(scene.dir) / "commits.log";
  test::write_all(log, test::text_of(log) + "{broken\n{\"x\":1}\n");
  // No entry has this id, yet the damage is reported instead of "no such stash", which shows that
  // the history is checked first.
  EXPECT_EQ(pop("any").text,
            "version history is damaged: commits.log line 2 is unreadable. Run Check for problems (Settings \u2192 "
            "Storage) to see what's wrong");
}

TEST_F(StashCommands, UntrackedArtworksAndBusyRepositories) {
  Artwork other(doc(1), "other.kra");
  EXPECT_EQ(driver.call("list_stashes", path_args(other.path)).text, "not tracked yet: " + other.path.string());
  const Answer untracked = driver.call("drop_all_stashes", path_args(other.path));
  // The reading command reports an untracked artwork by name, while the writing one fails earlier,
  // on opening a lock file in a folder that doesn't exist.
  EXPECT_TRUE(untracked.text.ends_with("/ptm.lock: No such file or directory (os error 2)")) << untracked;

  commit();
  test::put_document(doc(2), art.path);
  ASSERT_TRUE(stash("kept").ok);
  const std::string listed = driver.call("list_stashes", path_args(art.path)).text;
  test::put_document(doc(3), art.path);
  // The lock must stay held for the calls below, so held has to live until the end of the test.
  // Its last argument is the activity that the busy message repeats.
  auto held = acquire_repo_lock_in(repo(), art.path, "committing");
  ASSERT_TRUE(held.ok());
  // The id "x" matches no entry, so a busy answer also shows that the lock is tried before the id
  // is looked up.
  const std::pair<const char*, std::string> writers[] = {
      {"create_stash", Args().text("path", art.path.string()).text("label", "l").text("author", "a")},
      {"drop_stash", Args().text("path", art.path.string()).text("id", "x")},
      {"drop_all_stashes", path_args(art.path)},
      {"pop_stash", Args().text("path", art.path.string()).text("id", "x")},
  };
  for (const auto& [command, args] : writers) {
    const Answer a = driver.call(command, args);
    EXPECT_TRUE(a.text.starts_with("repository is busy (locked by another process): art.kra \u2014 committing")) << a;
  }
  // Listing works while the lock is held, and the unchanged text shows that none of the refused
  // writers altered the entries.
  EXPECT_EQ(driver.call("list_stashes", path_args(art.path)).text, listed);
  // The lock is still held here, so getting the argument error instead of the busy one shows that
  // arguments are decoded before the lock is tried.
  EXPECT_EQ(driver.call("create_stash", Args().text("path", art.path.string()).raw("label", "null")).text,
            "invalid args `label` for command `create_stash`: invalid type: null, expected a string");
}

}  // namespace
}  // namespace ptm

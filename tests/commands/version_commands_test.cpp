/*
 * Runs the commands that save, list, discard, undo, roll back and restore versions of an artwork,
 * and checks the replies together with what is left on disk. Tests change the working file with
 * put_document or by removing it, call a command, then use the scan to see whether the file still
 * differs from the newest version. Some tests write branches.json or commits.log by hand to reach
 * states the commands here don't produce. Exact reply text matters throughout, including key order
 * and error wording.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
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

// The order matters as well as the names, since the tests compare this list with the keys in the
// order the reply has them. The optional "restoredFrom" is left out because an ordinary save
// doesn't write it.
const std::vector<std::string> kCommitKeys = {"id", "hash", "message", "author", "timestamp",
                                              "parents", "branch", "files", "storedBytes"};
const std::vector<std::string> kFileKeys = {"path", "status", "content", "isKra", "fileHash", "originalSize"};

// One call of each writing command on the artwork.
std::vector<std::pair<std::string, std::string>> writer_calls(const fs::path& artwork) {
  const std::string path = artwork.string();
  // The ids and file name here are placeholders that match nothing. That is fine for the callers,
  // which expect each command to fail at the lock before it looks them up.
  return {
      {"commit_snapshot", Args().text("path", path).text("message", "m").text("author", "a")},
      {"discard_changes", Args().text("path", path).raw("paths", "[]")},
      {"undo_last_commit", path_args(artwork)},
      {"rollback_to_commit", Args().text("path", path).text("commitId", "c").text("author", "a")},
      {"restore_file", Args().text("path", path).text("file", "f").text("commitId", "c")},
  };
}

// The artwork is tracked in SetUp but has no version, so the first scan reports it as U and the
// first commit has no parents.
class VersionCommands : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(driver.call("init_repository", path_args(art.path)).ok); }

  // Saves every change; the reply must be a Commit.
  Commit commit(const std::string& message, std::string* json = nullptr) {
    const Answer a = driver.call("commit_snapshot", Args()
                                                        .text("path", art.path.string())
                                                        .text("message", message)
                                                        .text("author", "Ann"));
    EXPECT_TRUE(a.ok) << a;
    // Hands back the reply exactly as received, so that later replies can be compared with it as
    // text and not just field by field.
    if (json) *json = a.text;
    return test::parsed<Commit>(a.text);
  }
  std::string scan() { return driver.call("scan_repository", path_args(art.path)).text; }
  // Gives the ids in the order of the reply, which is oldest first. With all set to false, only
  // the current branch is followed.
  std::vector<std::string> listed_ids(bool all = false) {
    const Answer a = driver.call("list_commits", Args().text("path", art.path.string()).raw("allBranches", all ? "true" : "false"));
    EXPECT_TRUE(a.ok) << a;
    std::vector<std::string> ids;
    for (const Commit& c : test::parsed<std::vector<Commit>>(a.text)) ids.push_back(c.id);
    return ids;
  }
  // Builds the complete scan reply for a single change, so a match also proves that no other file
  // is reported.
  std::string scan_entry(const char* status) {
    return std::string(R"([{"change":{"path":"art.kra","status":")") + status + R"("},"staged":false}])";
  }
  fs::path repo() { return test::repo_dir_in(art.dir); }

  DriverSession driver;
  Artwork art{doc(1)};
};

TEST_F(VersionCommands, SavingVersionsAnswersCommitsAsThePageReadsThem) {
  EXPECT_EQ(driver.call("list_commits", path_args(art.path)).text, "[]");
  EXPECT_EQ(scan(), scan_entry("U"));
  // For saving, an empty list selects no files, even though the artwork is new and unsaved.
  // Discarding reads an empty list the other way, as every change.
  EXPECT_EQ(driver.call("commit_snapshot", Args()
                                               .text("path", art.path.string())
                                               .text("message", "x")
                                               .text("author", "Ann")
                                               .raw("paths", "[]"))
                .text,
            "nothing to commit");

  std::string json;
  const Commit first = commit("  first  ", &json);
  EXPECT_EQ(test::keys_of(json), kCommitKeys);
  EXPECT_TRUE(std::regex_match(first.id, std::regex("[0-9a-f]{12}"))) << first.id;
  EXPECT_EQ(first.hash, first.id);
  // The spaces around the message are kept: it is stored as typed, not trimmed.
  EXPECT_EQ(first.message, "  first  ");
  EXPECT_EQ(first.author, "Ann");
  EXPECT_TRUE(std::regex_match(first.timestamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << first.timestamp;
  EXPECT_TRUE(first.parents.empty());
  EXPECT_EQ(first.branch, "main");
  ASSERT_EQ(first.files.size(), 1u);
  EXPECT_EQ(first.files[0].status, "A");
  EXPECT_TRUE(first.files[0].is_kra);
  EXPECT_EQ(first.files[0].original_size, fs::file_size(art.path));
  EXPECT_GT(first.stored_bytes.value_or(0), 0u);
  // The marker "files": is 8 characters long, so the text handed on starts at the opening bracket
  // of the array, with the rest of the commit still behind it.
  const auto files = test::elements_of(json.substr(json.find("\"files\":") + 8));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(test::keys_of(files[0]), kFileKeys);
  EXPECT_EQ(scan(), "[]");

  test::put_document(doc(2), art.path);
  EXPECT_EQ(scan(), scan_entry("M"));
  // Paths naming only unchanged files select nothing.
  EXPECT_EQ(driver.call("commit_snapshot", Args()
                                               .text("path", art.path.string())
                                               .text("message", "x")
                                               .text("author", "Ann")
                                               .texts("paths", {"other.kra"}))
                .text,
            "nothing to commit");
  const Commit second = commit("second");
  // Each save on the branch links to the version before it, which is what listing follows.
  EXPECT_EQ(second.parents, std::vector<std::string>{first.id});
  EXPECT_EQ(second.files.at(0).status, "M");

  // A deleted artwork saves a deletion without content.
  fs::remove(art.path);
  // Once a version exists, a missing file is reported as a deletion that can be saved like any
  // other change.
  EXPECT_EQ(scan(), scan_entry("D"));
  std::string deleted_json;
  const Commit deleted = commit("gone", &deleted_json);
  EXPECT_EQ(deleted.files.at(0).status, "D");
  EXPECT_NE(deleted_json.find(R"("content":null)"), std::string::npos) << deleted_json;

  const Answer listed = driver.call("list_commits", path_args(art.path));
  const auto elements = test::elements_of(listed.text);
  ASSERT_EQ(elements.size(), 3u);
  // Index 0 is the oldest version. Comparing the text shows that listing returns the same JSON the
  // save answered with, not a reordered or shortened form.
  EXPECT_EQ(elements[0], json) << "listed whole, as saved";
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{first.id, second.id, deleted.id}));
}

TEST_F(VersionCommands, ListCommitsFollowsTheCurrentBranchOrEveryBranch) {
  const Commit first = commit("first");
  test::put_document(doc(2), art.path);
  const Commit second = commit("second");
  const fs::path branches = repo() / "branches.json";

  // A current branch without a version lists nothing, even while others have versions.
  test::write_all(branches, R"({"current":"empty","branches":{"empty":"","main":")" + second.id +
                                R"(","old":")" + first.id + R"("},"generation":9})");
  EXPECT_EQ(driver.call("list_commits", path_args(art.path)).text, "[]");
  // A null flag behaves like a missing one, so the current branch is used.
  EXPECT_EQ(driver.call("list_commits", Args().text("path", art.path.string()).raw("allBranches", "null")).text, "[]");
  // The first version can be reached from "old" and also from "main" as the parent of the second,
  // but it is listed once.
  EXPECT_EQ(listed_ids(true), (std::vector<std::string>{first.id, second.id}));

  test::write_all(branches, R"({"current":"old","branches":{"main":")" + second.id + R"(","old":")" + first.id +
                                R"("},"generation":10})");
  // Following "old" starts at the first version, so the second, which is its child, doesn't
  // appear.
  EXPECT_EQ(listed_ids(), std::vector<std::string>{first.id});
  EXPECT_EQ(listed_ids(true), (std::vector<std::string>{first.id, second.id}));
  // A current branch the table does not hold lists nothing.
  test::write_all(branches, R"({"current":"gone","branches":{"main":")" + second.id + R"("},"generation":11})");
  EXPECT_EQ(listed_ids(), std::vector<std::string>{});
  // The flag must be a JSON boolean or null; the number 1 is refused, not read as true.
  EXPECT_FALSE(driver.call("list_commits", Args().text("path", art.path.string()).raw("allBranches", "1")).ok);
}

TEST_F(VersionCommands, DiscardPutsTheWorkingArtworkBackToTheNewestVersion) {
  // A branch without a version has nothing to go back to.
  test::put_document(doc(2), art.path);
  // There is no saved version, so the id in the message is empty and nothing follows the colon.
  EXPECT_EQ(driver.call("discard_changes", Args().text("path", art.path.string()).raw("paths", "[]")).text,
            "no such commit: ");
  commit("first");
  test::put_document(doc(3), art.path);
  // Naming only another file selects no change. The scan after it confirms that the artwork's
  // edits are still there.
  EXPECT_EQ(driver.call("discard_changes", Args().text("path", art.path.string()).texts("paths", {"other.kra"})).text,
            "nothing to commit");
  EXPECT_EQ(scan(), scan_entry("M"));
  // Null is refused here, although commit_snapshot accepts it for the same argument and takes it
  // as every change.
  EXPECT_EQ(driver.call("discard_changes", Args().text("path", art.path.string()).raw("paths", "null")).text,
            "invalid args `paths` for command `discard_changes`: invalid type: null, expected a sequence");
  // An empty list means every change.
  EXPECT_EQ(driver.call("discard_changes", Args().text("path", art.path.string()).raw("paths", "[]")).text, "null");
  EXPECT_EQ(scan(), "[]");
  // The artwork already matches its version after the first discard, so repeating the call is an
  // error and not a silent success.
  EXPECT_EQ(driver.call("discard_changes", Args().text("path", art.path.string()).raw("paths", "[]")).text,
            "nothing to commit");
  test::put_document(doc(4), art.path);
  EXPECT_EQ(driver.call("discard_changes", Args().text("path", art.path.string()).texts("paths", {"art.kra"})).text,
            "null");
  EXPECT_EQ(scan(), "[]");
  EXPECT_NE(test::text_of(repo() / "ops.log").find(R"("op":"discard")"), std::string::npos);
}

TEST_F(VersionCommands, UndoAnswersTheNewNewestVersionOrNull) {
  // Null stands for "no version left", so undoing on an empty branch and undoing the only version
  // give the same reply.
  EXPECT_EQ(driver.call("undo_last_commit", path_args(art.path)).text, "null");
  EXPECT_FALSE(fs::exists(repo() / "ops.log")) << "nothing to undo writes nothing";
  std::string first_json;
  const Commit first = commit("first", &first_json);
  test::put_document(doc(2), art.path);
  commit("second");
  // The reply is the version that has become the newest, not the one removed, and its text is the
  // same as when it was saved.
  EXPECT_EQ(driver.call("undo_last_commit", path_args(art.path)).text, first_json);
  EXPECT_EQ(listed_ids(), std::vector<std::string>{first.id});
  // Undo moves the history but leaves the working file alone. The file still holds doc(2) while
  // the newest version is doc(1), hence M.
  EXPECT_EQ(scan(), scan_entry("M")) << "the undone work is unsaved work again";
  EXPECT_EQ(driver.call("undo_last_commit", path_args(art.path)).text, "null");
  EXPECT_EQ(listed_ids(), std::vector<std::string>{});
}

TEST_F(VersionCommands, RollbackSavesTheOlderVersionAgainOrDiscardsOnTheNewest) {
  const Commit first = commit("first");
  test::put_document(doc(2), art.path);
  std::string second_json;
  const Commit second = commit("second", &second_json);

  // The target is the newest version and the file has no edits, so there is nothing to write or
  // save.
  EXPECT_EQ(driver.call("rollback_to_commit", Args()
                                                  .text("path", art.path.string())
                                                  .text("commitId", second.id)
                                                  .text("author", "Bo"))
                .text,
            "already at this version");
  test::put_document(doc(3), art.path);
  // The same target with unsaved edits acts as a discard: the file goes back and the existing
  // version is returned. The list below still holds two ids, so no new version was made.
  EXPECT_EQ(driver.call("rollback_to_commit", Args()
                                                  .text("path", art.path.string())
                                                  .text("commitId", second.id)
                                                  .text("author", "Bo"))
                .text,
            second_json);
  EXPECT_EQ(scan(), "[]");
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{first.id, second.id}));

  std::string json;
  const Answer back = driver.call("rollback_to_commit", Args()
                                                            .text("path", art.path.string())
                                                            .text("commitId", first.id)
                                                            .text("author", "Bo"));
  ASSERT_TRUE(back.ok) << back;
  const Commit restored = test::parsed<Commit>(back.text);
  std::vector<std::string> keys = kCommitKeys;
  // The position before the last key puts "restoredFrom" between "files" and "storedBytes", the
  // order the reply must have.
  keys.insert(keys.end() - 1, "restoredFrom");
  EXPECT_EQ(test::keys_of(back.text), keys);
  // The message counts versions from 1, and the target is the oldest one.
  EXPECT_EQ(restored.message, "Restored to Version 1");
  EXPECT_EQ(restored.author, "Bo");
  EXPECT_EQ(restored.restored_from, first.id);
  // The restored content is already in the repository from the first version, so saving it again
  // adds no bytes. The field is still present, with 0.
  EXPECT_EQ(restored.stored_bytes, 0u);
  // Rolling back adds a version on top of the newest one. History isn't cut back to the target, so
  // the second version stays reachable as the parent.
  EXPECT_EQ(restored.parents, std::vector<std::string>{second.id});
  EXPECT_EQ(scan(), "[]");

  EXPECT_EQ(driver.call("rollback_to_commit", Args()
                                                  .text("path", art.path.string())
                                                  .text("commitId", "000000000000")
                                                  .text("author", "Bo"))
                .text,
            "no such commit: 000000000000");
}

TEST_F(VersionCommands, RestoreFileWritesOneVersionBackWithoutSavingAnything) {
  const Commit first = commit("first");
  test::put_document(doc(2), art.path);
  commit("second");
  // Kept to show that restoring a file leaves the index as it was, unlike a save.
  const std::string index_before = test::text_of(repo() / "index.json");
  auto restore = [&](const std::string& file, const std::string& id) {
    return driver.call("restore_file",
                       Args().text("path", art.path.string()).text("file", file).text("commitId", id));
  };
  EXPECT_EQ(restore("art.kra", first.id).text, "null");
  // The file now holds doc(1) while the newest version is doc(2), so the restored content counts
  // as unsaved work.
  EXPECT_EQ(scan(), scan_entry("M"));
  EXPECT_EQ(test::text_of(repo() / "index.json"), index_before);
  // No temporary file with this suffix may remain beside the artwork after a successful restore.
  EXPECT_FALSE(fs::exists(art.path.string() + ".ptmtmp"));

  EXPECT_EQ(restore("art.kra", "abcabcabcabc").text, "no such commit: abcabcabcabc");
  EXPECT_EQ(restore("other.kra", first.id).text, "file not tracked: other.kra");
  fs::remove(art.path);
  const Commit gone = commit("gone");
  // The version does list the artwork, but as a deletion without content. The message says so, to
  // tell this case from a file the version doesn't list at all.
  EXPECT_EQ(restore("art.kra", gone.id).text, "file not tracked: art.kra (deleted in this commit)");
}

// The layer names of a document's maindoc.xml, in document order.
std::vector<std::string> layer_names(const fs::path& kra) {
  const auto maindoc = read_kra_member(test::read_all(kra), "maindoc.xml");
  EXPECT_TRUE(maindoc.ok());
  std::vector<std::string> names;
  // A failed EXPECT doesn't end the function, so this return keeps the empty result from being
  // dereferenced below.
  if (!maindoc) return names;
  const std::string text(as_text(*maindoc));
  // The space after "<layer" keeps the enclosing "<layers>" tag out, and the word boundary stops a
  // longer attribute name that ends in "name" from matching.
  static const std::regex kName(R"re(<layer [^>]*\bname="([^"]*)")re");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kName); it != std::sregex_iterator(); ++it)
    names.push_back((*it)[1]);
  return names;
}

TEST_F(VersionCommands, ChosenLayersSaveOnlyThoseOnTopOfTheSavedVersion) {
  Artwork scene(test::fixture("layers/scene-saved.kra"), "scene.kra");
  ASSERT_TRUE(driver.call("init_repository", path_args(scene.path)).ok);
  const std::string sun = "{35679067-1cf9-4115-baaf-a90968b5db88}";
  // Both paths and layers are raw JSON. Null layers saves the whole artwork, while a list saves
  // only the layers with those ids.
  auto save = [&](std::string_view layers) {
    return driver.call("commit_snapshot", Args()
                                              .text("path", scene.path.string())
                                              .text("message", "layers")
                                              .text("author", "Ann")
                                              .raw("paths", "null")
                                              .raw("layers", layers));
  };
  // Chosen layers are placed on top of a saved version, so the first save can't be a partial one.
  EXPECT_EQ(save("[\"" + sun + "\"]").text,
            "couldn't save just those layers: this is the first version of the artwork \u2014 save all of it once, then "
            "you can choose layers");
  ASSERT_TRUE(save("null").ok);

  test::put_document(test::fixture("layers/scene-working.kra"), scene.path);
  const Answer chosen = save("[\"" + sun + "\"]");
  ASSERT_TRUE(chosen.ok) << chosen;
  const Commit version = test::parsed<Commit>(chosen.text);
  // The rest of the working edits are still unsaved work.
  EXPECT_EQ(driver.call("scan_repository", path_args(scene.path)).text,
            R"([{"change":{"path":"scene.kra","status":"M"},"staged":false}])");
  // Writes the new version over the working file so that its layers can be read. This replaces the
  // remaining edits, so it has to come after the scan above.
  ASSERT_EQ(driver.call("restore_file", Args()
                                            .text("path", scene.path.string())
                                            .text("file", "scene.kra")
                                            .text("commitId", version.id))
                .text,
            "null");
  EXPECT_EQ(layer_names(scene.path), (std::vector<std::string>{"Hill", "Cloud", "Sun", "Sky", "Tree", "Background"}));
}

TEST_F(VersionCommands, ADamagedHistoryIsRefusedBeforeAnyWork) {
  commit("first");
  test::put_document(doc(2), art.path);
  const fs::path log = repo() / "commits.log";
  test::write_all(log, "{broken\n" + test::text_of(log));
  const std::string damaged =
      "version history is damaged: commits.log line 1 is unreadable. Run Check for problems (Settings \u2192 "
      "Storage) to see what's wrong";
  EXPECT_EQ(driver.call("commit_snapshot",
                        Args().text("path", art.path.string()).text("message", "m").text("author", "a"))
                .text,
            damaged);
  // Neither the file nor the version id exists, yet the damage is reported, so the history is
  // checked before the arguments are looked up.
  EXPECT_EQ(driver.call("restore_file",
                        Args().text("path", art.path.string()).text("file", "nope").text("commitId", "x"))
                .text,
            damaged);
  // The scan never reads the history.
  EXPECT_EQ(scan(), scan_entry("M"));
}

TEST_F(VersionCommands, UntrackedArtworksFailAsReadersOrAtTheLockFile) {
  Artwork other(doc(1), "other.kra");
  for (const char* reader : {"list_commits", "scan_repository"})
    EXPECT_EQ(driver.call(reader, path_args(other.path)).text, "not tracked yet: " + other.path.string()) << reader;
  for (const auto& [command, args] : writer_calls(other.path)) {
    const Answer a = driver.call(command, args);
    // The whole message must match, so the leading wildcard takes in the path up to the .ptm
    // folder. The failure comes from the lock file, whose folder was never created for this
    // artwork.
    EXPECT_TRUE(std::regex_match(a.text, std::regex(".*/\\.ptm/[^/]+/ptm\\.lock: No such file or directory \\(os error 2\\)")))
        << command << ": " << a;
  }
}

TEST_F(VersionCommands, WritersAnswerBusyWhileAnotherProcessHoldsTheLockAndReadersAnswer) {
  commit("first");
  test::put_document(doc(2), art.path);
  // The lock lasts as long as held does, so it must stay in scope through the loop and the reads
  // after it.
  auto held = acquire_repo_lock_in(repo(), art.path, "backing up");
  ASSERT_TRUE(held.ok());
  for (const auto& [command, args] : writer_calls(art.path)) {
    const Answer a = driver.call(command, args);
    EXPECT_TRUE(a.text.starts_with("repository is busy (locked by another process): art.kra \u2014 backing up"))
        << command << ": " << a;
  }
  // One version and an M show that the refused writers neither saved, undid nor discarded
  // anything, and that both reads work without the lock.
  EXPECT_EQ(listed_ids().size(), 1u);
  EXPECT_EQ(scan(), scan_entry("M"));
}

}  // namespace
}  // namespace ptm

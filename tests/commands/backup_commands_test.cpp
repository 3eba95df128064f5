/*
 * Exercises the backup commands through a driver session, with JSON arguments in and JSON text or
 * a plain refusal out. Tests build small tracked artworks in a temporary folder, export them to a
 * zip, then read its manifest, plan a restore, compare versions and import. Other archives are
 * made by taking a real export apart, altering the pieces and writing it again. Answers are
 * checked both as text, for the names and order of keys, and as parsed records, for their values.
 * Where a command must change nothing, a digest of the folder tree is taken before and after it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commands/command_test_support.h"
#include "commands/driver_session.h"
#include "maintenance/backup_import.h"
#include "maintenance/backup_reading.h"
#include "maintenance/hostile_backups.h"
#include "records/backup_manifest.h"
#include "records/commit_record.h"
#include "records/repo_lock.h"
#include "versions/history_verify.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;
using test::Answer;
using test::Args;
using test::doc;
using test::DriverSession;
using test::path_args;

// These key lists are compared as ordered vectors, so they pin the order of the keys as well as
// their names. The names are those of the JSON text: relpath is the same in the record, but
// originalDir is original_dir there.
const std::vector<std::string> kManifestKeys = {"version", "timestamp", "appVersion", "entries"};
const std::vector<std::string> kEntryKeys = {"dir", "relpath", "originalDir", "branch", "tipCommit"};
const std::vector<std::string> kPlanKeys = {"dir",     "relpath",  "originalDir", "originalDirExists",
                                            "destDir", "destPath", "occupied",    "tracked"};
const std::vector<std::string> kSummaryKeys = {"id", "message", "timestamp", "author", "branch"};
const std::vector<std::string> kResultKeys = {"dir",      "path",  "name",           "store",
                                              "problems", "error", "replacedArtwork", "replacedHistory"};

// Builds a JSON array of strings, used both for the paths sent and for the list of passed-over
// paths expected back. The size is above 1 once something follows the opening bracket, so a comma
// goes only between elements, and an empty list gives [].
std::string json_texts(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (const std::string& t : texts) {
    if (out.size() > 1) out += ',';
    append_json_string(out, t);
  }
  return out + "]";
}

// Uses the record's own codec, so the items sent have the form the command parses. The writer
// appends to out, which is complete once write returns.
std::string items_json(const std::vector<ImportItem>& items) {
  std::string out;
  JsonWriter w(out);
  JsonCodec<std::vector<ImportItem>>::write(w, items);
  return out;
}

// The test framework builds a new fixture object for each test, so the session and the temporary
// folder are not shared between tests. Within one test all calls go through the same session.
class BackupCommands : public ::testing::Test {
 protected:
  // A tracked artwork with one saved version per document number.
  fs::path tracked(const fs::path& art, std::initializer_list<int> docs) {
    // The artwork has to be on disk before its history is started, so the first document is put in
    // place here and again by the first save. The list must not be empty, since its first element
    // is read without a check.
    test::put_document(doc(*docs.begin()), art);
    EXPECT_TRUE(driver.call("init_repository", path_args(art)).ok);
    for (int n : docs) save(art, n);
    return art;
  }
  // Overwrites the artwork with document n and commits it on the current branch. The message
  // carries the document number, not the position in the history: saving document 6 as the fourth
  // version gives "v6".
  Commit save(const fs::path& art, int n) {
    test::put_document(doc(n), art);
    const Answer a = driver.call("commit_snapshot",
                                 Args().text("path", art.string()).text("message", "v" + std::to_string(n)).text("author", "Ann"));
    EXPECT_TRUE(a.ok) << a;
    return test::parsed<Commit>(a.text);
  }
  Answer export_zip(const std::vector<std::string>& paths, const fs::path& dest) {
    // The paths are already JSON text and go in raw; passed as text, the array would arrive as one
    // quoted string.
    return driver.call("export_repositories_zip", Args().raw("paths", json_texts(paths)).text("dest", dest.string()));
  }
  Answer import_zip(const fs::path& archive, const std::vector<ImportItem>& items) {
    return driver.call("import_repository_zip", Args().text("archive", archive.string()).raw("items", items_json(items)));
  }
  Answer compare(const fs::path& archive, const std::string& dir, const fs::path& dest) {
    return driver.call("compare_restore_versions",
                       Args().text("archive", archive.string()).text("dir", dir).text("destPath", dest.string()));
  }
  // An empty fallback leaves the argument out altogether, while "null" sends a JSON null. A real
  // folder has to come in already quoted and escaped, because it is inserted raw.
  Answer plan(const fs::path& archive, std::string_view fallback_json) {
    Args args;
    args.text("archive", archive.string());
    if (!fallback_json.empty()) args.raw("fallbackDir", fallback_json);
    return driver.call("plan_restore", args);
  }
  BackupManifest manifest_of(const fs::path& archive) {
    const Answer a = driver.call("read_backup_manifest", Args().text("archive", archive.string()));
    EXPECT_TRUE(a.ok) << a;
    return test::parsed<BackupManifest>(a.text);
  }
  // Gives the ids of the current branch's versions, oldest first. Comparisons list the newest
  // first, so callers reverse this before comparing the two.
  std::vector<std::string> listed_ids(const fs::path& art) {
    std::vector<std::string> ids;
    for (const Commit& c : test::parsed<std::vector<Commit>>(driver.call("list_commits", path_args(art)).text))
      ids.push_back(c.id);
    return ids;
  }
  static std::vector<std::string> summary_ids(const std::vector<VersionSummary>& list) {
    std::vector<std::string> ids;
    for (const VersionSummary& v : list) ids.push_back(v.id);
    return ids;
  }

  DriverSession driver;
  test::TempDir tmp;
};

struct Comparison {
  std::vector<VersionSummary> backup;
  std::vector<VersionSummary> current;
};

// Splits the answer by position so that each list can be checked as text and then parsed. It uses
// EXPECT checks because the ASSERT forms return without a value and cannot be used in a function
// that returns one.
Comparison comparison_of(const Answer& a) {
  EXPECT_TRUE(a.ok) << a;
  EXPECT_EQ(test::keys_of(a.text), (std::vector<std::string>{"backup", "current"})) << a;
  Comparison c;
  // The backup member's name, quotes and colon are 9 characters; the current member's, with its
  // leading comma, are 11. Taking 12 from the rest also drops the closing brace. For
  // {"backup":[],"current":[]}, 26 characters long, the lists are found at 10 and 23, each 2 long.
  const size_t backup_at = a.text.find("\"backup\":") + 9;
  const size_t current_at = a.text.find(",\"current\":");
  const std::string backup = a.text.substr(backup_at, current_at - backup_at);
  const std::string current = a.text.substr(current_at + 11, a.text.size() - current_at - 12);
  for (const std::string& list : {backup, current}) {
    // The keys are checked in the raw text because the parsed records no longer show how they were
    // named or ordered.
    for (const std::string& summary : test::elements_of(list)) EXPECT_EQ(test::keys_of(summary), kSummaryKeys);
  }
  c.backup = test::parsed<std::vector<VersionSummary>>(backup);
  c.current = test::parsed<std::vector<VersionSummary>>(current);
  return c;
}

// One long run in which later steps rely on earlier ones: the archive is written while cat has
// three versions and dog one, then cat gains a fourth and dog's folder is deleted. The imports at
// the end bring both back to the state in the archive.
TEST_F(BackupCommands, ExportReadPlanCompareAndImportThroughTheCommands) {
  const fs::path studio = tmp / "studio";
  const fs::path elsewhere = tmp / "elsewhere";
  const fs::path cat = tracked(studio / "cat.kra", {1, 2, 3});
  const fs::path dog = tracked(elsewhere / "dog.kra", {4});
  const fs::path loose = tmp / "loose.kra";
  test::put_document(doc(5), loose);
  const fs::path archive = tmp / "backup.zip";

  // The repeated artwork goes in once and is not listed; the untracked one is.
  const Answer exported = export_zip({cat.string(), dog.string(), cat.string(), loose.string()}, archive);
  ASSERT_TRUE(exported.ok) << exported;
  EXPECT_EQ(exported.text, json_texts({loose.string()}));
  EXPECT_TRUE(fs::exists(archive));
  // The .partial name beside the destination must be gone once the export has succeeded.
  EXPECT_FALSE(fs::exists(tmp / "backup.zip.partial"));

  const Answer read = driver.call("read_backup_manifest", Args().text("archive", archive.string()));
  ASSERT_TRUE(read.ok) << read;
  EXPECT_EQ(test::keys_of(read.text), kManifestKeys);
  const auto manifest = test::parsed<BackupManifest>(read.text);
  // An ASSERT, because the two references below index the entries and would be invalid with fewer.
  ASSERT_EQ(manifest.entries.size(), 2u);
  EXPECT_EQ(manifest.version, 2u);
  const BackupEntry& cat_entry = manifest.entries[0];
  const BackupEntry& dog_entry = manifest.entries[1];
  EXPECT_EQ(cat_entry.relpath, "cat.kra");
  EXPECT_EQ(cat_entry.original_dir, studio.string());
  EXPECT_EQ(cat_entry.branch, "main");
  // The recorded tip is the newest version, which is the last one in the oldest-first list.
  EXPECT_EQ(cat_entry.tip_commit, listed_ids(cat).back());
  EXPECT_EQ(dog_entry.relpath, "dog.kra");
  const size_t entries_at = read.text.find("\"entries\":") + 10;
  // The text after "entries": runs to the end of the manifest, so one character is cut for the
  // closing brace. This relies on entries being the last key, as the key check above expects.
  EXPECT_EQ(test::keys_of(test::elements_of(std::string_view(read.text).substr(entries_at, read.text.size() - entries_at - 1))[0]),
            kEntryKeys);

  // Both original folders exist: each artwork goes back where it was, onto its own tracked file.
  const Answer planned = plan(archive, "");
  ASSERT_TRUE(planned.ok) << planned;
  EXPECT_EQ(test::keys_of(test::elements_of(planned.text)[0]), kPlanKeys);
  const auto items = test::parsed<std::vector<RestorePlanItem>>(planned.text);
  ASSERT_EQ(items.size(), 2u);
  // The three flags say in turn that the original folder exists, that a file already stands at the
  // destination, and that this file is tracked.
  EXPECT_EQ(items[0], (RestorePlanItem{cat_entry.dir, "cat.kra", studio.string(), true, studio.string(),
                                       cat.string(), true, true}));

  // The same versions on both sides, newest first; a version saved since is only on the current side.
  auto both = comparison_of(compare(archive, cat_entry.dir, cat));
  std::vector<std::string> newest_first = listed_ids(cat);
  std::reverse(newest_first.begin(), newest_first.end());
  EXPECT_EQ(summary_ids(both.backup), newest_first);
  // Compares whole summaries, so message, time, author and branch must agree between archive and
  // repository, not just the ids.
  EXPECT_EQ(both.current, both.backup);
  const auto cat_commits = test::parsed<std::vector<Commit>>(driver.call("list_commits", path_args(cat)).text);
  ASSERT_FALSE(both.backup.empty());
  const Commit& newest = cat_commits.back();
  EXPECT_EQ(both.backup[0], (VersionSummary{newest.id, "v3", newest.timestamp, "Ann", "main"}));
  // Saved after the export, so the archive's side keeps its three versions while the current side
  // grows to four. Document 6 also becomes the artwork that the last import has to move aside.
  const Commit later = save(cat, 6);
  both = comparison_of(compare(archive, cat_entry.dir, cat));
  EXPECT_EQ(summary_ids(both.backup), newest_first);
  ASSERT_EQ(both.current.size(), 4u);
  EXPECT_EQ(both.current[0].id, later.id);

  // The dog's folder is gone: without a fallback there is no folder, with one it is the fallback's.
  fs::remove_all(elsewhere);
  const fs::path fresh = tmp / "fresh";
  // Leaving the argument out and sending null mean the same: no fallback.
  for (const char* none : {"", "null"}) {
    const auto without = test::parsed<std::vector<RestorePlanItem>>(plan(archive, none).text);
    ASSERT_EQ(without.size(), 2u);
    // With no folder to go to, the destination folder is empty and the destination path is the
    // bare file name. The entry still appears in the plan, so the caller can ask for a folder.
    EXPECT_EQ(without[1], (RestorePlanItem{dog_entry.dir, "dog.kra", elsewhere.string(), false, "", "dog.kra", false, false}));
  }
  std::string fallback;
  append_json_string(fallback, fresh.string());
  const auto with = test::parsed<std::vector<RestorePlanItem>>(plan(archive, fallback).text);
  ASSERT_EQ(with.size(), 2u);
  // Under a fallback the artwork goes into a subfolder named by the entry's dir, not straight into
  // the fallback folder.
  EXPECT_EQ(with[1].dest_dir, (fresh / dog_entry.dir).string());
  EXPECT_EQ(with[1].dest_path, (fresh / dog_entry.dir / "dog.kra").string());
  EXPECT_FALSE(fs::exists(fresh)) << "a plan touches nothing";

  // One unknown dir beside a real one: both answered, the real one restored with its whole history.
  const fs::path dest_dir = fresh / dog_entry.dir;
  // Neither the destination folder nor its parent exists yet; the import has to create them.
  const Answer imported = import_zip(archive, {{"nope", dest_dir.string()}, {dog_entry.dir, dest_dir.string()}});
  ASSERT_TRUE(imported.ok) << imported;
  const auto answered = test::elements_of(imported.text);
  ASSERT_EQ(answered.size(), 2u);
  // Results come in the order of the items. An unknown dir fails only in its own result, with the
  // destination fields left empty, and the call as a whole still succeeds.
  EXPECT_EQ(answered[0],
            R"({"dir":"nope","path":"","name":"","store":"","problems":[],"error":"not in this backup","replacedArtwork":null,"replacedHistory":null})");
  EXPECT_EQ(test::keys_of(answered[1]), kResultKeys);
  const auto restored = test::parsed<ImportResult>(answered[1]);
  const fs::path dog_again = dest_dir / "dog.kra";
  // The empty list is the problems; the three nullopt values are the error, the replaced artwork
  // and the replaced history. Nothing stood at the destination, so nothing was moved aside.
  EXPECT_EQ(restored, (ImportResult{dog_entry.dir, dog_again.string(), "dog.kra", test::repo_dir_in(dest_dir).string(),
                                    {}, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(test::read_all(dog_again), test::read_all(doc(4)));
  EXPECT_EQ(listed_ids(dog_again).size(), 1u);
  // The scrub argument is sent raw, as the JSON value true and not as the text "true".
  const auto check = test::parsed<CheckReport>(
      driver.call("check_repository", Args().text("path", dog_again.string()).raw("scrub", "true")).text);
  EXPECT_TRUE(check.problems.empty());
  EXPECT_EQ(check.commits_checked, 1u);

  // Restoring the cat onto itself moves the artwork and the history it replaces aside.
  const Answer over = import_zip(archive, {{cat_entry.dir, studio.string()}});
  ASSERT_TRUE(over.ok) << over;
  const auto replaced = test::parsed<std::vector<ImportResult>>(over.text);
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0].error, std::nullopt);
  // Both paths must be present before they are dereferenced below.
  ASSERT_TRUE(replaced[0].replaced_artwork && replaced[0].replaced_history) << over;
  EXPECT_EQ(test::read_all(*replaced[0].replaced_artwork), test::read_all(doc(6)));
  EXPECT_TRUE(fs::is_directory(*replaced[0].replaced_history));
  // The working file is back at document 3, the archive's tip, with three versions. The fourth,
  // saved after the export, is not merged into the restored history.
  EXPECT_EQ(test::read_all(cat), test::read_all(doc(3)));
  EXPECT_EQ(listed_ids(cat).size(), 3u);
}

TEST_F(BackupCommands, ExportPassesOverBusyAndUntrackedArtworksAndFailsWhenNothingIsLeft) {
  const fs::path cat = tracked(tmp / "studio" / "cat.kra", {1});
  const fs::path dog = tracked(tmp / "studio2" / "dog.kra", {2});
  const fs::path loose = tmp / "loose.kra";
  test::put_document(doc(3), loose);
  const fs::path archive = tmp / "backup.zip";

  // With the untracked artwork as the only one asked for, the call fails instead of writing an
  // empty archive, and it leaves no partial file either.
  const Answer nothing = export_zip({loose.string()}, archive);
  EXPECT_EQ(nothing.text, "nothing could be backed up");
  EXPECT_FALSE(nothing.ok);
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_FALSE(fs::exists(tmp / "backup.zip.partial"));

  // An older file at the destination is replaced by the new archive.
  test::write_all(archive, std::string("an older file"));
  {
    // Held until the end of the block, so that cat counts as busy for both exports inside it. The
    // manifest is read after the lock is released.
    auto held = acquire_repo_lock_in(test::repo_dir_in(tmp / "studio"), cat, "committing");
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(export_zip({cat.string()}, tmp / "other.zip").text, "nothing could be backed up");
    // One artwork can be exported, so the call succeeds; the busy one is named in the answer the
    // same way an untracked one is.
    const Answer one = export_zip({cat.string(), dog.string()}, archive);
    ASSERT_TRUE(one.ok) << one;
    EXPECT_EQ(one.text, json_texts({cat.string()}));
  }
  // Reading the destination as a backup also shows that the older file's contents are gone.
  const auto manifest = manifest_of(archive);
  ASSERT_EQ(manifest.entries.size(), 1u);
  EXPECT_EQ(manifest.entries[0].relpath, "dog.kra");
  EXPECT_FALSE(fs::exists(tmp / "other.zip"));
}

// Which versions each side lists: the backup side follows the entry's recorded tip, the current
// side the destination's current branch.
TEST_F(BackupCommands, CompareListsTheLinesTheTipsLeadTo) {
  const fs::path studio = tmp / "studio";
  const fs::path cat = tracked(studio / "cat.kra", {1, 2});
  ASSERT_TRUE(driver.call("create_branch", Args().text("path", cat.string()).text("name", "sketch")).ok);
  // Creating the branch also made it current, so this version lands on sketch and is missing from
  // main.
  const Commit sketch = save(cat, 3);
  // Has to come before the export: the entry records the tip of the branch that is current at that
  // moment, and the first case expects it to lead to main's versions.
  ASSERT_TRUE(driver.call("switch_branch", Args().text("path", cat.string()).text("name", "main")).ok);
  const fs::path archive = tmp / "backup.zip";
  ASSERT_TRUE(export_zip({cat.string()}, archive).ok);
  const std::string folder = test::repo_dir_in(studio).filename().string();
  test::Backup base = test::take_apart(archive, folder);
  const std::string dir = base.manifest.entries[0].dir;
  std::vector<std::string> main_line = listed_ids(cat);
  std::reverse(main_line.begin(), main_line.end());
  std::vector<std::string> all = main_line;
  // The sketch version is the newest of the three, so it goes in front of main's two to keep the
  // newest first.
  all.insert(all.begin(), sketch.id);

  struct TipCase {
    const char* what;
    std::string tip;
    std::vector<std::string> backup;
  };
  // The tip alone decides the backup side: main's tip gives two versions, an empty tip gives all
  // three in the log, and a tip that matches nothing gives an empty list rather than an error.
  const TipCase cases[] = {
      {"the recorded tip", base.manifest.entries[0].tip_commit, main_line},
      {"no tip: every version of the log", "", all},
      {"a tip that names no version", "ffffffffffff", {}},
  };
  for (const TipCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case keeps one case's tip out of the next and leaves base as it was
    // exported.
    test::Backup b = base;
    b.manifest.entries[0].tip_commit = c.tip;
    const fs::path crafted = tmp / "crafted.zip";
    test::write_backup(crafted, b, true);
    const auto answer = comparison_of(compare(crafted, dir, cat));
    EXPECT_EQ(summary_ids(answer.backup), c.backup);
    EXPECT_EQ(summary_ids(answer.current), main_line) << "the sketch line is not the current one";
  }

  // A destination with a history but no version yet, one without a history, and an unknown dir.
  const fs::path fresh = tmp / "fresh" / "cat.kra";
  test::put_document(doc(1), fresh);
  // The destination needs a history to compare with. Once it is started but still has no version,
  // the same call succeeds with an empty current list.
  EXPECT_EQ(compare(archive, dir, fresh).text, "not tracked yet: " + fresh.string());
  ASSERT_TRUE(driver.call("init_repository", path_args(fresh)).ok);
  const auto empty = comparison_of(compare(archive, dir, fresh));
  EXPECT_EQ(summary_ids(empty.backup), main_line);
  EXPECT_TRUE(empty.current.empty());
  // Here an unknown dir fails the whole call, unlike an import, where it is reported in that
  // item's result.
  EXPECT_EQ(compare(archive, "nope", cat).text, "corrupted or unreadable .kra archive: nope is not in this backup");
}

// The manifest is answered as the record reads it: its texts as they are, empty ones included, and
// keys the record does not know left out.
TEST_F(BackupCommands, ReadBackupManifestAnswersTheRecordAsItReadsIt) {
  const fs::path cat = tracked(tmp / "studio" / "cat.kra", {1});
  ASSERT_TRUE(export_zip({cat.string()}, tmp / "backup.zip").ok);
  test::Backup b = test::take_apart(tmp / "backup.zip", test::repo_dir_in(tmp / "studio").filename().string());
  b.manifest.entries[0].branch = "";
  b.manifest.entries[0].tip_commit = "";
  std::string json = backup_manifest_json(b.manifest);
  // Copied before the unknown keys go in, so it is the text expected back once they have been
  // dropped.
  const std::string expected = json;
  // Position 1 is just inside the opening brace, which adds a key to the manifest itself. The next
  // insertion goes in front of the first originalDir and so lands inside the entry.
  json.insert(1, R"("comment":"from elsewhere",)");
  json.insert(json.find("\"originalDir\""), R"("extra":[1,2],)");
  test::MemberList members = b.members;
  // The manifest is added as a member by hand, since its text now holds keys that the record could
  // not write.
  members.emplace_back("MANIFEST.json", test::text_bytes(json));
  const fs::path crafted = tmp / "crafted.zip";
  test::write_archive(crafted, members);
  const Answer a = driver.call("read_backup_manifest", Args().text("archive", crafted.string()));
  ASSERT_TRUE(a.ok) << a;
  EXPECT_EQ(a.text, expected);
  EXPECT_NE(a.text.find(R"("branch":"","tipCommit":"")"), std::string::npos) << a;
}

// Paths the page names are refused unless they are full paths a backup can be written to or read
// from, before anything is read or written.
TEST_F(BackupCommands, PathsThatAreNotFullPathsAreRefusedBeforeAnythingIsTouched) {
  const fs::path studio = tmp / "studio";
  const fs::path cat = tracked(studio / "cat.kra", {1});
  const fs::path archive = tmp / "backup.zip";
  ASSERT_TRUE(export_zip({cat.string()}, archive).ok);
  // A dir that is really in the archive, so that the refusals below come from the paths and not
  // from an unknown entry.
  const std::string dir = manifest_of(archive).entries[0].dir;
  fs::create_directories(tmp / "a folder");
  const fs::path fresh = tmp / "fresh";
  const std::string zip = archive.string();
  const std::string paths = json_texts({cat.string()});

  struct PathCase {
    const char* command;
    std::string args;
    std::string refusal;
  };
  // Texts with a NUL are built with an explicit length, because a string made from a plain literal
  // would end at the NUL. For example, "\0.txt" needs 5: the NUL and four more characters. The
  // refusals repeat the NUL inside the quoted path.
  const PathCase cases[] = {
      {"export_repositories_zip", Args().raw("paths", paths).text("dest", ""),
       "the backup file to write must be a full path: \"\""},
      {"export_repositories_zip", Args().raw("paths", paths).text("dest", "backup.zip"),
       "the backup file to write must be a full path: \"backup.zip\""},
      {"export_repositories_zip", Args().raw("paths", paths).text("dest", (tmp / "missing" / "b.zip").string()),
       "there is no folder \"" + (tmp / "missing").string() + "\" to write the backup into"},
      {"export_repositories_zip", Args().raw("paths", paths).text("dest", (tmp / "a folder").string()),
       "the backup file to write is a folder: \"" + (tmp / "a folder").string() + "\""},
      {"export_repositories_zip", Args().raw("paths", paths).text("dest", (cat / "b.zip").string()),
       "there is no folder \"" + cat.string() + "\" to write the backup into"},
      {"export_repositories_zip", Args().raw("paths", paths).text("dest", zip + std::string("\0.txt", 5)),
       "the backup file to write must not hold a NUL character: \"" + zip + std::string("\0.txt\"", 6)},
      {"read_backup_manifest", Args().text("archive", ""), "the backup file must be a full path: \"\""},
      {"read_backup_manifest", Args().text("archive", zip + std::string("\0", 1)),
       "the backup file must not hold a NUL character: \"" + zip + std::string("\0\"", 2)},
      {"read_backup_manifest", Args().text("archive", "backup.zip"), "the backup file must be a full path: \"backup.zip\""},
      {"plan_restore", Args().text("archive", "./backup.zip"), "the backup file must be a full path: \"./backup.zip\""},
      {"plan_restore", Args().text("archive", zip).text("fallbackDir", "restored"),
       "the folder to restore into must be a full path: \"restored\""},
      {"plan_restore", Args().text("archive", zip).text("fallbackDir", ""), "the folder to restore into must be a full path: \"\""},
      {"compare_restore_versions", Args().text("archive", "backup.zip").text("dir", dir).text("destPath", cat.string()),
       "the backup file must be a full path: \"backup.zip\""},
      {"import_repository_zip", Args().text("archive", "backup.zip").raw("items", "[]"),
       "the backup file must be a full path: \"backup.zip\""},
      // The second item's folder refuses the whole call: the first one is not restored either.
      {"import_repository_zip",
       Args().text("archive", zip).raw("items", items_json({{dir, fresh.string()}, {dir, "restored"}})),
       "the folder to restore into must be a full path: \"restored\""},
      {"import_repository_zip", Args().text("archive", zip).raw("items", items_json({{dir, ""}})),
       "the folder to restore into must be a full path: \"\""},
      {"import_repository_zip",
       Args().text("archive", zip).raw("items", items_json({{dir, fresh.string() + std::string("\0/x", 3)}})),
       "the folder to restore into must not hold a NUL character: \"" + fresh.string() + std::string("\0/x\"", 4)},
  };
  // Taken over the whole temporary folder with nothing left out, and compared once after all
  // cases, so a failure there does not say which command made the change.
  const std::string before = test::tree_digest(tmp.path(), {});
  for (const PathCase& c : cases) {
    const Answer a = driver.call(c.command, c.args);
    EXPECT_FALSE(a.ok) << c.command << " " << c.args;
    EXPECT_EQ(a.text, c.refusal) << c.command << " " << c.args;
  }
  EXPECT_EQ(test::tree_digest(tmp.path(), {}), before);
  // A relative name would resolve against the working directory, which the digest of the temporary
  // folder does not cover, so these two are looked for there.
  EXPECT_FALSE(fs::exists("backup.zip.partial"));
  EXPECT_FALSE(fs::exists("restored"));

  // An empty item list reads the archive and restores nothing.
  EXPECT_EQ(import_zip(archive, {}).text, "[]");
}

class HostileBackupCommands : public BackupCommands {
 protected:
  // Exports one real artwork and takes the archive apart, giving the tests a valid backup to
  // alter. The folder to restore into is created here because the tests walk it, and the walk
  // throws if the folder is missing.
  void SetUp() override {
    const fs::path cat = tracked(tmp / "studio" / "cat.kra", {1});
    ASSERT_TRUE(export_zip({cat.string()}, tmp / "real.zip").ok);
    base = test::take_apart(tmp / "real.zip", test::repo_dir_in(tmp / "studio").filename().string());
    cat_path = cat;
    chosen = tmp / "chosen";
    fs::create_directories(chosen);
  }

  // The intact parts of the real export. Tests change copies of it, or pass it on as the starting
  // point for a case.
  test::Backup base;
  fs::path cat_path;
  fs::path chosen;
};

TEST_F(HostileBackupCommands, EachCraftedArtworkIsRefusedInItsResultAndNothingOutsideTheChosenFolderChanges) {
  for (const test::HostileCase& c : test::hostile_cases()) {
    SCOPED_TRACE(c.what);
    test::Backup b = base;
    // The craft step is optional: a case may work purely through what c.add contributes when the
    // archive is written.
    if (c.craft) c.craft(b);
    const fs::path archive = tmp / "hostile.zip";
    test::write_backup(archive, b, true, c.add);
    // Taken after the crafted archive is written, since that file lies inside the digested folder
    // too. The chosen folder is left out here and examined separately below.
    const std::string before = test::tree_digest(tmp.path(), chosen);
    // The dir is read from the altered manifest, not from base, so the item still names the entry
    // when a case has changed it.
    const Answer a = import_zip(archive, {{b.manifest.entries[0].dir, (chosen / "sub").string()}});
    // The call itself succeeds, and the refusal stands in the item's result.
    ASSERT_TRUE(a.ok) << a;
    const auto results = test::parsed<std::vector<ImportResult>>(a.text);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0].error) << a;
    EXPECT_NE(results[0].error->find(c.refusal), std::string::npos) << *results[0].error;
    EXPECT_TRUE(results[0].problems.empty());
    EXPECT_EQ(test::tree_digest(tmp.path(), chosen), before);
    // Folders and a README.txt may stay behind after a refused import, but no other file. The
    // chosen folder is not emptied between cases, so a leftover keeps failing in later ones.
    for (const auto& item : fs::recursive_directory_iterator(chosen))
      EXPECT_TRUE(item.is_directory() || item.path().filename() == "README.txt") << item.path();
  }
}

TEST_F(HostileBackupCommands, AnArchiveThatIsNoBackupFailsEveryReadingCommand) {
  const fs::path archive = tmp / "whole.zip";
  const std::string dir = base.manifest.entries[0].dir;
  // The arguments are built once, because each case below writes its archive to the same path. The
  // import names a real entry and a usable folder, so only the archive can be at fault.
  const std::pair<const char*, std::string> readers[] = {
      {"read_backup_manifest", Args().text("archive", archive.string())},
      {"plan_restore", Args().text("archive", archive.string()).text("fallbackDir", chosen.string())},
      {"compare_restore_versions",
       Args().text("archive", archive.string()).text("dir", dir).text("destPath", cat_path.string())},
      {"import_repository_zip",
       Args().text("archive", archive.string()).raw("items", items_json({{dir, (chosen / "sub").string()}}))},
  };
  for (const test::UnreadableCase& c : test::unreadable_cases()) {
    SCOPED_TRACE(c.what);
    c.make(archive, base);
    // Taken once the unreadable archive is in place, and compared after all four commands have
    // failed on it.
    const std::string before = test::tree_digest(tmp.path(), {});
    for (const auto& [command, args] : readers) {
      const Answer a = driver.call(command, args);
      EXPECT_FALSE(a.ok) << command;
      // The expected text may depend on the backup the case was made from, so it is asked for with
      // base.
      EXPECT_NE(a.text.find(c.refusal_for(base)), std::string::npos) << command << ": " << a;
    }
    EXPECT_EQ(test::tree_digest(tmp.path(), {}), before);
  }
  // Removes the last case's file, so that the path is well formed but nothing is there. The
  // refusal then carries the system's own message and error number.
  fs::remove(archive);
  const Answer missing = driver.call("read_backup_manifest", Args().text("archive", archive.string()));
  EXPECT_EQ(missing.text, archive.string() + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ptm

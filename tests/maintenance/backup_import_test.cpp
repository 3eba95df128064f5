// Restoring from a backup over what is at the destination, into new folders, and the cases where an
// item fails without touching anything.

#include <gtest/gtest.h>
#include <unistd.h>

#include "foundation/time_text.h"
#include "maintenance/backup_import.h"
#include "maintenance/backup_reading.h"
#include "backup_test_support.h"
#include "records/repo_lock.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;

// Backs an artwork up, changes what stands at the destination, imports, and then checks both the
// files on disk and the returned ImportResult. back_up has to run before import_one, since both
// work on the one path from archive(). A problem with a single item arrives in that item's error
// field, while an unreadable archive fails the whole import_backup call. The last test covers the
// naming and text helpers alone and needs no fixture.
class Import : public test::BackupTest {
 protected:
  // Backs the artwork up into "backup.zip"; returns its dir in the archive.
  std::string back_up(const fs::path& art) {
    auto passed = export_backup(std::vector<fs::path>{art}, archive());
    // The artwork must not have been passed over either, or the archive would lack the entry the
    // test goes on to import.
    EXPECT_TRUE(passed && passed->empty());
    return backup_dir_name(art);
  }
  fs::path archive() const { return tmp_ / "backup.zip"; }
  ImportResult import_one(const std::string& dir, const fs::path& dest) {
    const std::vector<ImportItem> items{{dir, dest.string()}};
    auto results = import_backup(archive(), items);
    EXPECT_TRUE(results) << core_error_message(results.error());
    // The blank result only lets the caller carry on after a failed call; the EXPECT above has
    // already recorded that failure.
    return results && results->size() == 1 ? results->front() : ImportResult{};
  }
};

TEST_F(Import, OverAnArtworkWithAHistoryMovesBothAsideUnderOneStamp) {
  // The upper-case name checks that a moved-aside artwork ends in lower-case ".kra" whatever the
  // original's spelling.
  for (const char* name : {"cat.kra", "SUNSET.KRA"}) {
    SCOPED_TRACE(name);
    const fs::path folder = tmp_ / name;
    const fs::path art = small_artwork(folder, name);
    const std::string dir = back_up(art);
    save(art, 2, "Later work");  // what stands at the destination now, and must not be lost
    // Read after the second save and before the import, so these are the exact bytes that must
    // turn up in the moved-aside copy.
    const Bytes later = test::read_all(art);
    const fs::path repo = repo_dir_for(art);

    const ImportResult r = import_one(dir, folder);
    ASSERT_FALSE(r.error) << *r.error;
    ASSERT_TRUE(r.replaced_artwork && r.replaced_history);
    const std::string stem = fs::path(name).stem().string();
    const std::string artwork_name = fs::path(*r.replaced_artwork).filename().string();
    ASSERT_TRUE(artwork_name.starts_with(stem + ".replaced-") && artwork_name.ends_with(".kra")) << artwork_name;
    // ".replaced-" has 10 characters and ".kra" 4, together 14. For
    // "cat.replaced-2024-01-02T03-04-05Z.kra", 37 characters long, the stamp starts at 3 + 10 = 13
    // and runs for 37 - 3 - 14 = 20.
    const std::string stamp = artwork_name.substr(stem.size() + 10, artwork_name.size() - stem.size() - 14);
    EXPECT_EQ(*r.replaced_history, repo.string() + ".replaced-" + stamp);
    EXPECT_TRUE(test::read_all(*r.replaced_artwork) == later);
    // The backup was made after one version and the destination had two, so one commit here and
    // two in the moved-aside log show that the histories changed places.
    EXPECT_EQ(load(art).commits().size(), 1u);
    EXPECT_EQ(parse_commits_log(as_text(test::read_all(fs::path(*r.replaced_history) / "commits.log"))).commits.size(),
              2u);
  }
}

TEST_F(Import, NeverReplacesAnEarlierMovedAsideCopy) {
  const fs::path art = small_artwork(tmp_ / "a", "cat.kra");
  const std::string dir = back_up(art);
  const fs::path repo = repo_dir_for(art);
  // Copies moved aside in the seconds the import may run in.
  const int64_t now = unix_millis_now() / 1000;
  // The import picks its own stamp from the clock, so five seconds in a row are occupied to make a
  // clash certain as long as it picks one within that window.
  for (int64_t s = now; s < now + 5; ++s) {
    const std::string stamp = file_stamp_from_unix_seconds(s);
    fs::create_directories(path_with_suffix(repo, ".replaced-" + stamp));
    test::write_all(path_with_suffix(repo, ".replaced-" + stamp) / "keep", std::string("earlier history"));
    test::write_all(replaced_artwork_path(art, stamp), std::string("earlier artwork"));
  }
  const ImportResult r = import_one(dir, tmp_ / "a");
  ASSERT_FALSE(r.error) << *r.error;
  ASSERT_TRUE(r.replaced_artwork && r.replaced_history);
  // A taken name gets a number instead of being overwritten. It goes at the end of the folder name
  // but before ".kra" in the artwork name, which keeps the extension intact.
  EXPECT_TRUE(r.replaced_history->ends_with("-2")) << *r.replaced_history;
  EXPECT_TRUE(r.replaced_artwork->ends_with("-2.kra")) << *r.replaced_artwork;
  // Which second the import met is unknown, so all five pairs are checked.
  for (int64_t s = now; s < now + 5; ++s) {
    const std::string stamp = file_stamp_from_unix_seconds(s);
    EXPECT_EQ(test::text_of(path_with_suffix(repo, ".replaced-" + stamp) / "keep"), "earlier history");
    EXPECT_EQ(test::text_of(replaced_artwork_path(art, stamp)), "earlier artwork");
  }
}

TEST_F(Import, AnUnknownDirFailsAloneAndTheNextItemIsRestored) {
  const fs::path art = small_artwork(tmp_ / "a", "cat.kra");
  const std::string dir = back_up(art);
  // The failing item comes first, so the second can only be restored if the import goes on after
  // an error.
  const std::vector<ImportItem> items{{"nope-123456", (tmp_ / "x").string()}, {dir, (tmp_ / "new").string()}};
  auto results = import_backup(archive(), items);
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 2u);
  EXPECT_EQ((*results)[0], import_error_result("nope-123456", "", "", "not in this backup"));
  EXPECT_FALSE((*results)[1].error);
  EXPECT_EQ((*results)[1].path, (tmp_ / "new" / "cat.kra").string());
  EXPECT_TRUE(is_tracked(tmp_ / "new" / "cat.kra"));
  // The failed item must not even create its destination folder, whereas "new" is created for the
  // item that succeeds.
  EXPECT_FALSE(fs::exists(tmp_ / "x"));

  auto none = import_backup(archive(), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The archive is opened even when no items are given: an empty list succeeds on a readable
  // backup and fails on a missing one.
  EXPECT_FALSE(import_backup(tmp_ / "missing.zip", {}));
}

TEST_F(Import, ALeftoverRestoringFolderGoesWithoutFollowingItsLinks) {
  const fs::path art = small_artwork(tmp_ / "a", "cat.kra");
  const std::string dir = back_up(art);
  const fs::path dest = tmp_ / "new";
  const fs::path outside = tmp_ / "outside";
  fs::create_directories(outside);
  test::write_all(outside / "precious", std::string("keep me"));
  // The leftover sits beside the place where the restored history will go, under the same name
  // plus the suffix, so this import runs into it.
  const fs::path restoring = path_with_suffix(repo_dir_for(dest / "cat.kra"), kRestoringSuffix);
  fs::create_directories(restoring / "objects");
  // A recursive delete that followed this link would erase "precious" outside the destination.
  fs::create_directory_symlink(outside, restoring / "objects" / "link");
  test::write_all(restoring / "junk", std::string("from an interrupted import"));

  const ImportResult r = import_one(dir, dest);
  ASSERT_FALSE(r.error) << *r.error;
  // symlink_status looks at the name itself, so even a dangling link left there would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(restoring)));
  // The leftover is discarded, not merged into the restored history.
  EXPECT_FALSE(fs::exists(fs::path(r.store) / "junk"));
  EXPECT_EQ(test::text_of(outside / "precious"), "keep me");
}

TEST_F(Import, ABusyHistoryAndARelativeDestinationFailTheItemAndTouchNothing) {
  const fs::path art = small_artwork(tmp_ / "a", "cat.kra");
  const std::string dir = back_up(art);
  save(art, 2, "Later work");
  {
    auto held = acquire_repo_lock(art, "committing");
    ASSERT_TRUE(held);
    // Taken while the lock is held, so files that belong to the lock are on both sides of the
    // comparison.
    const std::string before = test::tree_digest(tmp_ / "a", {});
    const ImportResult r = import_one(dir, tmp_ / "a");
    ASSERT_TRUE(r.error);
    // Only the opening words are compared, so the rest of the message may vary.
    EXPECT_TRUE(r.error->starts_with("repository is busy")) << *r.error;
    EXPECT_FALSE(r.replaced_artwork || r.replaced_history);
    EXPECT_EQ(test::tree_digest(tmp_ / "a", {}), before);
  }

  // import_one expects the call itself to succeed, so a bad destination has to be reported on the
  // item.
  for (const char* dest : {"", "relative/folder"}) {
    const ImportResult r = import_one(dir, dest);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(*r.error, "the folder to restore into must be a full path: \"" + std::string(dest) + "\"");
  }
  // A relative path resolves against the working directory, which is where a folder created by
  // mistake would appear.
  EXPECT_FALSE(fs::exists("relative"));
}

TEST_F(Import, DamageInTheBackedUpHistoryArrivesAsProblems) {
  const fs::path art = small_artwork(tmp_ / "a", "cat.kra");
  const std::string dir = back_up(art);
  test::MemberList members = test::member_list(archive());
  // Without one stored object the history still loads; its check says what is missing.
  const auto object = std::find_if(members.begin(), members.end(), [](const auto& m) {
    // Names ending in a slash are folder entries; removing one would take no object away.
    return m.first.find("/objects/") != std::string::npos && !m.first.ends_with("/");
  });
  ASSERT_NE(object, members.end());
  members.erase(object);
  // Written over the same path, so import_one reads the damaged archive.
  test::write_archive(archive(), members);
  const ImportResult r = import_one(dir, tmp_ / "new");
  // A missing object does not fail the item: the artwork is restored and the damage is listed in
  // problems.
  ASSERT_FALSE(r.error) << *r.error;
  ASSERT_FALSE(r.problems.empty());
  // Each text joins a kind and a detail with ": ", as in "badPack: x.pack".
  for (const std::string& p : r.problems) EXPECT_NE(p.find(": "), std::string::npos) << p;
}

TEST(ImportNames, MovedAsideNamesKeepTheKraExtension) {
  EXPECT_EQ(replaced_artwork_path("/a/SUNSET.KRA", "2024-01-02T03-04-05Z"),
            fs::path("/a/SUNSET.replaced-2024-01-02T03-04-05Z.kra"));
  // Only the last extension is split off, so the earlier dot in "my.cat" stays part of the stem.
  EXPECT_EQ(replaced_artwork_path("/a/my.cat.kra", "S"), fs::path("/a/my.cat.replaced-S.kra"));
  EXPECT_EQ(path_with_suffix("/r/cat-abc123", ".restoring"), fs::path("/r/cat-abc123.restoring"));
  const CheckProblem problems[] = {{"missingObject", "kra:cat.kra:manifest"}, {"badPack", "x.pack"}};
  EXPECT_EQ(problem_texts(problems),
            (std::vector<std::string>{"missingObject: kra:cat.kra:manifest", "badPack: x.pack"}));
}

}  // namespace
}  // namespace ptm

// Where a restore proposes to put each artwork, and which backed-up versions the comparison lists.

#include <gtest/gtest.h>

#include "maintenance/backup_reading.h"
#include "backup_test_support.h"
#include "records/backup_manifest.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;

// Checks what can be learned from a backup without restoring it: the destinations
// build_restore_plan proposes and the versions backup_versions lists. The plan tests need no
// artwork in the archive, so they write a lone MANIFEST.json built with json_bytes. The version
// test starts from a real export and rewrites its manifest or drops its log to vary what the
// listing has to work from.
Bytes json_bytes(const BackupManifest& m) {
  const std::string json = backup_manifest_json(m);
  return Bytes(json.begin(), json.end());
}

class Reading : public test::BackupTest {};

TEST_F(Reading, ProposesTheOriginalFolderElseOneBelowTheFallback) {
  const fs::path here = tmp_ / "here";
  fs::create_directories(here);
  test::write_all(here / "cat.kra", std::string("x"));
  // A plain file used as an original folder, to show that only a real folder counts as existing.
  test::write_all(tmp_ / "a-file", std::string("x"));
  const std::string gone = (tmp_ / "gone").string();
  const std::string fallback = (tmp_ / "fallback").string();
  // The entry and the fallback are the input; the remaining fields are the expected plan item.
  struct PlanCase {
    BackupEntry entry;
    std::optional<std::string> fallback;
    bool exists;
    std::string dest_dir, dest_path;
    bool occupied;
  };
  // In the first case the original folder holds a cat.kra, so it is proposed and marked occupied.
  // The second falls back to a folder named after the dir, "d2". The third has no fallback, which
  // leaves only the bare file name. In the last two, ".." and "../x.kra" would lead out of the
  // chosen folder, so both destinations stay blank and the original folder is reported as not
  // existing, even for "d5", where it is there.
  const PlanCase cases[] = {
      {{"d1", "cat.kra", here.string(), "main", ""}, fallback, true, here.string(), (here / "cat.kra").string(), true},
      {{"d2", "cat.kra", (tmp_ / "a-file").string(), "main", ""}, fallback, false, fallback + "/d2",
       fallback + "/d2/cat.kra", false},
      {{"d3", "cat.kra", gone, "main", ""}, std::nullopt, false, "", "cat.kra", false},
      {{"..", "cat.kra", gone, "main", ""}, fallback, false, "", "", false},
      {{"d5", "../x.kra", here.string(), "main", ""}, fallback, false, "", "", false},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.entry.dir + " " + c.entry.relpath);
    BackupManifest m;
    m.entries = {c.entry};
    test::write_archive(tmp_ / "plan.zip", {{"MANIFEST.json", json_bytes(m)}});
    auto plan = build_restore_plan(tmp_ / "plan.zip", c.fallback);
    ASSERT_TRUE(plan) << core_error_message(plan.error());
    ASSERT_EQ(plan->size(), 1u);
    const RestorePlanItem& item = plan->front();
    EXPECT_EQ(item.original_dir_exists, c.exists);
    EXPECT_EQ(item.dest_dir, c.dest_dir);
    EXPECT_EQ(item.dest_path, c.dest_path);
    EXPECT_EQ(item.occupied, c.occupied);
    // None of the destinations has a history, not even the occupied one, which is a plain file.
    EXPECT_FALSE(item.tracked);
  }
}

TEST_F(Reading, ProposesNothingForALaterEntryOfTheSameDir) {
  // Import restores the first entry of a dir: the second, shown with its own names, would put the
  // first one's artwork where it says.
  const std::string fallback = (tmp_ / "fallback").string();
  BackupManifest m;
  m.entries = {{"d", "cat.kra", (tmp_ / "gone").string(), "main", ""},
               {"d", "dog.kra", (tmp_ / "gone").string(), "main", ""},
               {"e", "eel.kra", (tmp_ / "gone").string(), "main", ""}};
  test::write_archive(tmp_ / "plan.zip", {{"MANIFEST.json", json_bytes(m)}});
  auto plan = build_restore_plan(tmp_ / "plan.zip", fallback);
  ASSERT_TRUE(plan) << core_error_message(plan.error());
  // The repeated entry stays in the plan; only its destination is blank.
  ASSERT_EQ(plan->size(), 3u);
  EXPECT_EQ((*plan)[0].dest_path, fallback + "/d/cat.kra");
  EXPECT_EQ((*plan)[1].relpath, "dog.kra");
  EXPECT_EQ((*plan)[1].dest_dir, "");
  EXPECT_EQ((*plan)[1].dest_path, "");
  // A repeat blanks only itself, so the entry after it still gets its folder.
  EXPECT_EQ((*plan)[2].dest_path, fallback + "/e/eel.kra");
}

TEST_F(Reading, ListsTheVersionsTheRecordedTipReachesNewestFirst) {
  const fs::path art = rich_artwork(tmp_ / "a", "cat.kra");
  ASSERT_TRUE(export_backup(std::vector<fs::path>{art}, tmp_ / "b.zip"));
  const Repository repo = load(art);
  const std::string dir = backup_dir_name(art);
  // A failed listing and an empty one both come out as an empty vector, so this helper is used
  // only where versions are expected.
  auto messages = [](const Result<std::vector<VersionSummary>>& list) {
    std::vector<std::string> out;
    if (list)
      for (const VersionSummary& v : *list) out.push_back(v.message);
    return out;
  };
  // The tip of main does not reach the version of the other branch.
  EXPECT_EQ(messages(backup_versions(tmp_ / "b.zip", dir)),
            (std::vector<std::string>{"Shading", "Blue block", "Lineart and flats"}));

  test::MemberList members = test::member_list(tmp_ / "b.zip");
  auto with_tip = [&](const std::string& tip, bool drop_log) {
    // Relies on the export writing the manifest as the last entry.
    BackupManifest m = *parse_backup_manifest(as_text(members.back().second));
    m.entries[0].tip_commit = tip;
    test::MemberList changed(members.begin(), members.end() - 1);
    // The log is matched by the end of its name, so the dir and history folder in front of it need
    // not be spelled out.
    if (drop_log) std::erase_if(changed, [](const auto& e) { return e.first.ends_with("/commits.log"); });
    changed.emplace_back("MANIFEST.json", json_bytes(m));
    test::write_archive(tmp_ / "c.zip", changed);
    return backup_versions(tmp_ / "c.zip", dir);
  };
  // With no recorded tip there is nothing to start from, so every version is listed, including
  // "Sketch idea" from the other branch.
  EXPECT_EQ(messages(with_tip("", false)),
            (std::vector<std::string>{"Shading", "Sketch idea", "Blue block", "Lineart and flats"}));
  // A tip that is not in the log gives a successful but empty list, and so does a backup without
  // the log.
  EXPECT_TRUE(with_tip("0123456789ab", false)->empty());
  EXPECT_TRUE(with_tip("", true)->empty());
  auto listed = backup_versions(tmp_ / "b.zip", dir);
  ASSERT_TRUE(listed);
  // The log keeps the newest commit last while the listing puts it first, so back() and front()
  // are the same version.
  EXPECT_EQ(listed->front(), version_summary_of(repo.commits().back()));

  auto unknown = backup_versions(tmp_ / "b.zip", "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(core_error_message(unknown.error()), "corrupted or unreadable .kra archive: nope is not in this backup");
}

}  // namespace
}  // namespace ptm

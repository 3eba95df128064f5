/*
 * Runs storage cleanup on small repositories built in a temporary folder and compares its report
 * with what is left on disk. The tests plant garbage, such as dead pack entries, stray and
 * temporary files, old trash, abandoned commits or outdated cache images, often straight on disk.
 * They then call run(), which loads the repository afresh, so nothing held in memory hides those
 * files. Several tests finish with expect_clean(), which checks the whole history again, because
 * removing too much is as wrong as removing too little. Thresholds are tested on both sides, with
 * the clock passed in where ages matter.
 */
#include "maintenance/storage_cleanup.h"

#include <gtest/gtest.h>

#include <fstream>

#include "documents/kra_rebuild.h"
#include "foundation/time_text.h"
#include "maintenance/backup_test_support.h"
#include "maintenance/maintenance_test_support.h"
#include "records/repo_lock.h"
#include "store/loose_objects.h"
#include "versions/history_verify.h"
#include "versions/undo.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::make_pack;
using test::set_mtime;
using test::unknown_name;

using Entries = std::vector<std::pair<std::string, Bytes>>;

// Builds on the backup fixture, whose tmp_, load(), save(), in_pool() and saved_ the tests use
// directly. The helpers here take the artwork's path, not an open Repository, so each call sees
// the current state on disk.
class CleanupTest : public test::BackupTest {
 protected:
  // Every object file of the repository with its stored bytes, loose and packed.
  static Entries stored_files(Repository& repo) {
    // An object stored both loose and in a pack yields the same pair twice. Sorting puts such
    // pairs side by side, which std::unique needs to drop the second one.
    Entries out;
    for (const std::string& rel : test::files_below(repo.objects().objects_dir())) {
      const std::string name = fs::path(rel).filename().string();
      if (is_stored_file_name(name)) out.emplace_back(name, *read_object_file(repo, name));
    }
    const auto index = repo.objects().packs().pack_index(repo.objects().objects_dir());
    for (const auto& [name, entry] : *index) out.emplace_back(name, *read_pack_entry(entry));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  // A dry run takes no lock and goes straight to cleanup, while a real run holds the repository
  // lock until this function returns. Passing now lets a test place file times exactly on an age
  // limit and foresee the name of the trash folder.
  Result<CleanupReport> run(const fs::path& art, bool dry_run, TimePoint now = std::chrono::system_clock::now()) {
    Repository repo = load(art);
    if (dry_run) return cleanup_storage(repo, true, now);
    auto lock = acquire_repo_lock(art, "cleaning up storage");
    EXPECT_TRUE(lock);
    return in_pool([&] { return cleanup_storage(repo, false, now); });
  }

  // ASSERT_TRUE leaves only this helper, so the calling test goes on after a failed check. Each
  // problem found becomes a failure of its own, so one run shows them all.
  void expect_clean(const fs::path& art) {
    Repository repo = load(art);
    auto report = in_pool([&] { return verify_history(repo, true); });
    ASSERT_TRUE(report);
    for (const CheckProblem& p : report->problems) ADD_FAILURE() << p.kind << ": " << p.detail;
  }

  // Comparing the JSON text covers every reported key in one check and prints both texts when they
  // differ.
  static std::string report_text(const CleanupReport& r) { return to_json(r); }
};

// Six different numbers are used so that two swapped fields would show. The braces fill the report
// in declaration order, so reordering its members breaks this test too.
TEST_F(CleanupTest, ReportKeysInOrder) {
  CleanupReport r{true, 1, 2, 3, 4, 5, 6};
  EXPECT_EQ(report_text(r),
            R"({"dryRun":true,"commitsRemoved":1,"versionsRemoved":2,"objectsDeleted":3,"bytesReclaimed":4,)"
            R"("cacheBytesReclaimed":5,"trashBytesPruned":6})");
}

// Liveness goes by key and hash together: "b" is live under "other" only, so it leaves the chain
// of "k". What remains is copied unchanged, so "c" still names "b" as its base and keeps its 2. A
// key with no live version gives an empty chain.
TEST_F(CleanupTest, RetainLiveVersionsKeepsOrderAndFields) {
  const Chain chain{{"a", std::nullopt, 0}, {"b", "a", 1}, {"c", "b", 2}};
  const std::set<ObjectRef> live{{"k", "a"}, {"k", "c"}, {"other", "b"}};
  EXPECT_EQ(retain_live_versions("k", chain, live), (Chain{{"a", std::nullopt, 0}, {"c", "b", 2}}));
  EXPECT_TRUE(retain_live_versions("none", chain, live).empty());
}

// A pack of the live entries and one dead entry whose length is exactly a quarter of the file.
// The file grows by one byte per dead byte while its index keeps its length, so the dead length
// is a third of everything else; the dead entry's name is varied until that divides evenly.
Entries quarter_dead_pack(const fs::path& scratch, const Entries& live, uint64_t& dead_length) {
  // Measures a real pack file instead of computing its size. The scratch folder is removed each
  // time so that packs of earlier tries do not pile up.
  const auto size_with = [&](Entries& entries, uint64_t dead) {
    entries.back().second = Bytes(dead, 3);
    const uint64_t size = fs::file_size(make_pack(scratch, entries));
    fs::remove_all(scratch);
    return size;
  };
  for (int salt = 0; salt < 20; ++salt) {
    Entries entries = live;
    entries.emplace_back(unknown_name(1000 + salt), Bytes());
    // The dead length d must satisfy rest + d = 4d, so d is a third of the rest. With a rest of
    // 300 bytes d is 100 and the file has 400, while a rest of 301 has no whole solution and the
    // next name is tried.
    const uint64_t guess = (size_with(entries, 0)) / 3;
    // Searching 40 bytes to either side tolerates a file size that does not follow the estimate
    // exactly. Starting at 1 for small guesses keeps the unsigned subtraction from wrapping.
    for (uint64_t d = guess > 40 ? guess - 40 : 1; d < guess + 40; ++d) {
      if (size_with(entries, d) == 4 * d) {
        entries.back().second = Bytes(d, 3);
        dead_length = d;
        return entries;
      }
    }
  }
  ADD_FAILURE() << "no quarter-dead pack";
  return {};
}

// Checks two limits: the share of dead bytes from which a pack is rewritten, and the number of
// live entries from which the survivors go into a new pack instead of loose files. The packs hold
// copies of objects the repository really uses, which makes those entries live, and names made up
// by unknown_name(), which makes the others dead.
TEST_F(CleanupTest, PackThresholds) {
  const fs::path art = small_artwork(tmp_.path() / "w", "cat.kra");
  Repository repo = load(art);
  const Entries live = stored_files(repo);
  ASSERT_GE(live.size(), 33u);
  const fs::path objects = repo.objects().objects_dir();

  {  // Dead bytes exactly a quarter: kept, nothing counted. One byte more: rewritten.
    uint64_t dead = 0;
    Entries entries = quarter_dead_pack(tmp_.path() / "scratch", {live[0]}, dead);
    ASSERT_FALSE(entries.empty());
    const fs::path kept = make_pack(objects, entries);
    auto report = run(art, true);
    ASSERT_TRUE(report) << core_error_message(report.error());
    EXPECT_EQ(report->bytes_reclaimed, 0u);
    EXPECT_EQ(report->objects_deleted, 0u);
    ASSERT_TRUE(run(art, false));
    EXPECT_TRUE(fs::exists(kept));
    // The kept pack has to go, or it would stand beside the next one and blur the figures.
    fs::remove(kept);

    // With 100 dead bytes in a file of 400, one more gives 101 in 401. Four times 101 is 404,
    // which is above 401, so the pack now passes the quarter.
    entries.back().second.push_back(3);
    const fs::path rewritten = make_pack(objects, entries);
    ASSERT_GT(4 * (dead + 1), fs::file_size(rewritten));
    report = run(art, true);
    ASSERT_TRUE(report);
    // Only the dead entry's bytes count as reclaimed, and a rewritten pack adds nothing to the
    // deleted objects.
    EXPECT_EQ(report->bytes_reclaimed, dead + 1);
    EXPECT_EQ(report->objects_deleted, 0u);
    ASSERT_TRUE(run(art, false));
    EXPECT_FALSE(fs::exists(rewritten));
  }

  struct LiveCase {
    size_t live;
    bool new_pack;
  };
  // 31 live entries are written out as loose files, 32 are enough for a new pack.
  for (const LiveCase c : {LiveCase{31, false}, LiveCase{32, true}}) {
    SCOPED_TRACE(c.live);
    Entries entries(live.begin(), live.begin() + static_cast<std::ptrdiff_t>(c.live));
    // One MiB of dead data takes the pack past the quarter, so only the number of live entries
    // decides the outcome.
    entries.emplace_back(unknown_name(5000 + static_cast<int>(c.live)), Bytes(1 << 20, 9));
    const fs::path pack = make_pack(objects, entries);
    // Taken after the test pack was made, so the count includes it. Replacing the pack leaves the
    // count unchanged, and unpacking it to loose files lowers it by one.
    const auto packs_before = test::files_below(pack_folder(objects));
    auto report = run(art, false);
    ASSERT_TRUE(report) << core_error_message(report.error());
    EXPECT_EQ(report->bytes_reclaimed, uint64_t{1} << 20);
    EXPECT_FALSE(fs::exists(pack));
    const auto packs_after = test::files_below(pack_folder(objects));
    if (c.new_pack) {
      // The pack's place is taken by one new pack of the 32 live entries.
      EXPECT_EQ(packs_after.size(), packs_before.size());
      // A pack absent from the earlier listing must be the one cleanup wrote. Its index is opened
      // to show that the dead entry was not carried over.
      std::vector<std::string> fresh;
      for (const std::string& f : packs_after) {
        if (std::find(packs_before.begin(), packs_before.end(), f) == packs_before.end()) fresh.push_back(f);
      }
      ASSERT_EQ(fresh.size(), 1u);
      auto fd = open_regular_file(pack_folder(objects) / fresh[0]);
      ASSERT_TRUE(fd);
      auto index = open_pack(fd->get());
      ASSERT_TRUE(index);
      EXPECT_EQ(index->size(), 32u);
    } else {
      EXPECT_EQ(packs_after.size(), packs_before.size() - 1);
      for (size_t i = 0; i < c.live; ++i) EXPECT_TRUE(fs::exists(loose_object_path(objects, entries[i].first)));
    }
    expect_clean(art);
  }
}

// Every planted file has a size of its own, so a wrong total hints at which file was miscounted.
// One now is used for the file times and both runs, which makes the one-second differences exact.
TEST_F(CleanupTest, StaleTemporaryFilesAndTrashLayout) {
  const fs::path art = small_artwork(tmp_.path() / "w", "cat.kra");
  const fs::path dir = repo_dir_for(art);
  const TimePoint now = std::chrono::system_clock::now();
  // The trash folder of a run is named after its time in whole seconds, so the test can work out
  // the name beforehand.
  const std::string stamp =
      file_stamp_from_unix_seconds(std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count());
  test::write_all(dir / "edge.tmp", std::string(11, 'e'));
  test::write_all(dir / "old.tmp", std::string(13, 'o'));
  fs::create_directories(dir / "cache" / "sub");
  test::write_all(dir / "cache" / "sub" / "deep.tmp", std::string(17, 'd'));
  test::write_all(dir / "chains" / "shard.tmp", std::string(19, 'c'));
  // The age limit for temporary files is one hour and must be exceeded: 3600 seconds is kept, 3601
  // is removed. The file below cache/ stays despite its age.
  set_mtime(dir / "edge.tmp", now - 3600s);
  set_mtime(dir / "old.tmp", now - 3601s);
  set_mtime(dir / "cache" / "sub" / "deep.tmp", now - 9999s);
  set_mtime(dir / "chains" / "shard.tmp", now - 9999s);
  // Under objects/ any stray file is unreferenced, whatever its age.
  const fs::path stray = dir / "objects" / "ab" / "fresh.tmp";
  fs::create_directories(stray.parent_path());
  test::write_all(stray, std::string(23, 's'));
  // Nothing in this pack is live, so the whole file goes and its full size counts, not just the 29
  // dead bytes.
  const fs::path dead_pack = make_pack(dir / "objects", {{unknown_name(1), Bytes(29, 1)}});
  const uint64_t pack_size = fs::file_size(dead_pack);
  // Trash of earlier runs: one past the 14 days, one exactly at the cutoff.
  const TimePoint cutoff = now - std::chrono::seconds(kRetentionSeconds);
  fs::create_directories(dir / "trash" / "old-run" / "ab");
  test::write_all(dir / "trash" / "old-run" / "ab" / "x", std::string(31, 'x'));
  fs::create_directories(dir / "trash" / "edge-run");
  // The folder times are set last because creating something inside a folder changes its
  // modification time.
  set_mtime(dir / "trash" / "old-run", cutoff - 1s);
  set_mtime(dir / "trash" / "edge-run", cutoff);

  auto dry = run(art, true, now);
  ASSERT_TRUE(dry) << core_error_message(dry.error());
  // The two objects are the stray file and the dead pack. The temporary files add their 13 and 19
  // bytes but are not counted as objects.
  EXPECT_EQ(dry->objects_deleted, 2u);
  EXPECT_EQ(dry->bytes_reclaimed, 13 + 19 + 23 + pack_size);
  // A dry run reports no pruned trash even though old-run is past its time, so this is the one
  // figure that differs in the real run below.
  EXPECT_EQ(dry->trash_bytes_pruned, 0u);

  auto real = run(art, false, now);
  ASSERT_TRUE(real) << core_error_message(real.error());
  CleanupReport want = *dry;
  want.dry_run = false;
  want.trash_bytes_pruned = 31;
  EXPECT_EQ(report_text(*real), report_text(want));
  EXPECT_TRUE(fs::exists(dir / "edge.tmp"));
  EXPECT_FALSE(fs::exists(dir / "old.tmp"));
  EXPECT_FALSE(fs::exists(dir / "chains" / "shard.tmp"));
  EXPECT_TRUE(fs::exists(dir / "cache" / "sub" / "deep.tmp"));
  // Only files from objects/ move to the trash, keeping their relative paths. The old temporary
  // files are deleted outright, so they are missing from this list.
  EXPECT_EQ(test::files_below(dir / "trash" / stamp),
            (std::vector<std::string>{"ab/fresh.tmp", "pack/" + dead_pack.filename().string()}));
  EXPECT_FALSE(fs::exists(dir / "trash" / "old-run"));
  EXPECT_TRUE(fs::exists(dir / "trash" / "edge-run"));
  expect_clean(art);
}

// The undo and the junk object give cleanup something to find, since a repository without garbage
// would pass trivially. The equal digests also show that a dry run leaves no lock files or log
// records behind.
TEST_F(CleanupTest, DryRunsChangeNothingAndAgree) {
  const fs::path art = rich_artwork(tmp_.path() / "w", "cat.kra");
  const fs::path dir = repo_dir_for(art);
  {
    Repository repo = load(art);
    ASSERT_TRUE(in_pool([&] { return undo_commit(repo); }));
  }
  test::write_all(dir / "objects" / "ab" / unknown_name(1), "junk");
  const std::string before = test::tree_digest(dir, {});
  auto first = run(art, true);
  auto second = run(art, true);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->dry_run);
  EXPECT_EQ(*first, *second);
  EXPECT_GT(first->versions_removed, 0u);
  EXPECT_EQ(test::tree_digest(dir, {}), before);
}

// Cleanup decides what is garbage from the commits, so a log it cannot read in full must stop it.
// Both modes must refuse with the note the load left, and change nothing.
TEST_F(CleanupTest, ADamagedLogRefusesCleanup) {
  const fs::path art = small_artwork(tmp_.path() / "w", "cat.kra");
  const fs::path dir = repo_dir_for(art);
  // An unreadable line before a sound one (a torn last line alone is taken as an interrupted append).
  test::write_all(dir / "commits.log", "{not a commit\n" + test::text_of(dir / "commits.log"));
  Repository repo = load(art);
  ASSERT_TRUE(repo.note());
  const std::string want = core_error_message(CoreError(CoreError::HistoryDamaged, *repo.note()));
  (void)acquire_repo_lock(art, "cleaning up storage");  // the lock files stay behind
  // The lock was taken and dropped once before this digest. Otherwise the first real run would add
  // the lock files and the comparison at the end would fail.
  const std::string before = test::tree_digest(dir, {});
  for (const bool dry : {true, false}) {
    auto report = run(art, dry);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().kind(), CoreError::HistoryDamaged);
    EXPECT_EQ(core_error_message(report.error()), want);
  }
  EXPECT_EQ(test::tree_digest(dir, {}), before);
}

TEST_F(CleanupTest, ImageCacheFigures) {
  const fs::path art = small_artwork(tmp_.path() / "w", "cat.kra");
  const fs::path cache = repo_dir_for(art) / "cache";
  fs::create_directories(cache);
  test::write_all(cache / (unknown_name(1) + ".png"), std::string(1000, 'p'));
  test::write_all(cache / (unknown_name(2) + ".png"), std::string(500, 'p'));
  // Within the limit and current: nothing.
  auto report = run(art, true);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->cache_bytes_reclaimed, 0u);
  // Another filter's images: all of them, whatever the limit.
  test::write_all(cache / ".filter-version", "box0");
  report = run(art, true);
  ASSERT_TRUE(report);
  // Both images count, 1000 + 500, but the marker file's own bytes do not. The real run below
  // reports 1500 again, which shows that the dry run deleted nothing.
  EXPECT_EQ(report->cache_bytes_reclaimed, 1500u);
  report = run(art, false);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->cache_bytes_reclaimed, 1500u);
  // The marker has to be renewed along with the deletion, or the next run would discard the new
  // images as well.
  EXPECT_EQ(test::text_of(cache / ".filter-version"), "box1");
  EXPECT_FALSE(fs::exists(cache / (unknown_name(1) + ".png")));
}

// The trash folder is created only when something moves into it, while the operations log gets a
// record even for a run without effect. Cleanup must not move the branch, so the tip before and
// after is the same.
TEST_F(CleanupTest, ANoOpRealRunMovesNothingAndLogsZeros) {
  const fs::path art = small_artwork(tmp_.path() / "w", "cat.kra");
  const fs::path dir = repo_dir_for(art);
  auto report = run(art, false);
  ASSERT_TRUE(report) << core_error_message(report.error());
  EXPECT_EQ(report_text(*report), report_text(CleanupReport{}));
  EXPECT_FALSE(fs::exists(dir / "trash"));
  const auto log = test::read_ops_log(dir / "ops.log");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().op, "cleanup");
  EXPECT_EQ(log.back().detail, "reclaimed 0 bytes (0 objects, 0 versions, 0 commits)");
  Repository repo = load(art);
  EXPECT_EQ(log.back().tip_before, current_tip(repo.branches()));
  EXPECT_EQ(log.back().tip_after, current_tip(repo.branches()));
  expect_clean(art);
}

// Leaves two abandoned saves behind, one on a removed branch and one undone, then cleans up and
// rebuilds each remaining version from storage. Every step loads the repository anew because
// save() changes it on disk in between.
TEST_F(CleanupTest, RealCleanupOfARichHistoryKeepsEveryLiveVersion) {
  const fs::path art = rich_artwork(tmp_.path() / "w", "cat.kra");
  const fs::path dir = repo_dir_for(art);
  std::string dropped_branch_tip;
  {
    Repository repo = load(art);
    // A line of work whose branch goes away, and an undone version.
    ASSERT_TRUE(in_pool([&] { return start_branch(repo, "spare", std::nullopt); }));
  }
  dropped_branch_tip = save(art, 6, "Spare idea").id;
  {
    Repository repo = load(art);
    // Switching to main first means that the branch being removed is not the current one.
    ASSERT_TRUE(in_pool([&] { return checkout_branch(repo, "main"); }));
    ASSERT_TRUE(remove_branch(repo, "spare"));
  }
  const std::string undone = save(art, 3, "Undone later").id;
  {
    Repository repo = load(art);
    auto back = in_pool([&] { return undo_commit(repo); });
    ASSERT_TRUE(back) << core_error_message(back.error());
  }
  // saved_ holds the expected document of each commit. The abandoned ones leave it, so its size
  // must match the commits that survive.
  saved_.erase(undone);
  saved_.erase(dropped_branch_tip);
  {  // Patches are part of what is kept.
    Repository repo = load(art);
    auto walk = check_history(repo, false);
    ASSERT_TRUE(walk);
    // Without patches in the chains the rebuild below would read full copies only, and a lost
    // patch base would go unnoticed.
    size_t patches = 0;
    for (const auto& [key, chain] : walk->chains) {
      for (const ObjectVersion& v : chain) patches += v.base.has_value();
    }
    EXPECT_GT(patches, 0u);
  }

  auto report = run(art, false);
  ASSERT_TRUE(report) << core_error_message(report.error());
  EXPECT_EQ(report->commits_removed, 1u);
  EXPECT_GT(report->versions_removed, 0u);
  expect_clean(art);

  Repository repo = load(art);
  EXPECT_EQ(repo.commits().size(), saved_.size());
  // Rebuilding needs every object the version refers to, so a single object deleted by mistake
  // makes this loop fail.
  for (const Commit& commit : repo.commits()) {
    const auto state = version_state(repo.commits(), commit.id);
    ASSERT_TRUE(state);
    const CommittedFile& file = state->begin()->second;
    MemoryZipSink sink;
    ASSERT_TRUE(in_pool([&] { return write_stored_kra(repo, file.path, *file.content, sink); }));
    const fs::path rebuilt = tmp_.path() / (commit.id + ".kra");
    test::write_all(rebuilt, sink.bytes());
    test::expect_same_document(rebuilt, saved_.at(commit.id));
  }
  // Stashed work belongs to no commit, yet its objects must survive as well.
  ASSERT_EQ(repo.stashes().stashes.size(), 1u);
  const CommittedFile& aside = repo.stashes().stashes[0].files.at(0);
  MemoryZipSink sink;
  ASSERT_TRUE(in_pool([&] { return write_stored_kra(repo, aside.path, *aside.content, sink); }));
  test::write_all(tmp_.path() / "aside.kra", sink.bytes());
  test::expect_same_document(tmp_.path() / "aside.kra", test::story(5));
  // A second run finds nothing more to do.
  auto again = run(art, true);
  ASSERT_TRUE(again);
  // Apart from the dry run flag all figures are zero, so one pass was enough.
  EXPECT_EQ(report_text(*again), report_text(CleanupReport{true}));
}

}  // namespace
}  // namespace ptm

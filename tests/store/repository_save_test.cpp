/*
 * Saves handles through save_repository and compares the repository's files before and after, for
 * saves that go through, break off at a chosen write or are refused. A test loads a handle,
 * changes it in memory, puts an obstacle in the way of one write and looks at the disk again after
 * the save. The index is written last, so after a failure it still describes the last complete
 * save. Clearing the obstacle and saving the same handle again shows that its unsaved changes were
 * kept.
 */
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "foundation/files.h"
#include "records/chain_shard_file.h"
#include "records/commit_log.h"
#include "repo_test_support.h"
#include "store/object_key.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;
using test::block_temp_of;
using test::make_commit;
using test::text_of;
using test::write_all;

// Two keys of one document that live in different shard files, so a test can damage or block one
// shard and leave the other alone. In the earlier layout both were stored in the same file.
const std::string kManifest = "kra:cat.kra:manifest";
const std::string kTile = "kra:cat.kra:tile:layers/layer1:0,0";

// A version named by 64 copies of one letter, so versions made from different letters compare
// unequal.
ObjectVersion full(char c) { return {std::string(64, c), std::nullopt, 0}; }

class RepositorySave : public test::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    create();
  }
  fs::path shard_of(const std::string& key) const { return shard_file_path(file("chains"), shard_key_of(key)); }

  // A handle holding a new version: a chain entry, a commit that the branch names, the index entry
  // of the saved file and a set-aside entry.
  Repository with_new_version(const std::string& id) {
    // Builds on whatever the last successful save left on disk. The handle is returned unsaved, so
    // the caller can block a write first.
    Repository repo = load();
    repo.objects().chains().record_version(kManifest, full(id[0]));
    repo.append_commit(make_commit(id, "painted " + id));
    set_current_tip(repo.edit_branches(), id);
    repo.edit_index().files["cat.kra"] = TrackedFile{std::string(64, id[0]), true, 100, 200, false};
    Stash stash;
    stash.id = "s-" + id;
    repo.edit_stashes().stashes.push_back(stash);
    return repo;
  }

  // Missing files and folders standing in a file's place both read as "(none)", so a test may swap
  // a file for a folder and still compare. Of the shards, just the one holding kManifest is
  // included.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    for (const char* name : {"index.json", "commits.log", "branches.json", "stashes.json"})
      out[name] = fs::is_regular_file(file(name)) ? text_of(file(name)) : "(none)";
    out["shard"] = fs::is_regular_file(shard_of(kManifest)) ? text_of(shard_of(kManifest)) : "(none)";
    return out;
  }
};

TEST_F(RepositorySave, AHandleWithANoteIsRefusedBeforeAnyWrite) {
  // The broken line has more lines after it, so it can't pass for the cut-off tail of an
  // interrupted append, which loads without a note.
  write_all(file("commits.log"), "{broken\n{\"id\":\"x\"}\n" + std::string("{}\n"));
  auto opened = open_without_history(art_);
  ASSERT_TRUE(opened);
  auto damaged = load_repository(art_);
  ASSERT_TRUE(damaged);
  ASSERT_TRUE(damaged->note());
  for (Repository* repo : {&*opened, &*damaged}) {
    repo->objects().chains().record_version(kManifest, full('a'));
    // Gives the handle something to save, so that unchanged files prove the refusal and not a lack
    // of work.
    repo->edit_index().files["cat.kra"] = TrackedFile{"h", true, 1, 2, false};
    const auto before = snapshot();
    const Status st = save_repository(*repo);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(CoreError::HistoryDamaged));
    EXPECT_EQ(st.error().text(), *repo->note());
    EXPECT_EQ(snapshot(), before);
    // A save that goes through leaves this backup, so finding it here would mean the index write
    // had begun.
    EXPECT_FALSE(fs::exists(file("index.json.bak")));
  }
  EXPECT_EQ(opened->note(), std::string(kWithoutHistoryNote));
}

// Whatever write fails, index.json still holds what was saved before, the files after the failing
// one are untouched, and a retry of the same handle saves everything.
TEST_F(RepositorySave, AFailureAtAnyWriteLeavesTheIndexAsItWas) {
  using Step = std::function<void(const fs::path& dir)>;
  // Cases follow the order of the writes: shards, log, branch table, stashes, index. The later the
  // failing write, the fewer files are still untouched, so the unchanged list shrinks from four
  // names to none.
  struct Case {
    const char* name;
    Step block;
    Step unblock;
    std::vector<std::string> unchanged;  // besides index.json
  };
  // These files are replaced by way of a temporary file, so blocking its path fails the write
  // while the old file stays in place and readable.
  const auto temp = [](const char* name) { return Step([=](const fs::path& dir) { block_temp_of(dir / name); }); };
  const auto untemp = [](const char* name) { return Step([=](const fs::path& dir) { fs::remove_all(dir / name); }); };
  const auto shard_temp = [](const fs::path& dir) {
    return atomic_temp_path(shard_file_path(dir / "chains", shard_key_of(kManifest)));
  };
  const Case cases[] = {
      {"chains folder",
       [](const fs::path& dir) {
         // A plain file where the folder belongs stops any shard from being written. This case
         // runs first, before a round has saved a shard, so removing the folder loses no chain.
         fs::remove_all(dir / "chains");
         write_all(dir / "chains", "x");
       },
       [](const fs::path& dir) { fs::remove(dir / "chains"); },
       {"shard", "commits.log", "branches.json", "stashes.json"}},
      {"shard", [&](const fs::path& dir) { block_temp_of(shard_temp(dir)); },
       [&](const fs::path& dir) { fs::remove_all(shard_temp(dir)); },
       {"shard", "commits.log", "branches.json", "stashes.json"}},
      {"commits.log",
       [](const fs::path& dir) {
         // New commits are appended to the log itself and need no temporary file, so the log is
         // moved aside and a folder takes its place. Unblocking must bring the old log back, since
         // the retry appends to it.
         fs::rename(dir / "commits.log", dir / "commits.keep");
         fs::create_directory(dir / "commits.log");
       },
       [](const fs::path& dir) {
         fs::remove(dir / "commits.log");
         fs::rename(dir / "commits.keep", dir / "commits.log");
       },
       {"branches.json", "stashes.json"}},
      {"branches.json", temp("branches.tmp"), untemp("branches.tmp"), {"branches.json", "stashes.json"}},
      {"stashes.json", temp("stashes.tmp"), untemp("stashes.tmp"), {"stashes.json"}},
      {"index.json", temp("index.tmp"), untemp("index.tmp"), {}},
  };
  int round = 0;
  for (const auto& c : cases) {
    // The counter keeps commit ids distinct, since the rounds share one repository: the third case
    // adds c3 to a log that already holds c1 and c2.
    Repository repo = with_new_version("c" + std::to_string(++round));
    c.block(repo_dir());
    // Taken after blocking, so that what the obstacle itself changed is not blamed on the save.
    const auto before = snapshot();
    const Status st = save_repository(repo);
    ASSERT_FALSE(st) << c.name;
    const auto after = snapshot();
    EXPECT_EQ(after.at("index.json"), before.at("index.json")) << c.name;
    for (const auto& name : c.unchanged) EXPECT_EQ(after.at(name), before.at(name)) << c.name << ": " << name;
    // Four names mark the two cases in which the shard write itself failed.
    if (c.unchanged.size() >= 4) {
      EXPECT_EQ(repo.objects().chains().dirty_shard_count(), 1u) << c.name;  // a retry writes the shard again
    }

    c.unblock(repo_dir());
    ASSERT_TRUE(save_repository(repo)) << c.name;
    // Compares a fresh load with the handle. When the failure came after the log was written, this
    // also shows that the retry did not append the commit a second time.
    Repository back = load();
    EXPECT_EQ(back.index(), repo.index()) << c.name;
    EXPECT_EQ(back.commits(), repo.commits()) << c.name;
    EXPECT_EQ(current_tip(back.branches()), repo.commits().back().id) << c.name;
    EXPECT_EQ(back.stashes(), repo.stashes()) << c.name;
    EXPECT_EQ(back.objects().chains().versions_of(kManifest), repo.objects().chains().versions_of(kManifest)) << c.name;
  }
}

// After undo and cleanup the branch table goes first; after a new version the log does.
TEST_F(RepositorySave, TheBranchesFirstFlagSetsTheOrderOfLogAndBranchTable) {
  for (const bool branches_first : {false, true}) {
    // Both rounds start from a new repository that holds c1 alone.
    fs::remove_all(work_ / ".ptm");
    create();
    Repository seed = with_new_version("c1");
    ASSERT_TRUE(save_repository(seed));

    Repository repo = load();
    if (branches_first) {
      // Dropping c1 is what must turn branches_first on; nothing here sets it directly. If the
      // shorter log were written first and the save then failed, the branch table would name a
      // commit the log no longer has. For an added commit the same reasoning puts the log first.
      repo.rewrite_history().pop_back();
      set_current_tip(repo.edit_branches(), "");
    } else {
      repo.append_commit(make_commit("c2", "more"));
      set_current_tip(repo.edit_branches(), "c2");
    }
    // Whichever of the two is written second fails.
    if (branches_first) block_temp_of(file("commits.tmp"));
    else block_temp_of(file("branches.tmp"));
    // The save stops between the two files. In the first round the log has gained c2 while the
    // branch table still names c1; in the second the table names no commit while the log still
    // holds c1.
    const auto before = snapshot();
    ASSERT_FALSE(save_repository(repo));
    const auto after = snapshot();
    EXPECT_NE(after.at(branches_first ? "branches.json" : "commits.log"),
              before.at(branches_first ? "branches.json" : "commits.log"))
        << branches_first;
    EXPECT_EQ(after.at(branches_first ? "commits.log" : "branches.json"),
              before.at(branches_first ? "commits.log" : "branches.json"))
        << branches_first;
    // The flag outlives the failed save, so a retry keeps the same order.
    EXPECT_EQ(repo.log_state().branches_first, branches_first);
  }
}

TEST_F(RepositorySave, AnUndecodableChainFileIsKeptAsideAndTheNextSaveStartsAFreshOne) {
  write_all(shard_of(kManifest), "not a shard");
  fs::create_directory(shard_of(kTile));  // exists, but cannot be read
  const std::string manifest_file = shard_of(kManifest).filename().string();
  const std::string tile_file = shard_of(kTile).filename().string();
  {
    Repository repo = load();
    // A lookup in a damaged shard gives no chain and no error. The problem is kept with the chains
    // and makes the save fail later.
    EXPECT_FALSE(repo.objects().chains().versions_of(kManifest));
    EXPECT_FALSE(repo.objects().chains().versions_of(kTile));
    repo.objects().chains().record_version(kManifest, full('a'));
    repo.edit_index().files["cat.kra"] = TrackedFile{"h", true, 1, 2, false};
    const auto before = snapshot();
    const Status st = save_repository(repo);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(CoreError::HistoryDamaged));
    // Both problems go into one message. The time in the kept-aside name differs from run to run,
    // so it is matched by its shape alone.
    const std::regex expected("chains/" + manifest_file + " couldn't be decoded, so it was kept aside as " +
                              manifest_file + R"(\.corrupt-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ; )" +
                              "saving again starts a fresh one; chains/" + tile_file + " couldn't be read");
    EXPECT_TRUE(std::regex_match(st.error().text(), expected)) << st.error().text();
    EXPECT_EQ(snapshot().at("index.json"), before.at("index.json"));
    EXPECT_EQ(repo.objects().chains().load_problems().size(), 2u);
  }
  size_t set_aside = 0;
  for (const auto& entry : fs::directory_iterator(file("chains")))
    if (entry.path().filename().string().starts_with(manifest_file + ".corrupt-")) ++set_aside;
  EXPECT_EQ(set_aside, 1u);
  // The bad file was renamed, not copied, which clears its path for a new shard.
  EXPECT_FALSE(fs::exists(shard_of(kManifest)));

  // The unreadable one keeps failing until it is dealt with; the kept-aside one no longer does.
  fs::remove(shard_of(kTile));
  Repository repo = load();
  EXPECT_FALSE(repo.objects().chains().versions_of(kManifest));
  repo.objects().chains().record_version(kManifest, full('b'));
  ASSERT_TRUE(save_repository(repo));
  // Holds b alone: the version a, recorded on the refused handle, never reached the disk.
  EXPECT_EQ(decode_shard_file(shard_of(kManifest)), (ChainShard{{kManifest, {full('b')}}}));
}

// A document-level file of the earlier layout hands its tile chains to the tile shards when it is
// loaded; a save cut off between the two writes must leave the chain in some file.
TEST_F(RepositorySave, ASplitShardIsWrittenAfterTheShardsThatReceivedItsChains) {
  const fs::path legacy = file("chains") / shard_file_path("", legacy_shard_key_of(kTile)).filename();
  ASSERT_TRUE(write_shard(legacy, ChainShard{{kManifest, {full('m')}}, {kTile, {full('t')}}}));
  Repository repo = load();
  ASSERT_EQ(repo.objects().chains().versions_of(kTile), (Chain{full('t')}));
  // Loading alone makes two shards dirty: the old file, which must lose the tile chain, and the
  // tile shard, which gained it.
  ASSERT_EQ(repo.objects().chains().dirty_shard_count(), 2u);
  block_temp_of(atomic_temp_path(shard_of(kTile)));
  ASSERT_FALSE(save_repository(repo));
  const auto on_disk = decode_shard_file(legacy);
  ASSERT_TRUE(on_disk);
  EXPECT_TRUE(on_disk->contains(kTile));

  fs::remove_all(atomic_temp_path(shard_of(kTile)));
  ASSERT_TRUE(save_repository(repo));
  // The old file is still the home of kManifest, so it is rewritten without the tile chain and not
  // deleted.
  EXPECT_EQ(decode_shard_file(legacy), (ChainShard{{kManifest, {full('m')}}}));
  EXPECT_EQ(decode_shard_file(shard_of(kTile)), (ChainShard{{kTile, {full('t')}}}));
}

TEST_F(RepositorySave, RepeatedSavesRaiseTheGenerationAndWriteOnlyWhatChanged) {
  fs::remove_all(file("chains"));
  Repository repo = load();
  ASSERT_TRUE(save_repository(repo));
  EXPECT_FALSE(fs::exists(file("chains")));  // nothing dirty: the folder is not even made
  repo.append_commit(make_commit("c1", "one"));
  ASSERT_TRUE(save_repository(repo));
  const std::string log = text_of(file("commits.log"));
  ASSERT_TRUE(save_repository(repo));
  EXPECT_EQ(text_of(file("commits.log")), log);
  // Three saves give generation 3, though the first and third had nothing new to store: the branch
  // table is written even then.
  EXPECT_EQ(repo.branches().generation, 3u);
  EXPECT_EQ(load().branches().generation, 3u);
  // Counts the commits already in the log. It equals the handle's one commit, so the third save
  // had nothing to append.
  EXPECT_EQ(repo.log_state().commits_on_disk, 1u);
  EXPECT_TRUE(fs::exists(file("stashes.json")));
  EXPECT_TRUE(fs::exists(file("index.json.bak")));
}

TEST_F(RepositorySave, ATornLogIsRewrittenByTheNextSave) {
  std::string line;
  commit_json(make_commit("c1", "one"), line);
  // One whole record, then the first 15 characters of the same record with no line end, as an
  // interrupted append would leave it. Loading drops the fragment and sets history_rewritten, so
  // the next save replaces the log; an append would run the new record into the fragment.
  write_all(file("commits.log"), line + "\n" + line.substr(0, 15));
  Repository repo = load();
  ASSERT_TRUE(repo.log_state().history_rewritten);
  ASSERT_FALSE(repo.note());
  ASSERT_TRUE(save_repository(repo));
  EXPECT_EQ(text_of(file("commits.log")), line + "\n");
  EXPECT_FALSE(repo.log_state().history_rewritten);
}

}  // namespace
}  // namespace ptm

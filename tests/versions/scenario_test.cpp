// One artwork through a working session: saving, undoing, saving again, rolling back, discarding an
// edit and setting work aside, with the repository's files checked after every step and failures
// injected where a step writes the working file.

#include <gtest/gtest.h>

#include "foundation/content_hash.h"
#include "versions/commit.h"
#include "versions/stash.h"
#include "versions/undo.h"
#include "versions_test_support.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;
using test::read_all;
using test::story;

class Session : public test::VersionsTest {
 protected:
  // What commits.log, branches.json and ops.log hold now.
  void expect_history(const std::vector<Commit>& log, const std::string& tip, size_t ops_lines) {
    EXPECT_EQ(log_on_disk(), log);
    const Branches table = branches_on_disk();
    EXPECT_EQ(table.current, "main");
    EXPECT_EQ(table.branches.at("main"), tip);
    EXPECT_EQ(ops_on_disk().size(), ops_lines);
    expect_no_temp_files();
  }
  // The index describes exactly the working file as it is.
  void expect_index_matches_file() {
    const TrackedFile tracked = index_on_disk().files.at("cat.kra");
    EXPECT_EQ(tracked, (TrackedFile{content_hash(read_all(art_)), true, fs::file_size(art_), test::mtime_nanos(art_),
                                    false}));
    EXPECT_TRUE(status(load()).empty());
  }
  // Takes the store away for one failing step and gives it back afterwards.
  void hide_store() { fs::rename(file("objects"), file("objects.hidden")); }
  void restore_store() { fs::rename(file("objects.hidden"), file("objects")); }
};

TEST_F(Session, SaveUndoRollBackDiscardAndSetAside) {
  // 1. The first version.
  const Commit v1 = save(story(1), "Lineart and flats");
  ASSERT_EQ(v1.files.size(), 1u);
  EXPECT_EQ(v1.files[0].status, "A");
  expect_history({v1}, v1.id, 0);
  expect_index_matches_file();
  EXPECT_TRUE(read_all(art_) == read_all(story(1)));

  // 2. The artist paints a block and saves.
  const Commit v2 = save(story(2), "Blue block");
  EXPECT_EQ(v2.parents, std::vector<std::string>{v1.id});
  EXPECT_EQ(v2.files[0].status, "M");
  expect_history({v1, v2}, v2.id, 0);
  expect_index_matches_file();

  // 3. Undo: the version goes, the painting stays as unsaved work.
  {
    Repository repo = load();
    auto undone = in_pool([&] { return undo_commit(repo); });
    ASSERT_TRUE(undone) << core_error_message(undone.error());
    ASSERT_TRUE(*undone);
    EXPECT_EQ(**undone, v1);
  }
  expect_history({v1}, v1.id, 1);
  EXPECT_EQ(index_on_disk().files.at("cat.kra"), (TrackedFile{*v1.files[0].file_hash, true, 0, 0, false}));
  EXPECT_EQ(ops_on_disk().back().detail, "undid \"Blue block\"");
  EXPECT_TRUE(read_all(art_) == read_all(story(2)));
  EXPECT_EQ(status(load()), (std::vector<std::pair<std::string, std::string>>{{"cat.kra", "M"}}));

  // 4. Saved again: everything it needs is in the store already.
  const Commit v2b = [&] {
    Repository repo = load();
    auto made = in_pool([&] { return commit_changes(repo, "Blue block", "Ada", std::nullopt, std::nullopt); });
    EXPECT_TRUE(made) << core_error_message(made.error());
    return made ? *made : Commit{};
  }();
  EXPECT_EQ(v2b.parents, std::vector<std::string>{v1.id});
  EXPECT_EQ(v2b.files[0].content, v2.files[0].content);
  EXPECT_EQ(v2b.stored_bytes, 0u);
  expect_history({v1, v2b}, v2b.id, 1);
  expect_index_matches_file();

  // 5. Roll back to the first version; the first try finds the store gone.
  hide_store();
  {
    Repository repo = load();
    auto failed = in_pool([&] { return rollback_to(repo, v1.id, "Ada"); });
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is(CoreError::ObjectMissing)) << core_error_message(failed.error());
  }
  restore_store();
  expect_history({v1, v2b}, v2b.id, 1);
  EXPECT_TRUE(read_all(art_) == read_all(story(2)));
  expect_index_matches_file();

  Commit restored;
  {
    Repository repo = load();
    auto made = in_pool([&] { return rollback_to(repo, v1.id, "Ada"); });
    ASSERT_TRUE(made) << core_error_message(made.error());
    restored = *made;
  }
  EXPECT_EQ(restored.message, "Restored to Version 1");
  EXPECT_EQ(restored.restored_from, v1.id);
  EXPECT_EQ(restored.parents, std::vector<std::string>{v2b.id});
  EXPECT_EQ(restored.files[0].content, v1.files[0].content);
  expect_history({v1, v2b, restored}, restored.id, 1);
  test::expect_same_document(art_, story(1));
  expect_index_matches_file();

  // 6. An edit is discarded; the first try finds the store gone.
  put(story(3));
  const Index before_discard = index_on_disk();
  hide_store();
  {
    Repository repo = load();
    const Status failed = in_pool([&] { return revert_changes(repo, restored.id, std::nullopt); });
    ASSERT_FALSE(failed);
  }
  restore_store();
  EXPECT_TRUE(read_all(art_) == read_all(story(3)));
  EXPECT_EQ(index_on_disk(), before_discard);
  expect_history({v1, v2b, restored}, restored.id, 1);
  {
    Repository repo = load();
    ASSERT_TRUE(in_pool([&] { return revert_changes(repo, restored.id, std::nullopt); }));
  }
  expect_history({v1, v2b, restored}, restored.id, 2);
  const OpsLogEntry discard = ops_on_disk().back();
  EXPECT_EQ(discard.op, "discard");
  EXPECT_EQ(discard.tip_before, restored.id);
  EXPECT_EQ(discard.tip_after, restored.id);
  EXPECT_EQ(discard.detail, "1 file(s)");
  test::expect_same_document(art_, story(1));
  expect_index_matches_file();

  // 7. Work set aside, then dropped.
  put(story(2));
  Stash aside;
  {
    Repository repo = load();
    auto made = in_pool([&] { return save_stash(repo, "maybe blue", "Ada", std::nullopt); });
    ASSERT_TRUE(made) << core_error_message(made.error());
    aside = *made;
  }
  EXPECT_EQ(aside.files[0].content, v2.files[0].content);
  expect_history({v1, v2b, restored}, restored.id, 3);
  test::expect_same_document(art_, story(1));
  expect_index_matches_file();
  auto listed = read_stashes(file("stashes.json"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->stashes, std::vector<Stash>{aside});

  {
    Repository repo = load();
    ASSERT_TRUE(remove_stash(repo, aside.id));
  }
  listed = read_stashes(file("stashes.json"));
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->stashes.empty());
  expect_history({v1, v2b, restored}, restored.id, 3);
  expect_index_matches_file();
}

}  // namespace
}  // namespace ptm

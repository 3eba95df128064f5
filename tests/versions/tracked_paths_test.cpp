// The writers of working files touch the tracked document only: a file set, an index or set-aside
// work naming any other path is refused before anything is written or deleted.

#include <gtest/gtest.h>

#include "store/working_scan.h"
#include "versions/stash.h"
#include "versions/stash_apply.h"
#include "versions/undo.h"
#include "versions/worktree_write.h"
#include "versions_test_support.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;
using test::read_all;
using test::story;

class TrackedPaths : public test::VersionsTest {
 protected:
  void SetUp() override {
    VersionsTest::SetUp();
    v1_ = save(story(1), "v1");
    v2_ = save(story(2), "v2");
    fs::create_directories(work_ / "keep");
    test::write_all(victim(), std::string_view("keep me"));
  }
  fs::path victim() const { return work_ / "keep" / "important.txt"; }

  // Nothing was touched: the artwork, the file beside it and the saved records are as they were.
  void expect_untouched(const Status& st, const Bytes& art, uint64_t art_mtime) {
    ASSERT_FALSE(st);
    EXPECT_EQ(core_error_message(st.error()), "unsafe path outside the repository: keep/important.txt");
    EXPECT_TRUE(read_all(art_) == art);
    EXPECT_EQ(test::mtime_nanos(art_), art_mtime);
    EXPECT_EQ(test::text_of(victim()), "keep me");
    expect_no_temp_files();
  }

  Commit v1_, v2_;
};

TEST_F(TrackedPaths, ASwitchNamingAnotherPathTouchesNothing) {
  const CommittedFile other{"keep/important.txt", "A", v1_.files.at(0).content, true, std::nullopt, 1};
  const VersionState at_v2{{"cat.kra", v2_.files.at(0)}};
  VersionState at_v1{{"cat.kra", v1_.files.at(0)}};
  at_v1.emplace(other.path, other);
  VersionState at_v2_with_other = at_v2;
  at_v2_with_other.emplace(other.path, other);
  struct Case {
    const char* name;
    const VersionState* from;
    const VersionState* to;
  };
  // The document itself would be written first, in path order, before the other path's turn.
  const Case cases[] = {{"written", &at_v2, &at_v1}, {"deleted", &at_v2_with_other, &at_v2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes art = read_all(art_);
    const uint64_t mtime = test::mtime_nanos(art_);
    Repository repo = load();
    const Index index = repo.index();
    const Status st = in_pool([&] { return switch_worktree(repo, *c.from, *c.to, see_file(art_)); });
    expect_untouched(st, art, mtime);
    EXPECT_EQ(repo.index(), index);
  }
}

TEST_F(TrackedPaths, ARollBackDoesNotDeleteAPathOnlyTheIndexNames) {
  Repository tampered = load();
  tampered.edit_index().files["keep/important.txt"] = TrackedFile{content_hash(read_all(victim())), false, 7, 1, false};
  ASSERT_TRUE(save_repository(tampered));
  const Bytes art = read_all(art_);
  const uint64_t mtime = test::mtime_nanos(art_);
  const std::string log = test::text_of(file("commits.log"));

  Repository repo = load();
  auto made = in_pool([&] { return rollback_to(repo, v1_.id, "Ada"); });
  expect_untouched(made ? Status() : Status(made.error()), art, mtime);
  EXPECT_EQ(test::text_of(file("commits.log")), log);
}

TEST_F(TrackedPaths, SetAsideWorkNamingAnotherPathIsNotBroughtBack) {
  put(story(3));
  Repository aside = load();
  auto stash = in_pool([&] { return save_stash(aside, "later", "Ada", std::nullopt); });
  ASSERT_TRUE(stash) << core_error_message(stash.error());
  // The document comes first in the entry; the other path would be deleted after it was written.
  Repository tampered = load();
  tampered.edit_stashes().stashes.at(0).files.push_back(
      CommittedFile{"keep/important.txt", "D", std::nullopt, false, std::nullopt, 0});
  ASSERT_TRUE(save_repository(tampered));
  const Bytes art = read_all(art_);
  const uint64_t mtime = test::mtime_nanos(art_);

  Repository repo = load();
  auto back = in_pool([&] { return apply_stash(repo, stash->id); });
  expect_untouched(back ? Status() : Status(back.error()), art, mtime);
  EXPECT_EQ(load().stashes().stashes.size(), 1u);
}

}  // namespace
}  // namespace ptm

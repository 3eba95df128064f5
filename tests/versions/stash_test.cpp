/*
 * Each test saves a version, changes or deletes the working file, and runs save_stash through the
 * fixture on a freshly loaded repository. A set-aside that succeeds does two things in order: it
 * stores the changed files as an entry in stashes.json, then rewrites the working file from the
 * tip through a discard step. The tests therefore check the returned entry, the working file and
 * the files on disk together. Refused calls must leave the list, the artwork and the operations
 * log as they were.
 */
#include "versions/stash.h"

#include <gtest/gtest.h>

#include "foundation/content_hash.h"
#include "support/repository_access.h"
#include "versions/version_identity.h"
#include "versions/worktree_write.h"
#include "versions_test_support.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;
using test::read_all;
using test::story;

class SetAside : public test::VersionsTest {
 protected:
  // Leaving `paths` out passes nullopt, which takes in every changed file; an empty list is a
  // different request and selects none.
  Result<Stash> set_aside(Repository& repo, const char* label, test::PathList paths = std::nullopt) {
    return in_pool([&] { return save_stash(repo, label, "Ada", paths); });
  }
  // Loads a new handle for each call, so the entry count and the tip come from disk. A failure is
  // reported and gives a blank entry, letting the caller's own checks run on.
  Stash set_aside_ok(const char* label) {
    Repository repo = load();
    auto stash = set_aside(repo, label);
    EXPECT_TRUE(stash) << core_error_message(stash.error());
    return stash ? *stash : Stash{};
  }
  // A list that can't be read comes back empty, just like one without entries.
  Stashes on_disk() const {
    auto list = read_stashes(file("stashes.json"));
    return list ? *list : Stashes{};
  }
  std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    for (const StashSummary& s : stashes_newest_first(load())) ids.push_back(s.id);
    return ids;
  }
};

TEST_F(SetAside, StoresTheWorkAndPutsTheTipBack) {
  const Commit first = save(story(1), "v1");
  put(story(2));
  // Hashed now because setting aside replaces these bytes with the tip's.
  const ContentHash unsaved = content_hash(read_all(art_));

  Repository repo = load();
  auto stash = set_aside(repo, "blue block");
  ASSERT_TRUE(stash) << core_error_message(stash.error());
  EXPECT_EQ(stash->label, "blue block");
  EXPECT_EQ(stash->author, "Ada");
  EXPECT_EQ(stash->branch, "main");
  ASSERT_EQ(stash->files.size(), 1u);
  EXPECT_EQ(stash->files[0].status, "M");
  EXPECT_EQ(stash->files[0].file_hash, unsaved);
  EXPECT_NE(stash->files[0].content, first.files[0].content);
  // The id covers the time, the label, the number of entries already listed (0 here) and the
  // files.
  EXPECT_EQ(stash->id, finish_version_id(stash->timestamp + "\nblue block\n0\n", stash->files));
  EXPECT_EQ(on_disk().stashes, std::vector<Stash>{*stash});

  // The stored work can be written back later.
  Repository reader = load();
  auto rebuilt = in_pool([&] { return build_version_kra(reader, stash->files[0]); });
  ASSERT_TRUE(rebuilt);
  test::write_all(work_ / "aside.kra", *rebuilt);
  test::expect_same_document(work_ / "aside.kra", story(2));

  test::expect_same_document(art_, story(1));
  EXPECT_TRUE(status(load()).empty());
  EXPECT_EQ(log_on_disk(), std::vector<Commit>{first});
  // The entry itself leaves the index alone; putting the tip back records the file it wrote.
  EXPECT_EQ(index_on_disk().files.at("cat.kra").hash, content_hash(read_all(art_)));
  // Setting aside logs no line of its own; the single line comes from its discard step.
  const auto ops = ops_on_disk();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].op, "discard");
  EXPECT_EQ(ops[0].detail, "1 file(s)");
}

TEST_F(SetAside, ADeletedArtworkIsSetAsideAndComesBack) {
  save(story(1), "v1");
  fs::remove(art_);
  const Stash stash = set_aside_ok("gone");
  // A deletion has no bytes to store, so both optional fields stay empty and the size is 0.
  EXPECT_EQ(stash.files, (std::vector<CommittedFile>{{"cat.kra", "D", std::nullopt, false, std::nullopt, 0}}));
  test::expect_same_document(art_, story(1));
}

TEST_F(SetAside, Refusals) {
  put(story(1));
  Repository fresh = load();
  // Before the first version there is no tip to return to, so the message ends with an empty id.
  auto none = set_aside(fresh, "x");
  ASSERT_FALSE(none);
  EXPECT_EQ(core_error_message(none.error()), "no such commit: ");

  save(story(1), "v1");
  struct Case {
    const char* name;
    bool change;
    test::PathList paths;
  };
  // The order matters: the second case leaves story(2) in the working file, which the last checks
  // of this test expect to find untouched.
  const Case cases[] = {
      {"nothing changed", false, std::nullopt},
      {"empty selection", true, std::vector<std::string>{}},
  };
  for (const Case& c : cases) {
    if (c.change) put(story(2));
    Repository repo = load();
    auto stash = set_aside(repo, "x", c.paths);
    ASSERT_FALSE(stash) << c.name;
    EXPECT_EQ(core_error_message(stash.error()), "nothing to commit") << c.name;
  }
  EXPECT_TRUE(on_disk().stashes.empty());

  Repository damaged = load();
  // Marks only this handle as damaged; the files on disk stay readable.
  test::records(damaged).note = "commits.log line 4 is unreadable";
  auto refused = set_aside(damaged, "x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(CoreError::HistoryDamaged));
  EXPECT_TRUE(on_disk().stashes.empty());
  test::expect_same_document(art_, story(2));
  EXPECT_FALSE(fs::exists(file("ops.log")));
}

TEST_F(SetAside, EntriesAreListedNewestFirstAndDroppedById) {
  save(story(1), "v1");
  std::vector<Stash> made;
  // The first and third rounds share label and content. Each round puts v1 back, so the next put
  // is a change again.
  for (int n : {2, 3, 2}) {
    put(story(n));
    made.push_back(set_aside_ok("same label"));
  }
  EXPECT_NE(made[0].id, made[2].id);  // the count of earlier entries differs
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{made[2].id, made[1].id, made[0].id}));
  const StashSummary newest = stashes_newest_first(load()).front();
  EXPECT_EQ(newest, (StashSummary{made[2].id, "same label", "Ada", made[2].timestamp, "main", {{"cat.kra", "M"}}}));

  Repository repo = load();
  ASSERT_TRUE(remove_stash(repo, made[1].id));
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{made[2].id, made[0].id}));
  // A new handle reads the list from disk, which shows that the first removal was written.
  Repository again = load();
  const Status twice = remove_stash(again, made[1].id);
  ASSERT_FALSE(twice);
  EXPECT_EQ(core_error_message(twice.error()), "no such stash: " + made[1].id);

  const Bytes before = read_all(file("stashes.json"));
  Repository damaged = load();
  test::records(damaged).note = "opened without its history, for reading only";
  // The refusal has to come before the list is edited: both remaining entries stay in memory and
  // the file keeps its bytes.
  EXPECT_TRUE(remove_stash(damaged, made[0].id).error().is(CoreError::HistoryDamaged));
  EXPECT_EQ(damaged.stashes().stashes.size(), 2u);
  EXPECT_TRUE(read_all(file("stashes.json")) == before);
}

}  // namespace
}  // namespace ptm

/*
 * Tests checking branch names and starting, switching, deleting and listing branches. The
 * repository tests build a small history with the shared fixture, run an operation on a freshly
 * loaded handle, and then read the branch table, the index, the working file or the operation log
 * back from disk, so that the stored result is judged and not just the handle's memory. The
 * refusal tests compare files byte for byte with copies taken beforehand.
 */
#include "versions/branch_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "foundation/content_hash.h"
#include "support/repository_access.h"
#include "versions/version_identity.h"
#include "branch_test_support.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;
using test::read_all;
using test::story;

// The reason is looked at only when trimmed is null.
struct NameCase {
  std::string name;
  const char* trimmed;  // null: refused
  std::string_view reason = {};
};

TEST(BranchName, TrimsThenLimitsBytesAndCharacters) {
  const std::string sixty(60, 'a');
  // The limit is 60 bytes after trimming: sixty letters between two spaces make 62 bytes and pass,
  // while 61 letters are refused. A name of white space alone trims to nothing and is refused for
  // its length. Two rows keep a pointer into sixty, so it has to outlive the table.
  const NameCase cases[] = {
      {"sketch", "sketch"},
      {"  two words \t", "two words"},
      {"\u3000ideas\u00a0\u2028", "ideas"},  // white space beyond ASCII is trimmed too
      {"Ada's take", "Ada's take"},
      {"v1.2 (final!) #3 & more", "v1.2 (final!) #3 & more"},
      {sixty, sixty.c_str()},
      {" " + sixty + " ", sixty.c_str()},
      {sixty + "a", nullptr, kBranchNameLength},
      {"", nullptr, kBranchNameLength},
      {" \t\n ", nullptr, kBranchNameLength},
  };
  for (const NameCase& c : cases) {
    auto got = check_branch_name(c.name);
    if (c.trimmed) {
      ASSERT_TRUE(got) << c.name << ": " << core_error_message(got.error());
      EXPECT_EQ(*got, c.trimmed);
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(core_error_message(got.error()), "invalid branch name: " + std::string(c.reason)) << c.name;
    }
  }
}

TEST(BranchName, CountsBytesNotCharacters) {
  std::string two_byte, three_byte;
  for (int i = 0; i < 30; ++i) two_byte += "\u00e9";   // 60 bytes
  for (int i = 0; i < 21; ++i) three_byte += "\u3042";  // 63 bytes
  // Thirty two-byte characters fill the 60 bytes exactly, and one more makes 62. The other name
  // has only 21 characters but 63 bytes, so it is refused.
  EXPECT_TRUE(check_branch_name(two_byte));
  EXPECT_FALSE(check_branch_name(two_byte + "\u00e9"));
  auto refused = check_branch_name(three_byte);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kBranchNameLength);
}

TEST(BranchName, RefusesControlsAndTheNineCharacters) {
  const std::string_view refused[] = {"a/b", "a\\b", "a:b", "a*b", "a?b", "a<b", "a>b", "a|b", "a\"b",
                                      "a\tb", "a\x7f" "b", "a\u0085b", "a\u009fb", std::string_view("a\0b", 3),
                                      "\xff\xfe"};
  for (std::string_view name : refused) {
    auto got = check_branch_name(name);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().text(), kBranchNameCharacters) << name;
  }
}

using test::Branching;

TEST_F(Branching, StartingAtTheCurrentTipWritesOnlyTheBranchTable) {
  const Commit first = save(story(1), "v1");
  // Leaving the base out and naming the current branch must come to the same thing, so both go
  // through the same checks.
  for (const std::optional<std::string>& base : {std::optional<std::string>(), std::optional<std::string>("main")}) {
    const std::string name = base ? "from-main" : "plain";
    // One snapshot is taken before the unsaved edit and one after it. Starting the branch must
    // leave the second unchanged, and putting the first document back must lead to the first
    // again.
    const auto before = files_besides_branches();
    const uint64_t generation = branches_on_disk().generation;
    put(story(2));  // unsaved work does not matter here: nothing in the working folder changes
    const auto unsaved = files_besides_branches();
    Repository repo = load();
    ASSERT_TRUE(start(repo, "  " + name + " ", base)) << name;
    const Branches table = branches_on_disk();
    EXPECT_EQ(table.generation, generation + 1) << name;
    EXPECT_EQ(table.current, name);
    EXPECT_EQ(table.branches.at(name), first.id);
    EXPECT_EQ(files_besides_branches(), unsaved) << name;
    // Starting a branch leaves no record in the operation log.
    EXPECT_FALSE(fs::exists(file("ops.log")));
    put(story(1));
    EXPECT_EQ(files_besides_branches(), before);
    // Only creation trims: the untrimmed text names no branch.
    Repository again = load();
    const Status st = checkout(again, " " + name);
    ASSERT_FALSE(st);
    EXPECT_EQ(core_error_message(st.error()), "no such branch:  " + name);
    // The second round names main as its base, which is the current branch only after switching
    // back.
    switch_to("main");
  }
}

TEST_F(Branching, ANewRepositoryStartsBranchesWithoutAVersion) {
  branch("idea");
  Repository repo = load();
  // Without a saved version both branches are listed with no tip, and idea is current because
  // starting a branch also switches to it.
  EXPECT_EQ(branch_list(repo), (std::vector<BranchInfo>{{"idea", std::nullopt, true}, {"main", std::nullopt, false}}));
}

TEST_F(Branching, Refusals) {
  const Commit first = save(story(1), "v1");
  branch("side");
  switch_to("main");
  put_branch("empty", "");
  put(story(2));  // unsaved work: refusals other than UnsavedChanges come first
  const Bytes unsaved = read_all(art_);
  const Bytes table = read_all(file("branches.json"));
  struct Case {
    const char* name;
    std::function<Status(Repository&)> run;
    const char* message;
  };
  // A new name is trimmed, so " side" collides with side. A base is looked up as written, so the
  // same text given as a base names no branch.
  const Case cases[] = {
      {"taken", [&](Repository& r) { return start(r, " side"); }, "branch already exists: side"},
      {"taken, other base", [&](Repository& r) { return start(r, "side", "main"); },
       "branch already exists: side"},
      {"taken at version", [&](Repository& r) { return start_at(r, "side", first.id); },
       "branch already exists: side"},
      {"bad name", [&](Repository& r) { return start(r, "a/b"); },
       "invalid branch name: avoid slashes, quotes, and punctuation like : * ? < > |"},
      {"unknown base", [&](Repository& r) { return start(r, "new", " side"); },
       "no such branch:  side"},
      {"base without version", [&](Repository& r) { return start(r, "new", "empty"); },
       "no such branch: empty"},
      {"unknown version", [&](Repository& r) { return start_at(r, "new", "abcdefabcdef"); },
       "no such commit: abcdefabcdef"},
      {"unsaved, from base", [&](Repository& r) { return start(r, "new", "side"); },
       "unsaved changes: save or discard your work before switching branches"},
      {"unsaved, at version", [&](Repository& r) { return start_at(r, "new", first.id); },
       "unsaved changes: save or discard your work before switching branches"},
      {"unsaved, switch", [&](Repository& r) { return checkout(r, "side"); },
       "unsaved changes: save or discard your work before switching branches"},
      {"unknown switch", [&](Repository& r) { return checkout(r, "Side"); }, "no such branch: Side"},
  };
  for (const Case& c : cases) {
    Repository repo = load();
    const Status st = c.run(repo);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(core_error_message(st.error()), c.message) << c.name;
    EXPECT_TRUE(read_all(art_) == unsaved) << c.name;
    EXPECT_TRUE(read_all(file("branches.json")) == table) << c.name;
    // A refusal must leave read verification off in the handle's object store.
    EXPECT_FALSE(repo.objects().verifies_reads()) << c.name;
  }
  // Switching to the current branch needs nothing, not even a clean working folder.
  Repository repo = load();
  ASSERT_TRUE(checkout(repo, "main"));
  EXPECT_TRUE(read_all(file("branches.json")) == table);
  EXPECT_TRUE(read_all(art_) == unsaved);
}

TEST_F(Branching, SwitchingMovesTheWorkingFolderAndTheIndex) {
  const Commit first = save(story(1), "v1");
  branch("side");
  const Commit second = save(story(2), "v2 on side");
  uint64_t generation = branches_on_disk().generation;

  switch_to("main");
  test::expect_same_document(art_, story(1));
  Branches table = branches_on_disk();
  EXPECT_EQ(table.current, "main");
  // Each switch raises the generation by exactly one.
  EXPECT_EQ(table.generation, ++generation);
  // Saving on side moved only side's tip, and switching moves neither.
  EXPECT_EQ(table.branches, (std::map<std::string, std::string>{{"main", first.id}, {"side", second.id}}));
  // The index must hold the hash of the file as the switch wrote it.
  EXPECT_EQ(index_on_disk().files.at("cat.kra").hash, content_hash(read_all(art_)));
  EXPECT_TRUE(status(load()).empty());

  switch_to("side");
  test::expect_same_document(art_, story(2));
  EXPECT_EQ(branches_on_disk().generation, ++generation);
  EXPECT_TRUE(status(load()).empty());
  EXPECT_FALSE(fs::exists(file("ops.log")));
  expect_no_temp_files();
}

TEST_F(Branching, ABranchWithoutAVersionHoldsNoFiles) {
  branch("early");  // started while main had no version
  // Removes the working copy that came with the fixture, so the folder is as empty as the branch
  // when main is switched to.
  fs::remove(art_);
  switch_to("main");
  save(story(1), "v1");
  switch_to("early");
  // main has gained a version but early still has none, so switching there takes the document out
  // of the folder and out of the index.
  EXPECT_FALSE(fs::exists(art_));
  EXPECT_TRUE(index_on_disk().files.empty());
  EXPECT_TRUE(status(load()).empty());
  switch_to("main");
  test::expect_same_document(art_, story(1));
}

TEST_F(Branching, StartingFromAnotherBranchOrAVersionSwitchesThere) {
  const Commit first = save(story(1), "v1");
  branch("side");
  const Commit second = save(story(2), "v2");
  switch_to("main");
  const uint64_t generation = branches_on_disk().generation;

  // main is at v1 and side at v2, so this start has to change the working folder too, unlike a
  // start at the current tip.
  Repository from_base = load();
  ASSERT_TRUE(start(from_base, "more", "side"));
  test::expect_same_document(art_, story(2));
  Branches table = branches_on_disk();
  EXPECT_EQ(table.current, "more");
  EXPECT_EQ(table.branches.at("more"), second.id);
  // Adding the entry and switching to it raise the generation once, not twice.
  EXPECT_EQ(table.generation, generation + 1);
  EXPECT_TRUE(status(load()).empty());

  Repository at_version = load();
  // The current branch is now more, at v2, so starting at the first version takes the folder back
  // to v1.
  ASSERT_TRUE(start_at(at_version, "back", first.id));
  test::expect_same_document(art_, story(1));
  table = branches_on_disk();
  EXPECT_EQ(table.current, "back");
  EXPECT_EQ(table.branches.at("back"), first.id);
  EXPECT_TRUE(status(load()).empty());
}

TEST_F(Branching, ATipThatLostItsVersionNeverEmptiesTheWorkingFolder) {
  save(story(1), "v1");
  put_branch("lost", "deadbeef0000");
  const Bytes work = read_all(art_);
  const Bytes table = read_all(file("branches.json"));
  // The same lost tip gives two messages: the missing commit is named when the handle has no note,
  // and the damage is reported when it has one.
  for (const bool note : {false, true}) {
    Repository switching = load();
    Repository starting = load();
    if (note) test::records(switching).note = test::records(starting).note = "commits.log line 2 is unreadable";
    const Status switched = checkout(switching, "lost");
    const Status started = start(starting, "new", "lost");
    for (const Status* st : {&switched, &started}) {
      ASSERT_FALSE(*st);
      EXPECT_EQ(core_error_message(st->error()),
                note ? "version history is damaged: commits.log line 2 is unreadable. Run Check for problems "
                       "(Settings \u2192 Storage) to see what's wrong"
                     : "no such commit: deadbeef0000");
    }
    // A tip whose version cannot be found must not be treated like a branch without a version,
    // since switching to one of those removes the document.
    EXPECT_TRUE(read_all(art_) == work);
    EXPECT_TRUE(read_all(file("branches.json")) == table);
  }
}

TEST_F(Branching, DeletingRemovesOnlyTheEntry) {
  const Commit first = save(story(1), "v1");
  branch("side");
  branch("Main");
  put_branch("empty-one", "");
  switch_to("side");
  const Bytes log = read_all(file("commits.log"));
  uint64_t generation = branches_on_disk().generation;

  Repository repo = load();
  // Both names are deleted through one handle, so the second deletion has to build on the table
  // that the first one wrote. "Main" differs from the protected main only in case and can be
  // deleted.
  for (const char* name : {"Main", "empty-one"}) {
    ASSERT_TRUE(remove_branch(repo, name)) << name;
    EXPECT_EQ(branches_on_disk().generation, ++generation);
  }
  EXPECT_EQ(branches_on_disk().branches, (std::map<std::string, std::string>{{"main", first.id}, {"side", first.id}}));
  EXPECT_TRUE(read_all(file("commits.log")) == log);
  const auto ops = ops_on_disk();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].op, "branch_delete");
  // This is the branch being worked on at the time; the deleted one is named only in the detail.
  EXPECT_EQ(ops[0].branch, "side");
  EXPECT_EQ(ops[0].tip_before, first.id);
  EXPECT_EQ(ops[0].tip_after, std::nullopt);
  EXPECT_EQ(ops[0].detail, "deleted \"Main\"");
  // This branch pointed to no version, so there is no earlier tip to record.
  EXPECT_EQ(ops[1].tip_before, std::nullopt);
  EXPECT_EQ(ops[1].detail, "deleted \"empty-one\"");

  // A log that cannot be written does not undo a saved deletion.
  branch("gone");
  fs::remove(file("ops.log"));
  // A folder in the log's place makes opening it for writing fail even for root, which changed
  // permission bits would not.
  fs::create_directory(file("ops.log"));
  Repository again = load();
  // side can be deleted now because starting gone made that the current branch.
  ASSERT_TRUE(remove_branch(again, "side"));
  EXPECT_FALSE(branches_on_disk().branches.contains("side"));
}

TEST_F(Branching, DeletionRefusals) {
  save(story(1), "v1");
  branch("side");
  const Bytes table = read_all(file("branches.json"));
  struct Case {
    const char* name;
    const char* message;
  };
  // Starting side also switched to it, so main is refused here although it is not the current
  // branch, and side is refused because it is.
  const Case cases[] = {
      {"main", "cannot delete the main branch"},
      {"side", "cannot delete the branch you are working on"},
      {"other", "no such branch: other"},
  };
  for (const Case& c : cases) {
    Repository repo = load();
    const Status st = remove_branch(repo, c.name);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(core_error_message(st.error()), c.message) << c.name;
    EXPECT_TRUE(read_all(file("branches.json")) == table) << c.name;
  }
  switch_to("main");
  Repository noted = load();
  test::records(noted).note = "commits.log line 1 is unreadable";
  // side exists and is not current, so the note alone is what stops this deletion.
  const Status st = remove_branch(noted, "side");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(CoreError::HistoryDamaged));
  EXPECT_TRUE(load().branches().branches.contains("side"));
  // A refused deletion leaves no record either.
  EXPECT_FALSE(fs::exists(file("ops.log")));
}

TEST_F(Branching, TheListFollowsByteOrder) {
  const Commit first = save(story(1), "v1");
  for (const char* name : {"zebra", "Zed", "apple", "\u00e9t\u00e9"}) branch(name);
  switch_to("main");
  Repository repo = load();
  // Upper-case Z is byte 0x5A, ahead of the lower-case ASCII letters, so Zed comes before apple.
  // In UTF-8 the accented name begins with byte 0xC3, above all of ASCII, so it comes last.
  const std::vector<BranchInfo> want = {
      {"Zed", first.id, false},  {"apple", first.id, false}, {"main", first.id, true},
      {"zebra", first.id, false}, {"\u00e9t\u00e9", first.id, false},
  };
  EXPECT_EQ(branch_list(repo), want);
}

}  // namespace
}  // namespace ptm

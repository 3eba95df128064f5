/*
 * Tests merging a branch into the current one, with histories built by short scripts of saves,
 * deletions and switches. Each table row replays its script, merges side into main, and checks the
 * returned version against the log, the branch table and the working file as they are on disk
 * afterwards. Separate tests cover refused merges, which must leave all three byte for byte as
 * they were, and the lookup of a version by its id.
 */
#include "versions/branch_merge.h"

#include <gtest/gtest.h>

#include <cctype>

#include "foundation/content_hash.h"
#include "support/repository_access.h"
#include "versions/version_identity.h"
#include "branch_test_support.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;
using test::fixture;
using test::read_all;

// Three small real documents, named by one letter in the step lists.
fs::path document(char letter) {
  // Any letter but A and B gives the third document; the scripts write C for it.
  switch (letter) {
    case 'A': return fixture("basic-rgba8.kra");
    case 'B': return fixture("graya8.kra");
    default: return fixture("rgba16.kra");
  }
}

// Replays a script and remembers the content id behind each letter, so that a table row can name
// the document it expects by letter alone.
class Merging : public test::Branching {
 protected:
  Result<Commit> merge(Repository& repo, std::string_view source) {
    return in_pool([&] { return merge_branches(repo, source, "Cleo"); });
  }

  // Runs steps of the forms "save X", "delete", "branch NAME" (at the current tip) and "switch NAME",
  // noting the content id each document was stored under.
  void run(const std::vector<std::string>& steps) {
    for (const std::string& step : steps) {
      if (step.starts_with("save ")) {
        // The letter is the step's last character: "save B" gives 'B'.
        const char letter = step.back();
        // Numbered, so that one edit saved on two branches in one second still gets two ids.
        const Commit made = save(document(letter), step + " #" + std::to_string(++saves_));
        ASSERT_EQ(made.files.size(), 1u) << step;
        content_[letter] = *made.files[0].content;
      } else if (step == "delete") {
        save_deletion();
      } else if (step.starts_with("branch ")) {
        branch(step.substr(7));
      } else if (step.starts_with("switch ")) {
        switch_to(step.substr(7));
      } else {
        FAIL() << "unknown step " << step;
      }
    }
  }

  // Content id by document letter; saving a letter again overwrites its entry.
  std::map<char, std::string> content_;
  int saves_ = 0;
};

struct MergeCase {
  const char* name;
  std::vector<std::string> steps;  // then "side" is merged into "main"
  const char* status;              // the merge version's one entry; "" for none, "FF" for a fast-forward
  char carried;                    // the document the entry carries, '-' for none
  char working;                    // the document in the working folder afterwards, '-' for none
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the struct's
// raw bytes.
void PrintTo(const MergeCase& c, std::ostream* out) { *out << c.name; }

// Traced for "changed on the source": side goes from A to B, while main goes to C and back to A.
// Measured from the common ancestor A only side differs, so the entry is "M" with B. The detour
// through C gives main versions of its own; without it main's tip would be an ancestor of side's
// and the merge would be a fast-forward.
const MergeCase kMergeCases[] = {
    {"fast-forward", {"save A", "branch side", "save B", "save C", "switch main"}, "FF", '-', 'C'},
    {"fast-forward onto no version", {"branch side", "save A", "switch main"}, "FF", '-', 'A'},
    {"added on the source",
     {"save A", "delete", "branch side", "save B", "switch main", "save C", "delete"}, "A", 'B', 'B'},
    {"changed on the source", {"save A", "branch side", "save B", "switch main", "save C", "save A"}, "M", 'B', 'B'},
    {"deleted on the source", {"save A", "branch side", "delete", "switch main", "save C", "save A"}, "D", '-', '-'},
    {"changed on both", {"save A", "branch side", "save B", "switch main", "save C"}, "C", 'B', 'B'},
    {"deleted on the source, changed here", {"save A", "branch side", "delete", "switch main", "save C"}, "C", 'C',
     'C'},
    {"the same change on both", {"save A", "branch side", "save B", "switch main", "save B"}, "", '-', 'B'},
    {"changed only here", {"save A", "branch side", "save B", "save A", "switch main", "save C"}, "", '-', 'C'},
    // Common ancestors hold A and then B; ours is back at B, so only the later one makes this an "M".
    {"base by place in the history",
     {"save A", "save B", "branch side", "save C", "switch main", "save A", "save B"}, "M", 'C', 'C'},
};

class MergeTable : public Merging, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(MergeTable, CombinesEachPathAgainstTheNewestCommonAncestor) {
  const MergeCase& c = GetParam();
  run(c.steps);  // the working file starts as an untracked copy of A
  // A fatal assertion inside run() returns from run() only, so the test has to stop itself before
  // it works on a half-built history.
  if (HasFatalFailure()) return;

  // Taken from disk before the merge, as the state that the later checks measure against.
  const std::vector<Commit> log_before = log_on_disk();
  const Branches table_before = branches_on_disk();
  const std::string ours_tip = table_before.branches.at("main");
  const std::string source_tip = table_before.branches.at("side");
  Repository repo = load();
  auto merged = merge(repo, "side");
  ASSERT_TRUE(merged) << core_error_message(merged.error());

  const Branches table = branches_on_disk();
  EXPECT_EQ(table.current, "main");
  EXPECT_EQ(table.branches.at("side"), source_tip);
  EXPECT_EQ(table.generation, table_before.generation + 1);
  // A fast-forward makes no version: main's entry takes over side's tip and the log stays as it
  // was. In both such rows that tip is also the last log record, because main saves nothing after
  // side does.
  if (std::string_view(c.status) == "FF") {
    EXPECT_EQ(merged->id, source_tip);
    EXPECT_EQ(*merged, log_before.back());  // the newest version saved on the source
    EXPECT_EQ(log_on_disk(), log_before);
    EXPECT_EQ(table.branches.at("main"), source_tip);
  } else {
    // The tip of the branch merged into comes first, the source's tip second.
    EXPECT_EQ(merged->parents, (std::vector<std::string>{ours_tip, source_tip}));
    EXPECT_EQ(merged->message, "Merge side into main");
    EXPECT_EQ(merged->author, "Cleo");
    EXPECT_EQ(merged->branch, "main");
    // The entry refers to content that an earlier save already stored, so the merge adds no bytes.
    EXPECT_EQ(merged->stored_bytes, 0u);
    EXPECT_EQ(merged->hash, merged->id);
    EXPECT_EQ(merged->id, version_id(merged->timestamp, merged->message, merged->parents, merged->files));
    // When both sides made the same change, or only main changed, there is no file entry, yet a
    // version with both parents is still recorded.
    if (*c.status == '\0') {
      EXPECT_TRUE(merged->files.empty());
    } else {
      ASSERT_EQ(merged->files.size(), 1u);
      const CommittedFile& entry = merged->files[0];
      EXPECT_EQ(entry.path, "cat.kra");
      EXPECT_EQ(entry.status, c.status);
      // A "C" entry carries the source's document if the source still has one, and otherwise
      // main's: B in "changed on both", C in "deleted on the source, changed here".
      EXPECT_EQ(entry.content, c.carried == '-' ? std::nullopt : std::optional(content_.at(c.carried)));
      EXPECT_TRUE(entry.is_kra);
      if (entry.content) {
        // The file hash covers the bytes that the merge left in the working folder, while the
        // content id above is the one noted at the save.
        EXPECT_EQ(entry.file_hash, content_hash(read_all(art_)));
      } else {
        EXPECT_EQ(entry.file_hash, std::nullopt);
        EXPECT_EQ(entry.original_size, 0u);
      }
    }
    std::vector<Commit> want = log_before;
    want.push_back(*merged);
    EXPECT_EQ(log_on_disk(), want);
    EXPECT_EQ(table.branches.at("main"), merged->id);
  }
  if (c.working == '-') {
    EXPECT_FALSE(fs::exists(art_));
  } else {
    test::expect_same_document(art_, document(c.working));
  }
  // Read through a fresh handle: the merged file must not show up as unsaved work.
  EXPECT_TRUE(status(load()).empty());
  expect_no_temp_files();
}

INSTANTIATE_TEST_SUITE_P(Cases, MergeTable, ::testing::ValuesIn(kMergeCases), [](const auto& info) {
  std::string name = info.param.name;
  // GoogleTest accepts only letters, digits and underscores in these names, so "fast-forward"
  // becomes "fast_forward". Two case names must still differ after the replacement.
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
});

TEST_F(Merging, Refusals) {
  // Leaves main at C, idle behind it at A, side beside it at B, and same-tip on the very version
  // main points to.
  run({"save A", "branch idle", "switch main", "branch side", "save B", "switch main", "save C", "branch same-tip",
       "switch main"});
  put_branch("empty", "");
  put_branch("lost", "0123456789ab");
  const Bytes work = read_all(art_);
  const Bytes table = read_all(file("branches.json"));
  const Bytes log = read_all(file("commits.log"));
  struct Case {
    const char* name;
    const char* source;
    bool unsaved;
    std::optional<std::string> note;
    const char* message;
  };
  const std::string damaged = "version history is damaged: commits.log line 2 is unreadable. Run Check for problems "
                              "(Settings \u2192 Storage) to see what's wrong";
  // The first three rows run over unsaved work and still get their own message, so those checks
  // come ahead of the one for unsaved changes. The rows that follow "unsaved" need a clean folder
  // to get past that check.
  const Case cases[] = {
      {"itself", "main", true, std::nullopt, "nothing to merge: a branch cannot be merged into itself"},
      {"unknown", "Side", true, std::nullopt, "no such branch: Side"},
      {"no version", "empty", true, std::nullopt, "no such branch: empty"},
      {"unsaved", "side", true, std::nullopt, "unsaved changes: save or discard your work before switching branches"},
      {"already part", "idle", false, std::nullopt, "nothing to merge: idle is already part of main"},
      {"same tip", "same-tip", false, std::nullopt, "nothing to merge: same-tip is already part of main"},
      {"lost tip", "lost", false, std::nullopt, "no such commit: 0123456789ab"},
      {"note", "side", false, "commits.log line 2 is unreadable", damaged.c_str()},
  };
  for (const Case& c : cases) {
    if (c.unsaved) put(document('B'));
    const Bytes before = read_all(art_);
    Repository repo = load();
    // The note is set on this handle in memory, so the log file stays intact and can be compared
    // afterwards.
    test::records(repo).note = c.note;
    auto merged = merge(repo, c.source);
    ASSERT_FALSE(merged) << c.name;
    EXPECT_EQ(core_error_message(merged.error()), c.message) << c.name;
    EXPECT_TRUE(read_all(art_) == before) << c.name;
    EXPECT_TRUE(read_all(file("branches.json")) == table) << c.name;
    EXPECT_TRUE(read_all(file("commits.log")) == log) << c.name;
    // Puts the saved bytes back, so that the next row starts without unsaved work.
    if (c.unsaved) test::write_all(art_, work);
  }
  EXPECT_TRUE(find_commit_by_id(load().commits(), "0123456789ab") == nullptr);

  // A current branch whose tip lost its version has no file set to merge into.
  put_branch("main", "0123456789ab");
  Repository repo = load();
  auto merged = merge(repo, "side");
  ASSERT_FALSE(merged);
  EXPECT_EQ(core_error_message(merged.error()), "no such commit: 0123456789ab");
  EXPECT_TRUE(read_all(art_) == work);
}

TEST(FindCommitById, TheFirstRecordWins) {
  // The repeated id stands first and last, so a search from the end, or one where later records
  // replace earlier ones, would return versions[2].
  std::vector<Commit> versions = {test::make_commit("aaaaaaaaaaaa", "one"), test::make_commit("bbbbbbbbbbbb", "two"),
                                  test::make_commit("aaaaaaaaaaaa", "again")};
  EXPECT_EQ(find_commit_by_id(versions, "aaaaaaaaaaaa"), &versions[0]);
  EXPECT_EQ(find_commit_by_id(versions, "bbbbbbbbbbbb"), &versions[1]);
  // Eleven characters against a stored twelve: a prefix is not a match.
  EXPECT_EQ(find_commit_by_id(versions, "aaaaaaaaaaa"), nullptr);
}

}  // namespace
}  // namespace ptm

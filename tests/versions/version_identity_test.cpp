/*
 * Checks how version ids are derived and how a history is read from commit records: the files a
 * version holds, its ancestors, its label and the content it stored for a path. Commits are built
 * in memory with hand-picked ids, which makes lost parents, loops and repeated ids easy to set up.
 * Functions that take a Repository get the same records through a handle with a single branch,
 * "main".
 */
#include "versions/version_identity.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/core_error.h"
#include "support/repository_access.h"

namespace ptm {
namespace {

CommittedFile file(std::string path, std::string status, std::optional<std::string> content) {
  return CommittedFile{std::move(path), std::move(status), std::move(content), true, std::nullopt, 0};
}

// The id is taken as given and not computed from the fields, so the lookups below depend only on
// how ids and parents link up.
Commit version(std::string id, std::vector<std::string> parents, std::vector<CommittedFile> files,
               std::string message = "m") {
  Commit c;
  c.id = id;
  c.hash = id;
  c.message = std::move(message);
  c.timestamp = "2024-05-01T10:00:00Z";
  c.parents = std::move(parents);
  c.branch = "main";
  c.files = std::move(files);
  return c;
}

// The records are put straight into the handle, so the path need not exist. The tip is not checked
// against them: it may be empty or lie on a broken line.
Repository repo_with(std::vector<Commit> commits, std::string tip) {
  Repository repo("/nonexistent/.ptm");
  test::records(repo).commits = std::move(commits);
  repo.edit_branches().current = "main";
  repo.edit_branches().branches["main"] = std::move(tip);
  return repo;
}

// Independently computed with b3sum over the id text.
TEST(VersionId, MatchesTheDigestOfItsIdText) {
  const std::string sky = "38f5ac88d85d18618a5728f1ad758a5def7f6a0eb0fbb2f30751204c86a27957";
  const std::vector<CommittedFile> one{file("cat.kra", "A", sky)};
  EXPECT_EQ(version_id("2024-05-01T10:00:00Z", "Sky", {}, one), "136a216ad3f2");
  EXPECT_EQ(version_id("2024-05-01T10:00:00Z", "Sky", {}, {}), "8ed0e1d59199");
  const std::vector<std::string> parents{"abc", "def"};
  const std::vector<CommittedFile> deleted{file("cat.kra", "D", std::nullopt)};
  EXPECT_EQ(version_id("2024-05-01T10:00:00Z", "Sky", parents, deleted), "461631d4be11");
  // Takes the text before the files ready-made: timestamp, message and parents, one per line. The
  // third line is blank because there are no parents, and the result equals the first id above.
  EXPECT_EQ(finish_version_id("2024-05-01T10:00:00Z\nSky\n\n", one), "136a216ad3f2");
}

TEST(VersionState, ReplaysTheFirstParentLine) {
  const std::vector<Commit> commits{
      version("r", {}, {file("a.kra", "A", "h1"), file("b.kra", "A", "h2")}),
      version("s", {"r"}, {file("a.kra", "M", "h3"), file("b.kra", "D", std::nullopt)}),
      version("side", {}, {file("c.kra", "A", "h4")}),
      version("m", {"s", "side"}, {file("d.kra", "C", "h5")}),
  };
  // Replayed from the root: r gives a=h1 and b=h2, s changes a to h3 and drops b, m adds d=h5.
  // What remains is a and d, each with the status of the last version that touched it.
  auto state = version_state(commits, "m");
  ASSERT_TRUE(state);
  ASSERT_EQ(state->size(), 2u);  // the second parent's c.kra does not enter
  EXPECT_EQ(state->at("a.kra").status, "M");
  EXPECT_EQ(state->at("a.kra").content, "h3");
  EXPECT_EQ(state->at("d.kra").status, "C");

  auto root = version_state(commits, "r");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->size(), 2u);
}

// A line that cannot be followed to its root gives no state at all, not the part that could be
// replayed. The looped cases also show that the walk ends when an id comes round again.
TEST(VersionState, NoneForUnknownBrokenOrLoopedLines) {
  const std::vector<Commit> broken{version("b", {"lost"}, {file("a.kra", "M", "h")})};
  const std::vector<Commit> looped{version("x", {"y"}, {file("a.kra", "A", "h")}),
                                   version("y", {"x"}, {file("a.kra", "M", "h2")})};
  const std::vector<Commit> self{version("z", {"z"}, {})};
  EXPECT_FALSE(version_state(broken, "nothing"));
  EXPECT_FALSE(version_state(broken, "b"));
  EXPECT_FALSE(version_state(looped, "x"));
  EXPECT_FALSE(version_state(self, "z"));
  // tip_state has no way to report a failure, so the same damaged lines read as an empty state
  // here.
  EXPECT_TRUE(tip_state(repo_with(looped, "y")).empty());
  EXPECT_TRUE(tip_state(repo_with(broken, "b")).empty());
}

TEST(VersionState, OnlyDeletionGivesAnEmptyState) {
  const std::vector<Commit> commits{version("r", {}, {file("a.kra", "D", std::nullopt)})};
  auto state = version_state(commits, "r");
  // An empty state is a valid result and must stay distinct from the missing one given for broken
  // lines.
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->empty());
}

TEST(VersionState, TheLaterOfTwoRecordsWithOneIdCounts) {
  const std::vector<Commit> commits{version("d", {}, {file("a.kra", "A", "early")}),
                                    version("d", {}, {file("a.kra", "A", "late")})};
  EXPECT_EQ(version_state(commits, "d")->at("a.kra").content, "late");
  // The lookups differ on repeated ids: replay takes the last record, while find_commit takes the
  // first, and file_in_version below agrees with find_commit.
  EXPECT_EQ(find_commit(commits, "d")->files[0].content, "early");
  auto stored = file_in_version(repo_with(commits, "d"), "a.kra", "d");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, "early");
}

TEST(TipState, EmptyWithoutATip) {
  const std::vector<Commit> commits{version("r", {}, {file("a.kra", "A", "h")})};
  Repository no_branch = repo_with(commits, "r");
  // The current branch has no entry in the table, which counts as having no tip, just like the
  // empty id below.
  no_branch.edit_branches().current = "other";
  EXPECT_TRUE(tip_state(no_branch).empty());
  EXPECT_TRUE(tip_state(repo_with(commits, "")).empty());
  EXPECT_EQ(tip_state(repo_with(commits, "r")).size(), 1u);
}

TEST(AncestorsOf, EveryParentOnceAndUnknownIdsKept) {
  const std::vector<Commit> commits{
      version("a", {}, {}), version("b", {"a"}, {}), version("c", {"a"}, {}),
      version("d", {"b", "c"}, {}), version("e", {"lost"}, {}),
      version("x", {"y"}, {}), version("y", {"x"}, {}),
  };
  using Set = std::unordered_set<std::string>;
  // The version itself belongs to the set, and "a" is reached through both b and c but appears
  // once.
  EXPECT_EQ(ancestors_of(commits, "d"), (Set{"a", "b", "c", "d"}));
  EXPECT_EQ(ancestors_of(commits, "e"), (Set{"e", "lost"}));
  EXPECT_EQ(ancestors_of(commits, "nothing"), (Set{"nothing"}));
  EXPECT_EQ(ancestors_of(commits, "x"), (Set{"x", "y"}));
}

TEST(VersionLabel, CountsOnlyWhatTheTipBuildsOn) {
  // main: v1 <- v2 <- v3 <- v4 <- v5, with "other" branching off v2 in the middle of the log.
  const std::vector<Commit> commits{
      version("v1", {}, {}), version("v2", {"v1"}, {}), version("o1", {"v2"}, {}),
      version("v3", {"v2"}, {}), version("v4", {"v3"}, {}), version("v5", {"v4"}, {}),
  };
  // v3 is fourth in the log because o1 comes before it, yet its label must be "Version 3":
  // versions are counted along the tip's ancestors, not by log position.
  const Repository repo = repo_with(commits, "v5");
  struct Case {
    const char* id;
    const char* label;
  };
  const Case cases[] = {{"v1", "Version 1"}, {"v3", "Version 3"}, {"v5", "Version 5"},
                        {"o1", "version o1"}, {"gone", "version gone"}};
  for (const Case& c : cases) EXPECT_EQ(version_label(repo, c.id), c.label) << c.id;
  // Without a tip no version is included in the line, so even the first one is named by its id.
  EXPECT_EQ(version_label(repo_with(commits, ""), "v1"), "version v1");
}

TEST(FileInVersion, OnlyWhatTheVersionItselfStored) {
  const std::vector<Commit> commits{version("r", {}, {file("a.kra", "A", "h1")}),
                                    version("s", {"r"}, {file("b.kra", "A", "h2")}),
                                    version("t", {"s"}, {file("a.kra", "D", std::nullopt)})};
  const Repository repo = repo_with(commits, "t");
  struct Case {
    const char* path;
    const char* id;
    const char* outcome;  // content id, or the error message
  };
  const Case cases[] = {
      {"a.kra", "r", "h1"},
      {"a.kra", "s", "file not tracked: a.kra"},
      {"a.kra", "t", "file not tracked: a.kra (deleted in this commit)"},
      {"a.kra", "zz", "no such commit: zz"},
      {"A.kra", "r", "file not tracked: A.kra"},
  };
  for (const Case& c : cases) {
    auto got = file_in_version(repo, c.path, c.id);
    // One column serves both outcomes, since a success is compared by its content id and a failure
    // by its message.
    EXPECT_EQ(got ? *got : core_error_message(got.error()), c.outcome) << c.path << "@" << c.id;
  }
}

}  // namespace
}  // namespace ptm

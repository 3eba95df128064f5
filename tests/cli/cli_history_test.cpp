/*
 * Drives the ptm program as a child process on one tracked document and compares its JSON answers
 * and refusals for branches, stashes, commits of chosen layers and repository checks. A test
 * builds its history with commit_from, which puts a document in place and saves it, or uses put to
 * leave unsaved work behind. The version and stash ids that come back are spliced into later
 * commands and expected texts. Since json() demands exit status 0 and error() demands 1, a
 * comparison also covers the exit status. Steps within a test build on the state left by earlier
 * ones, so their order matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "cli/cli_test_support.h"

namespace ptm::test {
namespace {

namespace fs = std::filesystem;

using HistoryTest = CliTest;

constexpr const char* kSunLayer = "{35679067-1cf9-4115-baaf-a90968b5db88}";  // new in scene-working

TEST_F(HistoryTest, BranchesAreStartedSwitchedAndListed) {
  const std::string v1 = commit_from(story(1), "v1");

  EXPECT_EQ(ptm({"create-branch", "--repo", art(), "--name", "idea"}).json(), R"({"current":"idea","ok":true})");
  const std::string v2 = commit_from(story(2), "v2 on idea");
  // The whole text is compared, so the order of branches and of members counts. The tip of main
  // must still be v1, because v2 was saved after idea became the current branch.
  EXPECT_EQ(ptm({"branches", "--repo", art()}).json(),
            R"({"branches":[{"current":true,"name":"idea","tip":")" + v2 +
                R"("},{"current":false,"name":"main","tip":")" + v1 + R"("}],"current":"idea"})");

  EXPECT_EQ(ptm({"switch", "--repo", art(), "--branch", "main"}).json(), R"({"current":"main","ok":true})");
  expect_same_document(art_, story(1));
  // Switching to the branch that is already current succeeds with the same answer.
  EXPECT_EQ(ptm({"switch", "--repo", art(), "--branch", "main"}).json(), R"({"current":"main","ok":true})");

  // From another branch as base: the new branch starts at that tip, and the working file follows.
  EXPECT_EQ(ptm({"create-branch", "--repo", art(), "--name", "alt", "--base", "idea"}).json(),
            R"({"current":"alt","ok":true})");
  expect_same_document(art_, story(2));
  const std::string listed = ptm({"branches", "--repo", art()}).json();
  EXPECT_NE(listed.find(R"({"current":true,"name":"alt","tip":")" + v2 + "\"}"), std::string::npos) << listed;

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The empty name is refused for its length, not as a missing option: an empty argument still
  // counts as a value.
  const Case refused[] = {
      {{"switch", "--branch", "nope"}, "no such branch: nope"},
      {{"create-branch", "--name", "idea"}, "branch already exists: idea"},
      {{"create-branch", "--name", "x", "--base", "ghost"}, "no such branch: ghost"},
      {{"create-branch", "--name", "a/b"}, "invalid branch name: avoid slashes, quotes, and punctuation like : * ? < > |"},
      {{"create-branch", "--name", ""}, "invalid branch name: use 1-60 characters"},
  };
  for (const Case& c : refused) {
    std::vector<std::string> args = c.args;
    // Puts --repo right after the command name, giving for example switch --repo <path> --branch
    // nope. The copy leaves c.args as written for the failure message.
    args.insert(args.begin() + 1, {"--repo", art()});
    EXPECT_EQ(ptm(args).error(), c.message) << testing::PrintToString(c.args);
  }

  // Unsaved work keeps the working folder where it is.
  put(story(3));
  EXPECT_EQ(ptm({"switch", "--repo", art(), "--branch", "main"}).error(),
            "unsaved changes: save or discard your work before switching branches");
  // The base check alone would pass here, since main exists; the unsaved story(3) is what refuses
  // it. The status below must still name alt, so the refused call may not leave later as the
  // current branch.
  EXPECT_EQ(ptm({"create-branch", "--repo", art(), "--name", "later", "--base", "main"}).error(),
            "unsaved changes: save or discard your work before switching branches");
  expect_same_document(art_, story(3));
  EXPECT_NE(ptm({"status", "--repo", art()}).json().find(R"({"branch":"alt",)"), std::string::npos);
}

TEST_F(HistoryTest, StashPopBringsSetAsideWorkBack) {
  EXPECT_EQ(ptm({"stash-pop", "--repo", art(), "--id", "abc"}).error(), "no such stash: abc");
  commit_from(story(1), "v1");
  put(story(2));
  std::smatch m;
  const std::string made = ptm({"stash", "--repo", art(), "--author", "Ada", "--label", "block"}).json();
  // The string is delimited by re because the pattern itself holds a parenthesis followed by a
  // quote, which would end a plain raw string. The match points into made, so made has to be a
  // named string that outlives m.
  ASSERT_TRUE(std::regex_match(made, m, std::regex(R"re(\{"files":1,"id":"([0-9a-f]{12})","label":"block"\})re")))
      << made;
  const std::string id = m[1];
  expect_same_document(art_, story(1));

  EXPECT_EQ(ptm({"stash-pop", "--repo", art(), "--id", id}).json(), R"({"id":")" + id + R"(","ok":true})");
  expect_same_document(art_, story(2));
  EXPECT_EQ(ptm({"stash-list", "--repo", art()}).json(), R"({"stashes":[]})");
  // A pop uses the stash up, so the same id is unknown the second time.
  EXPECT_EQ(ptm({"stash-pop", "--repo", art(), "--id", id}).error(), "no such stash: " + id);
}

TEST_F(HistoryTest, StashPopMergesWithWorkDoneMeanwhile) {
  commit_from(fixture("layers/scene-saved.kra"), "scene");
  put(fixture("layers/scene-aside.kra"));
  const std::string made = ptm({"stash", "--repo", art(), "--author", "Ada"}).json();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(made, m, std::regex(R"re("id":"([0-9a-f]{12})")re"))) << made;
  // Replaces the document the stash put back, so the pop finds unsaved work and has to combine the
  // two instead of just restoring a file.
  put(fixture("layers/scene-meanwhile.kra"));
  EXPECT_EQ(ptm({"stash-pop", "--repo", art(), "--id", m[1]}).json(), R"({"id":")" + m[1].str() + R"(","ok":true})");
  EXPECT_NE(ptm({"status", "--repo", art()}).json().find(R"("changes":[{"path":"cat.kra","status":"M"}])"),
            std::string::npos);
}

TEST_F(HistoryTest, CommitOfChosenLayers) {
  put(fixture("layers/scene-saved.kra"));
  // The option takes a JSON array as its text: one quoted layer id, braces included, between
  // square brackets.
  const std::string layers = std::string(R"([")") + kSunLayer + R"("])";
  const std::string first = ptm({"commit", "--repo", art(), "--message", "m", "--author", "Ada", "--layers", layers}).error();
  // With position 0, rfind can match only at the start, so this tests the beginning of the message
  // and leaves the reason after it open.
  EXPECT_EQ(first.rfind("couldn't save just those layers: ", 0), 0u) << first;
  commit("scene");

  put(fixture("layers/scene-working.kra"));
  const std::string made =
      ptm({"commit", "--repo", art(), "--message", "the sun", "--author", "Ada", "--layers", layers}).json();
  EXPECT_TRUE(std::regex_match(made, std::regex(R"re(\{"id":"[0-9a-f]{12}","message":"the sun","timestamp":"[^"]+"\})re")))
      << made;
  // The rest of the working file is still unsaved work.
  EXPECT_NE(ptm({"status", "--repo", art()}).json().find(R"("changes":[{"path":"cat.kra","status":"M"}])"),
            std::string::npos);
}

// The report of check, with the counts that vary by document matched loosely.
const std::regex kSoundReport(
    R"re(\{"commitsChecked":2,"objectsChecked":([1-9]\d*),"ok":true,"problems":\[\],"scrubPerformed":(true|false),"versionsScrubbed":(\d+)\})re");

// Group 2 of kSoundReport is scrubPerformed and group 3 is versionsScrubbed. The pattern fixes
// commitsChecked at 2, so the test has to save exactly two versions before checking.
TEST_F(HistoryTest, CheckScrubsOnlyForExactlyTrue) {
  commit_from(story(1), "v1");
  commit_from(story(2), "v2");
  std::smatch m;
  const std::string scrubbed = ptm({"check", "--repo", art(), "--scrub", "true"}).json();
  ASSERT_TRUE(std::regex_match(scrubbed, m, kSoundReport)) << scrubbed;
  EXPECT_EQ(m[2], "true");
  EXPECT_NE(m[3], "0");

  // Other spellings, the empty text and padded values are not errors: the check runs and reports
  // as usual, with no version scrubbed.
  for (const char* value : {"True", "TRUE", "1", "yes", "", "true ", " true", "false"}) {
    const std::string plain = ptm({"check", "--repo", art(), "--scrub", value}).json();
    ASSERT_TRUE(std::regex_match(plain, m, kSoundReport)) << value << ": " << plain;
    EXPECT_EQ(m[2], "false") << value;
    EXPECT_EQ(m[3], "0") << value;
  }
  const std::string absent = ptm({"check", "--repo", art()}).json();
  ASSERT_TRUE(std::regex_match(absent, m, kSoundReport)) << absent;
  EXPECT_EQ(m[2], "false");
}

TEST_F(HistoryTest, CheckReportsDamageAsASuccessfulRun) {
  commit_from(story(1), "v1");
  commit_from(story(2), "v2");
  std::vector<fs::path> objects;
  for (const auto& item : fs::recursive_directory_iterator(repo_dir() / "objects")) {
    if (item.is_regular_file()) objects.push_back(item.path());
  }
  // Stops the test here if nothing was found, since front() on an empty vector is undefined.
  ASSERT_FALSE(objects.empty());
  // Directory order is unspecified, so which object goes missing can differ between runs. The
  // pattern below therefore accepts one or more problems of whatever kind and detail.
  fs::remove(objects.front());

  const PtmRun run = ptm({"check", "--repo", art()});
  // json() expects exit status 0: damage found is told by "ok":false in the report, not by a
  // failed run.
  const std::string report = run.json();
  EXPECT_TRUE(std::regex_match(report, std::regex(R"re(\{"commitsChecked":2,"objectsChecked":\d+,"ok":false,)re"
                                                  R"re("problems":\[\{"detail":"[^"]+","kind":"[A-Za-z]+"\}(,\{"detail":"[^"]+","kind":"[A-Za-z]+"\})*\],)re"
                                                  R"re("scrubPerformed":false,"versionsScrubbed":0\})re")))
      << report;
}

}  // namespace
}  // namespace ptm::test

/*
 * Runs the command line's history commands on an artwork and compares their JSON answers and error
 * texts, mostly character for character, so key order and wording are part of what is tested. The
 * steps inside a test build on each other: a version is committed, the artwork is replaced by
 * another fixture, and the next answer depends on both. Where only one part of an answer matters,
 * the test searches for that part instead of comparing the whole.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "cli/cli_test_support.h"
#include "records/branches.h"

namespace ptm::test {
namespace {

namespace fs = std::filesystem;

using CommandsTest = CliTest;

// Follows one artwork through its states: "U" before any version, no changes right after a commit,
// "M" once other content is put in its place and "D" when the file is gone. The tip goes from null
// to the new version's id.
TEST_F(CommandsTest, StatusOfANewHistoryAndAfterTheFirstVersion) {
  const std::string store = repo_dir().string();
  EXPECT_EQ(ptm({"status", "--repo", art()}).json(),
            R"({"branch":"main","branches":[{"current":true,"name":"main","tip":null}],)"
            R"("changes":[{"path":"cat.kra","status":"U"}],"document":"cat.kra","stashes":0,"store":")" +
                store + R"("})");
  const std::string id = commit("first");
  EXPECT_EQ(ptm({"status", "--repo", art()}).json(),
            R"({"branch":"main","branches":[{"current":true,"name":"main","tip":")" + id +
                R"("}],"changes":[],"document":"cat.kra","stashes":0,"store":")" + store + R"("})");
  put(fixture("layers-mixed.kra"));
  EXPECT_EQ(ptm({"status", "--repo", art()}).json(),
            R"({"branch":"main","branches":[{"current":true,"name":"main","tip":")" + id +
                R"("}],"changes":[{"path":"cat.kra","status":"M"}],"document":"cat.kra","stashes":0,"store":")" +
                store + R"("})");
  fs::remove(art_);
  EXPECT_NE(ptm({"status", "--repo", art()}).json().find(R"("changes":[{"path":"cat.kra","status":"D"}])"),
            std::string::npos);
}

// The message holds quotation marks to show that they come back escaped in the JSON; in the raw
// pattern, two backslashes and a quote match one backslash and a quote. An empty author is
// accepted. The second commit finds the artwork unchanged, and its refusal must leave the lock
// free too.
TEST_F(CommandsTest, CommitAnswersTheNewVersionAndRefusesWhenNothingChanged) {
  const PtmRun run = ptm({"commit", "--repo", art(), "--message", "first \"sketch\"", "--author", ""});
  EXPECT_TRUE(std::regex_match(run.json(), std::regex(R"(\{"id":"[0-9a-f]{12}","message":"first \\"sketch\\"",)"
                                                      R"("timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\})")))
      << run.out;
  EXPECT_EQ(ptm({"commit", "--repo", art(), "--message", "again", "--author", "Ada"}).error(), "nothing to commit");
  expect_lock_free();
}

TEST_F(CommandsTest, CommitPathsSelectTheChangesAndAnEmptyListSelectsNone) {
  EXPECT_EQ(ptm({"commit", "--repo", art(), "--message", "m", "--author", "Ada", "--paths", "[]"}).error(),
            "nothing to commit");
  EXPECT_EQ(ptm({"commit", "--repo", art(), "--message", "m", "--author", "Ada", "--paths", R"(["other.kra"])"}).error(),
            "nothing to commit");
  // White space around the array and escapes inside its strings are read as JSON reads them.
  EXPECT_EQ(ptm({"commit", "--repo", art(), "--message", "m", "--author", "Ada", "--paths",
                 " \t[ \"cat\\u002ekra\" , \"cat.kra\" ]\r\n"})
                .exit_code,
            0);
  // The accepted commit took the only change, so none is left.
  EXPECT_EQ(ptm({"status", "--repo", art()}).json().find(R"("changes":[])") != std::string::npos, true);
}

// Malformed list options are refused with the reader's account of the fault, before the lock is
// taken or the repository opened, and --paths is read before --layers.
TEST_F(CommandsTest, MalformedListOptionsAreRefusedBeforeAnyWork) {
  struct Case {
    std::string value;
    std::string fault;
  };
  const Case cases[] = {
      {R"("cat.kra")", R"(invalid type: string "cat.kra", expected a sequence at line 1 column 1)"},
      {R"({"a":1})", "invalid type: map, expected a sequence at line 1 column 1"},
      {"7", "invalid type: integer `7`, expected a sequence at line 1 column 1"},
      {"[1]", "invalid type: integer `1`, expected a string at line 1 column 2"},
      {"[null]", "invalid type: null, expected a string at line 1 column 2"},
      {R"([["a"]])", "invalid type: sequence, expected a string at line 1 column 2"},
      {R"(["a",{}])", "invalid type: map, expected a string at line 1 column 6"},
      {R"(["a",])", "trailing comma at line 1 column 6"},
      {R"(["a" "b"])", "expected `,` or `]` at line 1 column 6"},
      {R"(["a")", "EOF while parsing a list at line 1 column 4"},
      {R"(["a)", "EOF while parsing a string at line 1 column 3"},
      {R"(["a"] x)", "trailing characters at line 1 column 7"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[\n\"a\",\n2]", "invalid type: integer `2`, expected a string at line 3 column 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ptm({"commit", "--repo", art(), "--message", "m", "--author", "Ada", "--paths", c.value}).error(),
              "bad --paths (expected a JSON array of relative paths): " + c.fault)
        << c.value;
  }
  EXPECT_EQ(ptm({"commit", "--repo", art(), "--message", "m", "--author", "Ada", "--layers", "[1]"}).error(),
            "bad --layers (expected a JSON array of layer ids): invalid type: integer `1`, expected a string at line 1 "
            "column 2");
  // Both options are malformed, so the answer shows which is read first. A lone opening brace is
  // already refused as a map, before its missing end matters.
  EXPECT_EQ(ptm({"commit", "--repo", art(), "--message", "m", "--author", "Ada", "--layers", "[1]", "--paths", "{"}).error(),
            "bad --paths (expected a JSON array of relative paths): invalid type: map, expected a sequence at line 1 column 1");
  // An x begins no JSON value, so the reader has no type to name and says only that it expected a
  // value.
  EXPECT_EQ(ptm({"discard", "--repo", art(), "--paths", "x"}).error(),
            "bad --paths (expected a JSON array of relative paths): expected value at line 1 column 1");
  EXPECT_EQ(ptm({"stash", "--repo", art(), "--author", "Ada", "--paths", "[,]"}).error(),
            "bad --paths (expected a JSON array of relative paths): expected value at line 1 column 2");
  // Even on an artwork without a history the option is judged first.
  EXPECT_EQ(ptm({"discard", "--repo", (work_ / "none.kra").string(), "--paths", "1"}).error(),
            "bad --paths (expected a JSON array of relative paths): invalid type: integer `1`, expected a sequence at "
            "line 1 column 1");
  EXPECT_FALSE(fs::exists(file("ptm.lock")));
}

// Byte order puts capitals before small letters and accented letters last: Z is 0x5A, i 0x69, m
// 0x6D and the first byte of é 0xC3. The table is written straight to disk, with an empty string
// as the tip of "idea", which must be shown as null.
TEST_F(CommandsTest, BranchesListsEveryBranchInByteOrderWithNullForAnEmptyTip) {
  EXPECT_EQ(ptm({"branches", "--repo", art()}).json(),
            R"({"branches":[{"current":true,"name":"main","tip":null}],"current":"main"})");
  const std::string id = commit("first");
  Branches table = branches_on_disk();
  table.branches["Zed"] = id;
  table.branches["idea"] = "";
  table.branches["\xc3\xa9t\xc3\xa9"] = id;
  ASSERT_TRUE(write_branches(file("branches.json"), table));
  EXPECT_EQ(ptm({"branches", "--repo", art()}).json(),
            R"({"branches":[{"current":false,"name":"Zed","tip":")" + id +
                R"("},{"current":false,"name":"idea","tip":null},{"current":true,"name":"main","tip":")" + id +
                R"("},{"current":false,"name":"été","tip":")" + id + R"("}],"current":"main"})");
}

TEST_F(CommandsTest, DiscardPutsTheTipBackAndNeedsAVersion) {
  EXPECT_EQ(ptm({"discard", "--repo", art()}).error(), "nothing committed yet \u2014 no version to revert to");
  expect_lock_free();
  commit("first");
  put(fixture("layers-mixed.kra"));
  // A path that matches no change is refused, although the artwork does differ from the tip; the
  // call without paths then restores it.
  EXPECT_EQ(ptm({"discard", "--repo", art(), "--paths", R"(["elsewhere.kra"])"}).error(), "nothing to commit");
  EXPECT_EQ(ptm({"discard", "--repo", art()}).json(), R"({"ok":true})");
  expect_same_document(art_, fixture("basic-rgba8.kra"));
  EXPECT_NE(ptm({"status", "--repo", art()}).json().find(R"("changes":[])"), std::string::npos);
}

// Each stash puts the tip's document back, so the second one starts from an unchanged artwork and
// again holds one file. Before the first version there is no tip to return to, and the error ends
// without an id.
TEST_F(CommandsTest, StashSetsWorkAsideAndTheListShowsItNewestFirst) {
  EXPECT_EQ(ptm({"stash-list", "--repo", art()}).json(), R"({"stashes":[]})");
  EXPECT_EQ(ptm({"stash", "--repo", art(), "--author", "Ada"}).error(), "no such commit: ");
  commit("first");
  EXPECT_EQ(ptm({"stash", "--repo", art(), "--author", "Ada"}).error(), "nothing to commit");

  put(fixture("layers-mixed.kra"));
  const std::string first = ptm({"stash", "--repo", art(), "--author", "Ada"}).json();
  // The match refers into the string it was made from, so each answer is kept in a named variable,
  // and the ids are copied out before `m` is used again.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first, m, std::regex(R"re(\{"files":1,"id":"([0-9a-f]{12})","label":""\})re"))) << first;
  const std::string first_id = m[1];
  expect_same_document(art_, fixture("basic-rgba8.kra"));

  put(fixture("rgba16.kra"));
  const std::string second = ptm({"stash", "--repo", art(), "--author", "Bo", "--label", "wip \u2014 ink"}).json();
  ASSERT_TRUE(std::regex_match(second, m, std::regex(R"re(\{"files":1,"id":"([0-9a-f]{12})","label":"wip — ink"\})re")))
      << second;
  const std::string second_id = m[1];

  const std::string list = ptm({"stash-list", "--repo", art()}).json();
  // One entry has three groups: author, id and label. The pattern is used twice below, so groups 1
  // to 3 belong to the newer stash and 4 to 6 to the older. The timestamp's 20 characters are ten
  // for the date, a T, eight for the time and a Z.
  const std::string entry = R"re(\{"author":"(\w+)","branch":"main","changes":\[\{"path":"cat.kra","status":"M"\}\],)re"
                            R"re("id":"([0-9a-f]{12})","label":"([^"]*)","timestamp":"[0-9T:Z-]{20}"\})re";
  ASSERT_TRUE(std::regex_match(list, m, std::regex(R"(\{"stashes":\[)" + entry + "," + entry + R"(\]\})"))) << list;
  EXPECT_EQ(m[1], "Bo");
  EXPECT_EQ(m[2], second_id);
  EXPECT_EQ(m[3], "wip — ink");
  EXPECT_EQ(m[4], "Ada");
  EXPECT_EQ(m[5], first_id);
  EXPECT_EQ(m[6], "");
  EXPECT_NE(ptm({"status", "--repo", art()}).json().find(R"("stashes":2,)"), std::string::npos);
}

// The copy lies beside the tracked artwork but has no history of its own. The commands that only
// read must name it in their error, and after the failed commit there must still be no repository
// folder for it.
TEST_F(CommandsTest, AnArtworkWithoutAHistoryIsReportedAndNothingIsCreated) {
  const fs::path other = work_ / "untracked.kra";
  fs::copy_file(fixture("basic-rgba8.kra"), other);
  for (const char* command : {"status", "branches", "stash-list", "check"}) {
    EXPECT_EQ(ptm({command, "--repo", other.string()}).error(), "not tracked yet: " + other.string()) << command;
  }
  // A writer fails at its lock, which has no repository folder to live in.
  EXPECT_EQ(ptm({"commit", "--repo", other.string(), "--message", "m", "--author", "Ada"}).exit_code, 1);
  EXPECT_FALSE(fs::exists(repo_dir_for(other)));
}

}  // namespace
}  // namespace ptm::test

/*
 * Fixes the JSON form of the stash list, the texts that parsing refuses, and the conditions under
 * which loading and saving go ahead. make_stash supplies sample stashes, which the tests write to
 * stashes.json in a temporary folder and compare as text or as the list read back. read_stashes
 * and write_stashes work on a file path, while load_stashes and save_stashes take the folder and
 * add their own rules for an absent file and for a handle with a note.
 */
#include "foundation/utf8.h"
#include "records/stashes.h"

#include <gtest/gtest.h>

#include "record_test_support.h"
#include "records/record_file.h"
#include "support/test_support.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;
using test::ReadCase;
using test::TempDir;
using test::text_of;
using test::write_all;

// One file has every value; the other, with status D, has neither content nor file hash. A single
// stash so covers both written forms of an absent value: content becomes null, while fileHash is
// left out altogether.
Stash make_stash(const std::string& id) {
  return {id, "label " + id, "ann", "2024-05-01T09:30:00Z", "main",
          {{"cat.kra", "M", "c1", true, "f1", 10}, {"gone.kra", "D", std::nullopt, true, std::nullopt, 0}}};
}

TEST(Stashes, WriteAndReadKeepTheListAndItsFiles) {
  TempDir dir;
  const fs::path path = dir / "stashes.json";
  ASSERT_TRUE(write_stashes(path, Stashes{{make_stash("s1")}}));
  EXPECT_EQ(text_of(path),
            R"({"stashes":[{"id":"s1","label":"label s1","author":"ann","timestamp":"2024-05-01T09:30:00Z","branch":"main",)"
            R"("files":[{"path":"cat.kra","status":"M","content":"c1","isKra":true,"fileHash":"f1","originalSize":10},)"
            R"({"path":"gone.kra","status":"D","content":null,"isKra":true,"originalSize":0}]}]})");
  Stashes list{{make_stash("s1"), make_stash("s2"), make_stash("s3")}};
  ASSERT_TRUE(write_stashes(path, list));
  auto back = read_stashes(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, list);

  // Taking out the middle entry must leave s1 and s3 in order, and the shorter text must fully
  // replace the longer one, or the read below would meet leftover characters.
  list.stashes.erase(list.stashes.begin() + 1);
  ASSERT_TRUE(write_stashes(path, list));
  back = read_stashes(path);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->stashes.size(), 2u);
  EXPECT_EQ(back->stashes[0].id, "s1");
  EXPECT_EQ(back->stashes[1].id, "s3");

  // Clearing writes an empty list rather than deleting the file. The text it replaces, here the
  // list of s1 and s3, must survive unchanged in the .bak file.
  const std::string before_clear = text_of(path);
  ASSERT_TRUE(write_stashes(path, Stashes{}));
  EXPECT_EQ(text_of(path), R"({"stashes":[]})");
  EXPECT_EQ(text_of(bak_path(path)), before_clear);
}

TEST(Stashes, ReadingRefusesMalformedLists) {
  // A complete stash with no files. One row below uses it twice, which shows that two stashes with
  // the same id are accepted.
  const std::string stash = R"({"id":"s","label":"l","author":"a","timestamp":"t","branch":"b","files":[]})";
  // Fields are checked in written order, so a stash holding only files is reported as missing id.
  // In the array form a file may stop after isKra, as ["p","D",null,false] does. The outermost
  // value may be an array too: [[]] is an empty list, but [] lacks the element for the list and is
  // refused.
  const std::vector<ReadCase> cases = {
      {R"({"stashes":[]})", ""},
      {R"({"stashes":[)" + stash + "," + stash + "]}", ""},
      {R"({"x":{"y":[1]},"stashes":[]})", ""},
      {R"({})", "missing field `stashes`"},
      {R"({"stashes":[],"stashes":[]})", "duplicate field `stashes`", 24},
      {R"({"stashes":{}})", "invalid type: map, expected a sequence", 12},
      {R"({"stashes":null})", "invalid type: null, expected a sequence", 12},
      {R"({"stashes":[{"id":"s","label":"l","author":"a","timestamp":"t","files":[]}]})", "missing field `branch`",
       74},
      {R"({"stashes":[{"files":[]}]})", "missing field `id`", 24},
      {R"({"stashes":[{"id":"s","id":"t","label":"l","author":"a","timestamp":"t","branch":"b","files":[]}]})",
       "duplicate field `id`", 27},
      {R"({"stashes":[{"label":1,"id":"s","author":"a","timestamp":"t","branch":"b","files":[]}]})",
       "invalid type: integer `1`, expected a string", 22},
      {R"({"stashes":[{"id":"s","label":"l","author":"a","timestamp":"t","branch":"b","files":[{"path":"p"}]}]})",
       "missing field `status`", 97},
      {R"({"stashes":["s"]})", "invalid type: string \"s\", expected struct Stash", 13},
      {R"({"stashes":[["s","l","a","t","b",[["p","D",null,false]]]]})", ""},
      {R"({"stashes":[["s","l","a","t","b"]]})", "invalid length 5, expected struct Stash with 6 elements", 33},
      {R"([[]])", ""},
      {R"([])", "invalid length 0, expected struct Stashes with 1 element"},
      {R"({"stashes":[]}])", "trailing characters"},
  };
  test::expect_read_cases(cases, [](std::string_view t) { return parse_json<Stashes>(t); });
}

TEST(Stashes, LoadingTreatsOnlyAnAbsentFileAsEmpty) {
  TempDir dir;
  auto none = load_stashes(dir.path());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->stashes.empty());
  // A folder of this name holds no list that a later save could lose, so it also loads as empty.
  fs::create_directory(dir / "stashes.json");
  auto folder = load_stashes(dir.path());
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->stashes.empty());
  fs::remove(dir / "stashes.json");
  // Anything else that stops the read is an error: an empty list here would let the next save
  // replace real set-aside work.
  fs::create_symlink("stashes.json", dir / "stashes.json");
  auto loop = load_stashes(dir.path());
  ASSERT_FALSE(loop);
  EXPECT_TRUE(loop.error().is(CoreError::IoAt));
  EXPECT_EQ(loop.error().path(), dir / "stashes.json");
  fs::remove(dir / "stashes.json");
  write_all(dir / "stashes.json", R"({"stashes":[{"id":"s"}]})");
  auto corrupt = load_stashes(dir.path());
  ASSERT_FALSE(corrupt);
  // Column 22 is the brace that closes the stash; label comes next after id, so it is the field
  // named.
  EXPECT_EQ(corrupt.error().text(), display_path(dir / "stashes.json") + ": missing field `label` at line 1 column 22");
}

TEST(Stashes, SaveRefusesAHandleWithANoteAndWritesNothing) {
  TempDir dir;
  // The second argument is an optional note. When it is present the save stops before it creates
  // the file, and the note itself becomes the text of the error.
  const Status refused = save_stashes(dir.path(), "opened without its history, for reading only", Stashes{});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(CoreError::HistoryDamaged));
  EXPECT_EQ(refused.error().text(), "opened without its history, for reading only");
  EXPECT_FALSE(fs::exists(dir / "stashes.json"));
  ASSERT_TRUE(save_stashes(dir.path(), std::nullopt, Stashes{{make_stash("s")}}));
  EXPECT_EQ(read_stashes(dir / "stashes.json")->stashes.size(), 1u);
}

}  // namespace
}  // namespace ptm

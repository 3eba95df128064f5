/*
 * Tests the branch table kept in branches.json: its written text, the inputs its reader refuses,
 * the generation counter and the lookup of the current tip. write_branches() stores a table as it
 * stands, while save_branches() raises the generation first and keeps the previous file as a
 * backup. That backup matters again when the generation is read from a damaged table.
 */
#include "foundation/utf8.h"
#include "records/branches.h"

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

TEST(Branches, WrittenFormIsCompactInByteOrderOfNames) {
  TempDir dir;
  const fs::path path = dir / "branches.json";
  ASSERT_TRUE(write_branches(path, default_branches()));
  EXPECT_EQ(text_of(path), R"({"current":"main","branches":{"main":""},"generation":0})");
  // There was no earlier file to keep, so the first write leaves no backup.
  EXPECT_FALSE(fs::exists(bak_path(path)));

  Branches b;
  b.current = "b";
  // Given out of order on purpose. By bytes, "B" comes before the small letters, "a" before "ab",
  // and the accented letter last, as its first UTF-8 byte is above all ASCII.
  b.branches = {{"b", "t1"}, {"B", ""}, {"a", "t\"2"}, {"\u00e9", "x"}, {"ab", "y"}};
  // The largest 64-bit value would lose digits if it passed through a floating point number on the
  // way.
  b.generation = 18446744073709551615u;
  ASSERT_TRUE(write_branches(path, b));
  const std::string written = text_of(path);
  EXPECT_EQ(written,
            "{\"current\":\"b\",\"branches\":{\"B\":\"\",\"a\":\"t\\\"2\",\"ab\":\"y\",\"b\":\"t1\",\"\u00e9\":\"x\"},"
            "\"generation\":18446744073709551615}");
  auto back = parse_branches(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, b);
}

TEST(Branches, ReadingRefusesWhatIsNotATable) {
  // Only the generation may be left out, in the object as well as in the array form. A repeated
  // branch name is accepted, but a repeated top-level key is not. Unknown keys are skipped, yet
  // their nesting still counts: the outer object and 127 brackets make 128 levels, and the error
  // falls on the last opening bracket, 36 + 127 = column 163.
  const std::vector<ReadCase> cases = {
      {R"({"current":"main","branches":{"main":""},"generation":2})", ""},
      {R"({"current":"main","branches":{}})", ""},
      {R"({"branches":{},"current":"main","other":[{"x":null}]})", ""},
      {R"({"current":"main","branches":{"a":"1","a":"2"}})", ""},
      {R"({"branches":{}})", "missing field `current`"},
      {R"({"generation":1})", "missing field `current`"},
      {R"({"current":"main"})", "missing field `branches`"},
      {R"({"current":"a","current":"b","branches":{}})", "duplicate field `current`", 25},
      {R"({"current":1,"branches":{}})", "invalid type: integer `1`, expected a string", 12},
      {R"({"current":"m","branches":[]})", "invalid type: sequence, expected a map", 27},
      {R"({"current":"m","branches":{"a":null}})", "invalid type: null, expected a string", 32},
      {R"({"current":"m","branches":{},"generation":-1})", "invalid value: integer `-1`, expected u64", 43},
      {R"({"current":"m","branches":{},"generation":null})", "invalid type: null, expected u64", 43},
      {R"({"current":"m","branches":{},"generation":2.5})", "invalid type: floating point `2.5`, expected u64", 43},
      {R"(["main",{"main":"x"}])", ""},
      {R"(["main"])", "invalid length 1, expected struct Branches with 3 elements"},
      {R"(["main",{},1,2])", "trailing characters", 14},
      {R"({"current":"m","branches":{}} x)", "trailing characters"},
      {R"({"current":"m","branches":{},"deep":)" + std::string(127, '[') + std::string(127, ']') + "}",
       "recursion limit exceeded", 163},
      {"[]x", "invalid length 0, expected struct Branches with 3 elements", 2},
  };
  test::expect_read_cases(cases, [](std::string_view t) { return parse_json<Branches>(t); });
}

TEST(Branches, FileErrorsNameTheFile) {
  TempDir dir;
  const fs::path path = dir / "branches.json";
  auto missing = parse_branches(path);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(CoreError::IoAt));
  write_all(path, R"({"branches":{}})");
  auto corrupt = read_branches(path);
  ASSERT_FALSE(corrupt);
  // Column 15 is the closing brace, since a missing key is known only once the object ends.
  EXPECT_EQ(core_error_message(corrupt.error()),
            "corrupted repository index: " + display_path(path) + ": missing field `current` at line 1 column 15");
  write_all(path, R"({"current":"m","branches":{"a":"1","a":"2"}})");
  auto last_wins = read_branches(path);
  ASSERT_TRUE(last_wins);
  // Of two entries with the same branch name the later one stands.
  EXPECT_EQ(last_wins->branches.at("a"), "2");
}

TEST(Branches, EverySaveRaisesTheGenerationAndKeepsThePreviousFile) {
  TempDir dir;
  const fs::path path = dir / "branches.json";
  ASSERT_TRUE(write_branches(path, default_branches()));
  const std::string created = text_of(path);
  auto table = read_branches(path);
  ASSERT_TRUE(table);
  // Saving raises the counter in the caller's table as well as in the file. Saving the same table
  // again therefore continues from the new value, and the backup always holds the text just
  // replaced.
  ASSERT_TRUE(save_branches(dir.path(), *table));
  EXPECT_EQ(table->generation, 1u);
  const std::string first = text_of(path);
  EXPECT_EQ(first, R"({"current":"main","branches":{"main":""},"generation":1})");
  EXPECT_EQ(text_of(bak_path(path)), created);
  ASSERT_TRUE(save_branches(dir.path(), *table));
  EXPECT_EQ(text_of(path), R"({"current":"main","branches":{"main":""},"generation":2})");
  EXPECT_EQ(text_of(bak_path(path)), first);
  auto generation = read_branches_generation(dir.path());
  ASSERT_TRUE(generation);
  EXPECT_EQ(*generation, 2u);

  // A failed write keeps the raised counter, so the next save lands two above the file.
  fs::create_directory(atomic_temp_path(path));
  // A folder occupies the temporary file's path, so the atomic write cannot create its file and
  // the save fails.
  ASSERT_FALSE(save_branches(dir.path(), *table));
  EXPECT_EQ(table->generation, 3u);
  fs::remove(atomic_temp_path(path));
  ASSERT_TRUE(save_branches(dir.path(), *table));
  // The file goes from 2 straight to 4, because the failed attempt used up 3.
  EXPECT_EQ(*read_branches_generation(dir.path()), 4u);
}

TEST(Branches, GenerationOfAFolderWithoutAPlainTableIsZero) {
  TempDir dir;
  // A missing file, a missing folder and a folder in the file's place all count as generation 0,
  // not as errors.
  EXPECT_EQ(*read_branches_generation(dir.path()), 0u);
  EXPECT_EQ(*read_branches_generation(dir / "missing"), 0u);
  fs::create_directory(dir / "branches.json");
  EXPECT_EQ(*read_branches_generation(dir.path()), 0u);
  fs::remove(dir / "branches.json");
  write_all(dir / "branches.json.bak", R"({"current":"main","branches":{},"generation":9})");
  // The backup says 9 but is not consulted while the main file is missing.
  EXPECT_EQ(*read_branches_generation(dir.path()), 0u);
  write_all(dir / "branches.json", "nope");
  // Now the main file exists but cannot be parsed, so the backup's generation is used. Once the
  // backup is gone too, the damage is reported as an error.
  EXPECT_EQ(*read_branches_generation(dir.path()), 9u);
  fs::remove(dir / "branches.json.bak");
  auto corrupt = read_branches_generation(dir.path());
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(corrupt.error().is(CoreError::CorruptIndex));
}

// An empty string stands for a branch without commits, so it reads as no tip, just like a current
// branch that is not in the table. Setting a tip adds such a branch to the table.
TEST(Branches, CurrentTip) {
  Branches b = default_branches();
  EXPECT_EQ(current_tip(b), std::nullopt);
  set_current_tip(b, "abc");
  EXPECT_EQ(current_tip(b), "abc");
  set_current_tip(b, "");
  EXPECT_EQ(current_tip(b), std::nullopt);
  b.current = "feature";
  EXPECT_EQ(current_tip(b), std::nullopt);
  set_current_tip(b, "def");
  EXPECT_EQ(b.branches.size(), 2u);
  EXPECT_EQ(b.branches.at("feature"), "def");
  // Changing a tip in memory leaves the generation alone; it rises on saving.
  EXPECT_EQ(b.generation, 0u);
}

}  // namespace
}  // namespace ptm

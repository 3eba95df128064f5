/*
 * Turns commits into lines of JSON and reads them back, comparing exact output, exact error
 * messages and the columns where errors are reported. The reader accepts an object with its keys
 * in any order or a positional array, while the writer produces just one object form with a fixed
 * order. Malformed input is listed in tables of ReadCase that expect_read_cases runs through
 * parse_commit; file entries are first wrapped in a complete commit, so that they pass through the
 * same reader. Messages and columns are compared literally, so rewording an error means changing
 * these tables too.
 */
#include "records/commit_record.h"

#include <gtest/gtest.h>

#include "record_test_support.h"

namespace ptm {
namespace {

using test::kAtEnd;
using test::ReadCase;

// Arrays within arrays: nested(2) gives [[]].
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A small valid commit without its opening brace and id, so that a case can put members of its own
// in front. It must stay above kCommit, which is built from it during static initialization in
// order of definition.
const std::string kRest = R"("hash":"a1","message":"m","author":"ann","timestamp":"t","parents":[],"branch":"main","files":[]})";
const std::string kCommit = R"({"id":"a1",)" + kRest;

TEST(CommitJson, WritesEveryFieldInOrderAndLeavesOutWhatIsAbsent) {
  Commit c;
  c.id = "0123456789ab";
  c.hash = c.id;
  c.message = "first";
  c.author = "ann";
  c.timestamp = "2024-05-01T09:30:00Z";
  c.parents = {"p1", "p2"};
  c.branch = "main";
  // The second file has neither content nor file hash. The two are written differently: absent
  // content becomes null, while an absent fileHash is left out.
  c.files = {{"cat.kra", "M", "c1", true, "f1", 10}, {"old.kra", "D", std::nullopt, true, std::nullopt, 0}};
  c.restored_from = "r1";
  // Zero is a value, not an absence, so storedBytes must still appear in the output.
  c.stored_bytes = 0;
  const std::string full =
      R"({"id":"0123456789ab","hash":"0123456789ab","message":"first","author":"ann","timestamp":"2024-05-01T09:30:00Z",)"
      R"("parents":["p1","p2"],"branch":"main","files":[{"path":"cat.kra","status":"M","content":"c1","isKra":true,)"
      R"("fileHash":"f1","originalSize":10},{"path":"old.kra","status":"D","content":null,"isKra":true,"originalSize":0}],)"
      R"("restoredFrom":"r1","storedBytes":0})";
  std::string out;
  commit_json(c, out);
  EXPECT_EQ(out, full);
  // Reading the line back must restore the absent values as absent, or the commits would not
  // compare equal.
  auto back = parse_commit(out);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, c);

  // Without a value restoredFrom and storedBytes disappear from the line, whereas empty parents
  // and files stay as empty arrays.
  c.restored_from.reset();
  c.stored_bytes.reset();
  c.parents.clear();
  c.files.clear();
  out.clear();
  commit_json(c, out);
  EXPECT_EQ(out,
            R"({"id":"0123456789ab","hash":"0123456789ab","message":"first","author":"ann",)"
            R"("timestamp":"2024-05-01T09:30:00Z","parents":[],"branch":"main","files":[]})");
}

TEST(CommitJson, ReadsDefaultsAndWritesThemBackInTheWrittenForm) {
  struct Case {
    std::string line;
    // What commit_json must produce after reading line: members in the fixed order, unknown keys
    // dropped, a missing branch as an empty string, missing content as null and a missing
    // originalSize as 0.
    std::string rewritten;
  };
  const Case cases[] = {
      // No branch, restoredFrom or storedBytes; a file without content, fileHash or originalSize.
      {R"({"id":"a","hash":"a","message":"m","author":"u","timestamp":"t","parents":[],"files":[{"path":"p","status":"D","isKra":false}]})",
       R"({"id":"a","hash":"a","message":"m","author":"u","timestamp":"t","parents":[],"branch":"","files":[{"path":"p","status":"D","content":null,"isKra":false,"originalSize":0}]})"},
      // Nulls for the optional members, an unknown key, and keys in another order.
      {R"({"files":[{"content":null,"fileHash":null,"isKra":true,"status":"M","path":"p"}],"x":[{"y":1}],"restoredFrom":null,"storedBytes":null,"parents":["q"],"timestamp":"t","author":"u","message":"m","hash":"a","id":"a","branch":"b"})",
       R"({"id":"a","hash":"a","message":"m","author":"u","timestamp":"t","parents":["q"],"branch":"b","files":[{"path":"p","status":"M","content":null,"isKra":true,"originalSize":0}]})"},
      // The positional form.
      {R"(["a","a","m","u","t",[],"b",[["p","A","c",true,"f",5]],"r",7])",
       R"({"id":"a","hash":"a","message":"m","author":"u","timestamp":"t","parents":[],"branch":"b","files":[{"path":"p","status":"A","content":"c","isKra":true,"fileHash":"f","originalSize":5}],"restoredFrom":"r","storedBytes":7})"},
      // Texts that need escapes.
      {R"({"id":"a","hash":"a","message":"say \"hi\"\t\u0001 \u00e9 \/","author":"u","timestamp":"t","parents":[],"files":[]})",
       "{\"id\":\"a\",\"hash\":\"a\",\"message\":\"say \\\"hi\\\"\\t\\u0001 \u00e9 /\",\"author\":\"u\",\"timestamp\":\"t\","
       "\"parents\":[],\"branch\":\"\",\"files\":[]}"},
  };
  for (const auto& c : cases) {
    auto commit = parse_commit(c.line);
    ASSERT_TRUE(commit) << c.line << "\n  -> " << commit.error().text();
    std::string out;
    commit_json(*commit, out);
    EXPECT_EQ(out, c.rewritten);
    // The written form must be readable in turn and lose nothing that the first reading found.
    auto again = parse_commit(out);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *commit);
  }
}

// An empty message means the line must be accepted. Columns count from 1. A wrong type is reported
// where the value starts: in {"id":5 that is column 7. A repeated key is reported just behind the
// key, once it is known: in {"id":"a1","id": the second key fills columns 12 to 15, so the column
// is 16.
TEST(CommitJson, RefusesEveryMalformedLineWithItsMessage) {
  // Eleven elements where ten are allowed. The error points at the extra value itself, one column
  // before the closing bracket, and differs from the trailing comma reported when nothing follows
  // the tenth.
  const std::string too_long = R"(["a1","a1","m","ann","t",[],"main",[],null,null,1])";
  // The depth limit counts the commit's own object too, so 126 nested arrays inside it pass and
  // 127 do not. The first bracket stands in column 10, which puts the 127th at 10 + 126 = 136. For
  // storedBytes, 18446744073709551615 is the largest 64-bit value; one more is read as a floating
  // point number and refused for its type.
  std::vector<ReadCase> cases = {
      {kCommit, ""},
      {kCommit + " \r\n\t", ""},
      // Missing keys: the first absent one in field order is named.
      {R"({"hash":"a1","message":"m","author":"ann","timestamp":"t","parents":[],"files":[]})", "missing field `id`"},
      {R"({"id":"a1","hash":"a1","timestamp":"t","parents":[],"files":[]})", "missing field `message`"},
      {R"({"id":"a1","hash":"a1","message":"m","author":"ann","timestamp":"t","files":[]})", "missing field `parents`"},
      {R"({"id":"a1","hash":"a1","message":"m","author":"ann","timestamp":"t","parents":[]})", "missing field `files`"},
      {R"({"ID":"a1",)" + kRest, "missing field `id`"},
      {R"({"\u0069d":"a1",)" + kRest, ""},
      // Repeated keys, listed or not.
      {R"({"id":"a1","id":"a2",)" + kRest, "duplicate field `id`", 16},
      {R"({"x":1,"x":2,"id":"a1",)" + kRest, ""},
      // Types.
      {R"({"id":5,)" + kRest, "invalid type: integer `5`, expected a string", 7},
      {R"({"id":null,)" + kRest, "invalid type: null, expected a string", 7},
      {R"({"branch":null,"id":"a1",)" + kRest.substr(0, kRest.find("\"branch\"")) + R"("files":[]})",
       "invalid type: null, expected a string", 11},
      {R"({"parents":"x","id":"a1",)" + kRest, "invalid type: string \"x\", expected a sequence", 12},
      {R"({"parents":[1],"id":"a1",)" + kRest, "invalid type: integer `1`, expected a string", 13},
      {R"({"files":{},"id":"a1",)" + kRest, "invalid type: map, expected a sequence", 10},
      {R"({"files":[1],"id":"a1",)" + kRest, "invalid type: integer `1`, expected struct CommittedFile", 11},
      // Unsigned 64-bit integers without fraction or exponent.
      {R"({"storedBytes":18446744073709551615,"id":"a1",)" + kRest, ""},
      {R"({"storedBytes":null,"restoredFrom":null,"id":"a1",)" + kRest, ""},
      {R"({"storedBytes":18446744073709551616,"id":"a1",)" + kRest,
       "invalid type: floating point `18446744073709551616.0`, expected u64", 16},
      {R"({"storedBytes":-1,"id":"a1",)" + kRest, "invalid value: integer `-1`, expected u64", 16},
      {R"({"storedBytes":1.0,"id":"a1",)" + kRest, "invalid type: floating point `1.0`, expected u64", 16},
      {R"({"storedBytes":1e3,"id":"a1",)" + kRest, "invalid type: floating point `1000.0`, expected u64", 16},
      {R"({"storedBytes":"7","id":"a1",)" + kRest, "invalid type: string \"7\", expected u64", 16},
      // Unknown keys are skipped but must be well-formed.
      {R"({"extra":{"a":[1,{"b":null}],"c":"\u00e9"},"id":"a1",)" + kRest, ""},
      {R"({"extra":[1,},"id":"a1",)" + kRest, "expected value", 13},
      {R"({"extra":)" + nested(126) + R"(,"id":"a1",)" + kRest, ""},
      {R"({"extra":)" + nested(127) + R"(,"id":"a1",)" + kRest, "recursion limit exceeded", 136},
      // After the record only white space.
      {kCommit + "x", "trailing characters"},
      {kCommit + "{}", "trailing characters", static_cast<int>(kCommit.size()) + 1},
      // Not a record at all.
      {"", "EOF while parsing a value", 0},
      {"\"x\"", "invalid type: string \"x\", expected struct Commit", 1},
      {"null", "invalid type: null, expected struct Commit", 1},
      {"7", "invalid type: integer `7`, expected struct Commit", 1},
      // Positional form: optional values may be left off at the end only.
      {R"(["a1","a1","m","ann","t",[],"main",[]])", ""},
      {R"(["a1","a1","m","ann","t",[],"main",[],"r",12])", ""},
      {R"(["a1","a1","m","ann","t",[]])", "invalid length 7, expected struct Commit with 10 elements"},
      {R"(["a1"])", "invalid length 1, expected struct Commit with 10 elements"},
      {"[]", "invalid length 0, expected struct Commit with 10 elements"},
      {R"(["a1","a1","m","ann","t",[],"main",[],null,null,])", "trailing comma"},
      {too_long, "trailing characters", static_cast<int>(too_long.size()) - 1},
  };
  // In the positional form the reported length is the index of the first required value that is
  // lacking, not the number of values given. Six elements therefore yield 7: branch at index 6
  // falls back to its default, and files at index 7 has none.
  test::expect_read_cases(cases, [](std::string_view t) { return parse_commit(t); });
}

TEST(CommitJson, RefusesEveryMalformedFileEntry) {
  struct FileCase {
    std::string file;
    std::string message;
    int column;  // within the file's text, from 1; kAtEnd for its closing bracket
  };
  // content and fileHash may be null, but originalSize may only be left out: null is refused there
  // because it is a plain number with a default. isKra has no default and takes neither a string
  // nor 1 in place of a boolean.
  const FileCase file_cases[] = {
      {R"({"path":"cat.kra","status":"M","content":"c1","isKra":true,"fileHash":"f1","originalSize":10})", "", 0},
      {R"({"path":"cat.kra","status":"D","content":null,"isKra":true,"fileHash":null})", "", 0},
      {R"({"path":"cat.kra","status":"M"})", "missing field `isKra`", kAtEnd},
      {R"({"isKra":true})", "missing field `path`", kAtEnd},
      {R"({"status":null,"path":"p","isKra":true})", "invalid type: null, expected a string", 11},
      {R"({"isKra":"yes","path":"p","status":"M"})", "invalid type: string \"yes\", expected a boolean", 10},
      {R"({"isKra":1,"path":"p","status":"M"})", "invalid type: integer `1`, expected a boolean", 10},
      {R"({"originalSize":null,"path":"p","status":"M","isKra":true})", "invalid type: null, expected u64", 17},
      {R"({"path":"a","path":"b","status":"M","isKra":true})", "duplicate field `path`", 19},
      {R"(["cat.kra","M",null,true])", "", 0},
      {R"(["cat.kra","M",null])", "invalid length 3, expected struct CommittedFile with 6 elements", kAtEnd},
  };
  // Ends just inside the files array, so an entry's text starts in column head.size() + 1.
  const std::string head = R"({"id":"a","hash":"a","message":"m","author":"u","timestamp":"t","parents":[],"files":[)";
  std::vector<ReadCase> cases;
  for (const auto& f : file_cases) {
    // Columns in the table count within the entry and are moved along by the length of head, so
    // column 11 becomes head.size() + 11. kAtEnd stands for the entry's own closing bracket, which
    // is not the end of the line because the array and the commit are closed after it.
    const int column = f.column == kAtEnd ? static_cast<int>(head.size() + f.file.size())
                                          : static_cast<int>(head.size()) + f.column;
    cases.push_back({head + f.file + "]}", f.message, column});
  }
  test::expect_read_cases(cases, [](std::string_view t) { return parse_commit(t); });
}

TEST(CommitJson, LinesOfCommitsAreEachFollowedByOneLineFeed) {
  // No commits give an empty text, not a lone line feed, which would be a blank line in a log.
  auto none = commits_to_jsonl({});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  // Fields left unset are still written, as empty strings and arrays; only the optional ones are
  // missing from the lines.
  std::vector<Commit> two(2);
  two[0].id = "a";
  two[1].id = "b";
  auto lines = commits_to_jsonl(two);
  ASSERT_TRUE(lines);
  // The last record has its line feed as well, so text appended later starts on a line of its own.
  EXPECT_EQ(*lines,
            R"({"id":"a","hash":"","message":"","author":"","timestamp":"","parents":[],"branch":"","files":[]})"
            "\n"
            R"({"id":"b","hash":"","message":"","author":"","timestamp":"","parents":[],"branch":"","files":[]})"
            "\n");
}

}  // namespace
}  // namespace ptm

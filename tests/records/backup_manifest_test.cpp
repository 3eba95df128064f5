/*
 * Pins down the JSON form of the backup manifest in both directions. The writer must produce one
 * exact text, and the reader must turn it back into an equal manifest. A table of inputs then
 * fixes what the reader accepts and the message and position it gives for the rest.
 */
#include "records/backup_manifest.h"

#include <gtest/gtest.h>

#include "record_test_support.h"

namespace ptm {
namespace {

using test::ReadCase;

// The version and appVersion in the text are not set on m, so the writer supplies them. Quotes and
// backslashes are escaped, while the non-ASCII file name is written as plain UTF-8.
TEST(BackupManifestJson, WrittenFormRoundTrips) {
  BackupManifest m;
  m.timestamp = "2024-05-01T09:30:00Z";
  m.entries.push_back({"my-cat-0a1b2c", "My Cat.kra", "/art/\"quoted\"\\dir", "main", "0123456789ab"});
  // An empty branch and tip must appear as empty strings, because the reader refuses an entry that
  // lacks either key.
  m.entries.push_back({"doc-000000000000", "\u732b.kra", "/art", "", ""});
  const std::string expected =
      "{\"version\":2,\"timestamp\":\"2024-05-01T09:30:00Z\",\"appVersion\":\"2.3.0\",\"entries\":["
      "{\"dir\":\"my-cat-0a1b2c\",\"relpath\":\"My Cat.kra\",\"originalDir\":\"/art/\\\"quoted\\\"\\\\dir\","
      "\"branch\":\"main\",\"tipCommit\":\"0123456789ab\"},"
      "{\"dir\":\"doc-000000000000\",\"relpath\":\"\u732b.kra\",\"originalDir\":\"/art\",\"branch\":\"\","
      "\"tipCommit\":\"\"}]}";
  EXPECT_EQ(backup_manifest_json(m), expected);
  auto back = parse_backup_manifest(expected);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(backup_manifest_json(BackupManifest{}), R"({"version":2,"timestamp":"","appVersion":"2.3.0","entries":[]})");
}

TEST(BackupManifestJson, EveryKeyIsRequired) {
  const std::string entry = R"({"dir":"d","relpath":"r","originalDir":"o","branch":"b","tipCommit":"t"})";
  // An empty message means that the text is accepted. Unknown keys are ignored at both levels, and
  // version 3 is read like version 2, so only the type and range of the number are checked:
  // 4294967296 is one more than a u32 holds. The number after a message is the column of the
  // error; in the array with a fifth element, the extra 5 is character 15. Arrays are accepted in
  // place of objects, with the values in field order, but then the length must match exactly.
  const std::vector<ReadCase> cases = {
      {R"({"version":2,"timestamp":"t","appVersion":"a","entries":[)" + entry + "]}", ""},
      {R"({"version":3,"timestamp":"t","appVersion":"a","entries":[],"extra":{"x":[]}})", ""},
      {R"({"version":2,"timestamp":"t","appVersion":"a","entries":[{"dir":"d","relpath":"r","originalDir":"o","branch":"b","tipCommit":"t","x":1}]})",
       ""},
      {R"({"version":2,"timestamp":"t","appVersion":"a","entries":[{"dir":"d","relpath":"r","originalDir":"o","branch":"b"}]})",
       "missing field `tipCommit`", 113},
      {R"({"version":2,"timestamp":"t","appVersion":"a","entries":[{"branch":null,"dir":"d","relpath":"r","originalDir":"o","tipCommit":"t"}]})",
       "invalid type: null, expected a string", 68},
      {R"({"timestamp":"t","appVersion":"a","entries":[]})", "missing field `version`"},
      {R"({"version":2,"appVersion":"a","entries":[]})", "missing field `timestamp`"},
      {R"({"version":2,"timestamp":null,"appVersion":"a","entries":[]})", "invalid type: null, expected a string", 26},
      {R"({"version":-1,"timestamp":"t","appVersion":"a","entries":[]})", "invalid value: integer `-1`, expected u32", 12},
      {R"({"version":4294967296,"timestamp":"t","appVersion":"a","entries":[]})",
       "invalid value: integer `4294967296`, expected u32", 12},
      {R"({"version":2,"version":2,"timestamp":"t","appVersion":"a","entries":[]})", "duplicate field `version`", 23},
      {R"({"version":2,"timestamp":"t","appVersion":"a","entries":{}})", "invalid type: map, expected a sequence", 57},
      {R"([2,"t","a",[["d","r","o","b","t"]]])", ""},
      {R"([2,"t","a"])", "invalid length 3, expected struct BackupManifest with 4 elements"},
      {R"([2,"t","a",[["d","r","o","b"]]])", "invalid length 4, expected struct BackupEntry with 5 elements", 29},
      {R"([2,"t","a",[],5])", "trailing characters", 15},
      {"", "EOF while parsing a value", 0},
      {R"({"version":2,"timestamp":"t","appVersion":"a","entries":[]}{"version":2})", "trailing characters", 60},
  };
  test::expect_read_cases(cases, parse_backup_manifest);
}

}  // namespace
}  // namespace ptm

/*
 * Pins down the JSON text of the index, config, doc meta and worktree records, and the rules for
 * reading them back. The writers store files in a temporary folder, where their text is compared
 * byte for byte and, where the round trip matters, read again. Tables of ReadCase rows run
 * parse_json over short texts: an empty message means the text must parse, any other message must
 * match, and a third value gives the column of the error. Key order, defaults and error wording
 * are fixed here, so a change to one of them breaks a test.
 */
#include "foundation/utf8.h"
#include "records/repo_records.h"

#include <gtest/gtest.h>

#include "record_test_support.h"
#include "support/test_support.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;
using test::ReadCase;
using test::TempDir;
using test::text_of;
using test::write_all;

TEST(RepoRecords, NewRepositoryFilesHaveTheirExactForm) {
  TempDir dir;
  ASSERT_TRUE(write_config(dir / "config.json", default_config()));
  EXPECT_EQ(text_of(dir / "config.json"),
            R"({"version":2,"deltaChainMax":20,"tileSize":64,"cacheMaxBytes":268435456,"tilePixelDeltas":false,)"
            R"("lowMemoryDiff":false})");
  ASSERT_TRUE(write_index(dir / "index.json", Index{}));
  EXPECT_EQ(text_of(dir / "index.json"), R"({"files":{}})");
  ASSERT_TRUE(write_doc_meta(dir / "doc.json", {"cat.kra", "cat.kra", "2024-05-01T09:30:00Z"}));
  EXPECT_EQ(text_of(dir / "doc.json"),
            R"({"relpath":"cat.kra","displayName":"cat.kra","createdAt":"2024-05-01T09:30:00Z"})");
  auto meta = read_doc_meta(dir.path());
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->relpath, "cat.kra");
  // config_fields_json must give exactly the text that write_config stores, with no newline or
  // spacing added on either side.
  EXPECT_EQ(*config_fields_json(default_config()), text_of(dir / "config.json"));
  // A first write has no earlier content to keep, so it must not leave a .bak file.
  EXPECT_FALSE(fs::exists(dir / "index.json.bak"));
}

// The entries go in as a, B, é but must come out as B, a, é: 'B' is byte 0x42, 'a' is 0x61 and é
// starts with 0xC3. An order that ignored case would put a.kra first.
TEST(RepoRecords, IndexWritesPathsInByteOrderAndKeepsTheirText) {
  TempDir dir;
  Index index;
  index.files["a.kra"] = {"h1", true, 10, 20, false};
  index.files["B.kra"] = {"h2", false, 0, 0, true};
  // The size is the largest u64, which a trip through double would round up to 2^64. The empty
  // hash must be written as an empty string and not dropped, and the non-ASCII letters must appear
  // as they are, not as escapes.
  index.files["\u00e9t\u00e9/\u732b.kra"] = {"", true, 18446744073709551615u, 1, false};
  ASSERT_TRUE(write_index(dir / "index.json", index));
  EXPECT_EQ(text_of(dir / "index.json"),
            "{\"files\":{\"B.kra\":{\"hash\":\"h2\",\"isKra\":false,\"size\":0,\"mtime\":0,\"partial\":true},"
            "\"a.kra\":{\"hash\":\"h1\",\"isKra\":true,\"size\":10,\"mtime\":20,\"partial\":false},"
            "\"\u00e9t\u00e9/\u732b.kra\":{\"hash\":\"\",\"isKra\":true,\"size\":18446744073709551615,\"mtime\":1,"
            "\"partial\":false}}}");
  auto back = read_index(dir / "index.json");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, index);
}

TEST(RepoRecords, IndexReadingRules) {
  // Columns count from 1. A wrong value is reported at its first character, as with -5 at column
  // 47; a missing field at the brace closing its object, column 26 for the entry with only a hash;
  // a repeated field at the colon after the second key, column 33. size, mtime and partial may be
  // left out, and unknown keys are skipped. An entry may also be an array in field order: three
  // elements are enough, one is not.
  const std::vector<ReadCase> cases = {
      {R"({"files":{}})", ""},
      {R"({"files":{"a":{"hash":"h","isKra":true}}})", ""},
      {R"({"files":{"a":{"hash":"h","isKra":true,"size":1,"mtime":2,"partial":true,"extra":[]}}})", ""},
      {R"({"files":{"a":["h",true,1]}})", ""},
      {R"({})", "missing field `files`"},
      {R"({"files":[]})", "invalid type: sequence, expected a map", 10},
      {R"({"files":{"a":{"hash":"h"}}})", "missing field `isKra`", 26},
      {R"({"files":{"a":{"isKra":true}}})", "missing field `hash`", 28},
      {R"({"files":{"a":{"hash":"h","isKra":true,"size":-5}}})", "invalid value: integer `-5`, expected u64", 47},
      {R"({"files":{"a":{"hash":7,"isKra":true}}})", "invalid type: integer `7`, expected a string", 23},
      {R"({"files":{"a":{"hash":"h","isKra":true,"partial":null}}})", "invalid type: null, expected a boolean", 50},
      {R"({"files":{"a":{"hash":"h","hash":"i","isKra":true}}})", "duplicate field `hash`", 33},
      {R"({"files":{"a":null}})", "invalid type: null, expected struct TrackedFile", 15},
      {R"({"files":{"a":["h"]}})", "invalid length 1, expected struct TrackedFile with 5 elements", 19},
      {R"({"files":{}}  )"
       "\n",
       ""},
      {R"({"files":{}},)", "trailing characters"},
  };
  test::expect_read_cases(cases, [](std::string_view t) { return parse_json<Index>(t); });
  // A repeated path is no error, unlike a repeated field inside an entry: the later entry replaces
  // the earlier one, so hash "2" remains.
  auto twice = parse_json<Index>(R"({"files":{"a":{"hash":"1","isKra":true},"a":{"hash":"2","isKra":false}}})");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->files.at("a").hash, "2");
}

TEST(RepoRecords, ConfigReadingRulesAndDefaults) {
  // version is a u32, so 4294967295 parses and 4294967296 does not, while deltaChainMax takes the
  // full u64 range. If several fields are missing, the first in written order is named: a text
  // with only deltaChainMax reports version, not tileSize. As an array, [2,20,64] is enough
  // because the last three fields have defaults; a seventh element is refused at column 23, where
  // it stands.
  const std::vector<ReadCase> cases = {
      {R"({"version":2,"deltaChainMax":20,"tileSize":64})", ""},
      {R"({"version":4294967295,"deltaChainMax":18446744073709551615,"tileSize":0,"other":true})", ""},
      {R"({"deltaChainMax":20,"tileSize":64})", "missing field `version`"},
      {R"({"deltaChainMax":20})", "missing field `version`"},
      {R"({"version":2,"deltaChainMax":20})", "missing field `tileSize`"},
      {R"({"version":4294967296,"deltaChainMax":20,"tileSize":64})",
       "invalid value: integer `4294967296`, expected u32", 12},
      {R"({"cacheMaxBytes":-1,"version":2,"deltaChainMax":20,"tileSize":64})",
       "invalid value: integer `-1`, expected u64", 18},
      {R"({"tilePixelDeltas":1,"version":2,"deltaChainMax":20,"tileSize":64})",
       "invalid type: integer `1`, expected a boolean", 20},
      {R"({"version":"2","deltaChainMax":20,"tileSize":64})", "invalid type: string \"2\", expected u32", 12},
      {R"([2,20,64])", ""},
      {R"([2,20])", "invalid length 2, expected struct Config with 6 elements"},
      {R"([2,20,64,1,true,false,0])", "trailing characters", 23},
  };
  test::expect_read_cases(cases, [](std::string_view t) { return parse_json<Config>(t); });

  TempDir dir;
  // Reading fills in the three absent fields, keeps version 7 as it is and skips the unknown key.
  // The write that follows stores the defaults outright, and the unknown key is gone from the
  // file.
  write_all(dir / "config.json", R"({"version":7,"deltaChainMax":3,"tileSize":32,"unknown":{"a":1}})");
  auto config = read_config(dir / "config.json");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->version, 7u);
  EXPECT_EQ(config->cache_max_bytes, 268435456u);
  EXPECT_FALSE(config->tile_pixel_deltas);
  EXPECT_FALSE(config->low_memory_diff);
  ASSERT_TRUE(write_config(dir / "config.json", *config));
  EXPECT_EQ(text_of(dir / "config.json"),
            R"({"version":7,"deltaChainMax":3,"tileSize":32,"cacheMaxBytes":268435456,"tilePixelDeltas":false,)"
            R"("lowMemoryDiff":false})");

  write_all(dir / "config.json", R"({"deltaChainMax":20,"tileSize":64})");
  auto missing = read_config(dir / "config.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(CoreError::CorruptIndex));
  EXPECT_EQ(missing.error().text(),
            display_path(dir / "config.json") + ": missing field `version` at line 1 column 34");
  // An absent file gives IoAt, not CorruptIndex, so a caller can tell a missing config from a
  // malformed one.
  auto gone = read_config(dir / "nothing.json");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(CoreError::IoAt));
}

TEST(RepoRecords, DocMetaAndWorktreeRequireEveryField) {
  // No field here has a default, so the array form needs all three elements, and null does not
  // pass for a string.
  const std::vector<ReadCase> doc_cases = {
      {R"({"relpath":"cat.kra","displayName":"My cat","createdAt":"t"})", ""},
      {R"({"relpath":"cat.kra","createdAt":"t"})", "missing field `displayName`"},
      {R"({"relpath":"cat.kra","displayName":null,"createdAt":"t"})", "invalid type: null, expected a string", 36},
      {R"(["cat.kra","cat.kra","t"])", ""},
      {R"(["cat.kra","cat.kra"])", "invalid length 2, expected struct DocMeta with 3 elements"},
  };
  test::expect_read_cases(doc_cases, [](std::string_view t) { return parse_json<DocMeta>(t); });

  const std::vector<ReadCase> worktree_cases = {
      {R"({"rel":"cat.kra","size":5,"mtime":6,"hash":"h"})", ""},
      {R"({"rel":"cat.kra","size":5,"hash":"h"})", "missing field `mtime`"},
      {R"({"rel":"cat.kra","size":5.5,"mtime":6,"hash":"h"})", "invalid type: floating point `5.5`, expected u64", 25},
  };
  test::expect_read_cases(worktree_cases, parse_json<Worktree>);
  // The mtime is far beyond 32 bits, so a narrower field would fail the round trip below.
  const Worktree w{"cat.kra", 5, 1714555800000000000u, "h"};
  EXPECT_EQ(to_json(w), R"({"rel":"cat.kra","size":5,"mtime":1714555800000000000,"hash":"h"})");
  EXPECT_EQ(*parse_json<Worktree>(to_json(w)), w);
}

}  // namespace
}  // namespace ptm

/*
 * Checks the JSON form of a KraManifest in both directions: what to_json and tiles_json write, and
 * what parse_kra_manifest accepts or refuses, down to the message and column. A fixed sample is
 * written, read back and compared byte for byte. The refusal tests are tables: expect_entry_cases
 * wraps an entry in a one-entry document, shifts the expected column by the wrapping, and hands
 * the rows to test::expect_read_cases, which parses them one by one. The tile table does the same
 * wrapping itself, one level deeper.
 */
#include "records/kra_manifest.h"

#include <gtest/gtest.h>

#include "record_test_support.h"

namespace ptm {
namespace {

using test::kAtEnd;
using test::ReadCase;

// The depth limit cases put these arrays in an object, which takes one level itself: 126 arrays
// make 127 levels and read, 127 make 128 and fail. That failure is at column 132 because {"x":
// takes 5 columns and the 127th bracket is the one too many.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

KraManifest sample_manifest() {
  KraManifest m;
  m.entries.push_back({KraEntry::Raw{"mimetype", "b1", true, 0x1234, 31}});
  // The two tiles differ in the last flag: false leaves the raw key out of the written tile, true
  // writes "raw":true.
  m.entries.push_back({KraEntry::Tiled{
      "img/layers/layer1",
      "VERSION 2\nTILEWIDTH 64\nTILEHEIGHT 64\nPIXELSIZE 4\nDATA 2\n",
      {{-64, 0, "LZF", "t1", false}, {0, 64, "LZF", "t2", true}},
      7,
      4096}});
  // srgb 0 is a present value and is written as "srgb":0, while the nullopt in the next entry
  // leaves the key out. Testing for nonzero instead of present would lose the 0.
  m.entries.push_back({KraEntry::CompositePng{"mergedimage.png", 300, 2, "rgba", 0, "px", {{0, 0, "raw", "c1", false}, {256, 0, "raw", "c2", false}}, 9, 10}});
  m.entries.push_back({KraEntry::CompositePng{"mergedimage.png", 1, 1, "rgb", std::nullopt, "px", {}, 0, 0}});
  m.entries.push_back({KraEntry::Raw{"a \"q\"\\b\x01.xml", "", false, 0, 18446744073709551615u}});
  return m;
}

TEST(KraManifestJson, WrittenFormRoundTripsByteForByte) {
  const std::string expected =
      R"({"entries":[{"type":"raw","path":"mimetype","blob":"b1","stored":true,"crc32":4660,"size":31},)"
      R"({"type":"tiled","path":"img/layers/layer1","header":"VERSION 2\nTILEWIDTH 64\nTILEHEIGHT 64\nPIXELSIZE 4\nDATA 2\n",)"
      R"("tiles":[{"x":-64,"y":0,"compression":"LZF","hash":"t1"},{"x":0,"y":64,"compression":"LZF","hash":"t2","raw":true}],)"
      R"("crc32":7,"size":4096},)"
      R"({"type":"compositePng","path":"mergedimage.png","width":300,"height":2,"color":"rgba","srgb":0,"pixels_hash":"px",)"
      R"("tiles":[{"x":0,"y":0,"compression":"raw","hash":"c1"},{"x":256,"y":0,"compression":"raw","hash":"c2"}],)"
      R"("crc32":9,"size":10},)"
      R"({"type":"compositePng","path":"mergedimage.png","width":1,"height":1,"color":"rgb","pixels_hash":"px","tiles":[],)"
      R"("crc32":0,"size":0},)"
      R"({"type":"raw","path":"a \"q\"\\b\u0001.xml","blob":"","stored":false,"crc32":0,"size":18446744073709551615}]})";
  const KraManifest m = sample_manifest();
  EXPECT_EQ(to_json(m), expected);
  auto back = parse_kra_manifest(expected);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(to_json(*back), expected);
  EXPECT_EQ(to_json(KraManifest{}), R"({"entries":[]})");
}

TEST(KraManifestJson, TilesJsonWritesOneMemberOfTheObjectBeingWritten) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  // tiles_json writes its own key and then the array, so it must be called where the open object
  // is waiting for a key. The second call repeats the key and still succeeds: duplicates are not
  // checked when writing.
  ASSERT_TRUE(tiles_json(w, {}));
  w.key("size");
  w.u64(1);
  ASSERT_TRUE(tiles_json(w, {{1, -2, "c", "h", false}, {3, 4, "", "", true}}));
  w.end_object();
  EXPECT_EQ(out,
            R"({"tiles":[],"size":1,"tiles":[{"x":1,"y":-2,"compression":"c","hash":"h"},)"
            R"({"x":3,"y":4,"compression":"","hash":"","raw":true}]})");

  std::string none;
  // With no object open there is no place for a key, so the call is refused. Neither refusal
  // touches the output: at the end it holds just what begin_object and key wrote.
  JsonWriter top(none);
  EXPECT_FALSE(tiles_json(top, {}));
  top.begin_object();
  top.key("k");
  EXPECT_FALSE(tiles_json(top, {}));  // a value is due, not a key
  EXPECT_EQ(none, "{\"k\":");
}

TEST(KraManifestJson, ManifestDocumentRules) {
  // Rows without a column expect the error at the text's last byte, such as column 2 for {}. Since
  // {"entries": takes 11 columns, a value of the wrong type is reported at 12, where it starts,
  // and a repeated key at 24, the colon after it. A document may also be an array whose one
  // element is the list of entries.
  const std::vector<ReadCase> cases = {
      {R"({"entries":[]})", ""},
      {R"({"entries":[]} )"
       "\r\n\t",
       ""},
      {R"({})", "missing field `entries`"},
      {R"({"entries":{}})", "invalid type: map, expected a sequence", 12},
      {R"({"entries":null})", "invalid type: null, expected a sequence", 12},
      {R"({"entries":[],"entries":[]})", "duplicate field `entries`", 24},
      {R"({"x":[[{"a":[]}]],"y":"z","entries":[]})", ""},
      {R"({"x":)" + nested(126) + R"(,"entries":[]})", ""},
      {R"({"x":)" + nested(127) + R"(,"entries":[]})", "recursion limit exceeded", 132},
      {R"("x")", "invalid type: string \"x\", expected struct KraManifest", 1},
      {"true", "invalid type: boolean `true`, expected struct KraManifest", 1},
      {"", "EOF while parsing a value", 0},
      {"  ", "EOF while parsing a value", 2},
      {R"([[]])", ""},
      {R"([])", "invalid length 0, expected struct KraManifest with 1 element"},
      {R"([[],[]])", "trailing characters", 5},
      {R"({"entries":[]} x)", "trailing characters"},
      {R"({"entries":[]}{})", "trailing characters", 15},
      {R"({"entries":[)", "EOF while parsing a list"},
  };
  test::expect_read_cases(cases, parse_kra_manifest);
}

// Entries and their tiles, read inside {"entries":[ ... ]}.
struct EntryCase {
  std::string entry;
  std::string message;
  int column;  // within the entry's text, from 1; kAtEnd for its closing bracket
};

void expect_entry_cases(const std::vector<EntryCase>& entry_cases) {
  const std::string head = R"({"entries":[)";
  std::vector<ReadCase> cases;
  for (const auto& e : entry_cases) {
    // kAtEnd has to be resolved here: passed on, it would mean the document's last byte, two
    // columns past the entry's closing bracket. The head is 12 bytes, so {} with kAtEnd gives 12 +
    // 2 = 14, and column 9 of an entry becomes 21.
    const int column = e.column == kAtEnd ? static_cast<int>(head.size() + e.entry.size())
                                          : static_cast<int>(head.size()) + e.column;
    cases.push_back({head + e.entry + "]}", e.message, column});
  }
  test::expect_read_cases(cases, parse_kra_manifest);
}

TEST(KraManifestJson, EntryRules) {
  // Failures are reported in two places. A bad, unknown or repeated tag stops the reading on the
  // spot: the png row fails at column 13, the quote ending the tag, ahead of the stray brace later
  // on. Errors in other fields wait for the closing bracket, since the tag may come last and the
  // record to judge by is unknown until then. Lengths of positional entries leave the tag out, so
  // ["raw","p"] has length 1.
  expect_entry_cases({
      {R"({"type":"raw","path":"maindoc.xml","blob":"b1","stored":false,"crc32":5,"size":6})", "", 0},
      {R"({"type":"raw","path":"p","blob":"b","stored":true})", "", 0},
      {R"({"path":"p","blob":"b","stored":true,"type":"raw"})", "", 0},
      // Keys the tag's record does not list are dropped, those of other records included.
      {R"({"type":"raw","path":"p","blob":"b","stored":true,"tiles":[{"bad":1}],"header":7,"width":"w","x":{}})", "",
       0},
      {R"({"x":[{"y":[]}],"type":"tiled","path":"p","header":"h","tiles":[],"crc32":4294967295,"size":18446744073709551615})",
       "", 0},
      {R"({"type":"compositePng","path":"m","width":2,"height":3,"color":"rgba","pixels_hash":"h","tiles":[]})", "", 0},
      {R"({"type":"compositePng","path":"m","width":2,"height":3,"color":"rgba","srgb":null,"pixels_hash":"h","tiles":[]})",
       "", 0},
      // The tag.
      {R"({})", "missing field `type`", kAtEnd},
      {R"({"path":"p","blob":"b","stored":true})", "missing field `type`", kAtEnd},
      {R"({"type":1,"path":"p"})", "invalid type: integer `1`, expected variant identifier", 9},
      {R"({"path":"p","type":null})", "invalid type: null, expected variant identifier", 20},
      {R"({"type":"png","path":1,"x":[1,})", "unknown variant `png`, expected one of `raw`, `tiled`, `compositePng`", 13},
      {R"({"type":"Raw"})", "unknown variant `Raw`, expected one of `raw`, `tiled`, `compositePng`", 13},
      {R"({"type":"raw","type":"raw","path":"p","blob":"b","stored":true})", "duplicate field `type`", 21},
      {R"({"path":"p","type":"raw","type":"tiled"})", "duplicate field `type`", 32},
      // The tag's record, judged after the entry's closing brace.
      {R"({"type":"raw","path":"p","blob":"b"})", "missing field `stored`", kAtEnd},
      {R"({"type":"tiled","path":"p"})", "missing field `header`", kAtEnd},
      {R"({"type":"raw","path":"a","path":"b","blob":"b","stored":true})", "duplicate field `path`", kAtEnd},
      {R"({"type":"raw","x":1,"x":2,"path":"p","blob":"b","stored":true})", "", 0},
      {R"({"type":"raw","path":1,"blob":"b","stored":true})", "invalid type: integer `1`, expected a string", kAtEnd},
      {R"({"path":1,"blob":"b","stored":true,"type":"raw"})", "invalid type: integer `1`, expected a string", kAtEnd},
      {R"({"type":"raw","path":"p","blob":"b","stored":true,"crc32":4294967296})",
       "invalid value: integer `4294967296`, expected u32", kAtEnd},
      {R"({"type":"raw","path":"p","blob":"b","stored":true,"size":-1})", "invalid value: integer `-1`, expected u64",
       kAtEnd},
      {R"({"type":"compositePng","path":"m","width":2,"height":3,"color":"rgb","srgb":256,"pixels_hash":"h","tiles":[]})",
       "invalid value: integer `256`, expected u8", kAtEnd},
      {R"({"type":"compositePng","path":"m","width":2,"height":3,"color":"rgb","srgb":"0","pixels_hash":"h","tiles":[]})",
       "invalid type: string \"0\", expected u8", kAtEnd},
      // A field error waits until the whole entry has proven well-formed: a later syntax error wins.
      {R"({"type":"raw","path":1,"x":[1,}],"blob":"b","stored":true})", "expected value", 31},
      {R"({"path":1,"x":[1,}],"blob":"b","stored":true,"type":"raw"})", "expected value", 18},
      {R"({"type":"raw","path":1,"type":"raw"})", "duplicate field `type`", 30},
      // Not an entry.
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum KraEntry", 1},
      {R"("raw")", "invalid type: string \"raw\", expected internally tagged enum KraEntry", 1},
      // Positional entries: the tag first, then the record's values.
      {R"(["raw","p","b",true])", "", 0},
      {R"(["raw","p","b",true,1,2])", "", 0},
      {R"(["tiled","p","h",[[0,0,"lzf","t"]]])", "", 0},
      {R"(["compositePng","m",1,1,"rgb",null,"h",[]])", "", 0},
      {R"([])", "missing field `type`", kAtEnd},
      {R"([1])", "invalid type: integer `1`, expected variant identifier", 2},
      {R"(["png",1,)", "unknown variant `png`, expected one of `raw`, `tiled`, `compositePng`", 6},
      {R"(["raw","p"])", "invalid length 1, expected struct variant KraEntry::Raw with 5 elements", kAtEnd},
      {R"(["tiled","p"])", "invalid length 1, expected struct variant KraEntry::Tiled with 5 elements", kAtEnd},
      {R"(["compositePng","m",1,1,"rgb",null,"h"])",
       "invalid length 6, expected struct variant KraEntry::CompositePng with 9 elements", kAtEnd},
      {R"(["raw","p","b",true,1,2,3])", "invalid length 6, expected 5 elements in sequence", kAtEnd},
      {R"(["raw",1,"b",true,[1,}])", "expected value", 22},
  });
}

TEST(KraManifestJson, TileRules) {
  const std::string head = R"({"type":"tiled","path":"p","header":"h","tiles":)";
  struct TileCase {
    std::string tiles;
    std::string message;  // reported at the entry's closing brace unless the syntax is wrong
  };
  // x takes the whole signed 64-bit range: -9223372036854775808 reads, 9223372036854775808 is one
  // past the maximum. raw may be left out but not null, unlike srgb of a composite entry. In the
  // positional form raw is the fifth value and may be missing, so four values read while two or
  // six fail. A repeated key fails if the record knows it, as x, and passes if not, as q.
  const TileCase cases[] = {
      {R"([{"x":0,"y":-64,"compression":"LZF","hash":"h"}])", ""},
      {R"([{"hash":"","compression":"","y":0,"x":-9223372036854775808,"raw":false,"q":[],"q":{}}])", ""},
      {R"([[0,0,"lzf","h"],[1,2,"lzf","h",true]])", ""},
      {R"({})", "invalid type: map, expected a sequence"},
      {R"([5])", "invalid type: integer `5`, expected struct TileRef"},
      {R"([{"x":0,"y":0,"compression":"c","hash":"h","raw":null}])", "invalid type: null, expected a boolean"},
      {R"([{"x":1.0,"y":0,"compression":"c","hash":"h"}])", "invalid type: floating point `1.0`, expected i64"},
      {R"([{"x":9223372036854775808,"y":0,"compression":"c","hash":"h"}])",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"([{"x":0,"y":0,"hash":"h"}])", "missing field `compression`"},
      {R"([{"y":0,"compression":"c"}])", "missing field `x`"},
      {R"([{"x":0,"x":0,"y":0,"compression":"c","hash":"h"}])", "duplicate field `x`"},
      {R"([[0,0]])", "invalid length 2, expected struct TileRef with 5 elements"},
      {R"([[0,0,"lzf","h",true,1]])", "invalid length 6, expected 5 elements in sequence"},
  };
  std::vector<ReadCase> read_cases;
  for (const auto& c : cases) {
    const std::string entry = head + c.tiles + "}";
    // Tiles are judged after the entry has closed, so an error inside a tile gets the column of
    // the entry's brace: 12 bytes of {"entries":[ plus the entry's length. Rows that read ignore
    // the number.
    read_cases.push_back({R"({"entries":[)" + entry + "]}", c.message, static_cast<int>(12 + entry.size())});
  }
  test::expect_read_cases(read_cases, parse_kra_manifest);

  // The table shows that a tile without raw reads, but not what raw becomes, so one such tile is
  // read again and looked at.
  auto m = parse_kra_manifest(R"({"entries":[)" + head + R"([{"x":0,"y":-64,"compression":"LZF","hash":"h"}]}]})");
  ASSERT_TRUE(m);
  const auto& tile = std::get<KraEntry::Tiled>(m->entries[0].value).tiles.at(0);
  EXPECT_EQ(tile.y, -64);
  EXPECT_FALSE(tile.raw);
}

TEST(KraManifestJson, TagPositionDoesNotChangeTheResult) {
  // The same fields with the tag in front and at the back. With the tag last, the reader has
  // passed the fields before it learns which record they belong to, and the result must still be
  // equal.
  auto first = parse_kra_manifest(
      R"({"entries":[{"type":"compositePng","path":"m","width":2,"height":3,"color":"rgb","srgb":3,"pixels_hash":"h","tiles":[[0,0,"raw","c"]]}]})");
  auto last = parse_kra_manifest(
      R"({"entries":[{"path":"m","width":2,"height":3,"color":"rgb","srgb":3,"pixels_hash":"h","tiles":[[0,0,"raw","c"]],"type":"compositePng"}]})");
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(last) << last.error().text();
  EXPECT_EQ(*first, *last);
  // Two equal results could both be wrong, so some values are checked directly; the left-out crc32
  // reads as 0.
  const auto& c = std::get<KraEntry::CompositePng>(first->entries[0].value);
  EXPECT_EQ(c.srgb, std::optional<uint8_t>(3));
  EXPECT_EQ(first->entries[0].path(), "m");
  EXPECT_EQ(first->entries[0].crc32(), 0u);
}

}  // namespace
}  // namespace ptm

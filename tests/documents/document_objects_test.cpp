/*
 * Pins down the text the repository keeps for a document: object keys, the manifest's JSON and the
 * form of the hashes in it. Keys and JSON are compared byte for byte, so any change of format
 * shows. Each manifest is also parsed back and must equal the one written. A second table covers
 * what the reader makes of other texts, such as different key orders, missing keys or numbers out
 * of range. The form of hashes is tested on entries built in code, not on parsed text.
 */
#include "documents/document_objects.h"

#include <gtest/gtest.h>

#include <string>

namespace ptm {
namespace {

// 64 lowercase hex digits, the form the hash test at the end accepts. Two different ones make a
// swapped hash visible.
const std::string kH1(64, 'a');
const std::string kH2(64, 'b');

// Parts are joined as they are, so a colon in a name stays: a:b.kra with x:y gives
// kra:a:b.kra:entry:x:y. Code that splits a key at its colons would get wrong parts. Tile
// positions are signed 64-bit numbers, written in full at both ends of the range.
TEST(DocumentKeys, FillTheTemplatesWithoutEscaping) {
  struct Case {
    ObjectKey key;
    const char* expected;
  };
  const Case cases[] = {
      {manifest_key("art/cat.kra"), "kra:art/cat.kra:manifest"},
      {entry_key("cat.kra", "maindoc.xml"), "kra:cat.kra:entry:maindoc.xml"},
      {entry_key("a:b.kra", "x:y"), "kra:a:b.kra:entry:x:y"},
      {tile_key("cat.kra", "cat/layers/layer2", -64, 0), "kra:cat.kra:tile:cat/layers/layer2:-64,0"},
      {tile_key("cat.kra", "mergedimage.png", 256, 512), "kra:cat.kra:tile:mergedimage.png:256,512"},
      {tile_key("c.kra", "l", INT64_MIN, INT64_MAX),
       "kra:c.kra:tile:l:-9223372036854775808,9223372036854775807"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.key, c.expected);
}

TEST(KraManifestText, IsByteExact) {
  struct Case {
    const char* what;
    KraManifest manifest;
    std::string expected;
  };
  // Real line breaks here; in the expected JSON each becomes the two characters backslash and n,
  // which the raw literals below spell out.
  const std::string header = "VERSION 2\nTILEWIDTH 64\nTILEHEIGHT 64\nPIXELSIZE 4\nDATA 2\n";
  // Optional keys carry meaning by being there: raw appears only when true, and srgb whenever it
  // has a value, so intent 0 is written and an absent one is not. Numbers come out in decimal,
  // 0x0C1D2E3F as 203238975, and sizes go up to 2^64 - 1, beyond what a double holds exactly.
  const Case cases[] = {
      {"no entries", {}, R"({"entries":[])" "}"},
      {"raw, mimetype stored",
       {{{KraEntry::Raw{"mimetype", kH1, true, 0x0C1D2E3F, 31}}}},
       R"({"entries":[{"type":"raw","path":"mimetype","blob":")" + kH1 +
           R"(","stored":true,"crc32":203238975,"size":31}]})"},
      {"tiled: a raw tile has a fifth key, negative origins keep their sign",
       {{{KraEntry::Tiled{"cat/layers/layer2", header,
                          {{-64, 0, "LZF", kH1, false}, {0, -128, "LZF", kH2, true}}, 4294967295u, 0}}}},
       R"({"entries":[{"type":"tiled","path":"cat/layers/layer2","header":"VERSION 2\nTILEWIDTH 64\nTILEHEIGHT 64\nPIXELSIZE 4\nDATA 2\n",)"
       R"("tiles":[{"x":-64,"y":0,"compression":"LZF","hash":")" + kH1 +
           R"("},{"x":0,"y":-128,"compression":"LZF","hash":")" + kH2 +
           R"(","raw":true}],"crc32":4294967295,"size":0}]})"},
      {"composite without an sRGB chunk has no srgb key",
       {{{KraEntry::CompositePng{"mergedimage.png", 300, 200, "rgb", std::nullopt, kH1, {}, 1, 2}}}},
       R"({"entries":[{"type":"compositePng","path":"mergedimage.png","width":300,"height":200,"color":"rgb",)"
       R"("pixels_hash":")" + kH1 + R"(","tiles":[],"crc32":1,"size":2}]})"},
      {"composite with intent 0",
       {{{KraEntry::CompositePng{"mergedimage.png", 1, 1, "rgba", 0, kH1, {{0, 0, "raw", kH2, false}}, 0, 18446744073709551615u}}}},
       R"({"entries":[{"type":"compositePng","path":"mergedimage.png","width":1,"height":1,"color":"rgba","srgb":0,)"
       R"("pixels_hash":")" + kH1 + R"(","tiles":[{"x":0,"y":0,"compression":"raw","hash":")" + kH2 +
           R"("}],"crc32":0,"size":18446744073709551615}]})"},
      {"escapes: quote, backslash, control bytes; solidus and non-ASCII as they are",
       {{{KraEntry::Raw{"a\"b\\c\b\t\n\f\r\x01\x1f/\xc3\xa9", kH1, false, 0, 0}}}},
       R"({"entries":[{"type":"raw","path":"a\"b\\c\b\t\n\f\r\u0001\u001f/)" "\xc3\xa9" R"(","blob":")" + kH1 +
           R"(","stored":false,"crc32":0,"size":0}]})"},
  };
  for (const auto& c : cases) {
    const Bytes text = kra_manifest_json(c.manifest);
    EXPECT_EQ(as_text(text), c.expected) << c.what;
    // Reading back must also restore what the text leaves out: a tile without raw is false, a
    // composite without srgb has no intent.
    auto back = parse_kra_manifest(as_text(text));
    ASSERT_TRUE(back) << c.what << ": " << back.error().text();
    EXPECT_EQ(*back, c.manifest) << c.what;
  }
}

TEST(KraManifestText, ReadingRules) {
  // The quotes are part of h, so it can stand as a JSON value. The two field lists have no braces
  // and no type, which lets a case put the type first, last or nowhere; tile is a complete object.
  const std::string h = "\"" + kH1 + "\"";
  const std::string raw_fields = R"("path":"p","blob":)" + h + R"(,"stored":false)";
  const std::string tile = R"({"x":0,"y":0,"compression":"LZF","hash":)" + h + "}";
  const std::string composite_fields =
      R"("path":"mergedimage.png","width":2,"height":3,"color":"rgba","pixels_hash":)" + h + R"(,"tiles":[])";
  auto entry = [](const std::string& e) { return R"({"entries":[)" + e + "]}"; };
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  // Key order and unknown keys do not matter, but a known key given twice is refused, at the top,
  // in an entry and in a tile. A null srgb counts as absent. The upper range cases sit one past
  // the limit: 4294967296 is 2^32 and 256 is 2^8, and both would turn into 0 if cut to 32 and 8
  // bits.
  const Case cases[] = {
      {"the type key last", entry(R"({)" + raw_fields + R"(,"type":"raw"})"), true},
      {"unknown keys skipped", entry(R"({"type":"raw","extra":[1,{"a":2}],)" + raw_fields + "}"), true},
      {"crc32, size, srgb and raw have defaults",
       entry(R"({"type":"compositePng",)" + composite_fields + R"(,"srgb":null})"), true},
      {"no entries key", R"({"entry":[]})", false},
      {"not an object", "[1]", false},
      {"malformed JSON", R"({"entries":[)", false},
      {"entries twice", R"({"entries":[],"entries":[]})", false},
      {"a key twice in an entry", entry(R"({"type":"raw","path":"q",)" + raw_fields + "}"), false},
      {"a key twice in a tile",
       entry(R"({"type":"tiled","path":"p","header":"h","tiles":[{"x":0,"x":0,"y":0,"compression":"c","hash":)" + h +
             "}]}"),
       false},
      {"no type", entry("{" + raw_fields + "}"), false},
      {"unknown type", entry(R"({"type":"blob",)" + raw_fields + "}"), false},
      {"raw without stored", entry(R"({"type":"raw","path":"p","blob":)" + h + "}"), false},
      {"tiled without tiles", entry(R"({"type":"tiled","path":"p","header":"h"})"), false},
      {"composite without color",
       entry(R"({"type":"compositePng","path":"m","width":2,"height":3,"pixels_hash":)" + h + R"(,"tiles":[]})"),
       false},
      {"tile without hash",
       entry(R"({"type":"tiled","path":"p","header":"h","tiles":[{"x":0,"y":0,"compression":"c"}]})"), false},
      {"crc32 beyond 32 bits", entry(R"({"type":"raw",)" + raw_fields + R"(,"crc32":4294967296})"), false},
      {"negative size", entry(R"({"type":"raw",)" + raw_fields + R"(,"size":-1})"), false},
      {"srgb beyond 255", entry(R"({"type":"compositePng",)" + composite_fields + R"(,"srgb":256})"), false},
      {"width as text", entry(R"({"type":"compositePng","path":"m","width":"2","height":3,"color":"rgb","pixels_hash":)" +
                              h + R"(,"tiles":[]})"),
       false},
      {"x as a fraction",
       entry(R"({"type":"tiled","path":"p","header":"h","tiles":[{"x":0.5,"y":0,"compression":"c","hash":)" + h +
             "}]}"),
       false},
      {"stored as a number", entry(R"({"type":"raw","path":"p","blob":)" + h + R"(,"stored":1})"), false},
      {"raw as text", entry(R"({"type":"tiled","path":"p","header":"h","tiles":[)" + tile.substr(0, tile.size() - 1) +
                            R"(,"raw":"yes"}]})"),
       false},
  };
  for (const auto& c : cases) {
    auto m = parse_kra_manifest(c.text);
    EXPECT_EQ(m.ok(), c.ok) << c.what << (m.ok() ? "" : ": " + m.error().text());
  }
  // The tile has no raw key and the entry neither crc32 nor size, so all three come from the
  // defaults.
  auto defaults = parse_kra_manifest(entry(R"({"type":"tiled","path":"p","header":"h","tiles":[)" + tile + "]}"));
  ASSERT_TRUE(defaults);
  const auto& tiled = std::get<KraEntry::Tiled>(defaults->entries.at(0).value);
  EXPECT_EQ(tiled.crc32, 0u);
  EXPECT_EQ(tiled.size, 0u);
  EXPECT_FALSE(tiled.tiles.at(0).raw);
}

TEST(KraManifestText, EntryHashesMustBeContentHashes) {
  // Right length and valid hex digits, so only the case is wrong.
  const std::string upper(64, 'A');
  struct Case {
    const char* what;
    KraEntry entry;
    bool valid;
  };
  // One bad hash spoils the entry wherever it stands: in the short-hash case the first tile is
  // good and the second has 63 digits, so a check that stops at the first tile would miss it. A
  // composite is judged by its pixels hash and its tile hashes together.
  const Case cases[] = {
      {"raw", {KraEntry::Raw{"p", kH1, false, 0, 0}}, true},
      {"raw blob in capitals", {KraEntry::Raw{"p", upper, false, 0, 0}}, false},
      {"raw blob a path", {KraEntry::Raw{"p", "../../etc/passwd", false, 0, 0}}, false},
      {"tiled", {KraEntry::Tiled{"p", "h", {{0, 0, "LZF", kH1, false}, {64, 0, "LZF", kH2, false}}, 0, 0}}, true},
      {"tiled with one short hash",
       {KraEntry::Tiled{"p", "h", {{0, 0, "LZF", kH1, false}, {64, 0, "LZF", kH2.substr(1), false}}, 0, 0}}, false},
      {"composite", {KraEntry::CompositePng{"m", 1, 1, "rgb", {}, kH1, {{0, 0, "raw", kH2, false}}, 0, 0}}, true},
      {"composite pixels hash empty", {KraEntry::CompositePng{"m", 1, 1, "rgb", {}, "", {}, 0, 0}}, false},
      {"composite tile hash empty", {KraEntry::CompositePng{"m", 1, 1, "rgb", {}, kH1, {{0, 0, "raw", "", false}}, 0, 0}},
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(entry_hashes_are_valid(c.entry), c.valid) << c.what;
}

}  // namespace
}  // namespace ptm

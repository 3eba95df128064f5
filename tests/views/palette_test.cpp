/*
 * Checks the palette reader for .gpl text, .kpl archives, .aco swatch files and .ase exchange
 * files, along with the colour conversions and name decoding they rely on. The tables of ParseCase
 * rows go through expect_cases, which parses each row's bytes and compares the swatches as text
 * made by colors_of. Binary input comes from small builders that can also write false counts and
 * lengths. The last test feeds cut and overstated files to the parser while a probe records its
 * largest allocation.
 */
#include "views/palette.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "kra/kra_test_support.h"
#include "support/test_support.h"
#include "views/allocation_probe.h"
#include "views/palette_test_support.h"

namespace ptm {
namespace {

using test::AcoRecord;
using test::AseBlock;

std::string colors_of(const std::optional<Palette>& p) {
  // A refused file reads "none", which keeps it apart from a palette without swatches; that one
  // would give an empty string.
  if (!p) return "none";
  std::string out;
  for (const Swatch& s : p->swatches) {
    if (!out.empty()) out += ", ";
    out += s.name + "=" + hex_color(s.red, s.green, s.blue);
  }
  return out;
}

struct ParseCase {
  const char* what;
  // The ending of this name picks the format, not the content: .gpl text under a .kpl name is
  // expected to give "none".
  std::string name;
  Bytes bytes;
  std::string swatches;  // "name=#RRGGBB, ..." or "none"
  uint32_t columns = 0;
};

void expect_cases(const std::vector<ParseCase>& cases) {
  for (const auto& c : cases) {
    const auto p = parse_palette(c.name, c.bytes);
    EXPECT_EQ(colors_of(p), c.swatches) << c.what;
    // Columns can only be read from a palette that exists, so a row that expects "none" leaves its
    // columns unchecked.
    if (p) {
      EXPECT_EQ(p->columns, c.columns) << c.what;
    }
  }
}

TEST(Palette, ColourTextIsHashAndUpperCaseHex) {
  EXPECT_EQ(hex_color(255, 0, 0), "#FF0000");
  // Small values need the leading zero: 10 is written as 0A, and 171 as AB.
  EXPECT_EQ(hex_color(10, 171, 0), "#0AAB00");
}

TEST(Palette, ConvertsCmykAndLabToSrgb) {
  struct Case {
    const char* what;
    RgbColor got, want;
  };
  // Each CMYK channel is (1 - ink) * (1 - black) * 255, rounded. Half cyan with half black gives
  // 0.25 * 255 = 63.75, so 64 for red, and 127.5, so 128, for green and blue. Inks are clamped
  // first: -1 counts as 0 and 2 as 1. A NaN ink darkens just the channel it feeds, so a NaN cyan
  // leaves green and blue at 255.
  const Case cases[] = {
      {"cmyk red", cmyk_to_rgb(0, 1, 1, 0), {255, 0, 0}},
      {"cmyk half cyan half black", cmyk_to_rgb(0.5, 0, 0, 0.5), {64, 128, 128}},
      {"cmyk out of range clamps", cmyk_to_rgb(-1, 2, 0, 0), {255, 0, 255}},
      {"lab white", lab_to_rgb(100, 0, 0), {255, 255, 255}},
      {"lab mid grey", lab_to_rgb(50, 0, 0), {119, 119, 119}},
      {"lab black", lab_to_rgb(0, 0, 0), {0, 0, 0}},
      {"lab far outside the gamut clamps", lab_to_rgb(50, 1000, -1000), {0, 0, 255}},
      {"lab nan is black", lab_to_rgb(std::nan(""), 0, 0), {0, 0, 0}},
      {"cmyk nan is black", cmyk_to_rgb(std::nan(""), 0, 0, 0), {0, 255, 255}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(Palette, DecodesBigEndianUtf16Names) {
  struct Case {
    const char* what;
    std::string bytes;
    size_t count;
    std::string want;
  };
  // The inputs give their length explicitly because they hold zero bytes, which would end a plain
  // C string. The count is in bytes: 3 leaves room for one whole unit, and 100 is held to the 2
  // bytes present. A surrogate without its partner becomes U+FFFD, written as EF BF BD. The pair
  // D83D DE00 is 0x10000 + (0x3D << 10) + 0x200 = U+1F600, four bytes in UTF-8.
  const Case cases[] = {
      {"stops at the first zero unit", std::string("\0A\0\0\0B", 6), 6, "A"},
      {"reads no further than the count", std::string("\0A\0B", 4), 3, "A"},
      {"fewer than two bytes", std::string("\0A", 2), 1, ""},
      {"a zero first unit", std::string("\0\0\0A", 4), 4, ""},
      {"two and three byte characters", std::string("\0\xE9\x20\xAC", 4), 4, "\xC3\xA9\xE2\x82\xAC"},
      {"a surrogate pair", std::string("\xD8\x3D\xDE\x00", 4), 4, "\xF0\x9F\x98\x80"},
      {"an unpaired high surrogate", std::string("\xD8\x3D\0A", 4), 4, "\xEF\xBF\xBD" "A"},
      {"a high surrogate cut off by the count", std::string("\xD8\x3D\xDE\x00", 4), 2, "\xEF\xBF\xBD"},
      {"a lone low surrogate", std::string("\xDE\x00", 2), 2, "\xEF\xBF\xBD"},
      {"a count beyond the bytes", std::string("\0A", 2), 100, "A"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf16be_name(as_bytes(c.bytes), c.count), c.want) << c.what;
}

// Columns lines are case-sensitive and the last one counts, even when it is unusable: 8 followed
// by "eight" leaves 0. A file without a single swatch gives no palette, whatever its columns say.
TEST(Palette, ReadsTextPalettes) {
  // A swatch line needs three whole numbers that fit a signed 32-bit integer, and only then are
  // they clamped to 0..255. So -2147483648 is accepted and becomes 0, while 2147483648 makes the
  // reader skip the line. Where a hex escape is followed by a digit or a letter from a to f, the
  // literal is split, because the escape would otherwise swallow that character.
  const std::vector<ParseCase> cases = {
      {"numbers only", "a.gpl", to_bytes("GIMP Palette\n255 0 0\n"), "#FF0000=#FF0000"},
      {"clamped, several spaces between words", "a.gpl", to_bytes("300 -5 128   Deep    Red\n"),
       "Deep Red=#FF0080"},
      {"two numbers and the title line are skipped", "a.gpl", to_bytes("GIMP Palette\n1 2\n1 2 3 x\n"),
       "x=#010203"},
      {"columns", "a.gpl", to_bytes("Columns: 8\n0 0 0 k\n"), "k=#000000", 8},
      {"columns not a number", "a.gpl", to_bytes("Columns: 8\nColumns: eight\n0 0 0 k\n"), "k=#000000", 0},
      {"columns in lower case is no columns line", "a.gpl", to_bytes("columns: 8\n0 0 0 k\n"), "k=#000000", 0},
      {"columns with a plus", "a.gpl", to_bytes("Columns:  +12 \n0 0 0 k\n"), "k=#000000", 12},
      {"columns past 32 bits", "a.gpl", to_bytes("Columns: 4294967296\n0 0 0 k\n"), "k=#000000", 0},
      {"only comments and columns", "a.gpl", to_bytes("# x\nColumns: 8\n\n#1 2 3\n"), "none"},
      {"crlf lines, no final newline", "a.gpl", to_bytes("1 2 3 a\r\n4 5 6 b"), "a=#010203, b=#040506"},
      {"signed numbers, and numbers past 32 bits skip the line", "a.gpl",
       to_bytes("+1 -0 +3 s\n2147483648 0 0 big\n-2147483648 0 0 small\n0x1 0 0 hex\n"),
       "s=#010003, small=#000000"},
      {"unicode white space trims and splits", "a.gpl", to_bytes("\xE3\x80\x80" "1\xC2\xA0" "2 3 a\xE2\x80\x83" "b\xC2\xA0\n"),
       "a b=#010203"},
      {"a comment after trimming", "a.gpl", to_bytes("  # 1 2 3\n"), "none"},
      {"not utf-8", "a.gpl", to_bytes("1 2 3 \xFF\n"), "none"},
      {"upper-case ending", "A.GPL", to_bytes("1 2 3\n"), "#010203=#010203"},
      {"another ending", "a.txt", to_bytes("1 2 3\n"), "none"},
      {"a name shorter than an ending", "gpl", to_bytes("1 2 3\n"), "none"},
  };
  expect_cases(cases);
}

TEST(Palette, ReadsTheTextPaletteFixtures) {
  const auto pixelart = parse_palette("pixelart-16.gpl", test::read_all(test::fixture("palettes/pixelart-16.gpl")));
  // The checks below read through the optional, so a failed parse has to end the test here. The
  // size is asserted for the same reason, before index 16 is used.
  ASSERT_TRUE(pixelart);
  EXPECT_EQ(pixelart->columns, 8u);
  ASSERT_EQ(pixelart->swatches.size(), 17u);  // the file holds one line more than its name says
  EXPECT_EQ(pixelart->swatches[0], (Swatch{"Black", 0, 0, 0}));
  EXPECT_EQ(pixelart->swatches[3], (Swatch{"Torea bay", 48, 52, 109}));
  EXPECT_EQ(pixelart->swatches[16], (Swatch{"Peppermint", 222, 238, 214}));

  const auto deevad = parse_palette("default.gpl", test::read_all(test::fixture("palettes/default.gpl")));
  ASSERT_TRUE(deevad);
  EXPECT_EQ(deevad->columns, 10u);
  // Only the first three fields are colour numbers; digits further along, as in this name, belong
  // to the text.
  EXPECT_EQ(deevad->swatches[0], (Swatch{"White 100%", 255, 255, 255}));
  EXPECT_EQ(deevad->swatches.size(), 120u);
}

// The arguments are pasted in unescaped, which lets a case pass malformed XML. Root attributes
// must start with a space.
std::string color_set(const std::string& entries, const std::string& root_attributes = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ColorSet version=\"1.0\" name=\"p\"" + root_attributes + ">" +
         entries + "</ColorSet>";
}

// This format is stricter than .gpl text in places: a columns value with a leading space counts as
// 0, and the member name colorset.xml must match in case although the .kpl ending need not.
// Decimal text may be "1.", ".2" or "1e0", but not ".", "1e", "inf", hexadecimal or padded. A
// document type declaration is refused even when it defines no entities.
TEST(Palette, ReadsKritaPaletteArchives) {
  const std::string rgb = "<ColorSetEntry name=\" Orange \"><RGB r=\"1\" g=\"0.5\" b=\"0\"/></ColorSetEntry>";
  // The first child that yields a colour decides an entry. An unknown Lab child, or an RGB with a
  // component missing or unreadable, is passed over for the next child: in entry y, .2 * 255 = 51
  // and .4 * 255 = 102 give #330066. An entry without any usable child is dropped, and a file left
  // with no entry gives no palette.
  const std::vector<ParseCase> cases = {
      {"rgb, 127.5 rounds up, name trimmed", "p.kpl", test::kpl(color_set(rgb)), "Orange=#FF8000"},
      {"columns", "p.kpl", test::kpl(color_set(rgb, " columns=\"8\"")), "Orange=#FF8000", 8},
      {"columns with a plus", "p.kpl", test::kpl(color_set(rgb, " columns=\"+8\"")), "Orange=#FF8000", 8},
      {"columns untrimmed", "p.kpl", test::kpl(color_set(rgb, " columns=\" 8\"")), "Orange=#FF8000", 0},
      {"an unknown child, then gray", "p.kpl",
       test::kpl(color_set("<ColorSetEntry name=\"g\"><Lab L=\"1\" a=\"0\" b=\"0\"/><Gray g=\"0.5\"/></ColorSetEntry>")),
       "g=#808080"},
      {"srgb, GRAY and cmyk; entries inside groups", "p.kpl",
       test::kpl(color_set("<Group name=\"x\"><ColorSetEntry name=\"a\"><sRGB r=\"0\" g=\"1\" b=\"0\"/></ColorSetEntry>"
                           "<ColorSetEntry name=\"b\"><GRAY g=\"1e0\"/></ColorSetEntry></Group>"
                           "<ColorSetEntry name=\"c\"><CMYK c=\"0\" m=\"1\" y=\"1\" k=\"0\"/></ColorSetEntry>")),
       "a=#00FF00, b=#FFFFFF, c=#FF0000"},
      {"an rgb without b, then a good one", "p.kpl",
       test::kpl(color_set("<ColorSetEntry name=\"x\"><RGB r=\"1\" g=\"0\"/></ColorSetEntry>"
                           "<ColorSetEntry name=\"y\"><RGB r=\"1\" g=\"0\" b=\"x\"/><RGB r=\".2\" g=\"-0\" b=\"+.4\"/></ColorSetEntry>")),
       "y=#330066"},
      {"not decimal numbers", "p.kpl",
       test::kpl(color_set("<ColorSetEntry><RGB r=\"inf\" g=\"0\" b=\"0\"/></ColorSetEntry>"
                           "<ColorSetEntry><RGB r=\"0x1\" g=\"0\" b=\"0\"/></ColorSetEntry>"
                           "<ColorSetEntry><RGB r=\" 1\" g=\"0\" b=\"0\"/></ColorSetEntry>"
                           "<ColorSetEntry><RGB r=\"1e\" g=\"0\" b=\"0\"/></ColorSetEntry>"
                           "<ColorSetEntry><RGB r=\".\" g=\"0\" b=\"0\"/></ColorSetEntry>"
                           "<ColorSetEntry><Gray g=\"1.\"/></ColorSetEntry>")),
       "#FFFFFF=#FFFFFF"},
      {"only a lab colour", "p.kpl", test::kpl(color_set("<ColorSetEntry name=\"l\"><Lab L=\"1\" a=\"0\" b=\"0\"/></ColorSetEntry>")),
       "none"},
      {"upper-case ending", "PALETTES/P.KPL", test::kpl(color_set(rgb)), "Orange=#FF8000"},
      {"a document type declaration", "p.kpl",
       test::kpl("<?xml version=\"1.0\"?><!DOCTYPE ColorSet><ColorSet>" + rgb + "</ColorSet>"), "none"},
      {"an entity bomb", "p.kpl",
       test::kpl("<!DOCTYPE c [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">]><ColorSet>"
                 "<ColorSetEntry name=\"&b;\"><Gray g=\"0\"/></ColorSetEntry></ColorSet>"),
       "none"},
      {"broken xml", "p.kpl", test::kpl("<ColorSet>" + rgb), "none"},
      {"not utf-8", "p.kpl", test::kpl(color_set("<ColorSetEntry name=\"\xFF\"><Gray g=\"0\"/></ColorSetEntry>")), "none"},
      {"no colorset.xml member", "p.kpl", test::build_archive({{"Colorset.xml", to_bytes(color_set(rgb))}}), "none"},
      {"not an archive", "p.kpl", to_bytes(color_set(rgb)), "none"},
      {"a .gpl text under a .kpl name", "p.kpl", to_bytes("1 2 3\n"), "none"},
  };
  expect_cases(cases);
}

TEST(Palette, ReadsSwatchFiles) {
  // Channels are 16 bits wide: 65535 maps to 255, and 32768 to 127.502, which rounds to 128 or 80
  // in hex.
  const std::vector<AcoRecord> two = {{0, {65535, 32768, 0, 0}}, {0, {0, 0, 65535, 0}}};
  // A stored CMYK value of 65535 means no ink, so 65535, 0, 0, 65535 is full magenta and yellow,
  // which is red. Grey runs to 10000: 5000 gives 128, and 20000 is clamped to white. Damage in the
  // name section costs only names, so when b claims 1000 units its colour keeps #0000FF as its
  // name, whereas one byte missing from the colour section loses the whole file.
  const std::vector<ParseCase> cases = {
      {"a second section naming only the first", "a.aco", test::aco(two, {{"Sun"}}), "Sun=#FF8000, #0000FF=#0000FF"},
      {"no second section", "a.aco", test::aco(two), "#FF8000=#FF8000, #0000FF=#0000FF"},
      {"cmyk stored inverted, grey out of 10000", "a.aco",
       test::aco({{2, {65535, 0, 0, 65535}}, {2, {65535, 65535, 65535, 0}}, {8, {5000, 0, 0, 0}}, {8, {20000, 0, 0, 0}}}),
       "#FF0000=#FF0000, #000000=#000000, #808080=#808080, #FFFFFF=#FFFFFF"},
      {"colour space 7", "a.aco", test::aco({{7, {1, 2, 3, 4}}}), "#808080=#808080"},
      {"an empty name, and names beyond the colours", "a.aco", test::aco(two, {{""}, {"b"}, {"c"}}),
       "#FF8000=#FF8000, b=#0000FF"},
      {"a name that does not fit ends the names", "a.aco", test::aco(two, {{"a"}, {"b", 1000}}),
       "a=#FF8000, #0000FF=#0000FF"},
      {"a name section of another version", "a.aco", test::aco(two, {{"a"}}, 3), "#FF8000=#FF8000, #0000FF=#0000FF"},
      {"the first section cut short by one byte", "a.aco", test::cut(test::aco(two), 1), "none"},
      {"no colours", "a.aco", test::aco({}), "none"},
      {"version 2 first", "a.aco", test::with_u16_at(test::aco(two), 0, 2), "none"},
      {"only the version", "a.aco", Bytes{0, 1}, "none"},
  };
  expect_cases(cases);
}

TEST(Palette, ReadsSwatchExchangeFiles) {
  const Bytes gray = test::ase_color("g", "Gray", {0.5f});
  // A bad body inside an intact block is skipped, but a block that runs past the file loses
  // everything. The full body for "a" has 24 bytes: 6 for the name with its length, 4 for the
  // model, 12 for the floats and 2 for the type. Cutting 16 leaves half the model, cutting 14
  // leaves no floats and cutting 6 leaves two of three. The builder writes the shortened length,
  // so the reader still finds the next block.
  const std::vector<ParseCase> cases = {
      {"lab 50 0 0", "a.ase", test::ase({{1, test::ase_color("mid", "LAB ", {50, 0, 0})}}), "mid=#777777"},
      {"rgb, cmyk, gray", "a.ase",
       test::ase({{1, test::ase_color("r", "RGB ", {1, 0, 0.5f})}, {1, test::ase_color("c", "CMYK", {0, 1, 1, 0})},
                  {1, gray}}),
       "r=#FF0080, c=#FF0000, g=#808080"},
      {"group blocks and unknown models are passed over", "a.ase",
       test::ase({{0xC001, test::ase_color("grp", "RGB ", {1, 1, 1})}, {1, test::ase_color("x", "HSV ", {1, 1, 1})}, {1, gray},
                  {0xC002, {}}}),
       "g=#808080"},
      {"an empty name", "a.ase", test::ase({{1, test::ase_color("", "Gray", {1})}}), "#FFFFFF=#FFFFFF"},
      {"a body too short for its name, model or floats", "a.ase",
       test::ase({{1, {0}}, {1, {0, 5, 0, 'a'}}, {1, test::cut(test::ase_color("a", "RGB ", {1, 1, 1}), 16)},
                  {1, test::cut(test::ase_color("a", "RGB ", {1, 1, 1}), 14)},
                  {1, test::cut(test::ase_color("a", "RGB ", {1, 1, 1}), 6)}, {1, gray}}),
       "g=#808080"},
      {"blocks after the counted ones are ignored", "a.ase", test::ase({{1, gray}, {1, gray}}, 1), "g=#808080"},
      {"a block count one too high", "a.ase", test::ase({{1, gray}, {1, gray}}, 3), "none"},
      {"a truncated last body", "a.ase", test::cut(test::ase({{1, gray}, {1, gray}}), 1), "none"},
      {"no colour entry", "a.ase", test::ase({{2, gray}}), "none"},
      {"no signature", "a.ase", test::with_u16_at(test::ase({{1, gray}}), 0, 0x4154), "none"},
      {"shorter than a header", "a.ase", Bytes{'A', 'S', 'E', 'F', 0, 1, 0, 0, 0, 0, 0}, "none"},
  };
  expect_cases(cases);
}

TEST(Palette, NanAndInfiniteFloatsStayInRange) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const auto p = parse_palette("a.ase", test::ase({{1, test::ase_color("n", "RGB ", {nan, inf, -inf})},
                                                  {1, test::ase_color("l", "LAB ", {nan, inf, -inf})},
                                                  {1, test::ase_color("c", "CMYK", {inf, nan, -inf, 0})}}));
  // NaN ends as 0 and the infinities at the ends of the range. In the CMYK entry infinite cyan
  // gives red 0, NaN magenta gives green 0, and minus infinity for yellow counts as no ink, which
  // leaves blue at 255.
  EXPECT_EQ(colors_of(p), "n=#00FF00, l=#000000, c=#0000FF");
}

// Every prefix of a small file of each format, and files whose counts claim far more than they
// hold: none may crash, and none may ask for more memory at once than the file's size warrants.
TEST(Palette, HostileFilesNeverOverreach) {
  const std::vector<std::pair<std::string, Bytes>> files = {
      {"a.gpl", to_bytes("GIMP Palette\nColumns: 2\n1 2 3 a b\n4 5 6\n")},
      {"a.kpl", test::kpl(color_set("<ColorSetEntry name=\"a\"><RGB r=\"1\" g=\"0\" b=\"0\"/></ColorSetEntry>", " columns=\"3\""))},
      {"a.aco", test::aco({{0, {1, 2, 3, 4}}, {2, {5, 6, 7, 8}}, {8, {9, 0, 0, 0}}}, {{"one"}, {"two"}})},
      {"a.ase", test::ase({{1, test::ase_color("lab", "LAB ", {50, 1, 2})}, {1, test::ase_color("g", "Gray", {0.1f})}})},
  };
  auto check = [](const std::string& name, const Bytes& bytes, const std::string& what) {
    // The probe must exist before the parse and be read right after it. The one-colour .aco file
    // below has 14 bytes, so its limit is 64 * 14 + 4096 = 4992 bytes, far less than room for the
    // 65535 colours it claims.
    test::AllocationProbe probe;
    const auto p = parse_palette(name, bytes);
    // The XML and archive readers keep small fixed buffers; beyond those, memory follows the bytes.
    EXPECT_LE(probe.largest(), 64 * bytes.size() + 4096) << what;
    if (p) {
      // A file without colours must come back as no palette, not as an empty one.
      EXPECT_FALSE(p->swatches.empty()) << what;
      EXPECT_GT(probe.largest(), 0u) << what;  // the probe does see the parser's allocations
    }
  };
  for (const auto& [name, bytes] : files) {
    // The uncut file has to parse, or the prefixes would be cut from something the parser turns
    // away at once and would prove little.
    ASSERT_TRUE(parse_palette(name, bytes)) << name;
    // Runs from the empty file up to one byte short of the whole.
    for (size_t n = 0; n < bytes.size(); ++n)
      check(name, Bytes(bytes.begin(), bytes.begin() + n), name + " cut to " + std::to_string(n));
  }

  const Bytes gray = test::ase_color("g", "Gray", {0.5f});
  // The offsets follow the builders' layout. In the .aco file the version is at 0, the colour
  // count at 2 and the single 10-byte record at 4, so the name section starts at 14 with its count
  // at 16. In the .ase file the header takes 12 bytes, then the block type is at 12, the body
  // length at 14 and the name length at 18.
  const std::vector<std::pair<std::string, Bytes>> claims = {
      {"aco colour count", test::with_u16_at(test::aco({{0, {1, 2, 3, 4}}}), 2, 65535)},
      {"aco name count", test::with_u16_at(test::aco({{0, {1, 2, 3, 4}}}, {{"a"}}), 2 + 2 + 10 + 2, 65535)},
      {"aco name length", test::aco({{0, {1, 2, 3, 4}}}, {{"a", 0xFFFFFFFF}})},
      {"ase block count", test::ase({{1, gray}}, 0xFFFFFFFF)},
      {"ase body length", test::with_u32_at(test::ase({{1, gray}}), 14, 0xFFFFFFFF)},
      {"ase name length", test::with_u16_at(test::ase({{1, gray}}), 18, 0xFFFF)},
  };
  for (const auto& [what, bytes] : claims) {
    // The start of the label picks the file name, and with it the parser.
    check(what.substr(0, 3) == "aco" ? "a.aco" : "a.ase", bytes, what);
  }
  // These indexes depend on the order of the rows above: 0 is the colour count, 1 the name count
  // and 3 the block count. Adding a row in between means changing them.
  EXPECT_FALSE(parse_palette("a.aco", claims[0].second));
  EXPECT_TRUE(parse_palette("a.aco", claims[1].second));  // the names give out, the colours stay
  EXPECT_FALSE(parse_palette("a.ase", claims[3].second));
}

}  // namespace
}  // namespace ptm

/*
 * Checks the reading and writing of Krita tile blocks: five header lines, one of them a DATA line
 * with the tile count, then for each tile a line "x,y,compression,len" followed directly by len
 * payload bytes. Tests build a block as a string, pass it to parse_tile_block and look at the
 * header text and tiles, or at the error. Others send the result on to write_tile_block and
 * compare bytes. The last tests cover helpers that work on the header text alone or on the first
 * bytes of a block.
 */
#include "kra/tile_block.h"

#include <gtest/gtest.h>

#include "foundation/core_error.h"

namespace ptm {
namespace {

using namespace std::string_literals;

// Four of the five header lines; tests add the DATA line themselves, usually as the fifth.
constexpr std::string_view kHeader = "VERSION 2\nTILEWIDTH 64\nTILEHEIGHT 64\nPIXELSIZE 4\n";

// Takes a string_view so that a std::string with zero bytes inside its payload arrives whole.
Bytes block_of(std::string_view text) { return to_bytes(text); }

// Returns a value, so it can't use ASSERT, which needs a void function. On an unexpected success
// it records the failure and leaves before touching the error that isn't there.
std::string error_text(const Result<TileBlock>& r) {
  EXPECT_FALSE(r.ok());
  if (r.ok()) return "";
  EXPECT_EQ(r.error().kind(), CoreError::MalformedTileBlock);
  return r.error().text();
}

struct ErrorCase {
  const char* what;
  std::string block;
  const char* text;
};

// The cases follow the order of the format: header lines, DATA count, descriptor, payload. A DATA
// line counts only among the first five lines, so one on line six is missing. A length of 10 with
// nine bytes left runs past the end, and a length of 2^64-1 must be caught without adding it to
// the position, where the sum would wrap. A carriage return is part of the len field and spoils
// it, though the DATA line tolerates one.
std::vector<ErrorCase> error_cases() {
  const std::string h(kHeader);
  return {
      {"empty block", "", "truncated header"},
      {"header ends early", "VERSION 2\nTILEWIDTH 64\n", "truncated header"},
      {"last header line has no line feed", h + "DATA 0", "truncated header"},
      {"non-utf8 header line", "VERSION 2\nTILEWIDTH \xff\nTILEHEIGHT 64\nPIXELSIZE 4\nDATA 0\n", "non-utf8 header"},
      {"negative count", h + "DATA -3\n", "bad DATA count"},
      {"count with letters", h + "DATA 3x\n", "bad DATA count"},
      {"blank count", h + "DATA    \n", "bad DATA count"},
      {"lone plus", h + "DATA +\n", "bad DATA count"},
      {"count of 2^64", h + "DATA 18446744073709551616\n", "bad DATA count"},
      {"DATA only on line six", h + "NOTE x\nDATA 0\n", "missing DATA count"},
      {"DATA without its blank", h + "DATA\n", "missing DATA count"},
      {"fewer descriptors than the count", h + "DATA 2\n0,0,LZF,1\nA", "truncated tile header"},
      {"descriptor without line feed", h + "DATA 1\n0,0,LZF,1", "truncated tile header"},
      {"huge count in a small block", h + "DATA 18446744073709551615\n", "truncated tile header"},
      // Once reserved a tile record per byte of the block: 72 MiB for this one, 144 GiB for a member at its cap.
      {"huge count in a megabyte block", h + "DATA 18446744073709551615\n" + std::string(1 << 20, 'x'),
       "truncated tile header"},
      {"non-utf8 descriptor", h + "DATA 1\n0,0,\xc3\x28,0\n", "non-utf8 tile header"},
      {"five fields", h + "DATA 1\n1,2,LZF,3,4\nabc", "malformed tile descriptor"},
      {"three fields", h + "DATA 1\n1,2,3\nabc", "malformed tile descriptor"},
      {"blank before x", h + "DATA 1\n 1,2,LZF,3\nabc", "bad tile x"},
      {"x overflows", h + "DATA 1\n9223372036854775808,0,LZF,0\n", "bad tile x"},
      {"x with two signs", h + "DATA 1\n+-1,0,LZF,0\n", "bad tile x"},
      {"empty y", h + "DATA 1\n1,,LZF,0\n", "bad tile y"},
      {"negative len", h + "DATA 1\n1,2,LZF,-1\n", "bad tile len"},
      {"carriage return before the line feed", h + "DATA 1\n0,64,LZF,10\r\n0123456789", "bad tile len"},
      {"payload one byte short", h + "DATA 1\n0,64,LZF,10\n012345678", "tile data past end of block"},
      {"len that would overflow the position", h + "DATA 1\n0,0,LZF,18446744073709551615\nx",
       "tile data past end of block"},
  };
}

TEST(TileBlock, ReportsEveryMalformationWithItsText) {
  for (const auto& c : error_cases()) {
    EXPECT_EQ(error_text(parse_tile_block(block_of(c.block))), c.text) << c.what;
  }
}

TEST(TileBlock, ErrorMessageNamesTheTileBlock) {
  const auto r = parse_tile_block(block_of("VERSION 2\n"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(core_error_message(r.error()), "malformed Krita tile block: truncated header");
}

TEST(TileBlock, AcceptsTheDataLineInAnyHeaderPosition) {
  const std::vector<std::string> lines = {"VERSION 2\n", "TILEWIDTH 64\n", "TILEHEIGHT 64\n", "PIXELSIZE 4\n"};
  // Five slots: before each of the four lines and after the last. At 4 the insert position equals
  // end(), which is still valid.
  for (size_t at = 0; at < 5; ++at) {
    std::vector<std::string> header = lines;
    header.insert(header.begin() + static_cast<ptrdiff_t>(at), "DATA 1\n");
    std::string text;
    for (const auto& l : header) text += l;
    const auto r = parse_tile_block(block_of(text + "0,0,LZF,2\nab"));
    ASSERT_TRUE(r.ok()) << "DATA at line " << at + 1;
    // The header is kept as read, DATA line included, which is what lets it be written back
    // unchanged.
    EXPECT_EQ(r->header, text);
    ASSERT_EQ(r->tiles.size(), 1u);
  }
}

TEST(TileBlock, ReadsCountsAndDescriptorsInTheirAcceptedForms) {
  const std::string h(kHeader);
  {
    SCOPED_TRACE("plus sign and white space around the count; the last DATA line counts");
    // Two of the five header lines are DATA lines. Taking the first would ask for nine tiles and
    // fail after three. The count may be surrounded by a no-break space and a carriage return as
    // well as plain blanks.
    const auto r = parse_tile_block(block_of("VERSION 2\nDATA 9\nTILEHEIGHT 64\nPIXELSIZE 4\n"
                                             "DATA \u00a0 +3 \r\n1,1,,0\n2,2,,0\n3,3,,0\n"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->tiles.size(), 3u);
  }
  {
    SCOPED_TRACE("signed positions, empty compression text, empty payload");
    // The first tile has no payload, so the second descriptor starts right after its line feed.
    // Its x is the lowest int64_t value, which must not overflow while being read.
    const auto r = parse_tile_block(block_of(h + "DATA 2\n-64,+0,,0\n-9223372036854775808,+7,LZF,+3\nabc"));
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->tiles.size(), 2u);
    EXPECT_EQ(r->tiles[0], (TileData{-64, 0, "", {}}));
    EXPECT_EQ(r->tiles[1], (TileData{INT64_MIN, 7, "LZF", to_bytes("abc")}));
  }
  {
    SCOPED_TRACE("a count of 0 ignores whatever follows");
    const auto r = parse_tile_block(block_of(h + "DATA 0\ngarbage, not a descriptor"));
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->tiles.empty());
  }
  {
    SCOPED_TRACE("payload exactly to the end; payloads may hold line feeds and commas");
    // Payloads are cut by length, not by searching for a separator: the first takes ten bytes,
    // "01234", a line feed and ",789", and the next descriptor begins at once.
    const auto r = parse_tile_block(block_of(h + "DATA 2\n0,64,LZF,10\n01234\n,789" "64,64,LZF,1\n\n"));
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->tiles.size(), 2u);
    EXPECT_EQ(r->tiles[0].data, to_bytes("01234\n,789"));
    EXPECT_EQ(r->tiles[1].data, to_bytes("\n"));
  }
}

TEST(TileBlock, WritesBackByteForByteWithoutTrailingBytes) {
  // The s suffix is needed because the last payload holds a zero byte, at which a plain literal
  // would end. The compression text "raw" is carried through like any other.
  const std::string body = std::string(kHeader) + "DATA 3\n0,0,LZF,3\n\x01\x02\x03-64,128,LZF,0\n7,-7,raw,2\n\0\n"s;
  const std::string with_tail = body + "trailing bytes that are not written back";
  const auto r = parse_tile_block(block_of(with_tail));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(as_text(write_tile_block(*r)), body);
}

TEST(TileBlock, WritesTheRealPayloadLengthAndNormalisedNumbers) {
  TileBlock block;
  block.header = std::string(kHeader) + "DATA 1\n";
  // There is no length field to fill in; the writer takes 3 from the payload itself.
  block.tiles.push_back(TileData{-1, 2, "LZF", to_bytes("xyz")});
  EXPECT_EQ(as_text(write_tile_block(block)), std::string(kHeader) + "DATA 1\n-1,2,LZF,3\nxyz");

  // Positions and lengths are held as numbers, so "+5", "007" and "+1" come back as 5, 7 and 1.
  const auto parsed = parse_tile_block(block_of(std::string(kHeader) + "DATA 1\n+5,007,LZF,+1\nq"));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(as_text(write_tile_block(*parsed)), std::string(kHeader) + "DATA 1\n5,7,LZF,1\nq");
}

struct ExactCase {
  const char* what;
  std::string block;
  bool exact;
};

// Only a block in the one form the writer writes gives its bytes back; every other form parses too.
TEST(TileBlock, TellsWhetherWritingGivesTheBytesBack) {
  const std::string h(kHeader);
  // Header lines survive in any form because they are stored as text, which is why "DATA  +1 " is
  // exact. Descriptors are stored as numbers, so a plus sign or leading zero is lost, and so are
  // bytes beyond the counted tiles.
  const ExactCase cases[] = {
      {"canonical", h + "DATA 2\n0,0,LZF,3\nabc-64,128,,0\n", true},
      {"no tiles", h + "DATA 0\n", true},
      {"header lines as read, any form", "VERSION 2\r\nDATA  +1 \nTILEWIDTH x\nA\nB\n0,0,LZF,1\nq", true},
      {"bytes after the last tile", h + "DATA 1\n0,0,LZF,1\nqX", false},
      {"a count of 0 before tiles", h + "DATA 0\n0,0,LZF,1\nq", false},
      {"a count smaller than the tiles that follow", h + "DATA 1\n0,0,LZF,1\nq64,0,LZF,1\nr", false},
      {"x written +0", h + "DATA 1\n+0,0,LZF,1\nq", false},
      {"y written 000", h + "DATA 1\n0,000,LZF,1\nq", false},
      {"x written -0", h + "DATA 1\n-0,0,LZF,1\nq", false},
      {"len with a leading zero", h + "DATA 1\n0,0,LZF,01\nq", false},
      {"len with a plus", h + "DATA 1\n0,0,LZF,+1\nq", false},
  };
  for (const auto& c : cases) {
    const Bytes bytes = block_of(c.block);
    const auto block = parse_tile_block(bytes);
    ASSERT_TRUE(block.ok()) << c.what << ": " << block.error().text();
    // The prediction is checked against a real write as well as the table, so the two functions
    // can't drift apart.
    EXPECT_EQ(writes_back_exactly(*block, bytes), c.exact) << c.what;
    EXPECT_EQ(write_tile_block(*block) == bytes, c.exact) << c.what;
  }
}

// The blank after the word is part of the mark, so seven bytes aren't enough, and case matters.
TEST(TileBlock, RecognisesBlocksByTheirFirstEightBytes) {
  EXPECT_TRUE(is_tile_data_block(as_bytes("VERSION ")));
  EXPECT_TRUE(is_tile_data_block(as_bytes("VERSION 2\n")));
  EXPECT_FALSE(is_tile_data_block(as_bytes("VERSION")));
  EXPECT_FALSE(is_tile_data_block(as_bytes("version 2\n")));
  EXPECT_FALSE(is_tile_data_block(as_bytes("")));
}

struct HeaderValueCase {
  const char* header;
  int64_t value;
};

// The key must begin a line, so XTILEWIDTH doesn't match. The first matching line decides even
// when its value is unreadable, giving 0 instead of trying the next, whereas the last DATA line
// wins in parse_tile_block. A result of 0 therefore doesn't tell a missing key from a bad value.
TEST(TileBlock, HeaderValueReadsTheFirstLineWithTheKey) {
  const HeaderValueCase cases[] = {
      {"VERSION 2\r\nTILEWIDTH 64\r\n", 64},
      {"TILEWIDTH 64\nTILEWIDTH 32\n", 64},
      {"TILEWIDTH x\nTILEWIDTH 32\n", 0},
      {"TILEWIDTH \nTILEWIDTH 32\n", 0},
      {"TILEHEIGHT 64\n", 0},
      {"TILEWIDTH   -5  \n", -5},
      {"TILEWIDTH +7", 7},
      {"TILEWIDTH 99999999999999999999\n", 0},
      {"XTILEWIDTH 9\nTILEWIDTH 3\n", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(header_value(c.header, "TILEWIDTH "), c.value) << c.header;
}

struct GeometryCase {
  const char* header;
  std::optional<uint64_t> bytes;
};

// The size is the product of the three values, 64 * 64 * 4 = 16384, and is empty when one is
// missing, zero or negative. In the last case 3037000499 squared still fits int64_t; doubling it
// gives about 1.8e19, which fits uint64_t but not int64_t, and is refused. So the signed range is
// the limit, although the result is unsigned.
TEST(TileBlock, TileGeometryIsKnownOnlyForPositiveSidesThatFit) {
  const GeometryCase cases[] = {
      {"TILEWIDTH 64\nTILEHEIGHT 64\nPIXELSIZE 4\n", 16384},
      {"TILEWIDTH 64\nTILEHEIGHT 32\nPIXELSIZE 16\n", 32768},
      {"TILEWIDTH 64\nTILEHEIGHT 64\n", std::nullopt},
      {"TILEWIDTH 64\nTILEHEIGHT 64\nPIXELSIZE -4\n", std::nullopt},
      {"TILEWIDTH 0\nTILEHEIGHT 64\nPIXELSIZE 4\n", std::nullopt},
      {"TILEWIDTH 4294967296\nTILEHEIGHT 4294967296\nPIXELSIZE 4\n", std::nullopt},
      {"TILEWIDTH 3037000499\nTILEHEIGHT 3037000499\nPIXELSIZE 2\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tile_pixel_byte_count(c.header), c.bytes) << c.header;
}

}  // namespace
}  // namespace ptm

/*
 * Checks the JSON reader and writer through tables of texts and their exact outcomes. The reader
 * is driven in two ways: skipping a value checks its syntax only, while reading it as text, number
 * or boolean also decodes it and checks its type. Failures show as a false return, with message
 * and position kept in error(). The writer appends to a string the caller owns and remembers
 * misuse in failed(). The last test joins both sides by writing a record and parsing it back.
 */
#include "foundation/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "foundation/json_record.h"
#include "records/repo_records.h"

namespace ptm {
namespace {

// "ok", or the reader's error text.
std::string skim(std::string_view text) {
  JsonReader in(text);
  // The value alone is not enough: end_document() is what refuses leftovers such as the 2 in "1
  // 2", while white space at the end passes.
  if (in.skip_value() && in.end_document()) return "ok";
  return in.error().text();
}

// Opens and closes `depth` lists inside each other: nested(2) is "[[]]".
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct SyntaxCase {
  std::string text;
  std::string outcome;
};

TEST(JsonReader, SyntaxMessagesAndPositions) {
  // Columns count bytes from 1 and name the byte at which the reader gave up, or the last byte of
  // the line when the input ends. An object counts as a level like a list does: around nested(127)
  // it makes 128 levels, and the refused bracket stands at column 5 + 127 = 132.
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trUe", "expected ident at line 1 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {std::string("\0", 1), "expected value at line 1 column 1"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"{} \t\r\n", "ok"},
      // Numbers.
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"1e-400", "ok"},
      {"0.0000000000000000000000000001e-400", "ok"},
      {"123456789012345678901234567890", "ok"},
      {"-0", "ok"},
      // Strings.
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\"", "ok"},
      // A skipped string only has to be well-formed: its escapes need not pair up.
      {"\"\\uD800\"", "ok"},
      {"\"\xff\"", "ok"},
      // Depth: 127 levels are allowed, the 128th is refused where it opens.
      {nested(127), "ok"},
      {nested(128), "recursion limit exceeded at line 1 column 128"},
      {"{\"a\":" + nested(126) + "}", "ok"},
      {"{\"a\":" + nested(127) + "}", "recursion limit exceeded at line 1 column 132"},
      // Lines and columns count from the line start.
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
      {"[\n1,\n", "EOF while parsing a value at line 2 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(skim(c.text), c.outcome) << c.text;
}

// Strings that are kept are decoded and checked further than skipped ones.
TEST(JsonReader, KeptStringsAreDecodedAndChecked) {
  struct Case {
    // Both are std::string because one decoded text is a single NUL byte, which a C string could
    // not hold.
    std::string text;
    std::string outcome;  // the decoded text, or the error text
  };
  // A surrogate pair is joined into one character: D83D and DE00 give 0x10000 + 0x3D * 0x400 +
  // 0x200 = 0x1F600. Bytes that are not UTF-8 are reported at the closing quote and not where they
  // stand: in the last case the bad byte is at column 7 and the error at column 8. The bytes ED A0
  // 80 would encode a lone surrogate, which UTF-8 does not allow.
  const Case cases[] = {
      {"\"plain\"", "plain"},
      {"\"q\\\"b\\\\s\\/\\b\\f\\n\\r\\t\"", "q\"b\\s/\b\f\n\r\t"},
      {"\"\\u00e9\\u20AC\"", "\u00e9\u20ac"},
      {"\"\\uD83D\\uDE00\"", "\U0001F600"},
      {"\"\\u0000\"", std::string("\0", 1)},
      {"\"\xc3\xa9\"", "\u00e9"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"esc\\n\xff\"", "invalid unicode code point at line 1 column 8"},
  };
  for (const auto& c : cases) {
    JsonReader in(c.text);
    std::string out;
    if (in.read_text(out) && in.end_document()) EXPECT_EQ(out, c.outcome) << c.text;
    else EXPECT_EQ(in.error().text(), c.outcome) << c.text;
  }
}

TEST(JsonReader, IntegersHaveNoFractionOrExponentAndFitSixtyFourBits) {
  struct Case {
    std::string text;
    std::string as_u64;  // value or error message (without position)
    std::string as_i64;
  };
  // Whole numbers stay integers from the smallest i64 to the largest u64, and one that misses the
  // requested type is an "invalid value". Beyond that range they turn into floating point and
  // become an "invalid type", shown rounded: -9223372036854775809 appears as
  // -9223372036854775808.0. A fraction or exponent makes a number floating point even when its
  // value is whole, as in 1.0 and 1e3.
  const Case cases[] = {
      {"0", "0", "0"},
      {"18446744073709551615", "18446744073709551615", "invalid value: integer `18446744073709551615`, expected i64"},
      {"18446744073709551616", "invalid type: floating point `18446744073709551616.0`, expected u64",
       "invalid type: floating point `18446744073709551616.0`, expected i64"},
      {"9223372036854775807", "9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u64", "-9223372036854775808"},
      {"-9223372036854775809", "invalid type: floating point `-9223372036854775808.0`, expected u64",
       "invalid type: floating point `-9223372036854775808.0`, expected i64"},
      {"-1", "invalid value: integer `-1`, expected u64", "-1"},
      {"-0", "0", "0"},
      {"1.0", "invalid type: floating point `1.0`, expected u64", "invalid type: floating point `1.0`, expected i64"},
      {"1e3", "invalid type: floating point `1000.0`, expected u64",
       "invalid type: floating point `1000.0`, expected i64"},
      {"\"1\"", "invalid type: string \"1\", expected u64", "invalid type: string \"1\", expected i64"},
      {"true", "invalid type: boolean `true`, expected u64", "invalid type: boolean `true`, expected i64"},
      {"null", "invalid type: null, expected u64", "invalid type: null, expected i64"},
      {"[1]", "invalid type: sequence, expected u64", "invalid type: sequence, expected i64"},
      {"{}", "invalid type: map, expected u64", "invalid type: map, expected i64"},
  };
  for (const auto& c : cases) {
    {
      JsonReader in(c.text);
      uint64_t v;
      // The limit and the type name come from the caller, and the name ends up in the error
      // message. The number is looked at only after success, as it has no value before.
      EXPECT_EQ(in.read_unsigned(UINT64_MAX, "u64", v) ? std::to_string(v) : in.error().message, c.as_u64) << c.text;
    }
    {
      JsonReader in(c.text);
      int64_t v;
      EXPECT_EQ(in.read_signed("i64", v) ? std::to_string(v) : in.error().message, c.as_i64) << c.text;
    }
  }
}

TEST(JsonReader, DescribesFoundStringsWithEscapes) {
  JsonReader in("\"say \\\"hi\\\"\\n\\\\\"");
  bool b;
  EXPECT_FALSE(in.read_bool(b));
  // The string is decoded first and then escaped again for the message, so quotes, line breaks and
  // backslashes in the input cannot break up the error line.
  EXPECT_EQ(in.error().message, "invalid type: string \"say \\\"hi\\\"\\n\\\\\", expected a boolean");
}

TEST(JsonWriter, WritesCompactTextWithTheShortestEscapes) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("s");
  w.string(std::string("q\" b\\ \b\f\n\r\t \x01\x1f\x7f / \u00e9\0", 21));
  w.key("n");
  w.begin_array();
  w.u64(0);
  // The ends of both integer ranges, which would lose digits if they passed through a double.
  w.u64(UINT64_MAX);
  w.i64(INT64_MIN);
  w.i64(-64);
  w.boolean(true);
  w.boolean(false);
  w.null();
  w.end_array();
  w.key("e");
  w.begin_object();
  w.end_object();
  w.end_object();
  EXPECT_FALSE(w.failed());
  EXPECT_EQ(out,
            "{\"s\":\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f\x7f / \u00e9\\u0000\","
            "\"n\":[0,18446744073709551615,-9223372036854775808,-64,true,false,null],\"e\":{}}");
}

TEST(JsonWriter, FloatsAreShortestRoundTripsWholeOnesKeepAFraction) {
  struct Case {
    double value;
    const char* text;
  };
  // A whole number gets ".0" so that it reads back as floating point and not as an integer. One
  // written with an exponent needs no such addition and stays "1e+21". JSON has no infinity or
  // NaN, so these become null.
  const Case cases[] = {
      {300, "300.0"},  {0, "0.0"},     {-0.0, "-0.0"},   {0.1, "0.1"},
      {0.25, "0.25"},  {1.0 / 3, "0.3333333333333333"},  {-72.5, "-72.5"},
      {1e21, "1e+21"}, {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "null"},  {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    JsonWriter w(out);
    w.f64(c.value);
    EXPECT_EQ(out, c.text) << c.value;
    // Null cannot be turned back into the number. For the others strtod has to return the same
    // value; the sign of -0.0 is covered by the text above, since -0.0 == 0.0.
    if (std::isfinite(c.value)) {
      EXPECT_EQ(std::strtod(out.c_str(), nullptr), c.value) << out;
    }
  }
}

// Byte order puts "B" (0x42) before "a" (0x61) and "é", which starts with 0xC3, last. Objects
// inside lists are sorted too, while the list itself keeps its order: the object stays ahead of
// the 3.
TEST(JsonWriter, SortedModeOrdersEveryObjectsKeysByBytes) {
  auto write = [](JsonKeyOrder order) {
    std::string out;
    JsonWriter w(out, order);
    w.begin_object();
    w.key("b");
    w.u64(1);
    w.key("a");
    w.begin_object();
    w.key("d");
    w.u64(2);
    w.key("c");
    w.begin_array();
    w.begin_object();
    w.key("z");
    // This value and the "}" below hold punctuation that must not be taken for the end of a member
    // or an object when members are moved.
    w.string("1,2");
    w.key("y");
    w.string("}");
    w.end_object();
    w.u64(3);
    w.end_array();
    w.end_object();
    w.key("B");
    w.null();
    w.key("\u00e9");
    w.boolean(true);
    w.end_object();
    return out;
  };
  EXPECT_EQ(write(JsonKeyOrder::Declared),
            "{\"b\":1,\"a\":{\"d\":2,\"c\":[{\"z\":\"1,2\",\"y\":\"}\"},3]},\"B\":null,\"\u00e9\":true}");
  EXPECT_EQ(write(JsonKeyOrder::Sorted),
            "{\"B\":null,\"a\":{\"c\":[{\"y\":\"}\",\"z\":\"1,2\"},3],\"d\":2},\"b\":1,\"\u00e9\":true}");
}

// A wrong call does not throw or stop the program; it sets a mark that the caller has to look at
// once the writing is done.
TEST(JsonWriter, MisuseFailsInsteadOfWritingBadJson) {
  struct Case {
    const char* what;
    void (*steps)(JsonWriter&);
  };
  const Case cases[] = {
      {"key at top level", [](JsonWriter& w) { w.key("a"); }},
      {"key in an array", [](JsonWriter& w) { w.begin_array(); w.key("a"); }},
      {"value without key", [](JsonWriter& w) { w.begin_object(); w.u64(1); }},
      {"two keys", [](JsonWriter& w) { w.begin_object(); w.key("a"); w.key("b"); }},
      {"close after key", [](JsonWriter& w) { w.begin_object(); w.key("a"); w.end_object(); }},
      {"close wrong kind", [](JsonWriter& w) { w.begin_object(); w.end_array(); }},
  };
  for (const auto& c : cases) {
    std::string out;
    JsonWriter w(out);
    c.steps(w);
    EXPECT_TRUE(w.failed()) << c.what;
    // After a failure the writer no longer claims to be inside an object, even where one was
    // opened and not closed, as in "two keys".
    EXPECT_FALSE(w.in_object()) << c.what;
  }
}

// Both key orders read back to the same record: the reader does not care for order.
TEST(JsonRecords, SortedOutputReadsBackEqual) {
  Config config;
  // Only two fields differ from their defaults, yet the text below lists all six, so fields at
  // their default value are written as well.
  config.version = 7;
  config.low_memory_diff = true;
  const std::string sorted = to_json(config, JsonKeyOrder::Sorted);
  EXPECT_EQ(sorted,
            "{\"cacheMaxBytes\":268435456,\"deltaChainMax\":20,\"lowMemoryDiff\":true,\"tilePixelDeltas\":false,"
            "\"tileSize\":64,\"version\":7}");
  // Equality with the original shows that the two changed fields made it through and that keys in
  // sorted order are accepted.
  auto back = parse_json<Config>(sorted);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, config);
}

}  // namespace
}  // namespace ptm

/*
 * Parses JSON in one forward pass without building a tree, and writes JSON straight into a
 * caller's string. The reader's parsing calls move cur_ through the text and return false once
 * failure_ is set; that first failure stays until rewind clears it. Objects and arrays are walked
 * with a JsonCursor: a begin call, then next_member or next_element until done is true, with one
 * value read or skipped after each. The writer keeps a stack of frames for the open containers,
 * which places the commas, refuses calls out of order and can sort an object's members as it
 * closes.
 */
#include "foundation/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "foundation/utf8.h"

namespace ptm {

namespace {

constexpr std::string_view kControlInString = "control character (\\u0000-\\u001F) found while parsing a string";

bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decimal magnitude of a float text that from_chars found out of range: >= 0 means it overflowed.
int64_t decimal_magnitude(std::string_view text) {
  // The result is the power of ten of the first non-zero digit: 123e400 gives 3 - 1 + 400 = 402,
  // and 0.00123e-400 gives -400 - (2 + 1) = -403. The caller needs only the sign.
  size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  int64_t int_digits = 0;
  bool leading = true;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    if (leading && text[i] == '0') continue;
    leading = false;
    ++int_digits;
  }
  int64_t frac_zeros = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    // Zeros after the point lower the magnitude only while no non-zero digit has come before them.
    bool counting = int_digits == 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
      if (counting && text[i] == '0') ++frac_zeros;
      else counting = false;
    }
  }
  int64_t exp = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    // The cap keeps an exponent of many digits from overflowing int64_t.
    for (; i < text.size() && is_digit(text[i]); ++i) exp = std::min<int64_t>(exp * 10 + (text[i] - '0'), 1000000);
    if (neg) exp = -exp;
  }
  return int_digits > 0 ? int_digits - 1 + exp : exp - (frac_zeros + 1);
}

}  // namespace

std::string JsonError::text() const {
  // Lines count from 1, so 0 marks an error that has no position.
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// ---------------------------------------------------------------------------------------------
// Reader

JsonReader::JsonReader(std::string_view text)
    : begin_(text.data()), cur_(text.data()), end_(text.data() + text.size()) {}

void JsonReader::skip_ws() {
  while (cur_ < end_ && is_ws(static_cast<unsigned char>(*cur_))) ++cur_;
}

// Leaves cur_ on the next token. The cast to unsigned char keeps a byte of 0x80 or more from
// turning negative and being taken for the -1 that means the end.
int JsonReader::peek() {
  skip_ws();
  return cur_ < end_ ? static_cast<unsigned char>(*cur_) : -1;
}

bool JsonReader::fail_at(std::string_view message, const char* at) {
  // The offset counts the bytes up to and including the one at `at`, hence the + 1; error() turns
  // it into a line and column. Later failures are dropped, so the first cause is the one reported.
  if (!failure_) failure_ = Failure{std::string(message), static_cast<size_t>(at - begin_) + 1, false};
  return false;
}

bool JsonReader::fail_eof(std::string_view message) {
  if (!failure_) failure_ = Failure{std::string(message), static_cast<size_t>(end_ - begin_), false};
  return false;
}

bool JsonReader::fail_record_at(std::string message, const char* at) {
  if (!failure_) {
    // The true flag below marks well-formed JSON that does not fit what the caller asked for. Such
    // a failure is placed at pin_ when that is set, while syntax errors keep their own position.
    const size_t offset = pin_ ? *pin_ : static_cast<size_t>(at - begin_) + 1;
    failure_ = Failure{std::move(message), offset, true};
  }
  return false;
}

bool JsonReader::fail_record(std::string message) {
  // After the token just consumed: the closing bracket of a record, or a repeated key.
  return fail_record_at(std::move(message), cur_ - 1);
}

// Lets a caller read the same stretch again, even after a failure. The depth has to go back with
// the position, because a failed attempt may have left containers open that would still count
// towards kMaxDepth.
void JsonReader::rewind(const JsonMark& mark) {
  cur_ = begin_ + mark.offset;
  depth_ = mark.depth;
  failure_.reset();
}

JsonError JsonReader::error() const {
  if (!failure_) return {};
  JsonError e;
  e.message = failure_->message;
  const size_t p = std::min(failure_->offset, static_cast<size_t>(end_ - begin_));
  e.line = 1;
  if (p == 0) return e;
  // Line and column of the byte the failure is attributed to: the last one consumed.
  const size_t at = p - 1;
  size_t line_start = 0;
  for (size_t i = 0; i < at; ++i) {
    if (begin_[i] == '\n') {
      ++e.line;
      line_start = i + 1;
    }
  }
  e.column = at - line_start + 1;
  return e;
}

bool JsonReader::enter() {
  // Counts one level for each open bracket, and the matching close takes it off again. Since
  // skip_value recurses through here, the limit also bounds its use of the stack.
  if (++depth_ > kMaxDepth) return fail_at("recursion limit exceeded", cur_ - 1);
  return true;
}

bool JsonReader::begin_object() {
  if (failed()) return false;
  if (peek() != '{') return invalid_type("a map");
  ++cur_;
  return enter();
}

bool JsonReader::begin_array() {
  if (failed()) return false;
  if (peek() != '[') return invalid_type("a sequence");
  ++cur_;
  return enter();
}

bool JsonReader::next_member(JsonCursor& cursor, std::string_view& key, bool& done) {
  return member(cursor, key, done, true);
}

// Steps to the next member and stops after its colon, so the caller must read or skip exactly one
// value before calling again. When the object closes, done is true and key is left untouched. With
// decode false the key is only checked for form, and one that holds an escape comes back empty.
bool JsonReader::member(JsonCursor& cursor, std::string_view& key, bool& done, bool decode) {
  if (failed()) return false;
  skip_ws();
  if (cur_ == end_) return fail_eof("EOF while parsing an object");
  char c = *cur_;
  if (c == '}') {
    ++cur_;
    --depth_;
    done = true;
    return true;
  }
  // Only members after the first need a comma before them, which is why every container takes a
  // fresh cursor.
  if (!cursor.first) {
    if (c != ',') return fail_at("expected `,` or `}`", cur_);
    ++cur_;
    skip_ws();
    if (cur_ == end_) return fail_eof("EOF while parsing a value");
    c = *cur_;
    if (c == '}') return fail_at("trailing comma", cur_);
  }
  cursor.first = false;
  if (c != '"') return fail_at("key must be a string", cur_);
  ++cur_;
  if (!parse_string(key, decode)) return false;
  skip_ws();
  if (cur_ == end_) return fail_eof("EOF while parsing an object");
  if (*cur_ != ':') return fail_at("expected `:`", cur_);
  ++cur_;
  done = false;
  return true;
}

// Works as member() does for arrays: unless done is set, cur_ stands on the element itself. For
// "[,1]" it still reports an element, and the reader of that value then refuses the comma.
bool JsonReader::next_element(JsonCursor& cursor, bool& done) {
  if (failed()) return false;
  skip_ws();
  if (cur_ == end_) return fail_eof("EOF while parsing a list");
  if (*cur_ == ']') {
    ++cur_;
    --depth_;
    done = true;
    return true;
  }
  if (!cursor.first) {
    if (*cur_ != ',') return fail_at("expected `,` or `]`", cur_);
    ++cur_;
    skip_ws();
    if (cur_ == end_) return fail_eof("EOF while parsing a value");
    if (*cur_ == ']') return fail_at("trailing comma", cur_);
  }
  cursor.first = false;
  done = false;
  return true;
}

// Closes an array whose first `consumed` elements the caller has read by position. With counted_
// set, the rest are skipped and counted: "[1,2,3,4]" with 2 consumed fails as "invalid length 4,
// expected 2 elements in sequence". Otherwise the first surplus element already ends the reading.
bool JsonReader::end_positional(JsonCursor& cursor, size_t consumed) {
  if (failed()) return false;
  if (counted_) {
    size_t extra = 0;
    for (;;) {
      bool done;
      if (!next_element(cursor, done)) return false;
      // next_element has consumed the bracket and lowered the depth here; the other branch does
      // both itself.
      if (done) break;
      if (!skip_value()) return false;
      ++extra;
    }
    if (extra == 0) return true;
    return fail_record("invalid length " + std::to_string(consumed + extra) + ", expected " +
                       std::to_string(consumed) + " elements in sequence");
  }
  skip_ws();
  if (cur_ == end_) return fail_eof("EOF while parsing a list");
  if (*cur_ == ']') {
    ++cur_;
    --depth_;
    return true;
  }
  if (*cur_ != ',') return fail_at("expected `,` or `]`", cur_);
  ++cur_;
  skip_ws();
  if (cur_ == end_) return fail_eof("trailing characters");
  if (*cur_ == ']') return fail_at("trailing comma", cur_);
  return fail_at("trailing characters", cur_);
}

bool JsonReader::parse_hex4(uint16_t& out) {
  if (end_ - cur_ < 4) {
    // Moves to the end so that the cut-off digits are not looked at again.
    cur_ = end_;
    return fail_eof("EOF while parsing a string");
  }
  uint16_t n = 0;
  for (int k = 0; k < 4; ++k) {
    const int v = hex_value(static_cast<unsigned char>(*cur_));
    if (v < 0) return fail_at("invalid escape", cur_);
    // Each digit shifts the earlier ones up by four bits: "00e9" runs through 0, 0, 0xE and ends
    // at 0xE9.
    n = static_cast<uint16_t>((n << 4) | v);
    ++cur_;
  }
  out = n;
  return true;
}

// Entered after the backslash. Decoded characters go to scratch_, which parse_string has already
// filled with the text before the escape.
bool JsonReader::parse_escape(bool decode) {
  if (cur_ == end_) return fail_eof("EOF while parsing a string");
  const char c = *cur_++;
  char plain;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': {
      uint16_t n;
      if (!parse_hex4(n)) return false;
      // A skipped value only has to be well-formed; whether its escapes pair up matters only
      // for text that is kept.
      if (!decode) return true;
      // The second half of a pair cannot stand first, and a single surrogate has no UTF-8 form.
      if (n >= 0xDC00 && n <= 0xDFFF) return fail_at("lone leading surrogate in hex escape", cur_ - 1);
      uint32_t cp = n;
      if (n >= 0xD800 && n <= 0xDBFF) {
        if (cur_ == end_) return fail_eof("EOF while parsing a string");
        if (*cur_ != '\\') return fail_at("unexpected end of hex escape", cur_);
        ++cur_;
        if (cur_ == end_) return fail_eof("EOF while parsing a string");
        if (*cur_ != 'u') return fail_at("unexpected end of hex escape", cur_);
        ++cur_;
        uint16_t n2;
        if (!parse_hex4(n2)) return false;
        if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_at("lone leading surrogate in hex escape", cur_ - 1);
        // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        cp = 0x10000 + ((static_cast<uint32_t>(n) - 0xD800) << 10) + (n2 - 0xDC00);
      }
      append_utf8(scratch_, cp);
      return true;
    }
    default:
      return fail_at("invalid escape", cur_ - 1);
  }
  if (decode) scratch_ += plain;
  return true;
}

// Without an escape the result points into the input text and lives as long as that does. With one
// it points into scratch_, which the next decoded string with an escape overwrites, so a caller
// that keeps the string must copy it first.
bool JsonReader::parse_string(std::string_view& out, bool decode) {
  // The opening quote is consumed. Most strings hold no escape: hand out a view of the text.
  const char* start = cur_;
  while (cur_ < end_) {
    const auto c = static_cast<unsigned char>(*cur_);
    if (c == '"') {
      out = std::string_view(start, static_cast<size_t>(cur_ - start));
      ++cur_;
      // UTF-8 is checked once the closing quote is found, and only for text that is kept. The scan
      // itself can go byte by byte, because no byte of a multi-byte character equals a quote, a
      // backslash or a control character.
      if (decode && !is_valid_utf8(out)) return fail_at("invalid unicode code point", cur_ - 1);
      return true;
    }
    if (c == '\\') break;
    if (c < 0x20) return fail_at(kControlInString, cur_);
    ++cur_;
  }
  if (cur_ == end_) return fail_eof("EOF while parsing a string");
  // An escape ended the view, so the part before it is copied, and the loop then alternates
  // between plain runs and single escapes.
  if (decode) scratch_.assign(start, cur_);
  for (;;) {
    const char* run = cur_;
    while (cur_ < end_) {
      const auto c = static_cast<unsigned char>(*cur_);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++cur_;
    }
    if (decode) scratch_.append(run, cur_);
    if (cur_ == end_) return fail_eof("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(*cur_);
    if (c == '"') {
      ++cur_;
      if (!decode) {
        out = {};
        return true;
      }
      if (!is_valid_utf8(scratch_)) return fail_at("invalid unicode code point", cur_ - 1);
      out = scratch_;
      return true;
    }
    if (c < 0x20) return fail_at(kControlInString, cur_);
    ++cur_;  // the backslash
    if (!parse_escape(decode)) return false;
  }
}

// The caller must have seen a minus or a digit at cur_. A null `out` only checks the form, yet
// fractions and exponents are still converted, so 1e400 fails in a skipped value too.
bool JsonReader::parse_number(JsonNumber* out) {
  const char* start = cur_;
  const bool negative = *cur_ == '-';
  if (negative) ++cur_;
  if (cur_ == end_) return fail_eof("EOF while parsing a value");
  uint64_t value = 0;
  bool overflow = false;
  if (*cur_ == '0') {
    ++cur_;
    if (cur_ < end_ && is_digit(*cur_)) return fail_at("invalid number", cur_);
  } else if (is_digit(*cur_)) {
    while (cur_ < end_ && is_digit(*cur_)) {
      const auto digit = static_cast<uint64_t>(*cur_ - '0');
      // Tests before multiplying, so value cannot wrap. 18446744073709551615 just fits, because
      // (UINT64_MAX - 5) / 10 equals the digits so far; a last digit of 6 makes the limit one
      // smaller and sets overflow.
      if (value > (UINT64_MAX - digit) / 10) overflow = true;
      else value = value * 10 + digit;
      ++cur_;
    }
  } else {
    return fail_at("invalid number", cur_);
  }
  // An integer too large for 64 bits is kept as a float rather than refused.
  bool is_float = overflow;
  if (cur_ < end_ && *cur_ == '.') {
    ++cur_;
    if (cur_ == end_) return fail_eof("EOF while parsing a value");
    if (!is_digit(*cur_)) return fail_at("invalid number", cur_);
    while (cur_ < end_ && is_digit(*cur_)) ++cur_;
    is_float = true;
  }
  if (cur_ < end_ && (*cur_ == 'e' || *cur_ == 'E')) {
    ++cur_;
    if (cur_ < end_ && (*cur_ == '+' || *cur_ == '-')) ++cur_;
    if (cur_ == end_) return fail_eof("EOF while parsing a value");
    if (!is_digit(*cur_)) return fail_at("invalid number", cur_);
    while (cur_ < end_ && is_digit(*cur_)) ++cur_;
    is_float = true;
  }
  if (!is_float && negative && value > (uint64_t{1} << 63)) is_float = true;
  if (!is_float) {
    if (!out) return true;
    if (negative) {
      out->kind = JsonNumber::Signed;
      // 2^63 has no positive int64_t counterpart, so INT64_MIN is named directly instead of being
      // reached by negation.
      out->i = value == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(value);
    } else {
      out->kind = JsonNumber::Unsigned;
      out->u = value;
    }
    return true;
  }
  double f = 0;
  const auto [ptr, ec] = std::from_chars(start, cur_, f);
  (void)ptr;
  // from_chars gives the same code for too large and too small and leaves f alone. 1e400 has
  // magnitude 400 and is an error; 1e-400 has -400 and becomes zero with its sign kept.
  if (ec == std::errc::result_out_of_range) {
    if (decimal_magnitude(std::string_view(start, static_cast<size_t>(cur_ - start))) >= 0)
      return fail_at("number out of range", cur_ - 1);
    f = negative ? -0.0 : 0.0;  // too small to tell from zero
  }
  if (out) {
    out->kind = JsonNumber::Float;
    out->f = f;
  }
  return true;
}

// Checks only the letters of the word. In "truex" the x stays unread, and whichever call comes
// next refuses it.
bool JsonReader::parse_ident(std::string_view rest) {
  ++cur_;  // the first letter, which the caller saw
  for (char want : rest) {
    if (cur_ == end_) return fail_eof("EOF while parsing a value");
    if (*cur_ != want) return fail_at("expected ident", cur_);
    ++cur_;
  }
  return true;
}

bool JsonReader::read_string(std::string_view& out) {
  if (failed()) return false;
  if (peek() != '"') return invalid_type("a string");
  ++cur_;
  return parse_string(out, true);
}

// Copies the string, so unlike the view from read_string it outlives further reads. `expected`
// words the error when another type stands here.
bool JsonReader::read_text(std::string& out, std::string_view expected) {
  if (failed()) return false;
  if (peek() != '"') return invalid_type(expected);
  ++cur_;
  std::string_view s;
  if (!parse_string(s, true)) return false;
  out.assign(s);
  return true;
}

bool JsonReader::read_bool(bool& out) {
  if (failed()) return false;
  const int c = peek();
  if (c == 't') {
    if (!parse_ident("rue")) return false;
    out = true;
    return true;
  }
  if (c == 'f') {
    if (!parse_ident("alse")) return false;
    out = false;
    return true;
  }
  return invalid_type("a boolean");
}

bool JsonReader::number_token(std::string_view expected, JsonNumber& n, const char*& at) {
  if (failed()) return false;
  const int c = peek();
  if (c != '-' && !is_digit(c)) return invalid_type(expected);
  // Noted after peek() has skipped the blanks, so that a refusal points to the number's first
  // character and not past its end.
  at = cur_;
  return parse_number(&n);
}

bool JsonReader::refuse_number(std::string_view why, const JsonNumber& n, std::string_view expected, const char* at) {
  return fail_record_at(std::string(why) + ": " + json_describe_number(n) + ", expected " + std::string(expected), at);
}

bool JsonReader::read_unsigned(uint64_t max, std::string_view expected, uint64_t& out) {
  JsonNumber n;
  const char* at = nullptr;
  if (!number_token(expected, n, at)) return false;
  // A float never fills an integer field, even when its value is whole.
  if (n.kind == JsonNumber::Float) return refuse_number("invalid type", n, expected, at);
  if (n.kind == JsonNumber::Unsigned && n.u <= max) {
    out = n.u;
    return true;
  }
  // Any other negative number falls through and is refused as an invalid value, as is one above
  // max.
  if (n.kind == JsonNumber::Signed && n.i == 0) {  // -0
    out = 0;
    return true;
  }
  return refuse_number("invalid value", n, expected, at);
}

bool JsonReader::read_signed(std::string_view expected, int64_t& out) {
  JsonNumber n;
  const char* at = nullptr;
  if (!number_token(expected, n, at)) return false;
  if (n.kind == JsonNumber::Float) return refuse_number("invalid type", n, expected, at);
  if (n.kind == JsonNumber::Signed) {
    out = n.i;
    return true;
  }
  // Non-negative numbers arrive as Unsigned; those above INT64_MAX have no signed form and are
  // refused below.
  if (n.u <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(n.u);
    return true;
  }
  return refuse_number("invalid value", n, expected, at);
}

// When the next token is not null nothing but blanks is consumed, and the caller goes on to read
// the value. At the end of the text was_null is false too, and that later read reports the end.
bool JsonReader::take_null(bool& was_null) {
  if (failed()) return false;
  was_null = peek() == 'n';
  return !was_null || parse_ident("ull");
}

// Passes over one value of any type, checking its syntax but decoding no strings, so broken UTF-8
// or unpaired surrogates in it go unnoticed.
bool JsonReader::skip_value() {
  if (failed()) return false;
  switch (peek()) {
    case -1:
      return fail_eof("EOF while parsing a value");
    case '"': {
      ++cur_;
      std::string_view ignored;
      return parse_string(ignored, false);
    }
    case '{': {
      if (!begin_object()) return false;
      JsonCursor cursor;
      for (;;) {
        std::string_view key;
        bool done;
        if (!member(cursor, key, done, false)) return false;
        if (done) return true;
        if (!skip_value()) return false;
      }
    }
    case '[': {
      if (!begin_array()) return false;
      JsonCursor cursor;
      for (;;) {
        bool done;
        if (!next_element(cursor, done)) return false;
        if (done) return true;
        if (!skip_value()) return false;
      }
    }
    case 't':
      return parse_ident("rue");
    case 'f':
      return parse_ident("alse");
    case 'n':
      return parse_ident("ull");
    default:
      // The -1 case above has ruled out the end of the text, so cur_ may be dereferenced.
      if (*cur_ == '-' || is_digit(*cur_)) return parse_number(nullptr);
      return fail_at("expected value", cur_);
  }
}

bool JsonReader::end_document() {
  if (failed()) return false;
  skip_ws();
  if (cur_ != end_) return fail_at("trailing characters", cur_);
  return true;
}

// Consumes a scalar to name it in an error, but leaves arrays and objects at their opening
// bracket. An empty result means that the scalar was malformed and failure_ is already set. The
// default branch relies on invalid_type having let only a minus or a digit through.
std::string JsonReader::describe_here() {
  switch (peek()) {
    case '"': {
      ++cur_;
      std::string_view s;
      if (!parse_string(s, true)) return {};
      return json_describe_string(s);
    }
    case 't':
      return parse_ident("rue") ? "boolean `true`" : std::string();
    case 'f':
      return parse_ident("alse") ? "boolean `false`" : std::string();
    case 'n':
      return parse_ident("ull") ? "null" : std::string();
    case '[':
      return "sequence";
    case '{':
      return "map";
    default: {
      JsonNumber n;
      return parse_number(&n) ? json_describe_number(n) : std::string();
    }
  }
}

bool JsonReader::invalid_type(std::string_view expected) {
  if (failed()) return false;
  const int c = peek();
  if (c == -1) return fail_eof("EOF while parsing a value");
  if (c != '"' && c != 't' && c != 'f' && c != 'n' && c != '[' && c != '{' && c != '-' && !is_digit(c))
    return fail_at("expected value", cur_);
  // Kept before describe_here moves cur_, so the error points to where the value begins.
  const char* at = cur_;
  std::string found = describe_here();
  if (failed()) return false;  // the value itself is malformed
  return fail_record_at("invalid type: " + found + ", expected " + std::string(expected), at);
}

std::string json_describe_number(const JsonNumber& n) {
  switch (n.kind) {
    case JsonNumber::Unsigned:
      return "integer `" + std::to_string(n.u) + "`";
    case JsonNumber::Signed:
      return "integer `" + std::to_string(n.i) + "`";
    case JsonNumber::Float:
      break;
  }
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, n.f);
  std::string digits(buf, res.ptr);
  // to_chars writes 5.0 as "5", which would read like an integer. The letters in the search leave
  // forms such as "1e+30", "inf" and "nan" as they are.
  if (digits.find_first_of(".eEn") == std::string::npos) digits += ".0";
  return "floating point `" + digits + "`";
}

std::string json_describe_string(std::string_view text) {
  std::string out = "string \"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xF];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// ---------------------------------------------------------------------------------------------
// Writer

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  const char* p = text.data();
  const char* e = p + text.size();
  // Bytes that need no escape are gathered in a run and appended together. Bytes from 0x7F up pass
  // through unchanged, so the output is valid UTF-8 only when the text is.
  const char* run = p;
  for (; p < e; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(run, p);
    run = p + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(run, e);
  out += '"';
}

JsonWriter::JsonWriter(std::string& out, JsonKeyOrder order) : out_(out), order_(order) {}

void JsonWriter::fail(std::string_view what) {
  // Only the first misuse is kept. From then on the writer adds nothing, so a caller can write
  // everything and check for failure once.
  if (failure_.empty()) failure_ = "JSON writer misused: " + std::string(what);
}

// Every value and opening bracket passes through here before it is written. In an array it adds
// the comma between elements; in an object key() has done so already, and here the pending key is
// used up.
bool JsonWriter::before_value() {
  if (failed()) return false;
  if (frames_.empty()) return true;
  Frame& f = frames_.back();
  if (f.object) {
    if (!f.awaiting_value) {
      fail("a value inside an object needs a key first");
      return false;
    }
    f.awaiting_value = false;
    return true;
  }
  if (f.has_member) out_ += ',';
  f.has_member = true;
  return true;
}

// True only where a key or the closing brace may come. It is false after a failure as well, which
// sends later calls to fail(), where the first message stands.
bool JsonWriter::in_object() const {
  return !failed() && !frames_.empty() && frames_.back().object && !frames_.back().awaiting_value;
}

void JsonWriter::key(std::string_view key) {
  if (!in_object()) return fail("a key belongs inside an object, before its value");
  Frame& f = frames_.back();
  if (f.has_member) out_ += ',';
  f.has_member = true;
  // Recorded after the comma and before the opening quote, the position from which sort_members
  // cuts. The key is stored unescaped, so the order follows its real bytes and not their escaped
  // spelling.
  if (order_ == JsonKeyOrder::Sorted) f.members.push_back({out_.size(), std::string(key)});
  append_json_string(out_, key);
  out_ += ':';
  f.awaiting_value = true;
}

void JsonWriter::begin_object() {
  if (!before_value()) return;
  out_ += '{';
  frames_.push_back(Frame{true, false, false, {}});
}

void JsonWriter::end_object() {
  if (!in_object()) return fail("an object closed where none is open or a value is missing");
  // Inner objects close first and are sorted by then. Sorting only rearranges bytes and keeps the
  // length, so the positions noted for the outer object's members stay right.
  if (order_ == JsonKeyOrder::Sorted) sort_members(frames_.back(), out_.size());
  out_ += '}';
  frames_.pop_back();
}

void JsonWriter::begin_array() {
  if (!before_value()) return;
  out_ += '[';
  frames_.push_back(Frame{false, false, false, {}});
}

void JsonWriter::end_array() {
  if (failed()) return;
  if (frames_.empty() || frames_.back().object) return fail("an array closed where none is open");
  out_ += ']';
  frames_.pop_back();
}

void JsonWriter::sort_members(Frame& frame, size_t end) {
  auto& m = frame.members;
  if (m.size() < 2) return;
  const auto by_key = [](const Member& a, const Member& b) { return a.key < b.key; };
  if (std::is_sorted(m.begin(), m.end(), by_key)) return;
  // Member i spans from its key to the comma before member i + 1 (or to the end).
  std::vector<std::string_view> slices(m.size());
  for (size_t i = 0; i < m.size(); ++i) {
    // In {"b":1,"a":22} the members begin at 1 and 7 and the end is 13. The slices are 1 to 6 and
    // 7 to 13, which leaves out the comma at 6.
    const size_t stop = i + 1 < m.size() ? m[i + 1].begin - 1 : end;
    slices[i] = std::string_view(out_).substr(m[i].begin, stop - m[i].begin);
  }
  std::vector<size_t> order(m.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Stable, so members that share a key stay in the order they were written.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return m[a].key < m[b].key; });
  std::string sorted;
  sorted.reserve(end - m[0].begin);
  for (size_t i = 0; i < order.size(); ++i) {
    if (i) sorted += ',';
    sorted += slices[order[i]];
  }
  // The slices are views into out_, so the new order is built in a string of its own before out_
  // changes.
  out_.replace(m[0].begin, end - m[0].begin, sorted);
}

void JsonWriter::string(std::string_view text) {
  if (before_value()) append_json_string(out_, text);
}

void JsonWriter::u64(uint64_t value) {
  if (!before_value()) return;
  // The longest 64-bit integers take 20 characters, sign included, so to_chars cannot run out of
  // room.
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

void JsonWriter::i64(int64_t value) {
  if (!before_value()) return;
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

void JsonWriter::f64(double value) {
  // JSON has no NaN or infinity. This comes before before_value(), because null() calls that
  // itself, and a second call would add another comma or find the key already used.
  if (!std::isfinite(value)) {
    null();
    return;
  }
  if (!before_value()) return;
  char buf[32];
  const char* end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  const std::string_view text(buf, static_cast<size_t>(end - buf));
  out_ += text;
  // Keeps whole values floats when read back: 5.0 comes out of to_chars as "5", which the reader
  // would take for an integer. "1e+30" is a float already.
  if (text.find_first_of(".e") == std::string_view::npos) out_ += ".0";
}

void JsonWriter::boolean(bool value) {
  if (before_value()) out_ += value ? "true" : "false";
}

void JsonWriter::null() {
  if (before_value()) out_ += "null";
}

}  // namespace ptm

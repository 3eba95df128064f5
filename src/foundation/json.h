#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/result.h"

namespace ptm {

// Why a JSON text could not be read as the record asked for, and where the reader gave up.
struct JsonError {
  std::string message;
  uint64_t line = 0;    // from 1; 0 when the error has no position
  uint64_t column = 0;  // bytes from the start of the line

  // "{message} at line {line} column {column}", or the message alone when there is no position.
  std::string text() const;
};

// A value read from JSON, or the JsonError that stopped the read.
template <class T>
using JsonResult = Result<T, JsonError>;

// A JSON number as written: an integer without fraction or exponent that fits 64 bits, else a float.
struct JsonNumber {
  enum Kind : uint8_t { Unsigned, Signed, Float };
  Kind kind = Unsigned;
  uint64_t u = 0;  // Unsigned
  int64_t i = 0;   // Signed: written with a minus sign (so at most 0)
  double f = 0;    // Float
};

// Where a JsonReader stands; rewinding to a mark re-reads from there.
struct JsonMark {
  size_t offset = 0;
  int depth = 0;
};

// Open array or object being iterated.
struct JsonCursor {
  bool first = true;
};

// A strict RFC 8259 reader that pulls tokens from one text. The first failure is kept and every
// later call returns false, so callers simply pass `false` up. Record-level failures (a missing or
// repeated key, a value of the wrong type or range, a wrong count) are kept apart from syntax
// failures, because a record read from held-back content reports them only after the whole
// content has proven well-formed.
class JsonReader {
 public:
  static constexpr int kMaxDepth = 127;

  explicit JsonReader(std::string_view text);

  // First byte of the next token after white space (0 to 255), or -1 at the end of the text.
  int peek();

  // Containers. begin_* consume the opening bracket (any other value is "invalid type"); next_*
  // step to the next member or element (false on failure, `done` at the closing bracket, which
  // they consume).
  bool begin_object();
  bool next_member(JsonCursor& cursor, std::string_view& key, bool& done);
  bool begin_array();
  bool next_element(JsonCursor& cursor, bool& done);

  // Ends a positional record after its last field: the array must close here. In counted mode
  // the surplus values are counted and refused with "invalid length"; otherwise a surplus value is
  // "trailing characters".
  bool end_positional(JsonCursor& cursor, size_t consumed);

  // Values. The typed readers refuse any other kind of value with "invalid type".
  bool read_string(std::string_view& out);  // decoded; valid until the next string is read
  bool read_text(std::string& out, std::string_view expected = "a string");
  bool read_bool(bool& out);
  bool read_unsigned(uint64_t max, std::string_view expected, uint64_t& out);
  bool read_signed(std::string_view expected, int64_t& out);
  // Consumes a null and reports whether there was one.
  bool take_null(bool& was_null);
  // Skips one well-formed value of any kind.
  bool skip_value();
  // Only white space may follow.
  bool end_document();

  // Failures. invalid_type describes the value at the reader (reading it when it is a scalar)
  // and fails with "invalid type: {found}, expected {expected}".
  bool invalid_type(std::string_view expected);
  bool fail_record(std::string message);

  bool failed() const { return failure_.has_value(); }
  bool failed_on_record() const { return failure_ && failure_->record_level; }
  JsonError error() const;

  // Held-back content: record-level failures are reported at `pin` and positional records count
  // surplus values. Both are set while content that has already been checked is read again.
  void set_pin(std::optional<size_t> pin) { pin_ = pin; }
  std::optional<size_t> pin() const { return pin_; }
  void set_counted(bool counted) { counted_ = counted; }
  bool counted() const { return counted_; }

  JsonMark mark() const { return {static_cast<size_t>(cur_ - begin_), depth_}; }
  // Returns to a mark and forgets any failure.
  void rewind(const JsonMark& mark);
  size_t offset() const { return static_cast<size_t>(cur_ - begin_); }

 private:
  struct Failure {
    std::string message;
    size_t offset;
    bool record_level;
  };

  void skip_ws();
  bool fail_at(std::string_view message, const char* at);
  bool fail_eof(std::string_view message);
  bool enter();
  bool member(JsonCursor& cursor, std::string_view& key, bool& done, bool decode);
  bool fail_record_at(std::string message, const char* at);
  bool parse_string(std::string_view& out, bool decode);
  bool parse_escape(bool decode);
  bool parse_hex4(uint16_t& out);
  bool parse_number(JsonNumber* out);
  bool parse_ident(std::string_view rest);
  bool number_token(std::string_view expected, JsonNumber& n, const char*& at);
  bool refuse_number(std::string_view why, const JsonNumber& n, std::string_view expected, const char* at);
  std::string describe_here();

  const char* begin_;
  const char* cur_;
  const char* end_;
  int depth_ = 0;
  std::optional<size_t> pin_;
  bool counted_ = false;
  std::optional<Failure> failure_;
  std::string scratch_;
};

// Describes a value found in place of the expected one, as "invalid type" and "invalid value" show it.
std::string json_describe_number(const JsonNumber& number);
std::string json_describe_string(std::string_view text);

enum class JsonKeyOrder : uint8_t {
  Declared,  // the order the writer is given: the records' field order
  Sorted,    // ascending byte order of the keys, for output that tools compare as text
};

// A compact writer: no white space, the shortest escapes, integers in plain decimal. Misuse (a key
// outside an object, a value where a key belongs) is kept as a failure instead of writing bad JSON.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, JsonKeyOrder order = JsonKeyOrder::Declared);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view key);
  void string(std::string_view text);
  void u64(uint64_t value);
  void i64(int64_t value);
  // The shortest text that reads back as the same double, a whole value keeping ".0" (300.0);
  // null for a value that is not finite, which JSON cannot hold.
  void f64(double value);
  void boolean(bool value);
  void null();

  // True while an object is open and waits for its next key.
  bool in_object() const;
  bool failed() const { return !failure_.empty(); }
  const std::string& failure() const { return failure_; }

 private:
  struct Member {
    size_t begin;  // offset of the member's key in the output
    std::string key;
  };
  struct Frame {
    bool object;
    bool has_member = false;
    bool awaiting_value = false;
    std::vector<Member> members;  // only in sorted mode
  };

  bool before_value();
  void fail(std::string_view what);
  void sort_members(Frame& frame, size_t end);

  std::string& out_;
  JsonKeyOrder order_;
  std::vector<Frame> frames_;
  std::string failure_;
};

// Appends `text` as a JSON string: quotes, backslashes and control bytes escaped, all else as is.
void append_json_string(std::string& out, std::string_view text);

}  // namespace ptm

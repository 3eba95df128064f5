#pragma once

// Records declare their JSON fields once and get both readers (object and positional form) and
// the writer from that one list:
//
//   template <> struct JsonRecord<TrackedFile> {
//     static constexpr std::string_view kName = "TrackedFile";
//     static constexpr auto kFields = std::make_tuple(
//         json_field("hash", &TrackedFile::hash),
//         json_field("size", &TrackedFile::size, JsonUse::Optional));
//   };
//
// A required field that is absent fails with "missing field"; an optional one keeps the value
// the record's type gives it when default-constructed. The reader accepts the keys in any order,
// skips keys it does not list, refuses a listed key given twice, and also accepts an array of the
// values in field order, where optional values at the end may be left off.

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/json.h"

namespace ptm {

enum class JsonUse : uint8_t { Required, Optional };
enum class JsonWrite : uint8_t {
  Always,     // written whatever it holds (an empty optional as null)
  OmitEmpty,  // left out when it is an empty optional or false
};

template <class R, class M>
struct JsonField {
  using Record = R;
  using Member = M;
  std::string_view key;
  M R::*member;
  JsonUse use;
  JsonWrite write;
};

template <class R, class M>
constexpr JsonField<R, M> json_field(std::string_view key, M R::*member, JsonUse use = JsonUse::Required,
                                     JsonWrite write = JsonWrite::Always) {
  return {key, member, use, write};
}

// Specialised for each record: kName (as in "struct {kName}") and kFields.
template <class T>
struct JsonRecord;

template <class T>
concept JsonRecordType = requires {
  JsonRecord<T>::kName;
  JsonRecord<T>::kFields;
};

// How one kind of value is read and written; specialised below and for tagged unions.
template <class T, class = void>
struct JsonCodec;

namespace json_detail {

template <class T>
inline constexpr size_t kFieldCount = std::tuple_size_v<std::decay_t<decltype(JsonRecord<T>::kFields)>>;

template <class T>
std::string count_text() {
  constexpr size_t n = kFieldCount<T>;
  return "struct " + std::string(JsonRecord<T>::kName) + " with " + std::to_string(n) +
         (n == 1 ? " element" : " elements");
}

template <class T>
bool is_empty_value(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (requires { v.has_value(); }) return !v.has_value();
  else return false;
}

// Index of the listed field named `key`, or -1.
template <class T, size_t... I>
int field_index(std::string_view key, std::index_sequence<I...>) {
  int found = -1;
  (void)((std::get<I>(JsonRecord<T>::kFields).key == key ? (found = static_cast<int>(I), true) : false) || ...);
  return found;
}

template <class T, size_t... I>
bool read_field(JsonReader& in, size_t index, T& out, std::index_sequence<I...>) {
  bool ok = false;
  (void)((index == I ? (ok = JsonCodec<typename std::decay_t<decltype(std::get<I>(JsonRecord<T>::kFields))>::Member>::read(
                            in, out.*(std::get<I>(JsonRecord<T>::kFields).member)),
                        true)
                     : false) ||
         ...);
  return ok;
}

template <class T, size_t... I>
int first_missing(uint32_t seen, std::index_sequence<I...>) {
  int missing = -1;
  (void)(((std::get<I>(JsonRecord<T>::kFields).use == JsonUse::Required && !(seen & (1u << I)))
              ? (missing = static_cast<int>(I), true)
              : false) ||
         ...);
  return missing;
}

template <class T, size_t... I>
std::string_view field_key(size_t index, std::index_sequence<I...>) {
  std::string_view key;
  (void)((index == I ? (key = std::get<I>(JsonRecord<T>::kFields).key, true) : false) || ...);
  return key;
}

template <class T, size_t... I>
bool field_required(size_t index, std::index_sequence<I...>) {
  bool required = false;
  (void)((index == I ? (required = std::get<I>(JsonRecord<T>::kFields).use == JsonUse::Required, true) : false) ||
         ...);
  return required;
}

template <class F, class T>
void write_field(JsonWriter& w, const F& f, const T& record) {
  const auto& value = record.*(f.member);
  if (f.write == JsonWrite::OmitEmpty && is_empty_value(value)) return;
  w.key(f.key);
  JsonCodec<typename F::Member>::write(w, value);
}

}  // namespace json_detail

// Reads the members of an object whose opening brace is consumed, into `out`. `tag_key`, when
// given, names the tag of a tagged union read around this record: its first occurrence is
// skipped unless `tag_taken` says the tag was read already, and any later one is a duplicate.
template <JsonRecordType T>
bool read_record_members(JsonReader& in, JsonCursor& cursor, T& out, std::string_view tag_key = {},
                         bool tag_taken = true) {
  constexpr size_t n = json_detail::kFieldCount<T>;
  static_assert(n <= 32, "the seen-set is one 32-bit word");
  using Seq = std::make_index_sequence<n>;
  uint32_t seen = 0;
  for (;;) {
    std::string_view key;
    bool done;
    if (!in.next_member(cursor, key, done)) return false;
    if (done) break;
    const int index = json_detail::field_index<T>(key, Seq{});
    if (index < 0) {
      if (!tag_key.empty() && key == tag_key) {
        if (tag_taken) return in.fail_record("duplicate field `" + std::string(tag_key) + "`");
        tag_taken = true;
      }
      if (!in.skip_value()) return false;
      continue;
    }
    const uint32_t bit = 1u << index;
    if (seen & bit)
      return in.fail_record("duplicate field `" + std::string(json_detail::field_key<T>(index, Seq{})) + "`");
    seen |= bit;
    if (!json_detail::read_field<T>(in, static_cast<size_t>(index), out, Seq{})) return false;
  }
  const int missing = json_detail::first_missing<T>(seen, Seq{});
  if (missing >= 0)
    return in.fail_record("missing field `" + std::string(json_detail::field_key<T>(missing, Seq{})) + "`");
  return true;
}

// Reads the positional form from an array whose opening bracket (and any leading tag) is consumed.
template <JsonRecordType T>
bool read_record_elements(JsonReader& in, JsonCursor& cursor, T& out) {
  constexpr size_t n = json_detail::kFieldCount<T>;
  using Seq = std::make_index_sequence<n>;
  for (size_t i = 0; i < n; ++i) {
    bool done;
    if (!in.next_element(cursor, done)) return false;
    if (done) {
      // The array ended: what remains must have defaults.
      for (size_t k = i; k < n; ++k) {
        if (json_detail::field_required<T>(k, Seq{}))
          return in.fail_record("invalid length " + std::to_string(k) + ", expected " + json_detail::count_text<T>());
      }
      return true;
    }
    if (!json_detail::read_field<T>(in, i, out, Seq{})) return false;
  }
  return in.end_positional(cursor, n);
}

template <JsonRecordType T>
bool read_record(JsonReader& in, T& out) {
  const int c = in.peek();
  JsonCursor cursor;
  if (c == '{') return in.begin_object() && read_record_members(in, cursor, out);
  if (c == '[') return in.begin_array() && read_record_elements(in, cursor, out);
  return in.invalid_type("struct " + std::string(JsonRecord<T>::kName));
}

// Writes the record's fields, in field order, into the object being written.
template <JsonRecordType T>
void write_record_fields(JsonWriter& w, const T& record) {
  std::apply([&](const auto&... f) { (json_detail::write_field(w, f, record), ...); }, JsonRecord<T>::kFields);
}

template <JsonRecordType T>
void write_record(JsonWriter& w, const T& record) {
  w.begin_object();
  write_record_fields(w, record);
  w.end_object();
}

// ---------------------------------------------------------------------------------------------
// Codecs

template <JsonRecordType T>
struct JsonCodec<T> {
  static bool read(JsonReader& in, T& out) { return read_record(in, out); }
  static void write(JsonWriter& w, const T& v) { write_record(w, v); }
};

template <>
struct JsonCodec<std::string> {
  static bool read(JsonReader& in, std::string& out) { return in.read_text(out); }
  static void write(JsonWriter& w, const std::string& v) { w.string(v); }
};

template <>
struct JsonCodec<bool> {
  static bool read(JsonReader& in, bool& out) { return in.read_bool(out); }
  static void write(JsonWriter& w, bool v) { w.boolean(v); }
};

namespace json_detail {
template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, uint64_t>) return "u64";
  else return "i64";
}
}  // namespace json_detail

template <class T>
struct JsonCodec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                     (std::is_unsigned_v<T> || std::is_same_v<T, int64_t>)>> {
  static bool read(JsonReader& in, T& out) {
    if constexpr (std::is_unsigned_v<T>) {
      uint64_t v;
      if (!in.read_unsigned(std::numeric_limits<T>::max(), json_detail::integer_name<T>(), v)) return false;
      out = static_cast<T>(v);
    } else {
      if (!in.read_signed(json_detail::integer_name<T>(), out)) return false;
    }
    return true;
  }
  static void write(JsonWriter& w, T v) {
    if constexpr (std::is_unsigned_v<T>) w.u64(v);
    else w.i64(v);
  }
};

// Null reads as none; none is written as null (or left out, by the field's rule).
template <class T>
struct JsonCodec<std::optional<T>> {
  static bool read(JsonReader& in, std::optional<T>& out) {
    bool was_null;
    if (!in.take_null(was_null)) return false;
    if (was_null) {
      out.reset();
      return true;
    }
    T v{};
    if (!JsonCodec<T>::read(in, v)) return false;
    out = std::move(v);
    return true;
  }
  static void write(JsonWriter& w, const std::optional<T>& v) {
    if (v) JsonCodec<T>::write(w, *v);
    else w.null();
  }
};

template <class T>
struct JsonCodec<std::vector<T>> {
  static bool read(JsonReader& in, std::vector<T>& out) {
    if (!in.begin_array()) return false;
    out.clear();
    JsonCursor cursor;
    for (;;) {
      bool done;
      if (!in.next_element(cursor, done)) return false;
      if (done) return true;
      T& item = out.emplace_back();
      if (!JsonCodec<T>::read(in, item)) return false;
    }
  }
  static void write(JsonWriter& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& item : v) JsonCodec<T>::write(w, item);
    w.end_array();
  }
};

// Ordered by the keys' bytes; a key given twice keeps its last value.
template <class T>
struct JsonCodec<std::map<std::string, T>> {
  static bool read(JsonReader& in, std::map<std::string, T>& out) {
    if (!in.begin_object()) return false;
    out.clear();
    JsonCursor cursor;
    for (;;) {
      std::string_view key;
      bool done;
      if (!in.next_member(cursor, key, done)) return false;
      if (done) return true;
      std::string name(key);  // the value's strings reuse the reader's scratch text
      T value{};
      if (!JsonCodec<T>::read(in, value)) return false;
      out.insert_or_assign(std::move(name), std::move(value));
    }
  }
  static void write(JsonWriter& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [key, value] : v) {
      w.key(key);
      JsonCodec<T>::write(w, value);
    }
    w.end_object();
  }
};

// ---------------------------------------------------------------------------------------------
// Whole documents

// Reads one JSON document as a T: white space around it, nothing else after it.
template <class T>
JsonResult<T> parse_json(std::string_view text) {
  JsonReader in(text);
  T out{};
  if (!JsonCodec<T>::read(in, out) || !in.end_document()) return in.error();
  return out;
}

// The compact JSON text of a value.
template <class T>
std::string to_json(const T& value, JsonKeyOrder order = JsonKeyOrder::Declared) {
  std::string out;
  JsonWriter w(out, order);
  JsonCodec<T>::write(w, value);
  return out;
}

}  // namespace ptm

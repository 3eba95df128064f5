/*
 * Reads and writes KraEntry, a variant stored as one JSON object whose "type" member names the
 * alternative; a positional array with the tag first is read too. read_entry first tries a single
 * pass, which works when the tag leads. If the tag comes later or a field is wrong, it rewinds,
 * checks the whole entry, then rewinds again and reads the fields. HeldContent sets how the reader
 * counts and where it reports errors during the field reads.
 */
#include "records/kra_manifest.h"

#include <array>

namespace ptm {

namespace {

constexpr std::string_view kTagKey = "type";
// The order must be that of the alternatives in KraEntry's variant: the writer picks the tag by
// index() and read_variant switches on the same position, 0 for Raw, 1 for Tiled.
constexpr std::array<std::string_view, 3> kTags = {"raw", "tiled", "compositePng"};
constexpr std::string_view kTagList = "one of `raw`, `tiled`, `compositePng`";

bool read_tag(JsonReader& in, size_t& tag) {
  if (in.peek() != '"') return in.invalid_type("variant identifier");
  std::string_view text;
  if (!in.read_string(text)) return false;
  for (size_t i = 0; i < kTags.size(); ++i) {
    if (text == kTags[i]) {
      tag = i;
      return true;
    }
  }
  return in.fail_record("unknown variant `" + std::string(text) + "`, expected " + std::string(kTagList));
}

template <class V>
bool read_variant_as(JsonReader& in, JsonCursor& cursor, bool object, bool tag_taken, KraEntry& out) {
  // Read into a local first, so `out` is left alone when a field fails and the entry is read
  // again.
  V v{};
  const bool ok = object ? read_record_members(in, cursor, v, kTagKey, tag_taken) : read_record_elements(in, cursor, v);
  if (ok) out.value = std::move(v);
  return ok;
}

bool read_variant(JsonReader& in, JsonCursor& cursor, size_t tag, bool object, bool tag_taken, KraEntry& out) {
  switch (tag) {
    case 0: return read_variant_as<KraEntry::Raw>(in, cursor, object, tag_taken, out);
    case 1: return read_variant_as<KraEntry::Tiled>(in, cursor, object, tag_taken, out);
    default: return read_variant_as<KraEntry::CompositePng>(in, cursor, object, tag_taken, out);
  }
}

// The first pass over an entry object whose tag need not come first: checks that the entry is
// well-formed and judges its tag the moment it is read.
bool scan_entry_object(JsonReader& in, size_t& tag) {
  if (!in.begin_object()) return false;
  JsonCursor cursor;
  bool have_tag = false;
  for (;;) {
    std::string_view key;
    bool done;
    if (!in.next_member(cursor, key, done)) return false;
    if (done) break;
    if (key == kTagKey) {
      if (have_tag) return in.fail_record("duplicate field `type`");
      // Judged here, so an unknown tag is reported before a syntax error further on in the entry.
      if (!read_tag(in, tag)) return false;
      have_tag = true;
    } else if (!in.skip_value()) {
      return false;
    }
  }
  if (!have_tag) return in.fail_record("missing field `type`");
  return true;
}

// Reads the entry's fields as held-back content: record errors reported at `end`, surplus
// positional values counted.
class HeldContent {
 public:
  HeldContent(JsonReader& in, std::optional<size_t> end) : in_(in), counted_(in.counted()), pin_(in.pin()) {
    in.set_counted(true);
    // Content held inside other held content reports at the outer end.
    if (end && !pin_) in.set_pin(end);
  }
  ~HeldContent() {
    in_.set_counted(counted_);
    in_.set_pin(pin_);
  }
  HeldContent(const HeldContent&) = delete;
  HeldContent& operator=(const HeldContent&) = delete;

 private:
  JsonReader& in_;
  bool counted_;
  std::optional<size_t> pin_;
};

bool read_entry(JsonReader& in, KraEntry& out) {
  const bool object = in.peek() == '{';
  const JsonMark start = in.mark();
  // Our writer puts the tag first, so the fields can be read in the same pass. Should one of
  // them be wrong, the entry is read again the slow way, which reports any syntax error of the
  // whole entry first.
  {
    JsonCursor cursor;
    if (object ? !in.begin_object() : !in.begin_array()) return false;
    std::string_view key;
    bool done;
    if (!(object ? in.next_member(cursor, key, done) : in.next_element(cursor, done))) return false;
    if (done) return in.fail_record("missing field `type`");
    // An array has its tag in the first place; an object takes this path only when its first key
    // is the tag.
    if (!object || key == kTagKey) {
      size_t tag;
      if (!read_tag(in, tag)) return false;
      bool ok;
      {
        // The hold ends with this block, so a second pass starts with the reader's own settings.
        HeldContent held(in, std::nullopt);
        ok = read_variant(in, cursor, tag, object, true, out);
      }
      // A syntax error is final. Only a wrong field goes on to the second reading, since broken
      // JSON later in the entry has to be reported before it.
      if (ok || !in.failed_on_record()) return ok;
    }
  }
  in.rewind(start);
  size_t tag = 0;
  if (object) {
    if (!scan_entry_object(in, tag)) return false;
  } else if (!in.skip_value()) {
    return false;
  }
  // The offset just past the entry, where the held content reports its record errors.
  const size_t end = in.offset();
  in.rewind(start);
  HeldContent held(in, end);
  JsonCursor cursor;
  if (object) {
    if (!in.begin_object()) return false;
    // The tag has not been consumed in this pass, so it is met again among the members.
    return read_variant(in, cursor, tag, true, false, out);
  }
  bool done;
  if (!in.begin_array() || !in.next_element(cursor, done) || !read_tag(in, tag)) return false;
  return read_variant(in, cursor, tag, false, true, out);
}

}  // namespace

const std::string& KraEntry::path() const {
  // Without the spelled-out return type the lambda would return a copy, and the reference handed
  // out would dangle.
  return std::visit([](const auto& e) -> const std::string& { return e.path; }, value);
}

uint32_t KraEntry::crc32() const {
  return std::visit([](const auto& e) { return e.crc32; }, value);
}

uint64_t KraEntry::size() const {
  return std::visit([](const auto& e) { return e.size; }, value);
}

bool JsonCodec<KraEntry>::read(JsonReader& in, KraEntry& out) {
  const int c = in.peek();
  if (c != '{' && c != '[') return in.invalid_type("internally tagged enum KraEntry");
  return read_entry(in, out);
}

void JsonCodec<KraEntry>::write(JsonWriter& w, const KraEntry& entry) {
  w.begin_object();
  w.key(kTagKey);
  w.string(kTags[entry.value.index()]);
  std::visit([&](const auto& v) { write_record_fields(w, v); }, entry.value);
  w.end_object();
}

JsonResult<KraManifest> parse_kra_manifest(std::string_view bytes) { return parse_json<KraManifest>(bytes); }

bool parse_kra_entry(JsonReader& in, KraEntry& out) { return JsonCodec<KraEntry>::read(in, out); }

bool parse_tile_ref(JsonReader& in, TileRef& out) { return JsonCodec<TileRef>::read(in, out); }

bool tiles_json(JsonWriter& w, const std::vector<TileRef>& tiles) {
  // Outside an object a key has no place, so nothing is written and the caller gets false.
  if (!w.in_object()) return false;
  w.key("tiles");
  JsonCodec<std::vector<TileRef>>::write(w, tiles);
  return true;
}

}  // namespace ptm

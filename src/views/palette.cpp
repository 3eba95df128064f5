/*
 * Reads the swatches of four palette formats into one Palette type. The ending of the member name
 * alone picks the reader. The .gpl and .kpl readers step over lines or entries they cannot use,
 * while the .aco and .ase readers take big-endian fields through a bounds-checked cursor and give
 * up when the required structure is cut short. Colours of other models pass through shared
 * conversions that clamp to bytes, and each reader ends in the same step that turns an empty
 * swatch list into none.
 */
#include "views/palette.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "foundation/ascii_text.h"
#include "foundation/core_error.h"
#include "foundation/unicode_text.h"
#include "foundation/utf8.h"
#include "kra/kra_archive.h"
#include "kra/xml_tree.h"

namespace ptm {

namespace {

constexpr std::string_view kKplColorSet = "colorset.xml";

// Every comparison with NaN is false, so a NaN (which an .ase float may be) lands on the lower
// bound instead of travelling on into a conversion to an integer.
double clamp_to(double v, double low, double high) { return v > high ? high : (v >= low ? v : low); }

// Rounding comes before clamping, so 127.5 gives 128 and 255.4 gives 255; NaN survives the
// rounding and then becomes 0.
uint8_t byte_of(double v) { return static_cast<uint8_t>(clamp_to(std::round(v), 0, 255)); }

// Clamp to 0..1, scale to 0..255, round halves away from zero.
uint8_t to_byte(double v) { return byte_of(clamp_to(v, 0, 1) * 255); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A nameless colour is named after its value: 255, 128, 0 becomes "#FF8000".
Swatch make_swatch(std::string name, RgbColor c) {
  if (name.empty()) name = hex_color(c.red, c.green, c.blue);
  return Swatch{std::move(name), c.red, c.green, c.blue};
}

std::optional<Palette> palette_of(uint32_t columns, std::vector<Swatch> swatches) {
  if (swatches.empty()) return std::nullopt;
  return Palette{columns, std::move(swatches)};
}

// A decimal integer with an optional sign and nothing else; "-" only reads into a signed type.
template <class Int>
std::optional<Int> parse_decimal(std::string_view s) {
  const size_t sign = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
  // A digit must follow the sign directly; otherwise "+-5" would lose its plus below and be read
  // as -5.
  if (s.size() <= sign || !is_digit(s[sign])) return std::nullopt;
  // std::from_chars does not accept a leading plus.
  if (s[0] == '+') s.remove_prefix(1);
  Int v{};
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end pointer must reach the end of the text, so "12px" is refused, and so is a number too
  // large for the type.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The ordinary decimal syntax: optional sign, digits with an optional fraction, optional exponent.
// No "inf", "nan" or hexadecimal forms, which the library reader would also take.
std::optional<double> parse_float(std::string_view s) {
  size_t i = 0;
  const bool plus = !s.empty() && s[0] == '+';
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." does
  // not.
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exponent_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  const char* begin = s.data() + (plus ? 1 : 0);
  double v = 0;
  const auto r = std::from_chars(begin, s.data() + s.size(), v, std::chars_format::general);
  // A value out of range, such as "1e999", is an error here and does not become infinity.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// ---- .gpl ----

std::optional<Palette> parse_gpl(ByteView bytes) {
  const std::string_view text = as_text(bytes);
  // One malformed byte refuses the whole file; there is no fallback encoding.
  if (!is_valid_utf8(text)) return std::nullopt;
  uint32_t columns = 0;
  std::vector<Swatch> swatches;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // The start of the next line is fixed before a carriage return is cut off, so the trimming
    // cannot shift it. A last line without a line break moves straight to the end of the text.
    const size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    else if (end > at && text[end - 1] == '\r') --end;
    const std::string line = trim_unicode_space(text.substr(at, end - at));
    at = next;
    if (line.empty() || line[0] == '#') continue;

    constexpr std::string_view kColumns = "Columns:";
    if (line.starts_with(kColumns)) {
      // An unreadable count falls back to 0, and a later "Columns:" line overrides an earlier one.
      columns = parse_decimal<uint32_t>(trim_unicode_space(std::string_view(line).substr(kColumns.size()))).value_or(0);
      continue;
    }
    const std::vector<std::string_view> words = split_unicode_space(line);
    // Header lines need no case of their own: "GIMP Palette" has too few words, and "Name: My
    // Colours" fails at its first number.
    if (words.size() < 3) continue;
    int32_t rgb[3];
    bool numbers = true;
    for (int k = 0; k < 3 && numbers; ++k) {
      const auto v = parse_decimal<int32_t>(words[k]);
      // Numbers outside the byte range are clamped, not refused: 300 becomes 255 and -5 becomes 0.
      if (v) rgb[k] = std::clamp<int32_t>(*v, 0, 255);
      else numbers = false;
    }
    if (!numbers) continue;
    std::string name;
    // The words of the name are joined by single spaces, so runs of spaces inside it collapse.
    for (size_t k = 3; k < words.size(); ++k) {
      if (k > 3) name += ' ';
      name += words[k];
    }
    swatches.push_back(make_swatch(
        std::move(name), {static_cast<uint8_t>(rgb[0]), static_cast<uint8_t>(rgb[1]), static_cast<uint8_t>(rgb[2])}));
  }
  return palette_of(columns, std::move(swatches));
}

// ---- .kpl ----

std::optional<double> float_attribute(const XmlElement& e, std::string_view name) {
  const auto v = e.attribute_value(name);
  if (!v) return std::nullopt;
  return parse_float(*v);
}

// None means either an element that is no known colour or one with a missing or malformed channel;
// the caller then tries the next child.
std::optional<RgbColor> kpl_color(const XmlElement& e) {
  const std::string_view name = e.local_name();
  if (name == "RGB" || name == "sRGB") {
    const auto r = float_attribute(e, "r"), g = float_attribute(e, "g"), b = float_attribute(e, "b");
    if (!r || !g || !b) return std::nullopt;
    return RgbColor{to_byte(*r), to_byte(*g), to_byte(*b)};
  }
  if (name == "Gray" || name == "GRAY") {
    const auto g = float_attribute(e, "g");
    if (!g) return std::nullopt;
    return RgbColor{to_byte(*g), to_byte(*g), to_byte(*g)};
  }
  if (name == "CMYK") {
    const auto c = float_attribute(e, "c"), m = float_attribute(e, "m"), y = float_attribute(e, "y"),
               k = float_attribute(e, "k");
    if (!c || !m || !y || !k) return std::nullopt;
    return cmyk_to_rgb(*c, *m, *y, *k);
  }
  return std::nullopt;
}

std::optional<Palette> parse_kpl(ByteView bytes) {
  auto archive = open_kra_archive(bytes);
  if (!archive) return std::nullopt;
  auto member = archive->open_member(kKplColorSet);
  if (!member) return std::nullopt;
  auto xml_bytes = read_entry_capped(*member);
  if (!xml_bytes) return std::nullopt;
  // The parser takes over a string of its own, so the text is copied and the member's bytes are
  // released before parsing.
  std::string text(as_text(*xml_bytes));
  *xml_bytes = Bytes();
  if (!is_valid_utf8(text)) return std::nullopt;
  // A colour set never needs a document type declaration; refusing them keeps entity tricks out.
  auto doc = parse_xml(std::move(text), CoreError::CorruptKra, "", XmlDoctype::Refused);
  // The size check is what allows element 0 to be read for the column count below.
  if (!doc || doc->size() == 0) return std::nullopt;

  uint32_t columns = 0;
  if (const auto v = doc->element(0).attribute_value("columns")) columns = parse_decimal<uint32_t>(*v).value_or(0);
  std::vector<Swatch> swatches;
  for (const XmlElement& entry : doc->elements()) {
    if (entry.local_name() != "ColorSetEntry") continue;
    std::optional<RgbColor> color;
    // The first child that reads as a colour wins; an entry without one is dropped, name and all.
    for (size_t child : entry.children) {
      color = kpl_color(doc->element(child));
      if (color) break;
    }
    if (!color) continue;
    swatches.push_back(make_swatch(trim_unicode_space(entry.attribute_value("name").value_or("")), *color));
  }
  return palette_of(columns, std::move(swatches));
}

// ---- .aco and .ase: big-endian fields read only where the bytes are seen to exist ----

class BigEndianReader {
 public:
  explicit BigEndianReader(ByteView bytes) : bytes_(bytes) {}

  // The position never passes the end, because each read checks first, so this subtraction cannot
  // wrap.
  size_t remaining() const { return bytes_.size() - pos_; }
  std::optional<uint16_t> u16() {
    if (remaining() < 2) return std::nullopt;
    // The first byte is the high one: 0x12, 0x34 gives 0x1234.
    const uint16_t v = static_cast<uint16_t>((bytes_[pos_] << 8) | bytes_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  std::optional<uint32_t> u32() {
    // Checking all four bytes up front makes both halves certain to exist, and a failed read
    // consumes nothing.
    if (remaining() < 4) return std::nullopt;
    const auto hi = u16();
    const auto lo = u16();
    return (uint32_t{*hi} << 16) | *lo;
  }
  std::optional<double> f32() {
    const auto bits = u32();
    if (!bits) return std::nullopt;
    float f;
    // Copies the bit pattern and does not convert the number: 0x3F800000 becomes 1.0. NaN and
    // infinity can come out of this, so the clamping later on matters.
    std::memcpy(&f, &*bits, sizeof f);
    return static_cast<double>(f);
  }
  // The next `n` bytes, when that many remain.
  std::optional<ByteView> take(uint64_t n) {
    // The comparison is made in 64 bits before the cast, so a huge length cannot shrink into one
    // that seems to fit.
    if (n > remaining()) return std::nullopt;
    const ByteView out = bytes_.subspan(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return out;
  }

 private:
  ByteView bytes_;
  size_t pos_ = 0;
};

// One 16-bit colour space and four 16-bit values: 2 + 4 * 2 = 10.
constexpr size_t kAcoRecordBytes = 10;

struct AcoRecord {
  uint16_t space = 0;
  uint16_t value[4] = {};
};

RgbColor aco_color(const AcoRecord& r) {
  switch (r.space) {
    case 0:
      // The full 16-bit range maps to a byte: 32768 gives 127.502, so 128.
      return {byte_of(r.value[0] / 65535.0 * 255), byte_of(r.value[1] / 65535.0 * 255),
              byte_of(r.value[2] / 65535.0 * 255)};
    case 2: {
      // Inks are stored inverted: 65535 means none.
      double ink[4];
      for (int i = 0; i < 4; ++i) ink[i] = 1 - r.value[i] / 65535.0;
      return cmyk_to_rgb(ink[0], ink[1], ink[2], ink[3]);
    }
    case 8: {
      // Grey runs to 10000 here, not 65535: 5000 gives 127.5, so 128, and larger values clamp to
      // 255.
      const uint8_t grey = byte_of(r.value[0] / 10000.0 * 255);
      return {grey, grey, grey};
    }
    default:
      // Other colour spaces become a middle grey and are not dropped, which keeps names and
      // colours paired by position.
      return {128, 128, 128};
  }
}

std::optional<Palette> parse_aco(ByteView bytes) {
  BigEndianReader in(bytes);
  // An empty optional also differs from 1, so input too short for the field is refused here as
  // well.
  if (in.u16() != 1) return std::nullopt;
  const auto count = in.u16();
  // Proves that all records are present, so the reads in the loop below may be dereferenced
  // unchecked; 3 colours need 30 bytes.
  if (!count || *count == 0 || uint64_t{*count} * kAcoRecordBytes > in.remaining()) return std::nullopt;
  std::vector<AcoRecord> records(*count);
  for (AcoRecord& r : records) {
    r.space = *in.u16();
    for (uint16_t& v : r.value) v = *in.u16();
  }

  // Names come in an optional second section; reading stops at the first record that does not fit,
  // and names past the colours are of no use.
  std::vector<std::string> names;
  // Four bytes cover both the section number and the count, which is why the count can be
  // dereferenced on the next line.
  if (in.remaining() >= 4 && in.u16() == 2) {
    const uint16_t named = *in.u16();
    for (uint16_t i = 0; i < named && names.size() < records.size(); ++i) {
      // The colour is repeated in this section; it is stepped over and only the name is used.
      if (!in.take(kAcoRecordBytes)) break;
      const auto units = in.u32();
      if (!units) break;
      // The length counts two-byte units and is widened before doubling, so a large 32-bit count
      // cannot wrap.
      const auto name = in.take(uint64_t{*units} * 2);
      if (!name) break;
      names.push_back(decode_utf16be_name(*name, name->size()));
    }
  }

  std::vector<Swatch> swatches;
  swatches.reserve(records.size());
  // Colours beyond the last name read get an empty name, which make_swatch replaces with the
  // hexadecimal form.
  for (size_t i = 0; i < records.size(); ++i)
    swatches.push_back(make_swatch(i < names.size() ? std::move(names[i]) : std::string(), aco_color(records[i])));
  return palette_of(0, std::move(swatches));
}

constexpr uint16_t kAseColorEntry = 1;

// The model tag is exactly four characters, so the shorter ones carry a trailing space. A tag not
// listed here, or too few floats, gives none.
std::optional<RgbColor> ase_color(std::string_view model, BigEndianReader& body) {
  auto floats = [&](int n, double* out) {
    for (int i = 0; i < n; ++i) {
      const auto v = body.f32();
      if (!v) return false;
      out[i] = *v;
    }
    return true;
  };
  double v[4];
  if (model == "CMYK") {
    if (!floats(4, v)) return std::nullopt;
    return cmyk_to_rgb(v[0], v[1], v[2], v[3]);
  }
  if (model == "Gray") {
    if (!floats(1, v)) return std::nullopt;
    return RgbColor{to_byte(v[0]), to_byte(v[0]), to_byte(v[0])};
  }
  if (model == "LAB ") {
    if (!floats(3, v)) return std::nullopt;
    return lab_to_rgb(v[0], v[1], v[2]);
  }
  if (model == "RGB ") {
    if (!floats(3, v)) return std::nullopt;
    return RgbColor{to_byte(v[0]), to_byte(v[1]), to_byte(v[2])};
  }
  return std::nullopt;
}

std::optional<Swatch> ase_swatch(ByteView body_bytes) {
  BigEndianReader body(body_bytes);
  const auto units = body.u16();
  if (!units) return std::nullopt;
  const auto name = body.take(uint64_t{*units} * 2);
  if (!name) return std::nullopt;
  const auto model = body.take(4);
  if (!model) return std::nullopt;
  const auto color = ase_color(as_text(*model), body);
  if (!color) return std::nullopt;
  return make_swatch(decode_utf16be_name(*name, name->size()), *color);
}

std::optional<Palette> parse_ase(ByteView bytes) {
  BigEndianReader in(bytes);
  const auto signature = in.take(4);
  // The four bytes after the signature must be present but their content is not looked at.
  if (!signature || as_text(*signature) != "ASEF" || !in.take(4)) return std::nullopt;
  const auto blocks = in.u32();
  if (!blocks) return std::nullopt;
  // The count is not trusted for any reservation: each block must be there to be read.
  std::vector<Swatch> swatches;
  for (uint32_t i = 0; i < *blocks; ++i) {
    const auto type = in.u16();
    const auto length = in.u32();
    // A cut-off block header or body refuses the whole palette, whereas a complete block whose
    // colour cannot be read only loses its own swatch.
    if (!type || !length) return std::nullopt;
    const auto body = in.take(*length);
    if (!body) return std::nullopt;
    // The body has already been taken, so skipping leaves the reader at the start of the next
    // block.
    if (*type != kAseColorEntry) continue;
    if (auto swatch = ase_swatch(*body)) swatches.push_back(std::move(*swatch));
  }
  return palette_of(0, std::move(swatches));
}

}  // namespace

std::optional<Palette> parse_palette(std::string_view member_name, ByteView bytes) {
  // Keeps the subtraction below from wrapping on a name shorter than an ending.
  if (member_name.size() < 4) return std::nullopt;
  const std::string ending = ascii_lowered(member_name.substr(member_name.size() - 4));
  if (ending == ".gpl") return parse_gpl(bytes);
  if (ending == ".kpl") return parse_kpl(bytes);
  if (ending == ".aco") return parse_aco(bytes);
  if (ending == ".ase") return parse_ase(bytes);
  return std::nullopt;
}

std::string hex_color(uint8_t red, uint8_t green, uint8_t blue) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out = "#";
  for (const uint8_t v : {red, green, blue}) {
    out += kDigits[v >> 4];
    out += kDigits[v & 15];
  }
  return out;
}

// Inks run from 0 (none) to 1 (full): c = 0, m = 1, y = 1, k = 0 gives 255, 0, 0, and k = 1 gives
// black whatever the others are.
RgbColor cmyk_to_rgb(double c, double m, double y, double k) {
  return {to_byte((1 - c) * (1 - k)), to_byte((1 - m) * (1 - k)), to_byte((1 - y) * (1 - k))};
}

// Goes from Lab to XYZ, through a matrix to linear RGB, and then through the sRGB curve for each
// channel. l = 100 with a = b = 0 makes fx, fy and fz all 1 and ends in white, 255, 255, 255.
RgbColor lab_to_rgb(double l, double a, double b) {
  const double fy = (l + 16) / 116;
  const double fx = fy + a / 500;
  const double fz = fy - b / 200;
  // The cube and the straight line meet at the threshold, both giving about 0.008856, so there is
  // no jump between them.
  auto f = [](double t) { return t > 0.20689655172413793 ? t * t * t : (t - 0.13793103448275862) * 0.12841854934601665; };
  const double x = f(fx) * 0.9642, y = f(fy), z = f(fz) * 0.8249;
  auto channel = [](double linear) {
    // Colours outside the RGB range are cut per channel before the curve is applied.
    const double v = clamp_to(linear, 0, 1);
    const double encoded = v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 0.4166666666666667) - 0.055;
    return byte_of(encoded * 255);
  };
  return {channel(3.1338561 * x - 1.6168667 * y - 0.4906146 * z),
          channel(-0.9787684 * x + 1.9161415 * y + 0.033454 * z),
          channel(0.0719453 * x - 0.2289914 * y + 1.4052427 * z)};
}

std::string decode_utf16be_name(ByteView bytes, size_t byte_count) {
  // Takes the smaller of the two lengths, and the division drops an odd last byte.
  const size_t units = std::min(byte_count, bytes.size()) / 2;
  auto unit = [&](size_t i) { return static_cast<uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]); };
  std::string out;
  for (size_t i = 0; i < units; ++i) {
    const uint16_t u = unit(i);
    // A zero unit ends the name, so a terminator counted in the stored length does not reach the
    // swatch.
    if (u == 0) break;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const uint16_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Joins a surrogate pair: 0xD83D, 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
        // extra step of the index skips the low half.
        append_utf8(out, 0x10000 + ((uint32_t{u} - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    // A surrogate without its partner becomes U+FFFD, and the unit after it is still read on its
    // own.
    append_utf8(out, u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
  }
  return out;
}

}  // namespace ptm

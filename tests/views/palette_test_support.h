#pragma once

// Small palette files built in the tests: swatch files, swatch exchange files and Krita palette
// archives, with the fields a hostile file would lie about within reach.

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "kra/kra_test_support.h"

namespace ptm::test {

inline void put_u16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

inline void put_u32(Bytes& out, uint32_t v) {
  put_u16(out, static_cast<uint16_t>(v >> 16));
  put_u16(out, static_cast<uint16_t>(v));
}

// ASCII text as big-endian UTF-16 units followed by a zero unit.
inline void put_utf16_name(Bytes& out, const std::string& ascii) {
  for (const char c : ascii) put_u16(out, static_cast<uint8_t>(c));
  put_u16(out, 0);
}

inline Bytes with_u16_at(Bytes b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
  return b;
}

inline Bytes with_u32_at(Bytes b, size_t at, uint32_t v) {
  b = with_u16_at(std::move(b), at, static_cast<uint16_t>(v >> 16));
  return with_u16_at(std::move(b), at + 2, static_cast<uint16_t>(v));
}

// The bytes without their last `n`.
inline Bytes cut(Bytes b, size_t n) {
  b.resize(b.size() - n);
  return b;
}

struct AcoRecord {
  uint16_t space = 0;
  std::array<uint16_t, 4> values{};
};

struct AcoName {
  AcoName(std::string n, std::optional<uint32_t> u = std::nullopt) : name(std::move(n)), units(u) {}
  std::string name;
  std::optional<uint32_t> units;  // the count written before the name; its true length when none
};

// Version-1 records, then (when there are names) a name section of that version.
inline Bytes aco(const std::vector<AcoRecord>& records, const std::vector<AcoName>& names = {},
                 uint16_t name_version = 2) {
  Bytes out;
  auto record = [&](const AcoRecord& r) {
    put_u16(out, r.space);
    for (const uint16_t v : r.values) put_u16(out, v);
  };
  put_u16(out, 1);
  put_u16(out, static_cast<uint16_t>(records.size()));
  for (const AcoRecord& r : records) record(r);
  if (names.empty()) return out;
  put_u16(out, name_version);
  put_u16(out, static_cast<uint16_t>(names.size()));
  for (size_t i = 0; i < names.size(); ++i) {
    record(i < records.size() ? records[i] : AcoRecord{});
    put_u32(out, names[i].units.value_or(static_cast<uint32_t>(names[i].name.size() + 1)));
    put_utf16_name(out, names[i].name);
  }
  return out;
}

struct AseBlock {
  uint16_t type = 1;
  Bytes body;
};

// The body of a colour entry: name, model, floats and a colour type.
inline Bytes ase_color(const std::string& name, const std::string& model, const std::vector<float>& values) {
  Bytes out;
  put_u16(out, static_cast<uint16_t>(name.size() + 1));
  put_utf16_name(out, name);
  out.insert(out.end(), model.begin(), model.end());
  for (const float f : values) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    put_u32(out, bits);
  }
  put_u16(out, 2);
  return out;
}

// The blocks under a header that counts `count` of them (their true number when none).
inline Bytes ase(const std::vector<AseBlock>& blocks, std::optional<uint32_t> count = std::nullopt) {
  Bytes out = to_bytes("ASEF");
  put_u32(out, 0x00010000);
  put_u32(out, count.value_or(static_cast<uint32_t>(blocks.size())));
  for (const AseBlock& b : blocks) {
    put_u16(out, b.type);
    put_u32(out, static_cast<uint32_t>(b.body.size()));
    out.insert(out.end(), b.body.begin(), b.body.end());
  }
  return out;
}

// A Krita palette archive holding the colour set as "colorset.xml".
inline Bytes kpl(const std::string& color_set_xml) {
  return build_archive({{"mimetype", to_bytes("krita/x-colorset"), true}, {"colorset.xml", to_bytes(color_set_xml)}});
}

}  // namespace ptm::test

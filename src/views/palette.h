#pragma once

// Colour palettes read from the members of a document: GIMP-style text palettes (.gpl), Krita's
// palette archives (.kpl), swatch files (.aco) and swatch exchange files (.ase). Every colour ends
// as 8-bit sRGB. Reading never fails with an error: a member that cannot be read as a palette is
// simply no palette.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/bytes.h"

namespace ptm {

struct RgbColor {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;

  bool operator==(const RgbColor&) const = default;
};

// One named colour; the name is never empty (a nameless swatch is named by its colour text).
struct Swatch {
  std::string name;
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;

  bool operator==(const Swatch&) const = default;
};

struct Palette {
  uint32_t columns = 0;           // as the file asks; 0 when it says nothing
  std::vector<Swatch> swatches;   // file order; never empty

  bool operator==(const Palette&) const = default;
};

// The format is chosen by the ASCII-lower-cased name's last four characters (".gpl", ".kpl",
// ".aco", ".ase"); any other name, bytes that do not read as that format, or a file without a
// single readable swatch give none.
std::optional<Palette> parse_palette(std::string_view member_name, ByteView bytes);

// "#RRGGBB" with upper-case hexadecimal digits: the colour text that swatches are compared by.
std::string hex_color(uint8_t red, uint8_t green, uint8_t blue);

// CIE L*a*b* relative to D50 to sRGB.
RgbColor lab_to_rgb(double l, double a, double b);

// Inks from 0 to 1 to sRGB, without a colour profile.
RgbColor cmyk_to_rgb(double c, double m, double y, double k);

// Big-endian UTF-16 units from the start of `bytes`, at most byte_count / 2 of them (never more
// than the bytes hold), up to the first zero unit; an unpaired surrogate becomes U+FFFD.
std::string decode_utf16be_name(ByteView bytes, size_t byte_count);

}  // namespace ptm

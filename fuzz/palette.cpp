// The palette reader over arbitrary bytes under each of the four endings: it never fails, and what
// it returns always holds at least one named swatch.

#include <string>

#include "fuzz_support.h"
#include "views/palette.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kNames[] = {"palettes/p.gpl", "palettes/p.kpl", "palettes/p.aco", "palettes/p.ase"};
  ptm::fuzz::InputSplitter in(data, size);
  const char* name = kNames[in.u8() & 3];
  const auto palette = ptm::parse_palette(name, in.rest());
  if (palette) {
    ptm::fuzz::require(!palette->swatches.empty(), "a palette has swatches");
    for (const ptm::Swatch& s : palette->swatches) ptm::fuzz::require(!s.name.empty(), "every swatch has a name");
  }
  return 0;
}

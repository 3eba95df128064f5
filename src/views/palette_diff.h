#pragma once

// Which swatches of each palette inside a document were added, removed, changed or kept between two
// states of the document. Palette members are paired across the states by a key that ignores letter
// case, folder and a trailing number, so "palettes/Default.kpl" and "palettes/default.2.kpl" are
// compared as one palette. Nothing here reports an error: an unreadable side counts as no palette.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/json.h"
#include "store/repository.h"
#include "views/document_source.h"
#include "views/palette.h"

namespace ptm {

inline constexpr std::string_view kSwatchAdded = "added";
inline constexpr std::string_view kSwatchRemoved = "removed";
inline constexpr std::string_view kSwatchModified = "modified";
inline constexpr std::string_view kSwatchUnchanged = "unchanged";

// One swatch of a compared palette; colours are colour texts ("#RRGGBB").
struct SwatchChange {
  std::string name;                   // the later swatch's name when there is one
  std::optional<std::string> before;  // none for an added swatch
  std::optional<std::string> after;   // none for a removed swatch
  std::string change;                 // one of the four texts above

  bool operator==(const SwatchChange&) const = default;
};

// The object the page receives: `name`, `before`, `after` (null when none), `change`, in that order.
void write_swatch_change(JsonWriter& out, const SwatchChange& change);

// One compared palette.
struct PaletteRecord {
  std::string path;    // "{document path}::{member file name}", the later member's when there is one
  std::string status;  // "A" (no earlier palette), "D" (no later palette) or "M"
  uint32_t columns = 0;
  std::vector<SwatchChange> swatches;

  bool operator==(const PaletteRecord&) const = default;
};

// Whether the ASCII-lower-cased name ends with ".kpl", with a copy of the name: the order in which
// one member of a key is preferred to another.
std::pair<bool, std::string> is_kpl_name(std::string_view member_name);

// The key a palette member is matched by: its file name lower-cased (ASCII), without a palette
// extension and then without a trailing "." and digits.
std::string palette_key(std::string_view member_name);

// Palette key to the member that stands for it on one side.
using PaletteList = std::map<std::string, std::string>;

// Where several members share a key, a ".kpl" member wins, and among members of one kind the
// byte-wise greater name.
PaletteList list_document_palettes(const DocumentSource& source);

// The later palette's swatches in order, each paired with the first unmatched earlier swatch of
// the same name, then the earlier swatches left over as removed; and the columns to show.
std::pair<std::vector<SwatchChange>, uint32_t> compare_palettes(const std::optional<Palette>& earlier,
                                                                const std::optional<Palette>& later);

// The walk over the palette keys of one comparison: the later side's keys, then the keys only the
// earlier side has. The sources must outlive it.
struct PaletteWalk {
  Repository* repo = nullptr;
  std::string document_path;
  const DocumentSource* later = nullptr;
  const DocumentSource* earlier = nullptr;  // none for a document never saved
  PaletteList later_palettes;
  PaletteList earlier_palettes;
  std::vector<std::string> keys;
  size_t next = 0;

  PaletteWalk(Repository& repo, std::string document_path, const DocumentSource& later,
              const DocumentSource* earlier);
};

// The record of the next key that needs one (keys whose members have equal hashes, or that read as
// no palette on both sides, are passed over); none at the end of the walk.
std::optional<PaletteRecord> diff_palette_pair(PaletteWalk& walk);

// Every palette record of a comparison, in the order of the walk.
std::vector<PaletteRecord> diff_document_palettes(Repository& repo, std::string_view document_path,
                                                  const DocumentSource& later, const DocumentSource* earlier);

}  // namespace ptm

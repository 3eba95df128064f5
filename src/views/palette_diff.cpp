/*
 * Turns two states of a document into swatch-level change records. PaletteWalk lists the palettes
 * of both sides once and fixes the order of keys; diff_palette_pair then moves the walk's index
 * forward, passing over keys with nothing to show, and returns one record per call until the keys
 * run out. Within a pair the hashes are compared before any bytes are fetched or parsed, so an
 * untouched palette costs little. diff_document_palettes drains such a walk in one go.
 */
#include "views/palette_diff.h"

#include "foundation/ascii_text.h"
#include "records/file_status.h"

namespace ptm {

namespace {

std::string_view file_name_of(std::string_view member_name) {
  const size_t slash = member_name.rfind('/');
  return slash == std::string_view::npos ? member_name : member_name.substr(slash + 1);
}

std::string color_text(const Swatch& s) { return hex_color(s.red, s.green, s.blue); }

void optional_string(JsonWriter& out, const std::optional<std::string>& text) {
  if (text) out.string(*text);
  else out.null();
}

// A member's palette as read from its own side; a failed read counts as no palette.
std::optional<Palette> read_palette(const PaletteWalk& walk, const DocumentSource& source, const std::string& member) {
  auto bytes = source_entry_bytes(source, *walk.repo, walk.document_path, member);
  // The result can be absent, or present but holding nothing; both must be ruled out before the
  // double dereference below.
  if (!bytes || !*bytes) return std::nullopt;
  return parse_palette(member, **bytes);
}

const std::string* member_of(const PaletteList& list, const std::string& key) {
  const auto it = list.find(key);
  return it == list.end() ? nullptr : &it->second;
}

}  // namespace

void write_swatch_change(JsonWriter& out, const SwatchChange& change) {
  out.begin_object();
  out.key("name");
  out.string(change.name);
  out.key("before");
  optional_string(out, change.before);
  out.key("after");
  optional_string(out, change.after);
  out.key("change");
  out.string(change.change);
  out.end_object();
}

// Pairs compare by the flag first and false sorts before true, so under `<` a .kpl name beats any
// other name, and the copied name only settles ties.
std::pair<bool, std::string> is_kpl_name(std::string_view member_name) {
  return {std::string_view(ascii_lowered(member_name)).ends_with(".kpl"), std::string(member_name)};
}

// "palettes/Default.2.kpl" becomes "default.2.kpl", then "default.2", then "default". One
// extension and one number are removed at most, so "a.1.2.gpl" gives "a.1".
std::string palette_key(std::string_view member_name) {
  std::string key = ascii_lowered(file_name_of(member_name));
  for (const std::string_view ending : {".kpl", ".gpl", ".aco", ".ase"}) {
    if (std::string_view(key).ends_with(ending)) {
      key.resize(key.size() - ending.size());
      break;
    }
  }
  const size_t dot = key.rfind('.');
  // At least one character must follow the dot: for "default." the digit search would start at the
  // end, find nothing, and the dot would be dropped as if a number followed it.
  if (dot != std::string::npos && dot + 1 < key.size() &&
      key.find_first_not_of("0123456789", dot + 1) == std::string::npos)
    key.resize(dot);
  return key;
}

PaletteList list_document_palettes(const DocumentSource& source) {
  PaletteList list;
  for (std::string& member : source_entry_keys(source)) {
    // The key has to be computed first, because the member's text is moved into the list below.
    std::string key = palette_key(member);
    const auto it = list.find(key);
    if (it == list.end()) list.emplace(std::move(key), std::move(member));
    else if (is_kpl_name(it->second) < is_kpl_name(member)) it->second = std::move(member);
  }
  return list;
}

std::pair<std::vector<SwatchChange>, uint32_t> compare_palettes(const std::optional<Palette>& earlier,
                                                                const std::optional<Palette>& later) {
  std::vector<SwatchChange> out;
  // A named empty list, because `before` is a reference and needs something that lives as long as
  // the function when there is no earlier palette.
  const std::vector<Swatch> none;
  const std::vector<Swatch>& before = earlier ? earlier->swatches : none;
  std::vector<bool> matched(before.size(), false);
  if (later) {
    for (const Swatch& s : later->swatches) {
      std::string after = color_text(s);
      // Each earlier swatch is used once. With two earlier "Red" swatches, #FF0000 and #00FF00,
      // and one later "Red" of #00FF00, the first is taken: the result is one modified entry from
      // #FF0000 to #00FF00 and one removed #00FF00.
      size_t i = 0;
      while (i < before.size() && (matched[i] || before[i].name != s.name)) ++i;
      if (i == before.size()) {
        out.push_back({s.name, std::nullopt, std::move(after), std::string(kSwatchAdded)});
        continue;
      }
      matched[i] = true;
      std::string was = color_text(before[i]);
      const std::string_view change = was == after ? kSwatchUnchanged : kSwatchModified;
      out.push_back({s.name, std::move(was), std::move(after), std::string(change)});
    }
  }
  for (size_t i = 0; i < before.size(); ++i)
    if (!matched[i]) out.push_back({before[i].name, color_text(before[i]), std::nullopt, std::string(kSwatchRemoved)});

  // A later palette that states no columns falls back to the earlier one's count, which may itself
  // be 0.
  uint32_t columns = 0;
  if (later && later->columns != 0) columns = later->columns;
  else if (earlier) columns = earlier->columns;
  return {std::move(out), columns};
}

PaletteWalk::PaletteWalk(Repository& r, std::string path, const DocumentSource& later_side,
                         const DocumentSource* earlier_side)
    : repo(&r), document_path(std::move(path)), later(&later_side), earlier(earlier_side) {
  later_palettes = list_document_palettes(*later);
  if (earlier) earlier_palettes = list_document_palettes(*earlier);
  // The lists are ordered maps, so the keys come out sorted within each of the two groups and the
  // records keep a stable order.
  for (const auto& entry : later_palettes) keys.push_back(entry.first);
  for (const auto& entry : earlier_palettes)
    if (!later_palettes.contains(entry.first)) keys.push_back(entry.first);
}

std::optional<PaletteRecord> diff_palette_pair(PaletteWalk& walk) {
  while (walk.next < walk.keys.size()) {
    // The index advances before any `continue`, so a skipped key is not visited again.
    const std::string& key = walk.keys[walk.next++];
    const std::string* later_member = member_of(walk.later_palettes, key);
    const std::string* earlier_member = member_of(walk.earlier_palettes, key);
    if (later_member && earlier_member) {
      const auto later_hash = source_entry_hash(*walk.later, *later_member);
      const auto earlier_hash = source_entry_hash(*walk.earlier, *earlier_member);
      // A hash missing on either side proves nothing, so the pair is then read and compared in
      // full.
      if (later_hash && earlier_hash && *later_hash == *earlier_hash) continue;
    }
    std::optional<Palette> later, earlier;
    if (later_member) later = read_palette(walk, *walk.later, *later_member);
    if (earlier_member) earlier = read_palette(walk, *walk.earlier, *earlier_member);
    if (!later && !earlier) continue;

    auto [swatches, columns] = compare_palettes(earlier, later);
    // The name follows the members, the status follows the palettes that could be read: a later
    // member that does not parse still names a record with the status for deleted.
    const std::string& named = later_member ? *later_member : *earlier_member;
    PaletteRecord record;
    record.path = walk.document_path + "::" + std::string(file_name_of(named));
    record.status = status_letter(!earlier ? FileStatus::Added : !later ? FileStatus::Deleted : FileStatus::Modified);
    record.columns = columns;
    record.swatches = std::move(swatches);
    return record;
  }
  return std::nullopt;
}

std::vector<PaletteRecord> diff_document_palettes(Repository& repo, std::string_view document_path,
                                                  const DocumentSource& later, const DocumentSource* earlier) {
  PaletteWalk walk(repo, std::string(document_path), later, earlier);
  std::vector<PaletteRecord> records;
  while (auto record = diff_palette_pair(walk)) records.push_back(std::move(*record));
  return records;
}

}  // namespace ptm

/*
 * Reduces a layer to values that can be compared with ==: a string of selected attributes and a
 * sorted list of normalized member bytes. The index function reads maindoc.xml once, then gathers
 * both values for each top-level layer that has a uuid. The bytes are kept whole rather than
 * hashed, so a match means equal content, at the cost of holding the layer's data in memory.
 */
#include "versions/layer_identity.h"

#include <algorithm>

#include "kra/kra_archive.h"
#include "kra/tile_block.h"

namespace ptm {

// A missing attribute gives the same text as an empty one. Each attribute name is written even
// without a value, so the fields keep their places.
std::string layer_attr_summary(const XmlElement& layer) {
  static constexpr std::string_view kAttrs[] = {"name", "opacity", "compositeop", "visible", "x", "y"};
  std::string out;
  for (std::string_view attr : kAttrs) {
    // XML text can't contain NUL, so a value can't imitate the border between two fields.
    if (!out.empty()) out += '\0';
    out += attr;
    out += '=';
    out += layer.attribute_value(attr).value_or(std::string_view());
  }
  return out;
}

// Bytes that don't parse as a tile block are returned unchanged, so this has no failure of its
// own.
Bytes canonical_member(ByteView member) {
  auto block = parse_tile_block(member);
  if (!block) return Bytes(member.begin(), member.end());
  // Sorting pointers avoids moving the tile data itself.
  std::vector<const TileData*> tiles;
  tiles.reserve(block->tiles.size());
  for (const TileData& t : block->tiles) tiles.push_back(&t);
  // Orders by x, then y, so a tile at 0,64 comes before one at 64,0. The stable sort leaves tiles
  // at the same position in their stored order.
  std::stable_sort(tiles.begin(), tiles.end(), [](const TileData* a, const TileData* b) {
    return a->x != b->x ? a->x < b->x : a->y < b->y;
  });
  Bytes out(block->header.begin(), block->header.end());
  for (const TileData* t : tiles) {
    // Writing the data size ahead of the data marks where each tile ends. A tile at 64,0 with 5
    // data bytes gets a line that starts with "64,0," and ends with ",5".
    const std::string line = "\n" + std::to_string(t->x) + "," + std::to_string(t->y) + "," + t->compression + "," +
                             std::to_string(t->data.size()) + "\n";
    out.insert(out.end(), line.begin(), line.end());
    out.insert(out.end(), t->data.begin(), t->data.end());
  }
  return out;
}

Result<std::vector<Bytes>> layer_data_digest(ByteView kra, std::string_view image_name, const NameSet& names) {
  std::vector<Bytes> out;
  auto archive = open_kra_archive(kra);
  if (!archive) return std::move(archive).error();
  // Comes after the archive is opened, so an unreadable archive is an error even when no names are
  // asked for.
  if (names.empty()) return out;
  const std::string prefix = layer_folder_prefix(image_name);
  for (uint64_t i = 0; i < archive->member_count(); ++i) {
    auto info = archive->member_info(i);
    if (!info) return std::move(info).error();
    const auto stem = member_stem(info->name, prefix);
    if (!stem || info->is_directory() || !names.contains(std::string(*stem))) continue;
    auto member = archive->open_member(i);
    if (!member) return std::move(member).error();
    auto bytes = read_entry_capped(std::move(*member));
    if (!bytes) return std::move(bytes).error();
    out.push_back(canonical_member(*bytes));
  }
  // Drops the archive order. Equal members are all kept, so two lists match only if they hold the
  // same content the same number of times.
  std::sort(out.begin(), out.end());
  return out;
}

Result<AncestorLayerIndex> ancestor_layer_index(ByteView kra) {
  auto maindoc = member_text(kra, kMaindocName);
  if (!maindoc) return std::move(maindoc).error();
  auto doc = parse_member_xml(*maindoc, CoreError::StashMergeFailed, kAncestorNotUtf8, kAncestorMaindocPrefix);
  if (!doc) return std::move(doc).error();
  auto image = image_element_of(*doc);
  if (!image) return std::move(image).error();
  const std::string image_name = attr_or_empty(*doc, *image, "name");
  auto layers = layers_element_of(*doc, *image);
  if (!layers) return std::move(layers).error();

  AncestorLayerIndex index;
  for (size_t layer : layer_children(*doc, *layers)) {
    const auto uuid = doc->element(layer).attribute_value("uuid");
    // Without a uuid there is nothing to look the layer up by, so it is left out.
    if (!uuid) continue;
    // Opens the archive afresh for each layer; one unreadable member among a layer's files fails
    // the whole index.
    auto contents = layer_data_digest(kra, image_name, attr_value_set(*doc, layer, "filename"));
    if (!contents) return std::move(contents).error();
    index.insert_or_assign(std::string(*uuid),
                           AncestorLayer{layer_attr_summary(doc->element(layer)), std::move(*contents)});
  }
  return index;
}

}  // namespace ptm

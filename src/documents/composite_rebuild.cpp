/*
 * Rebuilds a composite image from its stored tiles, either as PNG data or as decoded samples. Both
 * ways check that the entry is a composite, turn its tiles into sources that read on demand, and
 * pass these with the image's geometry to the assembler. The joined PNG is built on the parts
 * version.
 */
#include "documents/composite_rebuild.h"

#include <vector>

#include "documents/document_objects.h"
#include "foundation/content_hash.h"
#include "kra/composite_png.h"
#include "store/object_reader.h"

namespace ptm {

namespace {

constexpr const char* kNotComposite = "not a composite entry";
constexpr const char* kBadTileHash = "a composite tile has no valid content hash";

}  // namespace

Result<Bytes> fetch_composite_tile(Repository& repo, std::string_view doc_path, std::string_view member,
                                   const TileRef& tile) {
  // The key combines document, member and tile position, while the hash names the content expected
  // there.
  return read_object(repo, tile_key(doc_path, member, tile.x, tile.y), tile.hash);
}

namespace {

Result<std::vector<CompositeTileSource>> composite_sources(Repository& repo, std::string_view doc_path,
                                                           const KraEntry::CompositePng& composite) {
  std::vector<CompositeTileSource> sources;
  sources.reserve(composite.tiles.size());
  for (const TileRef& tile : composite.tiles) {
    // Hashes are checked while the list is built, so one malformed hash fails the rebuild before
    // any tile is read.
    if (!is_content_hash_text(tile.hash)) return CoreError(CoreError::CorruptIndex, kBadTileHash);
    // The source keeps references to the repository, composite and tile, and a view of the
    // document path, so all of them must outlive it. The tile reference points into the entry's
    // own list, not at a loop copy, and stays valid after the loop.
    sources.push_back({tile.x, tile.y, [&repo, doc_path, &composite, &tile] {
                         return fetch_composite_tile(repo, doc_path, composite.path, tile);
                       }});
  }
  return sources;
}

CompositeGeometry geometry_of(const KraEntry::CompositePng& composite) {
  return CompositeGeometry{composite.width, composite.height, composite.color, composite.srgb};
}

}  // namespace

Result<std::vector<Bytes>> rebuild_composite_png_parts(Repository& repo, std::string_view doc_path,
                                                       const KraEntry& entry) {
  const auto* composite = std::get_if<KraEntry::CompositePng>(&entry.value);
  if (!composite) return CoreError(CoreError::CorruptIndex, kNotComposite);
  auto sources = composite_sources(repo, doc_path, *composite);
  if (!sources) return std::move(sources).error();
  return assemble_composite_png_parts(geometry_of(*composite), *sources);
}

// Errors from the parts step are passed on, and joining starts only when every part exists.
Result<Bytes> rebuild_composite_png(Repository& repo, std::string_view doc_path, const KraEntry& entry) {
  auto parts = rebuild_composite_png_parts(repo, doc_path, entry);
  if (!parts) return std::move(parts).error();
  return join_png_parts(std::move(*parts));
}

// Follows the same checks as the PNG parts but ends in samples, with no PNG written in between.
Result<DecodedComposite> rebuild_composite_samples(Repository& repo, std::string_view doc_path,
                                                   const KraEntry& entry) {
  const auto* composite = std::get_if<KraEntry::CompositePng>(&entry.value);
  if (!composite) return CoreError(CoreError::CorruptIndex, kNotComposite);
  auto sources = composite_sources(repo, doc_path, *composite);
  if (!sources) return std::move(sources).error();
  return assemble_composite_samples(geometry_of(*composite), *sources);
}

}  // namespace ptm

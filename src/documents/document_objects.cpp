/*
 * Builds the store keys of a document's manifest, members and tiles on one shared prefix, turns a
 * manifest into bytes, and checks the form of the hashes an entry names. The functions keep no
 * state and read nothing from the store.
 */
#include "documents/document_objects.h"

#include <algorithm>
#include <string>

#include "foundation/content_hash.h"

namespace ptm {

namespace {

// `extra` is the number of bytes the caller appends afterwards, so one reservation covers the
// finished key. For "a.kra" and "manifest" it reserves 4 + 5 + 1 + 8 + 0 = 18 bytes, the length of
// "kra:a.kra:manifest".
ObjectKey document_key(std::string_view doc_path, std::string_view kind, size_t extra) {
  ObjectKey key;
  key.reserve(4 + doc_path.size() + 1 + kind.size() + extra);
  key += "kra:";
  key += doc_path;
  key += ':';
  key += kind;
  return key;
}

// An empty list passes.
bool tiles_valid(const std::vector<TileRef>& tiles) {
  return std::all_of(tiles.begin(), tiles.end(), [](const TileRef& t) { return is_content_hash_text(t.hash); });
}

}  // namespace

ObjectKey manifest_key(std::string_view doc_path) { return document_key(doc_path, "manifest", 0); }

ObjectKey entry_key(std::string_view doc_path, std::string_view member) {
  ObjectKey key = document_key(doc_path, "entry:", member.size());
  key += member;
  return key;
}

ObjectKey tile_key(std::string_view doc_path, std::string_view member, int64_t x, int64_t y) {
  const std::string xs = std::to_string(x);
  const std::string ys = std::to_string(y);
  ObjectKey key = document_key(doc_path, "tile:", member.size() + 1 + xs.size() + 1 + ys.size());
  key += member;
  key += ':';
  key += xs;
  key += ',';
  key += ys;
  return key;
}

Bytes kra_manifest_json(const KraManifest& manifest) { return to_bytes(to_json(manifest)); }

bool entry_hashes_are_valid(const KraEntry& entry) {
  if (const auto* raw = std::get_if<KraEntry::Raw>(&entry.value)) return is_content_hash_text(raw->blob);
  if (const auto* tiled = std::get_if<KraEntry::Tiled>(&entry.value)) return tiles_valid(tiled->tiles);
  // Only the composite alternative is left here; std::get would throw for a further one.
  const auto& composite = std::get<KraEntry::CompositePng>(entry.value);
  return is_content_hash_text(composite.pixels_hash) && tiles_valid(composite.tiles);
}

}  // namespace ptm

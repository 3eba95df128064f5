#pragma once

// The records of a stored document version: the manifest, its entries and their tiles, with the
// JSON form that names each version (its hash is the version's content id).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/content_hash.h"
#include "foundation/json_record.h"

namespace ptm {

// One stored tile of a tile-data member or of the composite image.
struct TileRef {
  int64_t x = 0;
  int64_t y = 0;
  std::string compression;  // as the document wrote it; "raw" for composite tiles
  ContentHash hash;
  bool raw = false;  // the tile object holds decoded pixels instead of the document's payload

  bool operator==(const TileRef&) const = default;
};

// A member stored whole (tag "raw").
struct KraRawEntry {
  std::string path;
  ContentHash blob;
  bool stored = false;  // written back without compression
  uint32_t crc32 = 0;
  uint64_t size = 0;
  bool operator==(const KraRawEntry&) const = default;
};

// A tile-data member stored tile by tile (tag "tiled").
struct KraTiledEntry {
  std::string path;
  std::string header;  // the block's header lines, line feeds included
  std::vector<TileRef> tiles;
  uint32_t crc32 = 0;
  uint64_t size = 0;
  bool operator==(const KraTiledEntry&) const = default;
};

// The composite image as tiles of raw pixel rows (tag "compositePng").
struct KraCompositePngEntry {
  std::string path;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string color;  // "rgb" or "rgba"
  std::optional<uint8_t> srgb;
  ContentHash pixels_hash;
  std::vector<TileRef> tiles;
  uint32_t crc32 = 0;
  uint64_t size = 0;
  bool operator==(const KraCompositePngEntry&) const = default;
};

// One member of the document archive; written with a "type" tag naming its kind.
struct KraEntry {
  using Raw = KraRawEntry;
  using Tiled = KraTiledEntry;
  using CompositePng = KraCompositePngEntry;

  std::variant<Raw, Tiled, CompositePng> value;

  const std::string& path() const;
  uint32_t crc32() const;
  uint64_t size() const;
  bool operator==(const KraEntry&) const = default;
};

struct KraManifest {
  std::vector<KraEntry> entries;  // in the archive's member order

  bool operator==(const KraManifest&) const = default;
};

template <>
struct JsonRecord<TileRef> {
  static constexpr std::string_view kName = "TileRef";
  static constexpr auto kFields = std::make_tuple(
      json_field("x", &TileRef::x), json_field("y", &TileRef::y), json_field("compression", &TileRef::compression),
      json_field("hash", &TileRef::hash), json_field("raw", &TileRef::raw, JsonUse::Optional, JsonWrite::OmitEmpty));
};

template <>
struct JsonRecord<KraEntry::Raw> {
  static constexpr std::string_view kName = "variant KraEntry::Raw";
  static constexpr auto kFields = std::make_tuple(
      json_field("path", &KraEntry::Raw::path), json_field("blob", &KraEntry::Raw::blob),
      json_field("stored", &KraEntry::Raw::stored), json_field("crc32", &KraEntry::Raw::crc32, JsonUse::Optional),
      json_field("size", &KraEntry::Raw::size, JsonUse::Optional));
};

template <>
struct JsonRecord<KraEntry::Tiled> {
  static constexpr std::string_view kName = "variant KraEntry::Tiled";
  static constexpr auto kFields = std::make_tuple(
      json_field("path", &KraEntry::Tiled::path), json_field("header", &KraEntry::Tiled::header),
      json_field("tiles", &KraEntry::Tiled::tiles),
      json_field("crc32", &KraEntry::Tiled::crc32, JsonUse::Optional),
      json_field("size", &KraEntry::Tiled::size, JsonUse::Optional));
};

template <>
struct JsonRecord<KraEntry::CompositePng> {
  using C = KraEntry::CompositePng;
  static constexpr std::string_view kName = "variant KraEntry::CompositePng";
  static constexpr auto kFields = std::make_tuple(
      json_field("path", &C::path), json_field("width", &C::width), json_field("height", &C::height),
      json_field("color", &C::color), json_field("srgb", &C::srgb, JsonUse::Optional, JsonWrite::OmitEmpty),
      json_field("pixels_hash", &C::pixels_hash), json_field("tiles", &C::tiles),
      json_field("crc32", &C::crc32, JsonUse::Optional), json_field("size", &C::size, JsonUse::Optional));
};

// The entry object: "type" first, then its record's fields. Read in either form with the tag
// anywhere; a field error is reported only once the whole entry has proven well-formed, at its
// closing bracket.
template <>
struct JsonCodec<KraEntry> {
  static bool read(JsonReader& in, KraEntry& out);
  static void write(JsonWriter& w, const KraEntry& entry);
};

template <>
struct JsonRecord<KraManifest> {
  static constexpr std::string_view kName = "KraManifest";
  static constexpr auto kFields = std::make_tuple(json_field("entries", &KraManifest::entries));
};

// Reads a stored manifest object's bytes.
JsonResult<KraManifest> parse_kra_manifest(std::string_view bytes);
// One element of `entries`, and one element of a `tiles` array, at the reader.
bool parse_kra_entry(JsonReader& in, KraEntry& out);
bool parse_tile_ref(JsonReader& in, TileRef& out);

// Appends the member "tiles" with its array to the object being written; false, writing
// nothing, when the writer is not inside an object waiting for a key.
[[nodiscard]] bool tiles_json(JsonWriter& w, const std::vector<TileRef>& tiles);

}  // namespace ptm

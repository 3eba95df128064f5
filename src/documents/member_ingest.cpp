#include "documents/member_ingest.h"

#include <utility>

#include "documents/document_objects.h"
#include "foundation/content_hash.h"
#include "foundation/parallel_stage.h"
#include "kra/tile_codec.h"

namespace ptm {

namespace {

constexpr std::string_view kStoredMemberName = "mimetype";
constexpr std::string_view kRawTileCompression = "raw";
// Decoded pixels compress well and are patched against their previous version, so they get the
// better level whatever the key.
constexpr int kDecodedTileLevel = 3;
constexpr uint64_t kDecodedTileMinDelta = 0;

Result<StoreItem> prepare_item(const IngestContext& ctx, ObjectKey key, ByteView bytes, uint64_t min_delta,
                               int level) {
  auto prepared = prepare_object(ctx.repo, key, bytes, min_delta, level);
  if (!prepared) return std::move(prepared).error();
  // The object waits in its batch until the whole batch is stored, and compression leaves room for
  // as many bytes as it was given. A batch counts the member bytes read, not the pixels decoded from
  // them, so each object keeps only what it holds: otherwise a small layer of tiles that decode to
  // the largest tile each would hold gigabytes of that room.
  if (auto* made = std::get_if<PreparedObject::New>(&prepared->outcome); made && made->bytes.capacity() > 2 * made->bytes.size()) {
    made->bytes.shrink_to_fit();
  }
  return StoreItem{std::move(key), std::move(*prepared)};
}

// prepare_object as put_object would call it.
Result<StoreItem> prepare_plain(const IngestContext& ctx, ObjectKey key, ByteView bytes) {
  const int level = compression_level_for(key, bytes);
  return prepare_item(ctx, std::move(key), bytes, kMinDeltaSize, level);
}

Result<IngestedMember> ingest_raw(const IngestContext& ctx, ReadMember member) {
  auto object = prepare_plain(ctx, entry_key(ctx.doc_path, member.name), member.bytes);
  if (!object) return std::move(object).error();
  KraEntry::Raw raw;
  raw.blob = object->prepared.hash();
  raw.stored = member.name == kStoredMemberName;
  raw.crc32 = member.crc32;
  raw.size = member.size;
  raw.path = std::move(member.name);
  IngestedMember out{KraEntry{std::move(raw)}, {}};
  out.objects.push_back(std::move(*object));
  return out;
}

Result<IngestedMember> ingest_tiled(const IngestContext& ctx, ReadMember member) {
  auto block = parse_tile_block(member.bytes);
  if (!block) return std::move(block).error();
  // Tiles are written back in one form only; a member in any other (bytes after the last tile, a
  // DATA count short of the tiles that follow, "+0" or "007" in a descriptor) is kept whole, so it
  // comes back byte for byte.
  if (!writes_back_exactly(*block, member.bytes)) return ingest_raw(ctx, std::move(member));
  Bytes().swap(member.bytes);

  const std::optional<uint64_t> pixel_bytes = tile_pixel_byte_count(block->header);
  const bool deltas = ctx.repo.config().tile_pixel_deltas;
  auto tiles = run_parallel_stage<IngestedTile>(block->tiles.size(), [&](size_t i) {
    auto tile = ingest_tile(ctx, member.name, pixel_bytes, deltas, block->tiles[i]);
    Bytes().swap(block->tiles[i].data);
    return tile;
  });
  if (!tiles) return std::move(tiles).error();

  KraEntry::Tiled tiled;
  tiled.header = std::move(block->header);
  tiled.crc32 = member.crc32;
  tiled.size = member.size;
  tiled.path = std::move(member.name);
  tiled.tiles.reserve(tiles->size());
  IngestedMember out;
  out.objects.reserve(tiles->size());
  for (size_t i = 0; i < tiles->size(); ++i) {
    TileData& source = block->tiles[i];
    IngestedTile& tile = (*tiles)[i];
    tiled.tiles.push_back({source.x, source.y, std::move(source.compression), tile.object.prepared.hash(), tile.raw});
    out.objects.push_back(std::move(tile.object));
  }
  out.entry.value = std::move(tiled);
  return out;
}

Result<IngestedMember> ingest_composite(const IngestContext& ctx, ReadMember member, DecodedComposite image) {
  KraEntry::CompositePng composite;
  composite.width = image.width;
  composite.height = image.height;
  composite.color = composite_color(image.alpha);
  composite.srgb = image.srgb;
  composite.pixels_hash = content_hash(image.pixels);
  composite.crc32 = member.crc32;
  composite.size = member.size;
  composite.path = std::move(member.name);

  const std::vector<CompositeTileOrigin> origins = composite_tile_origins(image.width, image.height);
  auto tiles = run_parallel_stage<StoreItem>(
      origins.size(), [&](size_t i) { return ingest_composite_tile(ctx, composite.path, image, origins[i]); });
  Bytes().swap(image.pixels);
  if (!tiles) return std::move(tiles).error();

  composite.tiles.reserve(origins.size());
  for (size_t i = 0; i < origins.size(); ++i) {
    composite.tiles.push_back({origins[i].x, origins[i].y, std::string(kRawTileCompression), (*tiles)[i].prepared.hash(),
                               false});
  }
  return IngestedMember{KraEntry{std::move(composite)}, std::move(*tiles)};
}

}  // namespace

Result<IngestedMember> ingest_member(const IngestContext& ctx, PendingItem item) {
  if (auto* reused = std::get_if<KraEntry>(&item)) return IngestedMember{std::move(*reused), {}};
  ReadMember member = std::move(std::get<ReadMember>(item));
  if (is_tile_data_block(member.bytes)) return ingest_tiled(ctx, std::move(member));
  if (member.name == kCompositeMemberName) {
    if (auto image = decode_composite_png(member.bytes)) {
      Bytes().swap(member.bytes);
      return ingest_composite(ctx, std::move(member), std::move(*image));
    }
  }
  return ingest_raw(ctx, std::move(member));
}

Result<IngestedTile> ingest_tile(const IngestContext& ctx, std::string_view member,
                                 std::optional<uint64_t> pixel_bytes, bool tile_pixel_deltas, const TileData& tile) {
  ObjectKey key = tile_key(ctx.doc_path, member, tile.x, tile.y);
  if (tile_pixel_deltas && pixel_bytes) {
    // A payload that does not decode is no error: it is kept as the document wrote it.
    if (auto pixels = decode_tile_payload(tile.data, *pixel_bytes)) {
      auto object = prepare_item(ctx, std::move(key), *pixels, kDecodedTileMinDelta, kDecodedTileLevel);
      if (!object) return std::move(object).error();
      return IngestedTile{std::move(*object), true};
    }
  }
  auto object = prepare_plain(ctx, std::move(key), tile.data);
  if (!object) return std::move(object).error();
  return IngestedTile{std::move(*object), false};
}

Result<StoreItem> ingest_composite_tile(const IngestContext& ctx, std::string_view member,
                                        const DecodedComposite& image, CompositeTileOrigin origin) {
  const Bytes rows = cut_composite_tile(image, origin);
  return prepare_plain(ctx, tile_key(ctx.doc_path, member, origin.x, origin.y), rows);
}

}  // namespace ptm

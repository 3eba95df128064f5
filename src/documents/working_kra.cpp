#include "documents/working_kra.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <utility>

#include "kra/kra_archive.h"

namespace ptm {

namespace {

constexpr std::string_view kTileWidthKey = "TILEWIDTH ";
constexpr std::string_view kTileHeightKey = "TILEHEIGHT ";

Result<WorkingEntry> read_working_entry(KraMember& member, bool low_memory) {
  auto bytes = read_entry_capped(member);
  if (!bytes) return std::move(bytes).error();
  const KraMemberInfo& info = member.info();
  if (!is_tile_data_block(*bytes)) {
    return WorkingEntry{WorkingEntry::Plain{info.name, info.index, low_memory ? Bytes() : std::move(*bytes)}};
  }
  auto block = parse_tile_block(*bytes);
  if (!block) return std::move(block).error();
  *bytes = Bytes();
  WorkingEntry::Tiled tiled{info.name, info.index, std::move(block->header), std::move(block->tiles), {}};
  tiled.tile_hashes = hash_tiles(tiled.tiles);
  if (low_memory) {
    for (TileData& tile : tiled.tiles) tile.data = Bytes();
  }
  return WorkingEntry{std::move(tiled)};
}

}  // namespace

const std::string& WorkingEntry::name() const {
  return std::visit([](const auto& e) -> const std::string& { return e.name; }, value);
}

std::vector<ContentHash> hash_tiles(std::span<const TileData> tiles) {
  std::vector<ContentHash> hashes(tiles.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, tiles.size()), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t i = range.begin(); i != range.end(); ++i) hashes[i] = content_hash(tiles[i].data);
  });
  return hashes;
}

Result<ParsedKra> open_working_kra(ByteView kra, bool low_memory) {
  ParsedKra parsed;
  ByteView source = kra;
  if (low_memory) {
    // The archive is opened over the kept copy, so what the caller holds is not needed afterwards.
    parsed.archive.emplace(kra.begin(), kra.end());
    source = *parsed.archive;
  }
  auto archive = open_kra_archive(source);
  if (!archive) return std::move(archive).error();
  for (uint64_t i = 0; i < archive->member_count(); ++i) {
    auto member = archive->open_member(i);
    if (!member) return std::move(member).error();
    if (member->info().is_directory()) continue;
    auto entry = read_working_entry(*member, low_memory);
    if (!entry) return std::move(entry).error();
    parsed.entries.push_back(std::move(*entry));
  }
  return parsed;
}

Result<Bytes> reread_working_member(const ParsedKra& kra, uint64_t index) {
  if (!kra.archive) return kra_archive_error("the document kept no archive");
  auto archive = open_kra_archive(*kra.archive);
  if (!archive) return std::move(archive).error();
  auto member = archive->open_member(index);
  if (!member) return std::move(member).error();
  return read_entry_capped(std::move(*member));
}

std::optional<WorkingMemberBytes> find_working_member(const ParsedKra& kra, std::string_view name) {
  for (const WorkingEntry& entry : kra.entries) {
    const auto* plain = std::get_if<WorkingEntry::Plain>(&entry.value);
    if (!plain || plain->name != name) continue;
    if (!kra.low_memory()) return WorkingMemberBytes(ByteView(plain->bytes));
    auto bytes = reread_working_member(kra, plain->index);
    if (!bytes) return std::nullopt;
    return WorkingMemberBytes(std::move(*bytes));
  }
  return std::nullopt;
}

TileIndex working_tile_index(const ParsedKra& kra) {
  TileIndex index;
  for (const WorkingEntry& entry : kra.entries) {
    const auto* tiled = std::get_if<WorkingEntry::Tiled>(&entry.value);
    if (!tiled) continue;
    TileTable table{header_value(tiled->header, kTileWidthKey), header_value(tiled->header, kTileHeightKey), {}};
    const size_t count = std::min(tiled->tiles.size(), tiled->tile_hashes.size());
    table.tiles.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      table.tiles.push_back({tiled->tiles[i].x, tiled->tiles[i].y, tiled->tile_hashes[i]});
    }
    index.insert_or_assign(std::string_view(tiled->name), std::move(table));
  }
  return index;
}

std::vector<std::string> list_working_members(const ParsedKra& kra) {
  std::vector<std::string> names;
  for (const WorkingEntry& entry : kra.entries) {
    if (const auto* plain = std::get_if<WorkingEntry::Plain>(&entry.value)) names.push_back(plain->name);
  }
  return names;
}

}  // namespace ptm

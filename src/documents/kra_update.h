#pragma once

// The working document rewritten from one stored version into another, taking from the working file
// everything that provably equals the target: whole members copied in compressed form (under the
// target's name, which may differ when layers were added or removed in front of them), and the tiles
// of changed layers that the target stores unchanged at the same position. Only the rest is rebuilt
// from the store.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "documents/kra_rebuild.h"
#include "foundation/bytes.h"
#include "foundation/result.h"
#include "kra/zip_writer.h"
#include "records/kra_manifest.h"
#include "store/repository.h"

namespace ptm {

// One step of the write plan, one per target entry and in its order.
struct CopyStep {
  uint64_t member_index = 0;  // of the working file's member, copied as it is
  std::string_view name;      // the target entry's path, which the copy is written under
};
struct RebuildStep {
  size_t job = 0;  // index into the plan's rebuild jobs
};
using MemberStep = std::variant<CopyStep, RebuildStep>;

// Tile payloads of the working file by tile position, for tiles the target stores unchanged.
using ReusablePayloads = std::map<std::pair<int64_t, int64_t>, Bytes>;

struct RawRebuild {
  std::string name;
  ContentHash blob;
  bool stored = false;
};
struct CompositeRebuild {
  const KraEntry* entry = nullptr;  // the target entry
};
// A tile-data block of the target's header and tiles. Tiles that the current version stores
// unchanged at the same position take their payloads from the working file's member that shares the
// most of them, the one of the same name first (read inside the job, so the members of one batch are
// read in parallel); the rest come from the store.
struct TilePatch {
  std::string name;
  std::string header;
  std::vector<TileRef> tiles;
  ByteView source;                               // the working file's bytes
  std::optional<uint64_t> source_member;         // the member the tiles come from, unchanged since `current`
  const KraEntry::Tiled* current = nullptr;      // the current version's entry for that member
};

struct RebuildJob {
  std::variant<RawRebuild, CompositeRebuild, TilePatch> value;
  uint64_t weight = 0;  // for batching: the target entry's size, at least MIN_MEMBER_WEIGHT
};

// Writes the target version into `sink`, copying from the working file (`source`, its bytes) what the
// current version shares with it. Copied members are trusted on their recorded CRC-32 and size, reused
// tiles on their position and stored hash. Call inside the CPU pool. Errors: those of load_manifest;
// CorruptKra for a working file that is no archive or a member that cannot be copied or opened; the
// errors of read_entry_capped and parse_tile_block for a member whose tiles are reused; the errors of
// the rebuild jobs; CorruptKra from the archive writer, Io from the sink. The caller falls back to a
// whole write on any of them.
Status update_kra_between_versions(Repository& repo, std::string_view doc_path, std::string_view target_id,
                                   std::string_view current_id, ByteView source, ZipSink& sink);
// The same with the working file open for reading. Only what the update looks at is read: the
// archive's directory and local headers, and the members whose tiles are reused; copied members go
// from that file to the sink without passing through memory where the sink can take them so.
Status update_kra_between_versions(Repository& repo, std::string_view doc_path, std::string_view target_id,
                                   std::string_view current_id, int source_fd, ZipSink& sink);

// The member one job writes.
Result<RebuiltMember> rebuild_changed_member(Repository& repo, std::string_view doc_path, const RebuildJob& job);

// A tile as compared between versions: the raw flag takes no part.
struct SortedTile {
  int64_t x = 0;
  int64_t y = 0;
  std::string_view hash;
  std::string_view compression;

  auto operator<=>(const SortedTile&) const = default;
};

// The tiles sorted by x, then y, then hash, then compression, texts compared byte by byte.
std::vector<SortedTile> sorted_tile_list(const std::vector<TileRef>& tiles);

}  // namespace ptm

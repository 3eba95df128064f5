#pragma once

// A working document opened once for comparison: every member read and classified, every tile-data
// block parsed and the content hash of every tile payload computed, so its tiles can be matched against
// a stored version's without decoding pixels.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/content_hash.h"
#include "foundation/result.h"
#include "kra/tile_block.h"

namespace ptm {

// One member of a working document, directory members left out.
struct WorkingEntry {
  // A tile-data block: its header lines, its tiles in block order and, at the same positions, the
  // content hash of each tile's payload. In low-memory mode the payloads are emptied after hashing.
  struct Tiled {
    std::string name;
    uint64_t index = 0;  // position in the archive's directory
    std::string header;
    std::vector<TileData> tiles;
    std::vector<ContentHash> tile_hashes;
  };
  // Any other member with its uncompressed bytes; empty in low-memory mode.
  struct Plain {
    std::string name;
    uint64_t index = 0;
    Bytes bytes;
  };

  std::variant<Tiled, Plain> value;

  const std::string& name() const;
};

// An opened working document. Its members are read and decoded the first time anything asks for
// them, each once, by whichever thread asks first, so threads may share one. A document opened for
// a whole comparison (open_working_kra) has every member decoded before it is handed out.
class ParsedKra {
 public:
  ParsedKra();  // a document without members
  ParsedKra(ParsedKra&&) noexcept;
  ParsedKra& operator=(ParsedKra&&) noexcept;
  ~ParsedKra();

  // The members other than directory entries, in archive order; nothing is decoded to count them.
  size_t size() const;
  // The member's name as the directory records it.
  const std::string& name(size_t i) const;
  // The member read and decoded, the first time only: the errors of read_entry_capped, CorruptKra
  // for a member that cannot be opened, MalformedTileBlock for one that starts "VERSION " but is no
  // valid block. Call inside the CPU pool.
  Result<const WorkingEntry*> entry(size_t i) const;
  // Every member decoded; the first failure in archive order. Call inside the CPU pool.
  Status decode_all() const;
  // Every member, decoded; one that failed keeps only its name. Call inside the CPU pool.
  const std::vector<WorkingEntry>& entries() const;

  bool low_memory() const;
  // The whole archive, kept in low-memory mode so members can be read again on demand; null otherwise.
  const Bytes* archive() const;
  // A member read again from the kept archive by its position in the archive's directory.
  Result<Bytes> reread(uint64_t index) const;
  // How often a member was read from the archive: once for each decoded member, and once more for
  // each read again.
  uint64_t member_reads() const;

 private:
  friend Result<ParsedKra> open_working_kra_lazily(Bytes kra, bool low_memory);
  friend Result<ParsedKra> open_working_kra(ByteView kra, bool low_memory);
  struct State;
  static Result<ParsedKra> open(Bytes owned, ByteView kra, bool low_memory);

  std::unique_ptr<State> state_;
};

// Opens the bytes of a .kra file and decodes every member. Low-memory mode keeps the compressed
// archive, the tile geometry and the hashes instead of uncompressed members. Errors: CorruptKra for
// bytes that are no archive or a member that cannot be opened; the errors of read_entry_capped;
// MalformedTileBlock for a member that starts "VERSION " but is no valid block, in which case nothing
// of the document is returned. Call inside the CPU pool: each block's tiles are hashed in parallel.
Result<ParsedKra> open_working_kra(ByteView kra, bool low_memory);

// Opens the archive's directory only and keeps the bytes; each member is decoded when it is first
// asked for, and its failure is that question's (see ParsedKra::entry). In normal mode the bytes are
// let go once every member is decoded. Errors: CorruptKra for bytes that are no archive.
Result<ParsedKra> open_working_kra_lazily(Bytes kra, bool low_memory);

// The content hash of every tile's payload, in tile order, computed in parallel.
std::vector<ContentHash> hash_tiles(std::span<const TileData> tiles);

// The member at that archive position read again from a low-memory document's kept archive. Going by
// position rather than name finds the same member as the first open did, even where two share a name.
// CorruptKra for a document that kept no archive.
Result<Bytes> reread_working_member(const ParsedKra& kra, uint64_t index);

// Every member of that name decoded; the document's first failure in archive order (decode_all) when
// any of them failed, so that asking for one member fails as opening the whole document would.
Status working_members_ready(const ParsedKra& kra, std::string_view name);

// A member's bytes: a view into the ParsedKra, or a copy read again from its kept archive.
class WorkingMemberBytes {
 public:
  explicit WorkingMemberBytes(ByteView view) : view_(view) {}
  explicit WorkingMemberBytes(Bytes owned) : owned_(std::move(owned)), view_(owned_) {}
  // A moved vector keeps its buffer, so the view stays valid.
  WorkingMemberBytes(WorkingMemberBytes&&) noexcept = default;
  WorkingMemberBytes& operator=(WorkingMemberBytes&&) noexcept = default;
  WorkingMemberBytes(const WorkingMemberBytes&) = delete;
  WorkingMemberBytes& operator=(const WorkingMemberBytes&) = delete;

  ByteView bytes() const { return view_; }

 private:
  Bytes owned_;
  ByteView view_;
};

// The bytes of the first plain member of that name; nothing for a tiled member, a name no plain member
// has, or (low-memory mode) a member that cannot be read again.
std::optional<WorkingMemberBytes> find_working_member(const ParsedKra& kra, std::string_view name);

// One tile of a tile table: its position and the hash that identifies its content.
struct TileTableTile {
  int64_t x = 0;
  int64_t y = 0;
  std::string_view hash;

  bool operator==(const TileTableTile&) const = default;
};

// Hashes a tile by position and content, for maps keyed by where a tile stands and what it holds.
struct TileTableTileHash {
  size_t operator()(const TileTableTile& t) const {
    return std::hash<std::string_view>{}(t.hash) ^ (std::hash<int64_t>{}(t.x) * 31 + std::hash<int64_t>{}(t.y));
  }
};

// The tiles of one tiled member, as a working document and a stored version both give them. Borrows
// its hashes from the document or manifest it was built from.
struct TileTable {
  int64_t tile_width = 0;   // "TILEWIDTH " of the header, 0 when missing or bad
  int64_t tile_height = 0;  // "TILEHEIGHT "
  std::vector<TileTableTile> tiles;  // block order

  bool operator==(const TileTable&) const = default;
};

// Tile tables by member name; names and hashes are borrowed, so the map must not outlive its source.
using TileIndex = std::unordered_map<std::string_view, TileTable>;

// The tile table of every tiled member; a later member of the same name replaces an earlier one.
TileIndex working_tile_index(const ParsedKra& kra);

// The table working_tile_index gives that name, decoding only the members of that name; none when
// no tiled member has it.
std::optional<TileTable> working_tile_table(const ParsedKra& kra, std::string_view name);

// Every member's name in archive order, duplicates included; nothing is decoded.
std::vector<std::string_view> working_member_names(const ParsedKra& kra);

// The names of the plain members in archive order, duplicates included.
std::vector<std::string> list_working_members(const ParsedKra& kra);

}  // namespace ptm

#pragma once

// What one archive member becomes in a stored version: a tile-data block is cut into one object per
// tile, the flattened image into tiles of raw pixels, anything else is kept whole. Objects are only
// prepared here; the snapshot stores a whole batch of them at once.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/result.h"
#include "kra/composite_png.h"
#include "kra/tile_block.h"
#include "records/kra_manifest.h"
#include "store/object_store.h"
#include "store/repository.h"

namespace ptm {

// A member the snapshot has read: its name and what the archive's directory records, and its bytes.
struct ReadMember {
  std::string name;
  uint32_t crc32 = 0;
  uint64_t size = 0;
  Bytes bytes;
};

// The bytes of a member read once more from the document, exactly as they were read before; an error
// when they cannot be had so.
using MemberReread = std::function<Result<Bytes>(const ReadMember&)>;

// Shared by every member of one snapshot; the jobs only read the repository handle.
struct IngestContext {
  Repository& repo;
  std::string_view doc_path;  // the document's repository-relative path, as its version records it
  // When given, a member may let go of the bytes it has passed while it is cut up, and is read again
  // if it must be kept whole after all.
  const MemberReread* reread = nullptr;
};

// One member waiting in a batch: an entry taken over from the previous version unchanged, or a member read.
using PendingItem = std::variant<KraEntry, ReadMember>;

struct IngestedMember {
  KraEntry entry;
  std::vector<StoreItem> objects;  // still to be stored, in the order they were made
};

struct IngestedTile {
  StoreItem object;
  bool raw = false;  // the object holds the decoded pixels rather than the payload
};

// The member's entry and objects. A reused entry comes back unchanged without objects; a member that
// starts "VERSION " must be a valid tile-data block (MalformedTileBlock otherwise), and is cut into
// tiles only when writing the parsed block gives its bytes back exactly; "mergedimage.png"
// at the top of the archive becomes tiles when decode_composite_png takes it; everything else is kept
// whole. Runs on a worker thread and runs the tiles of the member in parallel; errors of
// prepare_object pass through unchanged.
Result<IngestedMember> ingest_member(const IngestContext& ctx, PendingItem item);

// One tile of a tile-data block. With `tile_pixel_deltas` and a known decoded size, a payload that
// decodes to exactly that size is stored as its pixels (offered to the patch builder at any size);
// otherwise the payload is stored as it is.
Result<IngestedTile> ingest_tile(const IngestContext& ctx, std::string_view member,
                                 std::optional<uint64_t> pixel_bytes, bool tile_pixel_deltas, const TileView& tile);

}  // namespace ptm

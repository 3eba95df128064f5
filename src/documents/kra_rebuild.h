#pragma once

// A stored version turned back into a .kra archive, whole or filtered by member name, and single
// members of a stored version or of an archive in memory. Members are rebuilt in parallel, in batches
// bounded by their recorded sizes, and written strictly in manifest order.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/bytes.h"
#include "foundation/content_hash.h"
#include "foundation/files.h"
#include "foundation/result.h"
#include "kra/tile_block.h"
#include "kra/zip_writer.h"
#include "records/kra_manifest.h"
#include "store/repository.h"

namespace ptm {

// A batch grows while the sum of its members' weights stays at or below this (64 MiB).
inline constexpr uint64_t MEMBER_BATCH_BYTES = 0x4000000;
// A member weighs its recorded size, but at least this much (64 KiB).
inline constexpr uint64_t MIN_MEMBER_WEIGHT = 0x10000;
// Written members that are not stored are deflated at the fastest level.
inline constexpr int kMemberDeflateLevel = 1;

// One member ready to be written.
struct RebuiltMember {
  Bytes bytes;       // uncompressed content
  std::string name;  // the entry's path
  bool stored = false;  // write without compression
  // A stored member may come in consecutive parts instead (`bytes` is then empty): a rebuilt
  // composite is written as its encoder made it, without being joined first. Switching the
  // Krita-made 2400 x 2400 painting on to its last save peaked at 36.9 MiB instead of 39.0 MiB
  // (medians of 9 alternating runs, 8 processors).
  std::vector<Bytes> parts;
};

// The weight of a member recorded with this size.
inline uint64_t member_weight(uint64_t size) { return size > MIN_MEMBER_WEIGHT ? size : MIN_MEMBER_WEIGHT; }

// The end of the batch that starts at `begin` over members of these weights: it always holds the first,
// then each next member while the sum stays at most MEMBER_BATCH_BYTES.
size_t member_batch_end(std::span<const uint64_t> weights, size_t begin);

// True when a member's bytes are already compressed data (PNG, ZIP or zstd signature), which gains
// nothing from deflate.
bool starts_compressed(ByteView bytes);

// The whole stored version (content id) of the document into `sink`, starting at its current position.
// Call inside the CPU pool. Errors: those of load_manifest, read_object and rebuild_composite_png,
// unchanged; CorruptKra when the archive writer refuses a member (two of one name) or the finish; Io
// when writing fails. After a failure the sink holds a partial archive.
Status write_stored_kra(Repository& repo, std::string_view doc_path, std::string_view content_id, ZipSink& sink);

// The members whose path the filter accepts, as a complete archive in memory; an archive without
// members when it accepts none. The filter is called once per entry, in order. Call inside the CPU pool.
Result<Bytes> write_kra_filtered(Repository& repo, std::string_view doc_path, std::span<const KraEntry> entries,
                                 const std::function<bool(std::string_view)>& member_filter);

// Writes the stored version over the working file at `target` through "{target}.ptmtmp": written,
// flushed, hashed, then renamed over the target. Returns the hash of the file now at the target. A link
// or file already at the temporary path is removed, never written through. On every failure the
// temporary file is removed and the target is left as it was. Call inside the CPU pool.
Result<ContentHash> restore_kra_atomically(const std::filesystem::path& target, Repository& repo,
                                           std::string_view doc_path, std::string_view content_id,
                                           const Env& env = default_env());

// One member of a stored version by exact name: a Raw member's bytes, the rebuilt PNG of the
// composite; nothing for a tile-data block or a name no entry has. Errors of the store pass through.
Result<std::optional<Bytes>> read_stored_member(Repository& repo, std::string_view doc_path,
                                                const KraManifest& manifest, std::string_view name);

// One member of an archive in memory. CorruptKra for bytes that are no archive and for an absent or
// unopenable member; the errors of read_entry_capped.
Result<Bytes> read_kra_member(ByteView kra, std::string_view name);

// The member of one entry, rebuilt from the store; tiles of a tile-data block in parallel.
Result<RebuiltMember> rebuild_member(Repository& repo, std::string_view doc_path, const KraEntry& entry);

// A member stored whole: its bytes from the store, stored uncompressed when the entry says so or the
// bytes are already compressed data.
Result<RebuiltMember> rebuild_raw_member(Repository& repo, std::string_view doc_path, std::string_view name,
                                         std::string_view blob, bool stored);

// One tile of a tile-data block: its stored payload, or its stored pixels encoded into a payload again.
Result<TileData> rebuild_tile(Repository& repo, std::string_view doc_path, std::string_view member,
                              const TileRef& tile);

// Rebuilt members written as a ZIP archive. Deflate runs inside the parallel rebuild jobs; the members
// reach the writer in order, each stamped with the time it is started.
class RebuiltMemberWriter {
 public:
  explicit RebuiltMemberWriter(ZipSink& sink) : zip_(sink) {}

  // Rebuilds jobs [0, count) in parallel with `rebuild(i)`, then writes them in order, calling
  // `before(i)` (when given) ahead of member i so the caller can put other members between them.
  // Call inside the CPU pool. The first error recorded wins; nothing of the batch is written then.
  Status write_batch(size_t count, const std::function<Result<RebuiltMember>(size_t)>& rebuild,
                     const std::function<Status(size_t)>& before = {});

  ZipWriter& zip() { return zip_; }

 private:
  ZipWriter zip_;
};

}  // namespace ptm

/*
 * Rebuilds the members of a stored version from the object store and writes them as a ZIP archive
 * to a sink, to memory or over a working file. Entries pass as pointers through write_entries,
 * which cuts them into batches by weight. Within a batch, parallel jobs run rebuild_member and
 * then encode_rebuilt, and the writer adds the results one after another in entry order. The
 * archive is complete only after the finish call that follows the last batch. Errors travel up as
 * results and stop the work at the first failing step.
 */
#include "documents/kra_rebuild.h"

#include <algorithm>
#include <initializer_list>
#include <utility>
#include <vector>

#include "documents/composite_rebuild.h"
#include "documents/document_objects.h"
#include "documents/manifest_cache.h"
#include "foundation/crc32.h"
#include "foundation/parallel_stage.h"
#include "foundation/sidecar_write.h"
#include "kra/composite_png.h"
#include "kra/kra_archive.h"
#include "kra/tile_codec.h"
#include "store/object_reader.h"

namespace ptm {

namespace {

// The size test must come first, because std::equal reads as many bytes as the signature has.
bool has_prefix(ByteView bytes, std::initializer_list<uint8_t> sig) {
  return bytes.size() >= sig.size() && std::equal(sig.begin(), sig.end(), bytes.begin());
}

// One rebuilt member, already encoded for the archive, so the writer only copies bytes.
struct EncodedMember {
  std::string name;
  EncodedZipMember encoded;
  std::vector<Bytes> parts;  // of a stored member that came in parts; `encoded` then holds its CRC-32
};

// Takes the result itself, so a failed rebuild passes through unchanged. Stored parts are kept
// apart and only get a checksum; everything else ends up as one buffer that encode_zip_member
// encodes.
Result<EncodedMember> encode_rebuilt(Result<RebuiltMember> member) {
  if (!member) return std::move(member).error();
  if (!member->parts.empty() && member->stored) {
    EncodedMember out{std::move(member->name), {}, std::move(member->parts)};
    // The running CRC-32 is carried from part to part, so it covers the parts as one sequence and
    // depends on their order.
    for (const Bytes& part : out.parts) out.encoded.crc32 = crc32_update(out.encoded.crc32, part);
    return out;
  }
  // Reached with parts only when the member is not stored, since encoding needs its content in one
  // buffer.
  if (!member->parts.empty()) member->bytes = join_png_parts(std::move(member->parts));
  auto encoded = encode_zip_member(std::move(member->bytes), member->stored, kMemberDeflateLevel);
  if (!encoded) return std::move(encoded).error();
  return EncodedMember{std::move(member->name), std::move(*encoded), {}};
}

// Writes the entries batch by batch in their order.
Status write_entries(Repository& repo, std::string_view doc_path, std::span<const KraEntry* const> entries,
                     RebuiltMemberWriter& writer) {
  std::vector<uint64_t> weights;
  weights.reserve(entries.size());
  // The minimum weight also limits the number of members: at 64 KiB each, no more than 1024 fit
  // into a 64 MiB batch.
  for (const KraEntry* entry : entries) weights.push_back(member_weight(entry->size()));
  for (size_t begin = 0; begin < entries.size();) {
    const size_t end = member_batch_end(weights, begin);
    // The job index counts from the start of the batch, so `begin` is added to find the entry.
    auto st = writer.write_batch(end - begin, [&](size_t i) { return rebuild_member(repo, doc_path, *entries[begin + i]); });
    if (!st) return st;
    begin = end;
  }
  return writer.zip().finish();
}

}  // namespace

// With weights of 40, 20 and 10 MiB the first batch ends at 2: 40 + 20 = 60 fits, and 10 is more
// than the 4 left. A first member of 80 MiB forms a batch alone. The result is always past a valid
// `begin`, which keeps the loop in write_entries moving.
size_t member_batch_end(std::span<const uint64_t> weights, size_t begin) {
  if (begin >= weights.size()) return weights.size();
  uint64_t sum = weights[begin];
  size_t end = begin + 1;
  while (end < weights.size()) {
    // Written so that no sum can wrap: weights come from manifests and may be anything.
    if (sum > MEMBER_BATCH_BYTES || weights[end] > MEMBER_BATCH_BYTES - sum) break;
    sum += weights[end];
    ++end;
  }
  return end;
}

bool starts_compressed(ByteView bytes) {
  return has_prefix(bytes, {0x89, 0x50, 0x4E, 0x47}) || has_prefix(bytes, {0x50, 0x4B, 0x03, 0x04}) ||
         has_prefix(bytes, {0x28, 0xB5, 0x2F, 0xFD});
}

Status RebuiltMemberWriter::write_batch(size_t count, const std::function<Result<RebuiltMember>(size_t)>& rebuild,
                                        const std::function<Status(size_t)>& before) {
  // The stage gathers the whole batch before the loop below touches the archive, so a failed job
  // leaves the archive as it was before this batch.
  auto members = run_parallel_stage<EncodedMember>(count, [&](size_t i) { return encode_rebuilt(rebuild(i)); });
  if (!members) return std::move(members).error();
  for (size_t i = 0; i < members->size(); ++i) {
    EncodedMember& member = (*members)[i];
    // Runs once members 0 to i - 1 are in the archive. An error here or in the add below ends the
    // batch with those members already written.
    if (before) {
      if (auto st = before(i); !st) return st;
    }
    auto st = member.parts.empty()
                  ? zip_.add_encoded(member.name, member.encoded.data(dos_time_now()))
                  : zip_.add_stored_parts(member.name, member.encoded.crc32, member.parts, dos_time_now());
    if (!st) return st;
    // Drops the encoded bytes once written, so memory use falls while the rest of the batch is
    // still being written.
    member.encoded.compressed = Bytes();
  }
  return {};
}

Result<TileData> rebuild_tile(Repository& repo, std::string_view doc_path, std::string_view member,
                              const TileRef& tile) {
  auto stored = read_object(repo, tile_key(doc_path, member, tile.x, tile.y), tile.hash);
  if (!stored) return std::move(stored).error();
  // Position and compression name come from the manifest's reference; the stored object supplies
  // only the data.
  TileData out{tile.x, tile.y, tile.compression, {}};
  out.data = tile.raw ? encode_tile_payload(*stored) : std::move(*stored);
  return out;
}

Result<RebuiltMember> rebuild_raw_member(Repository& repo, std::string_view doc_path, std::string_view name,
                                         std::string_view blob, bool stored) {
  auto bytes = read_object(repo, entry_key(doc_path, name), blob);
  if (!bytes) return std::move(bytes).error();
  // Must be decided before the bytes are moved into the result on the next line.
  const bool keep_stored = stored || starts_compressed(*bytes);
  return RebuiltMember{std::move(*bytes), std::string(name), keep_stored, {}};
}

Result<RebuiltMember> rebuild_member(Repository& repo, std::string_view doc_path, const KraEntry& entry) {
  if (const auto* raw = std::get_if<KraEntry::Raw>(&entry.value)) {
    return rebuild_raw_member(repo, doc_path, raw->path, raw->blob, raw->stored);
  }
  if (const auto* tiled = std::get_if<KraEntry::Tiled>(&entry.value)) {
    // When called from write_batch this stage runs inside one of that stage's jobs. Results keep
    // the index order, so the block lists its tiles as the manifest does.
    auto tiles = run_parallel_stage<TileData>(
        tiled->tiles.size(), [&](size_t i) { return rebuild_tile(repo, doc_path, tiled->path, tiled->tiles[i]); });
    if (!tiles) return std::move(tiles).error();
    const TileBlock block{tiled->header, std::move(*tiles)};
    return RebuiltMember{write_tile_block(block), tiled->path, false, {}};
  }
  auto png = rebuild_composite_png_parts(repo, doc_path, entry);
  if (!png) return std::move(png).error();
  // `bytes` stays empty and `stored` is true, which sends the PNG down the parts route of
  // encode_rebuilt without joining it.
  return RebuiltMember{{}, entry.path(), true, std::move(*png)};
}

Status write_stored_kra(Repository& repo, std::string_view doc_path, std::string_view content_id, ZipSink& sink) {
  auto manifest = load_manifest(repo, doc_path, content_id);
  if (!manifest) return std::move(manifest).error();
  std::vector<const KraEntry*> entries;
  entries.reserve((*manifest)->entries.size());
  // The pointers refer into the loaded manifest, so `manifest` has to stay alive until
  // write_entries returns.
  for (const KraEntry& entry : (*manifest)->entries) entries.push_back(&entry);
  RebuiltMemberWriter writer(sink);
  return write_entries(repo, doc_path, entries, writer);
}

Result<Bytes> write_kra_filtered(Repository& repo, std::string_view doc_path, std::span<const KraEntry> entries,
                                 const std::function<bool(std::string_view)>& member_filter) {
  std::vector<const KraEntry*> kept;
  for (const KraEntry& entry : entries) {
    if (member_filter(entry.path())) kept.push_back(&entry);
  }
  MemoryZipSink sink;
  RebuiltMemberWriter writer(sink);
  if (auto st = write_entries(repo, doc_path, kept, writer); !st) return std::move(st).error();
  // The sink is taken only after write_entries has finished the archive.
  return sink.take();
}

Result<ContentHash> restore_kra_atomically(const std::filesystem::path& target, Repository& repo,
                                           std::string_view doc_path, std::string_view content_id,
                                           const Env& env) {
  return write_via_sidecar(
      target,
      [&](int fd) {
        // The sink lives only inside the callback, so it is gone before write_via_sidecar carries
        // on with the file.
        FileZipSink sink(fd);
        return write_stored_kra(repo, doc_path, content_id, sink);
      },
      env);
}

Result<std::optional<Bytes>> read_stored_member(Repository& repo, std::string_view doc_path,
                                                const KraManifest& manifest, std::string_view name) {
  // The first entry with the name decides; a later one of the same name is not looked at.
  for (const KraEntry& entry : manifest.entries) {
    if (entry.path() != name) continue;
    if (const auto* raw = std::get_if<KraEntry::Raw>(&entry.value)) {
      auto bytes = read_object(repo, entry_key(doc_path, raw->path), raw->blob);
      if (!bytes) return std::move(bytes).error();
      return std::optional<Bytes>(std::move(*bytes));
    }
    if (std::holds_alternative<KraEntry::CompositePng>(entry.value)) {
      auto png = rebuild_composite_png(repo, doc_path, entry);
      if (!png) return std::move(png).error();
      return std::optional<Bytes>(std::move(*png));
    }
    // A tile-data block gives the same empty optional as an unknown name, so callers cannot tell
    // the two apart.
    return std::optional<Bytes>();
  }
  return std::optional<Bytes>();
}

// Opens the archive anew on each call, so calls share no reader.
Result<Bytes> read_kra_member(ByteView kra, std::string_view name) {
  auto archive = open_kra_archive(kra);
  if (!archive) return std::move(archive).error();
  auto member = archive->open_member(name);
  if (!member) return std::move(member).error();
  return read_entry_capped(std::move(*member));
}

}  // namespace ptm

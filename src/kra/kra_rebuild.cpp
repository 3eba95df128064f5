/*
 * Turns a stored version of a document back into a ZIP archive: the manifest's entries are read
 * from the repository, rebuilt into member bytes, encoded in parallel batches and then written to
 * a sink one after another. The same route serves a whole version, a filtered selection kept in
 * memory and a restore to disk, which fills a temporary file beside the target and renames it at
 * the end. Batches bound how much is rebuilt at once, and the archive is complete only after the
 * writer's finish() has succeeded. The two single-member readers at the end produce bytes without
 * writing an archive.
 */
#include "kra/kra_rebuild.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <utility>
#include <vector>

#include "foundation/parallel_stage.h"
#include "foundation/unique_fd.h"
#include "kra/composite_rebuild.h"
#include "kra/document_objects.h"
#include "kra/kra_archive.h"
#include "kra/manifest_cache.h"
#include "kra/tile_codec.h"
#include "store/object_reader.h"

namespace ptm {

namespace {

// Appended to the target's full name, so the temporary file lies in the same folder and the rename
// does not have to cross file systems.
constexpr std::string_view kTempSuffix = ".ptmtmp";

// The length is compared first because std::equal would otherwise read past the end of input
// shorter than the signature.
bool has_prefix(ByteView bytes, std::initializer_list<uint8_t> sig) {
  return bytes.size() >= sig.size() && std::equal(sig.begin(), sig.end(), bytes.begin());
}

// One rebuilt member, already encoded for the archive, so the writer only copies bytes.
struct EncodedMember {
  std::string name;
  EncodedZipMember encoded;
};

// Takes the whole Result so that a failed rebuild passes its error on, and so that encoding runs
// in the same parallel task as the rebuild.
Result<EncodedMember> encode_rebuilt(Result<RebuiltMember> member) {
  if (!member) return std::move(member).error();
  auto encoded = encode_zip_member(member->bytes, member->stored, kMemberDeflateLevel);
  if (!encoded) return std::move(encoded).error();
  return EncodedMember{std::move(member->name), std::move(*encoded)};
}

// Writes the entries batch by batch in their order.
Status write_entries(Repository& repo, std::string_view doc_path, std::span<const KraEntry* const> entries,
                     RebuiltMemberWriter& writer) {
  std::vector<uint64_t> weights;
  weights.reserve(entries.size());
  // Weights come from the sizes the manifest records, so batches can be cut before anything is
  // read.
  for (const KraEntry* entry : entries) weights.push_back(member_weight(entry->size()));
  for (size_t begin = 0; begin < entries.size();) {
    const size_t end = member_batch_end(weights, begin);
    // The writer counts from 0 within a batch, hence begin + i: if the first of five entries'
    // batches ends at 3, the next has count 2 and maps 0 and 1 to entries 3 and 4. A failure
    // returns without finish(), and the sink must then be treated as incomplete.
    auto st = writer.write_batch(end - begin, [&](size_t i) { return rebuild_member(repo, doc_path, *entries[begin + i]); });
    if (!st) return st;
    begin = end;
  }
  return writer.zip().finish();
}

// The temporary file of one restore: removed when the restore does not get as far as its rename.
class TempFile {
 public:
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
  // The descriptor is closed before the unlink. A file is removed only if this object created it,
  // so a failed create() leaves alone whatever another process put at the path.
  ~TempFile() {
    fd_.reset();
    if (created_ && !kept_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Whatever stands at the path (a stale temporary file, or a link planted there) is removed first and the
  // file is created exclusively, so the write can never go through a link to some other file.
  Status create() {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return map_io_error(path_, IoError::from_last_errno());
    // O_EXCL makes the open fail if something appears at the path between the unlink and this
    // call.
    fd_ = UniqueFd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd_) return map_io_error(path_, IoError::from_last_errno());
    created_ = true;
    return {};
  }
  Status flush_and_close() {
    // The data must be on disk before the rename, or a crash could leave the target's name on an
    // incomplete file. Errors from close count too, since some file systems report a failed write
    // only then.
    if (::fsync(fd_.get()) != 0) return map_io_error(path_, IoError::from_last_errno());
    if (fd_.close() != 0) return map_io_error(path_, IoError::from_last_errno());
    return {};
  }
  // To be called only once the rename has succeeded; until then the destructor has to clean up.
  void keep() { kept_ = true; }
  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  UniqueFd fd_;
  bool created_ = false;
  bool kept_ = false;
};

}  // namespace

// Returns the index one past the batch that starts at `begin`. For a valid `begin` that is at
// least begin + 1, so callers' loops always advance and an overweight member gets a batch of its
// own. If the limit were 10, weights 6, 4, 1 would give 2 from 0, as 6 + 4 just fills the batch,
// and then 3 from 2.
size_t member_batch_end(std::span<const uint64_t> weights, size_t begin) {
  if (begin >= weights.size()) return weights.size();
  // The first weight is taken unchecked and may exceed the limit; the first half of the test below
  // then stops the loop before the subtraction can wrap.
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

// Checks the first four bytes against three signatures; a match makes rebuild_raw_member store the
// bytes without deflating them. Input shorter than four bytes matches none.
bool starts_compressed(ByteView bytes) {
  return has_prefix(bytes, {0x89, 0x50, 0x4E, 0x47}) || has_prefix(bytes, {0x50, 0x4B, 0x03, 0x04}) ||
         has_prefix(bytes, {0x28, 0xB5, 0x2F, 0xFD});
}

// Rebuilds and encodes the whole batch in parallel, so `rebuild` must be callable from several
// threads at once. Writing happens afterwards on the calling thread, in index order, so a failed
// rebuild leaves the sink without any member of this batch.
Status RebuiltMemberWriter::write_batch(size_t count, const std::function<Result<RebuiltMember>(size_t)>& rebuild) {
  auto members = run_parallel_stage<EncodedMember>(count, [&](size_t i) { return encode_rebuilt(rebuild(i)); });
  if (!members) return std::move(members).error();
  for (EncodedMember& member : *members) {
    auto st = zip_.add_encoded(member.name, member.encoded.data(dos_time_now()));
    if (!st) return st;
    // Frees each member's bytes as soon as they are written instead of holding them until the
    // batch ends.
    member.encoded.compressed = Bytes();
  }
  return {};
}

Result<TileData> rebuild_tile(Repository& repo, std::string_view doc_path, std::string_view member,
                              const TileRef& tile) {
  auto stored = read_object(repo, tile_key(doc_path, member, tile.x, tile.y), tile.hash);
  if (!stored) return std::move(stored).error();
  TileData out{tile.x, tile.y, tile.compression, {}};
  // An object marked raw still has to be encoded as a tile payload; any other is already in that
  // form and is used as read.
  out.data = tile.raw ? encode_tile_payload(*stored) : std::move(*stored);
  return out;
}

Result<RebuiltMember> rebuild_raw_member(Repository& repo, std::string_view doc_path, std::string_view name,
                                         std::string_view blob, bool stored) {
  auto bytes = read_object(repo, entry_key(doc_path, name), blob);
  if (!bytes) return std::move(bytes).error();
  // Decided before the bytes are moved into the result on the next line.
  const bool keep_stored = stored || starts_compressed(*bytes);
  return RebuiltMember{std::move(*bytes), std::string(name), keep_stored};
}

Result<RebuiltMember> rebuild_member(Repository& repo, std::string_view doc_path, const KraEntry& entry) {
  if (const auto* raw = std::get_if<KraEntry::Raw>(&entry.value)) {
    return rebuild_raw_member(repo, doc_path, raw->path, raw->blob, raw->stored);
  }
  if (const auto* tiled = std::get_if<KraEntry::Tiled>(&entry.value)) {
    // Task i rebuilds tile i of the manifest's list, so the block is not tied to the order in
    // which tasks finish.
    auto tiles = run_parallel_stage<TileData>(
        tiled->tiles.size(), [&](size_t i) { return rebuild_tile(repo, doc_path, tiled->path, tiled->tiles[i]); });
    if (!tiles) return std::move(tiles).error();
    const TileBlock block{tiled->header, std::move(*tiles)};
    return RebuiltMember{write_tile_block(block), tiled->path, false};
  }
  // Only the composite kind is left here. Its PNG data is already deflated, so it is marked as
  // stored, while tile blocks above are left to be deflated.
  auto png = rebuild_composite_png(repo, doc_path, entry);
  if (!png) return std::move(png).error();
  return RebuiltMember{std::move(*png), entry.path(), true};
}

Status write_stored_kra(Repository& repo, std::string_view doc_path, std::string_view content_id, ZipSink& sink) {
  auto manifest = load_manifest(repo, doc_path, content_id);
  if (!manifest) return std::move(manifest).error();
  // Pointers into the manifest, which the local `manifest` keeps alive until writing is done.
  std::vector<const KraEntry*> entries;
  entries.reserve((*manifest)->entries.size());
  for (const KraEntry& entry : (*manifest)->entries) entries.push_back(&entry);
  RebuiltMemberWriter writer(sink);
  return write_entries(repo, doc_path, entries, writer);
}

Result<Bytes> write_kra_filtered(Repository& repo, std::string_view doc_path, std::span<const KraEntry> entries,
                                 const std::function<bool(std::string_view)>& member_filter) {
  std::vector<const KraEntry*> kept;
  // Kept entries stay in their given order. When the filter accepts none, the result is a finished
  // archive without members.
  for (const KraEntry& entry : entries) {
    if (member_filter(entry.path())) kept.push_back(&entry);
  }
  MemoryZipSink sink;
  RebuiltMemberWriter writer(sink);
  if (auto st = write_entries(repo, doc_path, kept, writer); !st) return std::move(st).error();
  return sink.take();
}

// Every step that can fail comes no later than the rename, so an error before it leaves the target
// as it was and the temporary file is removed.
Result<ContentHash> restore_kra_atomically(const std::filesystem::path& target, Repository& repo,
                                           std::string_view doc_path, std::string_view content_id,
                                           const RenameFn& rename) {
  std::filesystem::path temp_path = target;
  // Extends the file name rather than adding a path component: picture.kra becomes
  // picture.kra.ptmtmp.
  temp_path += std::string(kTempSuffix);
  TempFile temp(temp_path);
  if (auto st = temp.create(); !st) return std::move(st).error();
  {
    // The inner scope ends the sink's life before the descriptor it writes to is closed.
    FileZipSink sink(temp.fd());
    if (auto st = write_stored_kra(repo, doc_path, content_id, sink); !st) return std::move(st).error();
  }
  if (auto st = temp.flush_and_close(); !st) return std::move(st).error();
  // Hashes the finished file before the rename, while it still has its private name, so the result
  // describes the bytes this call wrote.
  auto hash = file_content_hash(temp.path());
  if (!hash) return std::move(hash).error();
  if (auto e = rename_with_retry(temp.path(), target, rename)) return map_io_error(target, std::move(*e));
  temp.keep();
  // Comes after the rename because it is the folder's changed entry that has to reach the disk.
  sync_folder(target.parent_path());
  return hash;
}

Result<std::optional<Bytes>> read_stored_member(Repository& repo, std::string_view doc_path,
                                                const KraManifest& manifest, std::string_view name) {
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
    // A tiled member gives the same empty optional as a name the manifest lacks, so callers cannot
    // tell the two apart.
    return std::optional<Bytes>();
  }
  return std::optional<Bytes>();
}

// `kra` needs to live only for this call, as the returned bytes are the member's own uncompressed
// data. A missing name is an error here, unlike in read_stored_member.
Result<Bytes> read_kra_member(ByteView kra, std::string_view name) {
  auto archive = open_kra_archive(kra);
  if (!archive) return std::move(archive).error();
  auto member = archive->open_member(name);
  if (!member) return std::move(member).error();
  return read_entry_capped(std::move(*member));
}

}  // namespace ptm

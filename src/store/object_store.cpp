/*
 * Turns content into stored files and chain versions in two phases. Preparing hashes the content,
 * looks for it in the key's chain and otherwise builds a checked patch on the last version or a
 * compressed full copy, all in memory. Writing then puts the file on disk, singly or as a batch,
 * and records the version last, so a failed write leaves no chain entry pointing at a file that
 * was not stored. A base indexed ahead of time only saves work in the first phase.
 */
#include "store/object_store.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <unordered_set>

#include "foundation/zstd_frame.h"
#include "store/binary_patch.h"
#include "store/loose_objects.h"
#include "store/object_reader.h"
#include "store/pack_file.h"

namespace ptm {

namespace {

constexpr int kAlreadyCompressedLevel = 1;
constexpr int kTileLevel = 1;
constexpr int kDefaultLevel = 3;

// PNG, a ZIP local file header, a zstd frame: patching or recompressing such content gains nothing.
constexpr std::array<std::array<uint8_t, 4>, 3> kCompressedPrefixes{{
    {0x89, 0x50, 0x4E, 0x47},
    {0x50, 0x4B, 0x03, 0x04},
    {0x28, 0xB5, 0x2F, 0xFD},
}};

bool is_already_compressed(ByteView data) {
  // The comparison below reads four bytes, so shorter content has to be turned away first.
  if (data.size() < 4) return false;
  return std::any_of(kCompressedPrefixes.begin(), kCompressedPrefixes.end(),
                     [&](const auto& prefix) { return std::memcmp(data.data(), prefix.data(), 4) == 0; });
}

uint64_t chain_limit(const Repository& repo, std::string_view key) {
  const uint64_t limit = repo.config().delta_chain_max;
  // The smaller limit wins: with delta_chain_max at 50 a manifest key gets 5, with it at 3 the
  // manifest key gets 3 as well.
  return key.ends_with(":manifest") ? std::min(limit, kManifestChainMax) : limit;
}

bool may_patch_on(const Repository& repo, std::string_view key, const std::optional<Chain>& chain) {
  // The last version's depth must be below the limit, as the patch adds one. With a limit of 5, a
  // last version at depth 4 takes a patch at depth 5; after that the next version becomes a full
  // copy at depth 0 and a new run starts. A limit of 0 rules out patches.
  return chain && !chain->empty() && chain->back().depth < chain_limit(repo, key);
}

// The patch against `base` as the version after `last`, when it provably rebuilds data.
Result<std::optional<PreparedObject::New>> verified(ByteView base, Result<Bytes> patch, ByteView data,
                                                    const ContentHash& hash, const ObjectVersion& last) {
  if (!patch) return patch.error();
  const auto rebuilds = patch_rebuilds(base, *patch, data);
  if (!rebuilds) return rebuilds.error();
  // A patch that applies but gives other bytes is no error: the empty result makes prepare_object
  // store a full copy. A failure to build or apply the patch is passed on instead.
  if (!*rebuilds) return std::optional<PreparedObject::New>();
  return std::optional(PreparedObject::New{hash, last.hash, last.depth + 1, stored_file_name(hash, last.hash),
                                           std::move(*patch)});
}

// A patch against `last` that provably rebuilds data, or none when the base cannot be rebuilt, is too
// large to index, or the patch does not give data back. `ahead` serves as the base when it is `last`.
Result<std::optional<PreparedObject::New>> verified_patch(Repository& repo, std::string_view key, ByteView data,
                                                          const ContentHash& hash, const ObjectVersion& last,
                                                          const IndexedBase* ahead) {
  // The hash comparison catches an index that went stale because another version was recorded
  // after it was built; the base is then read again from the store. A match saves both rebuilding
  // the base through its own patches and indexing it.
  if (ahead && ahead->hash == last.hash)
    return verified(ahead->base.content(), build_patch(ahead->base, data), data, hash, last);
  const auto base = read_object(repo, key, last.hash);
  // A base that cannot be read does not fail the save, because the full copy stored instead
  // depends on no earlier version.
  if (!base || base->size() > kMaxPatchBaseSize) return std::optional<PreparedObject::New>();
  return verified(*base, build_patch(*base, data), data, hash, last);
}

// Candidates whose files are stored nowhere yet, in input order. Runs on the worker pool.
using NewObjects = std::span<const PreparedObject::New* const>;

std::vector<const PreparedObject::New*> filter_unstored_parallel(Repository& repo, NewObjects candidates) {
  // Elements are char because std::vector<bool> packs several flags into one word, and tasks
  // setting neighbouring flags would race.
  std::vector<char> unstored(candidates.size());
  tbb::parallel_for(size_t{0}, candidates.size(),
                    [&](size_t i) { unstored[i] = !object_file_exists(repo, candidates[i]->file_name); });
  std::vector<const PreparedObject::New*> kept;
  for (size_t i = 0; i < candidates.size(); ++i)
    if (unstored[i]) kept.push_back(candidates[i]);
  return kept;
}

// Loose writes on the worker pool; the first failure (in input order) stops the writes not yet started.
Status write_loose_objects_parallel(const std::filesystem::path& objects_dir, NewObjects files) {
  // Each task writes only its own slot, so the slots need no lock, and they are read only after
  // parallel_for has returned. The flag merely lets later tasks skip their write; files written
  // before a failure are not removed here.
  std::vector<std::optional<CoreError>> errors(files.size());
  std::atomic<bool> failed{false};
  tbb::parallel_for(size_t{0}, files.size(), [&](size_t i) {
    if (failed.load(std::memory_order_relaxed)) return;
    if (auto st = write_loose_object(objects_dir, files[i]->file_name, files[i]->bytes); !st) {
      errors[i] = std::move(st).error();
      failed.store(true, std::memory_order_relaxed);
    }
  });
  for (auto& e : errors)
    if (e) return std::move(*e);
  return {};
}

}  // namespace

const ContentHash& PreparedObject::hash() const {
  return std::visit([](const auto& o) -> const ContentHash& { return o.hash; }, outcome);
}

int compression_level_for(std::string_view key, ByteView data) {
  if (is_already_compressed(data)) return kAlreadyCompressedLevel;
  if (key.find(":tile:") != std::string_view::npos) return kTileLevel;
  return kDefaultLevel;
}

std::optional<IndexedBase> index_next_base(Repository& repo, std::string_view key, uint64_t max_size) {
  const auto chain = repo.objects().chains().versions_of(key);
  if (!may_patch_on(repo, key, chain)) return std::nullopt;
  // The content is rebuilt in full before its size is compared with max_size, so the limit bounds
  // what is indexed, not what is read.
  auto content = read_object(repo, key, chain->back().hash);
  if (!content || content->size() > max_size) return std::nullopt;
  auto base = PatchBase::index(std::move(*content));
  if (!base) return std::nullopt;
  return IndexedBase{chain->back().hash, std::move(*base)};
}

Result<PreparedObject> prepare_object(Repository& repo, std::string_view key, ByteView data, uint64_t min_delta_size,
                                      int level, const IndexedBase* ahead) {
  if (data.size() > kMaxObjectBytes)
    return CoreError::io(IoError::other("content of " + std::to_string(data.size()) + " bytes is larger than the " +
                                        std::to_string(kMaxObjectBytes) + "-byte limit of a stored object"));
  ContentHash hash = content_hash(data);
  const auto chain = repo.objects().chains().versions_of(key);
  // The whole chain is searched, not just its end: saving A, then B, then A again finds the first
  // A and adds no third version.
  if (chain && std::any_of(chain->begin(), chain->end(), [&](const ObjectVersion& v) { return v.hash == hash; }))
    return PreparedObject{PreparedObject::Existing{std::move(hash)}};

  // may_patch_on comes before chain->back() is used, since it also establishes that the chain
  // exists and is not empty.
  if (data.size() >= min_delta_size && !is_already_compressed(data) && may_patch_on(repo, key, chain)) {
    auto patch = verified_patch(repo, key, data, hash, chain->back(), ahead);
    if (!patch) return patch.error();
    if (*patch) return PreparedObject{std::move(**patch)};
  }

  auto frame = zstd_compress(data, level);
  if (!frame) return frame.error();
  // The name is built before the hash is moved into the result; taking it afterwards would read a
  // moved-from hash.
  std::string file_name = stored_file_name(hash, std::nullopt);
  return PreparedObject{PreparedObject::New{std::move(hash), std::nullopt, 0, std::move(file_name), std::move(*frame)}};
}

Result<ContentHash> write_prepared_object(Repository& repo, std::string_view key, const PreparedObject& prepared) {
  const auto* object = prepared.new_object();
  if (!object) return prepared.hash();
  // The same file may already be stored for another key. It is then neither written nor counted
  // again, but this key still gets its version.
  if (!object_file_exists(repo, object->file_name)) {
    if (auto st = write_loose_object(repo.objects().objects_dir(), object->file_name, object->bytes); !st)
      return st.error();
    repo.objects().count_stored(object->bytes.size());
  }
  return repo.objects().chains().record_version(ObjectKey(key), object->version());
}

Result<ContentHash> put_object(Repository& repo, std::string_view key, ByteView data, const IndexedBase* ahead) {
  auto prepared = prepare_object(repo, key, data, kMinDeltaSize, compression_level_for(key, data), ahead);
  if (!prepared) return prepared.error();
  return write_prepared_object(repo, key, *prepared);
}

Result<std::vector<ContentHash>> store_objects_batch(Repository& repo, std::span<const StoreItem> items) {
  const std::filesystem::path objects_dir = repo.objects().objects_dir();
  std::vector<const PreparedObject::New*> candidates;
  // The set holds views of the file names inside the items, so the items must stay unchanged while
  // it is in use. Dropping repeats also keeps two parallel tasks from writing the same file.
  std::unordered_set<std::string_view> names;
  for (const auto& item : items) {
    const auto* object = item.prepared.new_object();
    if (!object) continue;
    // One bad name refuses the whole batch before any lookup or write uses it as a path.
    if (!is_stored_file_name(object->file_name)) return CoreError(CoreError::UnsafePath, object->file_name);
    if (names.insert(object->file_name).second) candidates.push_back(object);
  }

  const auto files = filter_unstored_parallel(repo, candidates);
  uint64_t needed = 0;
  for (const auto* f : files) needed += f->bytes.size();
  // When free space cannot be measured the batch goes ahead; space exactly equal to the need is
  // enough.
  if (const auto available = repo.env().free_space(repo.repo_dir()); available && *available < needed)
    return CoreError::insufficient_disk_space(needed, *available);
  repo.objects().count_stored(needed);

  // 31 new files are written loose, 32 become one pack. A batch with nothing new also comes this
  // way and writes nothing.
  if (files.size() < kPackThreshold) {
    if (auto st = write_loose_objects_parallel(objects_dir, files); !st) return st.error();
  } else {
    std::vector<PackItem> pack;
    pack.reserve(files.size());
    for (const auto* f : files) pack.push_back({f->file_name, f->bytes});
    if (auto st = write_pack(repo.objects().packs(), objects_dir, pack); !st) return st.error();
  }

  std::vector<ContentHash> hashes;
  hashes.reserve(items.size());
  // This walks the items rather than the written files: two keys with the same new full copy share
  // one file, yet each needs its own version and its own hash in the result.
  for (const auto& item : items) {
    if (const auto* object = item.prepared.new_object())
      repo.objects().chains().record_version(item.key, object->version());
    hashes.push_back(item.prepared.hash());
  }
  return hashes;
}

}  // namespace ptm

#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/content_hash.h"
#include "foundation/files.h"
#include "foundation/result.h"
#include "store/binary_patch.h"
#include "store/repository.h"

namespace ptm {

// How one content is to be stored under one key. Preparing writes nothing, so many contents can be
// prepared at once on the worker pool and stored together afterwards.
struct PreparedObject {
  // The key's chain already holds this content: nothing to write, nothing to record.
  struct Existing {
    ContentHash hash;
  };
  // A new version: a full copy (no base, depth 0) or a verified patch against `base`.
  struct New {
    ContentHash hash;
    std::optional<ContentHash> base;
    uint64_t depth = 0;
    std::string file_name;  // "{hash}.full" or "{hash}.{base}.patch"
    Bytes bytes;            // one zstd frame or one binary patch

    ObjectVersion version() const { return {hash, base, depth}; }
  };

  std::variant<Existing, New> outcome;

  const ContentHash& hash() const;
  const New* new_object() const { return std::get_if<New>(&outcome); }
};

// One key and what to store under it, for a batch.
struct StoreItem {
  ObjectKey key;
  PreparedObject prepared;
};

// Content shorter than this is stored whole; callers pass it except for decoded tile pixels (0).
inline constexpr uint64_t kMinDeltaSize = 65536;
// The deepest patch a manifest key gets, whatever the repository allows: manifests are read on every
// listing, so their runs stay short.
inline constexpr uint64_t kManifestChainMax = 5;
// Batches with at least this many new files go into one pack instead of loose files.
inline constexpr size_t kPackThreshold = 32;

// The zstd level of a full copy: 1 for content that is already compressed (PNG, ZIP or zstd prefix)
// and for tiles, which are many and small; 3 for everything else.
int compression_level_for(std::string_view key, ByteView data);

// The last version of a key's chain read and indexed as the base of the key's next patch, before the
// next content is known: the patch then costs only its search. Whoever prepares that content hands
// it to prepare_object, which uses it only while it is still the chain's last version.
struct IndexedBase {
  ContentHash hash;
  PatchBase base;
};

// The base the key's next version would be patched against, indexed; none when the chain has no
// version, allows no deeper patch, or its last version cannot be read or is larger than max_size.
// Reads the chain and object files, writes nothing; safe beside prepare_object of other keys.
std::optional<IndexedBase> index_next_base(Repository& repo, std::string_view key, uint64_t max_size);

// Decides how data is to be stored under key: Existing when any version of the key's chain has its
// hash; a patch against the chain's last version when data is at least min_delta_size bytes, not
// already compressed, the chain limit allows one more level, the base can be rebuilt and the patch
// provably rebuilds data; else a full copy at `level`. Reads the chain and object files, writes and
// records nothing; safe on many threads at once for different keys. Errors: Io for a compression
// failure, a fresh patch the applier rejects, or data over kMaxObjectBytes (it could not be read back).
Result<PreparedObject> prepare_object(Repository& repo, std::string_view key, ByteView data, uint64_t min_delta_size,
                                      int level, const IndexedBase* ahead = nullptr);

// Stores one prepared object as a loose file (unless its file is stored already, packed or loose) and
// records its version; Existing only returns its hash. Counts the bytes written in repo.stored_bytes().
// Runs on the operation's thread. No version is recorded when the write fails.
Result<ContentHash> write_prepared_object(Repository& repo, std::string_view key, const PreparedObject& prepared);

// prepare_object with kMinDeltaSize and compression_level_for, then write_prepared_object. Makes no
// free-space check.
Result<ContentHash> put_object(Repository& repo, std::string_view key, ByteView data,
                               const IndexedBase* ahead = nullptr);

// Stores a batch and returns one hash per item, in input order. Repeated file names and files
// already stored (packed or loose) are written once or not at all; the rest need free space for
// their total size (InsufficientDiskSpace otherwise, before anything is written; measured through
// repo.env()) and are written as loose files in parallel when fewer than kPackThreshold, else as one
// pack. Only after every write succeeded is each New item's version recorded for its key, in input
// order; a failed batch records nothing. Counts the bytes to write in repo.stored_bytes(). Runs on the
// operation's thread, inside the worker pool.
Result<std::vector<ContentHash>> store_objects_batch(Repository& repo, std::span<const StoreItem> items);

}  // namespace ptm

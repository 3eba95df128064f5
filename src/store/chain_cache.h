#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "foundation/result.h"
#include "foundation/text_hash.h"
#include "records/object_version.h"

namespace ptm {

// A shard file that could not be loaded.
struct ChainLoadProblem {
  std::filesystem::path path;  // full path of the shard file
  bool corrupt = false;        // true: read but does not decode; false: exists but could not be read

  bool operator==(const ChainLoadProblem&) const = default;
};

// "chains/{file name}", as messages name a shard file.
std::string shard_file_label(const std::filesystem::path& shard_file);

using ShardKeySet = std::unordered_set<ShardKey, TextHash, std::equal_to<>>;
// Loaded shards by shard key. Each shard is an immutable snapshot: holders of a pointer read it
// without a lock, and the cache copies a shard before changing it while anyone else holds it.
using LoadedShards = std::unordered_map<ShardKey, std::shared_ptr<const ChainShard>, TextHash, std::equal_to<>>;

// The name of the file that stores a version: "{hash}.full" for a full copy, "{hash}.{base}.patch"
// for a patch; the same for loose files and pack entries.
std::string stored_file_name(std::string_view hash, const std::optional<std::string>& base);
inline std::string stored_file_name(const ObjectVersion& v) { return stored_file_name(v.hash, v.base); }

// Appends the versions of `source` whose hash `target` does not hold yet (also counting those just
// appended), keeping target's own order.
void extend_unique_by_key(Chain& target, Chain source);

// The chain shards of one repository handle, loaded on first use and kept for the handle's life,
// with the shards changed since the last save and the files that could not be loaded. Loading a
// shard written under the one-file-per-document layout moves its foreign chains into the shards
// that own them now. The cache never writes files.
//
// The operation's thread and the worker pool's threads call it at once. Locks, always in this
// order: the shards' reader-writer lock, then the dirty set, then the split set or the load problems.
// Movable only while no other thread uses it (a handle is built, then shared); a moved-from cache
// may only be destroyed or assigned to.
class ChainCache {
 public:
  explicit ChainCache(std::filesystem::path chains_dir);
  ~ChainCache();
  ChainCache(ChainCache&&) noexcept;
  ChainCache& operator=(ChainCache&&) noexcept;

  const std::filesystem::path& chains_dir() const;

  // The shard with this key, loaded (and split) on first use; never fails: an unloadable file is an
  // empty shard and a recorded load problem.
  std::shared_ptr<const ChainShard> load_shard(std::string_view shard_key);
  // The shard that holds, or would hold, the key's chain, after the key's document-level shard was
  // loaded so that a chain still stored under the earlier layout has moved to it.
  std::shared_ptr<const ChainShard> shard_for_key(std::string_view key);
  // A copy of the key's chain, or none.
  std::optional<Chain> versions_of(std::string_view key);
  // Appends the version to the key's chain, marks its shard dirty and returns the version's hash.
  std::string record_version(ObjectKey key, ObjectVersion version);
  // stored_file_name of the oldest version of the key with this hash, or none.
  std::optional<std::string> object_file_name_of(std::string_view key, std::string_view hash);

  // What a save and the whole-store rewrite need; each takes its lock alone.
  std::vector<ChainLoadProblem> load_problems() const;  // in the order met
  // The problem of the shard file that holds the key's chain, or held it under the earlier layout;
  // none when neither failed to load.
  std::optional<ChainLoadProblem> load_problem_of(std::string_view key) const;
  size_t dirty_shard_count() const;
  std::vector<ShardKey> dirty_shard_keys() const;
  ShardKeySet split_shard_keys() const;
  // Runs `visit` over the loaded shards under the read lock and returns its status.
  Status with_loaded_shards(const std::function<Status(const LoadedShards&)>& visit) const;
  void clear_dirty_shards();
  void clear_split_shards();
  // Replaces every loaded shard and empties the dirty and split sets; load problems stay.
  void replace_shards(std::map<ShardKey, ChainShard> shards);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ptm

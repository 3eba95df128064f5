#include "store/chain_cache.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "foundation/utf8.h"
#include "records/chain_shard_file.h"
#include "store/object_key.h"

namespace ptm {

struct ChainCache::State {
  explicit State(std::filesystem::path dir) : chains_dir(std::move(dir)) {}

  std::filesystem::path chains_dir;
  mutable std::shared_mutex shards_mutex;
  LoadedShards shards;
  mutable std::mutex dirty_mutex;
  ShardKeySet dirty_shards;
  mutable std::mutex split_mutex;
  ShardKeySet split_shards;
  mutable std::mutex problems_mutex;
  std::vector<ChainLoadProblem> load_problems;

  // Reads a shard's file; a missing file is empty, an unloadable one empty plus a recorded problem.
  // Called with the shards' write lock held (and perhaps the dirty set's).
  ChainShard read_or_empty(std::string_view shard_key) {
    const auto path = shard_file_path(chains_dir, shard_key);
    auto read = read_shard_file(path);
    if (read.ok()) return std::move(*read);
    std::lock_guard lock(problems_mutex);
    load_problems.push_back({path, read.error() == ShardReadFailure::Corrupt});
    return {};
  }

  // Moves the chains of keys that belong elsewhere out of `shard` (the file of `shard_key`) into their
  // own shards, merged by hash with what those hold. Called with the shards' write lock held.
  void split(std::string_view shard_key, ChainShard& shard) {
    std::lock_guard dirty(dirty_mutex);
    for (auto it = shard.begin(); it != shard.end();) {
      if (shard_key_of(it->first) == shard_key) {
        ++it;
        continue;
      }
      auto node = shard.extract(it++);
      const std::string_view target_key = shard_key_of(node.key());
      auto slot = shards.find(target_key);
      if (slot == shards.end()) {
        // Taken as it is: a receiving shard is not split in turn.
        slot = shards.emplace(ShardKey(target_key), std::make_shared<ChainShard>(read_or_empty(target_key))).first;
      }
      extend_unique_by_key(exclusive(slot->second)[node.key()], std::move(node.mapped()));
      mark_dirty(target_key);
    }
    mark_dirty(shard_key);
    std::lock_guard split_lock(split_mutex);
    if (!split_shards.contains(shard_key)) split_shards.emplace(shard_key);
  }

  // The shard of a key whose own and document-level shards are both loaded already, else null: the
  // common path, answered under one read lock. Called with the read or the write lock held.
  const ChainShard* loaded_shard_of(std::string_view own, std::string_view legacy) const {
    const auto it = shards.find(own);
    if (it == shards.end() || (own != legacy && !shards.contains(legacy))) return nullptr;
    return it->second.get();
  }

  // Called with the dirty set's mutex held.
  void mark_dirty(std::string_view shard_key) {
    if (!dirty_shards.contains(shard_key)) dirty_shards.emplace(shard_key);
  }

  // The shard in `slot`, copied first when anyone else holds it, so that their snapshot never
  // changes. Called with the shards' write lock held, so no new holder can appear meanwhile.
  static ChainShard& exclusive(std::shared_ptr<const ChainShard>& slot) {
    if (slot.use_count() != 1) {
      slot = std::make_shared<ChainShard>(*slot);
    } else {
      // The last other holder may have just let go; see its reads before writing.
      std::atomic_thread_fence(std::memory_order_acquire);
    }
    // Every shard is created non-const by this cache and handed out as const only.
    return const_cast<ChainShard&>(*slot);
  }
};

std::string stored_file_name(std::string_view hash, const std::optional<std::string>& base) {
  std::string name(hash);
  if (base) {
    name += '.';
    name += *base;
    name += ".patch";
  } else {
    name += ".full";
  }
  return name;
}

void extend_unique_by_key(Chain& target, Chain source) {
  target.reserve(target.size() + source.size());
  // Chains are short as a rule, and a scan beats building a set; long ones get the set.
  constexpr size_t kScanLimit = 64;
  if (target.size() + source.size() <= kScanLimit) {
    for (auto& v : source) {
      const bool known = std::any_of(target.begin(), target.end(), [&](const ObjectVersion& t) { return t.hash == v.hash; });
      if (!known) target.push_back(std::move(v));
    }
    return;
  }
  // Views into the target's hashes stay valid because the target never reallocates below.
  std::unordered_set<std::string_view> seen;
  seen.reserve(target.size() + source.size());
  for (const auto& v : target) seen.insert(v.hash);
  for (auto& v : source) {
    if (seen.contains(v.hash)) continue;
    target.push_back(std::move(v));
    seen.insert(target.back().hash);
  }
}

ChainCache::ChainCache(std::filesystem::path chains_dir) : state_(std::make_unique<State>(std::move(chains_dir))) {}
ChainCache::~ChainCache() = default;
ChainCache::ChainCache(ChainCache&&) noexcept = default;
ChainCache& ChainCache::operator=(ChainCache&&) noexcept = default;

const std::filesystem::path& ChainCache::chains_dir() const { return state_->chains_dir; }

std::shared_ptr<const ChainShard> ChainCache::load_shard(std::string_view shard_key) {
  State& st = *state_;
  {
    std::shared_lock lock(st.shards_mutex);
    if (auto it = st.shards.find(shard_key); it != st.shards.end()) return it->second;
  }
  std::unique_lock lock(st.shards_mutex);
  if (auto it = st.shards.find(shard_key); it != st.shards.end()) return it->second;
  // The file is read under the write lock: other threads wait rather than read it twice.
  auto shard = std::make_shared<ChainShard>(st.read_or_empty(shard_key));
  for (const auto& entry : *shard) {
    if (shard_key_of(entry.first) != shard_key) {
      st.split(shard_key, *shard);
      break;
    }
  }
  return st.shards.emplace(ShardKey(shard_key), std::move(shard)).first->second;
}

namespace {

const Chain* chain_in(const ChainShard& shard, std::string_view key) {
  const auto it = shard.find(key);
  return it == shard.end() ? nullptr : &it->second;
}

std::optional<Chain> copy_of(const Chain* chain) {
  if (!chain) return std::nullopt;
  return *chain;
}

}  // namespace

std::shared_ptr<const ChainShard> ChainCache::shard_for_key(std::string_view key) {
  const std::string_view own = shard_key_of(key);
  const std::string_view legacy = legacy_shard_key_of(key);
  {
    std::shared_lock lock(state_->shards_mutex);
    if (state_->loaded_shard_of(own, legacy)) return state_->shards.find(own)->second;
  }
  // The document-level file may still hold this key's chain; loading it moves the chain over.
  if (own != legacy) load_shard(legacy);
  return load_shard(own);
}

std::optional<Chain> ChainCache::versions_of(std::string_view key) {
  {
    // Loaded shards are answered in place: no reference is taken, so pool threads looking up keys
    // of one shard share nothing but the read lock.
    std::shared_lock lock(state_->shards_mutex);
    if (const ChainShard* shard = state_->loaded_shard_of(shard_key_of(key), legacy_shard_key_of(key)))
      return copy_of(chain_in(*shard, key));
  }
  // The pointer is a stable snapshot: the chain is copied from it without any lock.
  const auto shard = shard_for_key(key);
  return copy_of(chain_in(*shard, key));
}

std::string ChainCache::record_version(ObjectKey key, ObjectVersion version) {
  State& st = *state_;
  std::string hash = version.hash;
  const ShardKey shard_key(shard_key_of(key));
  // Our own reference is dropped at once, so that normally nobody else holds the shard and no copy
  // is needed below.
  shard_for_key(key);
  std::unique_lock lock(st.shards_mutex);
  const auto it = st.shards.find(shard_key);
  if (it == st.shards.end()) throw std::logic_error("shard just loaded");
  State::exclusive(it->second)[std::move(key)].push_back(std::move(version));
  std::lock_guard dirty(st.dirty_mutex);
  st.mark_dirty(shard_key);
  return hash;
}

std::optional<std::string> ChainCache::object_file_name_of(std::string_view key, std::string_view hash) {
  const auto shard = shard_for_key(key);
  if (const Chain* chain = chain_in(*shard, key)) {
    for (const auto& v : *chain)
      if (v.hash == hash) return stored_file_name(v);
  }
  return std::nullopt;
}

std::vector<ChainLoadProblem> ChainCache::load_problems() const {
  std::lock_guard lock(state_->problems_mutex);
  return state_->load_problems;
}

std::optional<ChainLoadProblem> ChainCache::load_problem_of(std::string_view key) const {
  const auto own = shard_file_path(state_->chains_dir, shard_key_of(key));
  const auto legacy = shard_file_path(state_->chains_dir, legacy_shard_key_of(key));
  std::lock_guard lock(state_->problems_mutex);
  for (const ChainLoadProblem& problem : state_->load_problems)
    if (problem.path == own || problem.path == legacy) return problem;
  return std::nullopt;
}

std::string shard_file_label(const std::filesystem::path& shard_file) {
  return "chains/" + lossy_utf8(shard_file.filename().string());
}

size_t ChainCache::dirty_shard_count() const {
  std::lock_guard lock(state_->dirty_mutex);
  return state_->dirty_shards.size();
}

std::vector<ShardKey> ChainCache::dirty_shard_keys() const {
  std::lock_guard lock(state_->dirty_mutex);
  return {state_->dirty_shards.begin(), state_->dirty_shards.end()};
}

ShardKeySet ChainCache::split_shard_keys() const {
  std::lock_guard lock(state_->split_mutex);
  return state_->split_shards;
}

Status ChainCache::with_loaded_shards(const std::function<Status(const LoadedShards&)>& visit) const {
  std::shared_lock lock(state_->shards_mutex);
  return visit(state_->shards);
}

void ChainCache::clear_dirty_shards() {
  std::lock_guard lock(state_->dirty_mutex);
  state_->dirty_shards.clear();
}

void ChainCache::clear_split_shards() {
  std::lock_guard lock(state_->split_mutex);
  state_->split_shards.clear();
}

void ChainCache::replace_shards(std::map<ShardKey, ChainShard> shards) {
  LoadedShards loaded;
  loaded.reserve(shards.size());
  for (auto& [key, shard] : shards) loaded.emplace(key, std::make_shared<ChainShard>(std::move(shard)));
  State& st = *state_;
  std::unique_lock lock(st.shards_mutex);
  st.shards = std::move(loaded);
  std::lock_guard dirty(st.dirty_mutex);
  st.dirty_shards.clear();
  std::lock_guard split(st.split_mutex);
  st.split_shards.clear();
}

}  // namespace ptm

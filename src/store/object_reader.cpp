#include "store/object_reader.h"

#include <atomic>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/zstd_frame.h"
#include "store/binary_patch.h"
#include "store/loose_objects.h"

namespace ptm {

namespace {

std::string key_at_hash(std::string_view key, std::string_view hash) {
  std::string text(key);
  text += '@';
  text += hash;
  return text;
}

// A chain that is missing, or lacks the version, because its shard file could not be loaded was lost
// with that file, which is then what the error names.
CoreError unless_chain_lost(const Repository& repo, std::string_view key, CoreError otherwise) {
  const auto problem = repo.objects().chains().load_problem_of(key);
  if (!problem) return otherwise;
  return CoreError(CoreError::HistoryDamaged,
                   shard_file_label(problem->path) + (problem->corrupt ? " couldn't be decoded" : " couldn't be read"));
}

const ObjectVersion* find_version(const Chain& chain, std::string_view hash) {
  const auto it = std::find_if(chain.begin(), chain.end(), [&](const ObjectVersion& v) { return v.hash == hash; });
  return it == chain.end() ? nullptr : &*it;
}

// One level of a run of patches: the version and its stored file.
struct Level {
  const ObjectVersion* version;
  Bytes stored;
};

// Reads the stored files from the version with `hash` down its base links, top first, until a full
// copy or a base that `have_base` already holds. Every file is read before anything is decoded, so a
// missing file anywhere is reported before a damaged one further down.
template <class HaveBase>
Result<std::vector<Level>> read_run(Repository& repo, std::string_view key, const Chain& chain, std::string_view hash,
                                    HaveBase&& have_base) {
  std::vector<Level> run;
  std::string_view want = hash;
  for (;;) {
    const ObjectVersion* v = find_version(chain, want);
    if (!v) return unless_chain_lost(repo, key, CoreError(CoreError::ObjectMissing, key_at_hash(key, want)));
    // Base links that lead back to a version already on the way can never reach a full copy.
    if (std::any_of(run.begin(), run.end(), [&](const Level& l) { return l.version == v; }))
      return CoreError(CoreError::CorruptObject, key_at_hash(key, hash));
    auto stored = read_object_file(repo, stored_file_name(*v));
    if (!stored) return stored.error();
    run.push_back({v, std::move(*stored)});
    if (!v->base || have_base(*v->base)) return run;
    want = *v->base;
  }
}

// A level's content from its stored file and, for a patch, its base's content; checked against its hash
// when the repository asks for verified reads.
Result<Bytes> rebuild_level(const Repository& repo, std::string_view key, const Level& level, const Bytes* base) {
  auto content = level.version->base ? apply_patch(*base, level.stored, kMaxObjectBytes)
                                     : zstd_decompress(level.stored, kMaxObjectBytes);
  if (!content) return content.error();
  if (repo.objects().verifies_reads() && content_hash(*content) != level.version->hash)
    return CoreError(CoreError::CorruptObject, key_at_hash(key, level.version->hash));
  return content;
}

bool is_base_in(const Chain& chain, std::string_view hash) {
  return std::any_of(chain.begin(), chain.end(), [&](const ObjectVersion& v) { return v.base && *v.base == hash; });
}

SharedBytes take_cached(RebuiltCache& cache, std::string_view hash) {
  auto& entries = cache.entries;
  const auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == hash; });
  if (it == entries.end()) return nullptr;
  auto entry = std::move(*it);
  entries.erase(it);
  entries.push_back(std::move(entry));
  return entries.back().second;
}

}  // namespace

SharedBytes ObjectMemo::find(std::string_view hash) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(hash);
  return it == entries_.end() ? nullptr : it->second;
}

void ObjectMemo::insert(ContentHash hash, SharedBytes bytes) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::move(hash), std::move(bytes));
}

size_t ObjectMemo::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

Result<Bytes> read_object(Repository& repo, std::string_view key, std::string_view hash) {
  const auto chain = repo.objects().chains().versions_of(key);
  if (!chain) return unless_chain_lost(repo, key, CoreError(CoreError::FileNotTracked, std::string(key)));
  auto run = read_run(repo, key, *chain, hash, [](std::string_view) { return false; });
  if (!run) return run.error();
  Bytes content;
  for (auto level = run->rbegin(); level != run->rend(); ++level) {
    auto rebuilt = rebuild_level(repo, key, *level, &content);
    if (!rebuilt) return rebuilt.error();
    content = std::move(*rebuilt);
    level->stored = Bytes();
  }
  return content;
}

Result<SharedBytes> read_object_cached(Repository& repo, std::string_view key, std::string_view hash,
                                       RebuiltCache& cache) {
  if (auto hit = take_cached(cache, hash)) return hit;
  const auto chain = repo.objects().chains().versions_of(key);
  if (!chain) return unless_chain_lost(repo, key, CoreError(CoreError::FileNotTracked, std::string(key)));
  SharedBytes below;
  auto run = read_run(repo, key, *chain, hash, [&](std::string_view base) {
    below = take_cached(cache, base);
    return below != nullptr;
  });
  if (!run) return run.error();
  for (auto level = run->rbegin(); level != run->rend(); ++level) {
    auto rebuilt = rebuild_level(repo, key, *level, below.get());
    if (!rebuilt) return rebuilt.error();
    below = std::make_shared<const Bytes>(std::move(*rebuilt));
    level->stored = Bytes();
    // Only a version that another one patches against can be asked for as a base later.
    if (is_base_in(*chain, level->version->hash)) remember_rebuilt(cache, level->version->hash, below);
  }
  return below;
}

void remember_rebuilt(RebuiltCache& cache, ContentHash hash, SharedBytes bytes) {
  if (cache.entries.size() >= RebuiltCache::kCapacity) cache.entries.pop_front();
  cache.entries.emplace_back(std::move(hash), std::move(bytes));
}

namespace {
std::atomic<uint64_t> memo_misses{0};
}  // namespace

uint64_t memo_store_reads() { return memo_misses.load(std::memory_order_relaxed); }

Result<SharedBytes> read_object_memo(ObjectMemo& memo, Repository& repo, std::string_view key,
                                     std::string_view hash) {
  if (auto known = memo.find(hash)) return known;
  memo_misses.fetch_add(1, std::memory_order_relaxed);
  auto content = read_object(repo, key, hash);
  if (!content) return content.error();
  auto shared = std::make_shared<const Bytes>(std::move(*content));
  memo.insert(ContentHash(hash), shared);
  return shared;
}

}  // namespace ptm

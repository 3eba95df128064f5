#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "foundation/bytes.h"
#include "foundation/content_hash.h"
#include "foundation/result.h"
#include "foundation/text_hash.h"
#include "store/repository.h"

namespace ptm {

// The largest content a stored version may have: the largest archive member a document may hold.
// Decoding a full copy or applying a patch stops at this size, so a damaged or hostile stored file
// cannot make a read claim more memory than the biggest real object.
inline constexpr uint64_t kMaxObjectBytes = uint64_t{1} << 31;

// Immutable bytes shared by a cache or memo and its callers.
using SharedBytes = std::shared_ptr<const Bytes>;

// Rebuilt bases for one walk over stored versions, most recently used last. Keyed by hash alone, so
// one cache serves a walk over many keys. Belongs to one thread.
struct RebuiltCache {
  static constexpr size_t kCapacity = 4;
  std::deque<std::pair<ContentHash, SharedBytes>> entries;
};

// Content rebuilt during one operation, shared by its worker threads. Unbounded: it lives as long as
// the work at hand.
class ObjectMemo {
 public:
  SharedBytes find(std::string_view hash) const;
  // Replaces any entry another thread inserted for the same hash meanwhile.
  void insert(ContentHash hash, SharedBytes bytes);
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<ContentHash, SharedBytes, TextHash, std::equal_to<>> entries_;
};

// The content of the key's version with this hash, rebuilt from its full copy through every patch above
// it. While the store verifies reads (VerifyScope), every level is checked against the hash it is stored under.
// Errors: FileNotTracked "{key}" (no chain); ObjectMissing "{key}@{hash}" (no such version, here or at
// a base) or the missing file's name; CorruptObject "{key}@{hash}" (a level does not match its hash, or
// the chain's base links go round in a circle); Io (a full copy or patch that cannot be decoded, or
// content over kMaxObjectBytes); the file errors of read_object_file. The first failure on the way
// down the chain wins.
Result<Bytes> read_object(Repository& repo, std::string_view key, std::string_view hash);

// read_object for walks over many versions: a hash found in the cache is returned as cached, without
// any lookup or verification; rebuilt bases come from the cache where they are in it; every version
// rebuilt on the way that some version of the key patches against is remembered.
Result<SharedBytes> read_object_cached(Repository& repo, std::string_view key, std::string_view hash,
                                       RebuiltCache& cache);

// Adds an entry as the most recently used, dropping the least recently used one when the cache is
// full. Call only after a miss: it does not look for the hash.
void remember_rebuilt(RebuiltCache& cache, ContentHash hash, SharedBytes bytes);

// read_object through a memo shared by threads: each hash is normally rebuilt once per memo (two
// threads asking at once may both rebuild it; both get equal content). Nothing is memoised on failure.
Result<SharedBytes> read_object_memo(ObjectMemo& memo, Repository& repo, std::string_view key,
                                     std::string_view hash);

// How many reads read_object_memo has sent to the store in this process (its misses), so callers
// can check that a repeated comparison is answered from caches alone.
uint64_t memo_store_reads();

}  // namespace ptm

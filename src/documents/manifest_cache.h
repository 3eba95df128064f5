#pragma once

// Loaded manifests, shared read-only across the process: a content id always names the same text, so
// an entry never goes stale and only its weight makes it leave.

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/result.h"
#include "records/kra_manifest.h"
#include "store/repository.h"

namespace ptm {

// The cache keeps about this many entry and tile records alive across all its manifests.
inline constexpr uint64_t MANIFEST_CACHE_WEIGHT_LIMIT = 400000;

using SharedManifest = std::shared_ptr<const KraManifest>;

// 1 per entry kept whole, 1 + its tiles per tiled or composite entry.
uint64_t manifest_weight(const KraManifest& manifest);

// True when both name the same folder: "/" and "\" alike, empty components (a trailing separator
// included) ignored, every other component equal byte for byte.
bool same_repo_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// Manifests by repository folder and content id, least recently used first. One mutex guards the
// list; it is never held while a manifest is read or parsed.
class ManifestCache {
 public:
  struct EntryView {
    std::filesystem::path repo_dir;
    std::string hash;
    uint64_t weight = 0;
  };

  // The cached manifest, moved to the most recently used end; null on a miss.
  SharedManifest find(const std::filesystem::path& repo_dir, std::string_view hash);
  // Adds the manifest as the most recently used unless an entry for the key is there already (another
  // thread loaded it meanwhile), which is left exactly where it is. Then, while the total weight
  // passes the limit and more than one entry is left, drops the least recently used.
  void insert(const std::filesystem::path& repo_dir, std::string_view hash, SharedManifest manifest, uint64_t weight);

  // The entries, least recently used first.
  std::vector<EntryView> entries() const;

 private:
  struct Entry {
    std::filesystem::path repo_dir;
    std::string hash;
    SharedManifest manifest;
    uint64_t weight = 0;
  };
  std::list<Entry>::iterator locate(const std::filesystem::path& repo_dir, std::string_view hash);

  mutable std::mutex mutex_;
  std::list<Entry> entries_;
};

// The process's cache, made empty on first use.
ManifestCache& manifest_cache();

// The manifest stored under "kra:{doc}:manifest" at the content id, through the process's cache; with
// verified reads (VerifyScope) the cache is not consulted (the store checks the bytes) but is still filled.
// Errors: those of read_object, unchanged; CorruptIndex with the reader's description and its
// position for bytes that are no readable manifest. A failed load leaves the cache as it was.
Result<SharedManifest> load_manifest(Repository& repo, std::string_view doc_path, std::string_view content_id);
// The same through a cache of the caller's.
Result<SharedManifest> load_manifest(ManifestCache& cache, Repository& repo, std::string_view doc_path,
                                     std::string_view content_id);

}  // namespace ptm

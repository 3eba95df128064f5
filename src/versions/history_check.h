#pragma once

// What in a repository is still in use: the versions the branch tips reach and the stored object
// versions those versions and the set-aside work need, with every base a needed patch is built on.
// Storage cleanup walks strictly (any damage is an error); verification walks leniently (manifests
// that fail to load are collected and the walk goes on). The walk writes nothing.

#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "foundation/content_hash.h"
#include "foundation/result.h"
#include "records/kra_manifest.h"
#include "records/object_version.h"
#include "store/object_reader.h"
#include "store/repository.h"

namespace ptm {

// One stored object version: its key and its content hash.
using ObjectRef = std::pair<ObjectKey, ContentHash>;

struct HistoryWalk {
  std::vector<std::pair<std::string, std::string>> manifest_problems;  // (path, message), lenient only
  std::unordered_set<std::string> live_commits;  // ids reached from the tips, also ids the history lacks
  std::set<ObjectRef> live_objects;              // needed versions, patch bases included
  ChainShard chains;                             // every chain as the chain files on disk hold it
};

// Walks the history. Strict mode fails with HistoryDamaged for a handle with a history note, a
// current branch missing from the table, or a branch reaching an id the history lacks, and with the
// error of the first live manifest that does not load. Lenient mode fails with nothing.
Result<HistoryWalk> check_history(Repository& repo, bool lenient);

// The manifest stored for the document at `path` under the content id, read through the caller's
// cache of rebuilt versions (never through the process's manifest cache). The store's errors come
// back unchanged; bytes that are no manifest give CorruptIndex with the reader's message and place.
Result<KraManifest> load_kra_manifest(Repository& repo, std::string_view path, std::string_view content_id,
                                      RebuiltCache& cache);

// The object versions one manifest names, in entry order: a whole member's entry key with its blob,
// and every tile's key with the tile's hash. Pairs may repeat.
std::vector<ObjectRef> manifest_object_keys(std::string_view path, const KraManifest& manifest);

}  // namespace ptm

/*
 * Works out which stored objects the history still needs, as pairs of object key and content hash.
 * The walk goes from the branch tips to the versions they reach, from those versions and the
 * stashes to their files, and from each file's manifest to the objects it names. Everything is
 * gathered in one HistoryWalk, and the order matters: live commits decide which files are read,
 * and patch bases can be added only once the live objects and the chains are both known. Strict
 * mode returns an error at the first damage it meets, while lenient mode skips the branch checks
 * and records manifests that fail to load.
 */
#include "versions/history_check.h"

#include <algorithm>
#include <unordered_map>

#include "documents/document_objects.h"
#include "foundation/text_hash.h"
#include "store/chain_files.h"
#include "versions/version_identity.h"

namespace ptm {

namespace {

// Every live file's manifest pair and the pairs its manifest names. Strict mode stops at the first
// manifest that does not load; lenient mode notes it and goes on.
Status collect_file_objects(Repository& repo, const CommittedFile& file, bool lenient, RebuiltCache& cache,
                            HistoryWalk& walk) {
  // A file without content, such as a deletion, refers to no objects.
  if (!file.content) return {};
  // Added before loading, so in lenient mode a manifest that cannot be read still counts as live,
  // though the objects it names stay unknown.
  walk.live_objects.emplace(manifest_key(file.path), *file.content);
  auto manifest = load_kra_manifest(repo, file.path, *file.content, cache);
  if (!manifest) {
    if (!lenient) return std::move(manifest).error();
    walk.manifest_problems.emplace_back(file.path, core_error_message(manifest.error()));
    return {};
  }
  for (ObjectRef& ref : manifest_object_keys(file.path, *manifest)) walk.live_objects.insert(std::move(ref));
  return {};
}

// Adds the base of every live patch, and the base's base, down to each chain's full copy.
void close_under_bases(HistoryWalk& walk) {
  // Works on a copy, because live_objects grows during the walk. If C is a patch on B and B on the
  // full copy A, a live C brings in B, then B brings in A, which has no base and ends the chain.
  std::vector<ObjectRef> pending(walk.live_objects.begin(), walk.live_objects.end());
  std::set<ObjectRef> marked;
  while (!pending.empty()) {
    ObjectRef ref = std::move(pending.back());
    pending.pop_back();
    // Handles each pair once, which also ends the loop if bases should ever form a circle.
    if (!marked.insert(ref).second) continue;
    const auto chain = walk.chains.find(ref.first);
    if (chain == walk.chains.end()) continue;
    const auto version = std::find_if(chain->second.begin(), chain->second.end(),
                                      [&](const ObjectVersion& v) { return v.hash == ref.second; });
    // A pair whose chain or version was not found is passed over here without an error; it stays
    // in live_objects.
    if (version == chain->second.end() || !version->base) continue;
    ObjectRef base{ref.first, *version->base};
    walk.live_objects.insert(base);
    pending.push_back(std::move(base));
  }
}

}  // namespace

Result<KraManifest> load_kra_manifest(Repository& repo, std::string_view path, std::string_view content_id,
                                      RebuiltCache& cache) {
  auto bytes = read_object_cached(repo, manifest_key(path), content_id, cache);
  if (!bytes) return std::move(bytes).error();
  auto parsed = parse_kra_manifest(as_text(**bytes));
  // Only a parse failure is turned into CorruptIndex; a failed read keeps its own error.
  if (!parsed) return CoreError(CoreError::CorruptIndex, parsed.error().text());
  return std::move(*parsed);
}

// A raw entry gives one pair and a tiled or composite entry one per tile, so one raw member and
// one of four tiles give five. The manifest's own pair is not among them; collect_file_objects
// adds it.
std::vector<ObjectRef> manifest_object_keys(std::string_view path, const KraManifest& manifest) {
  std::vector<ObjectRef> out;
  const auto add_tiles = [&](const std::string& member, const std::vector<TileRef>& tiles) {
    for (const TileRef& tile : tiles) out.emplace_back(tile_key(path, member, tile.x, tile.y), tile.hash);
  };
  for (const KraEntry& entry : manifest.entries) {
    if (const auto* raw = std::get_if<KraEntry::Raw>(&entry.value)) {
      out.emplace_back(entry_key(path, raw->path), raw->blob);
    } else if (const auto* tiled = std::get_if<KraEntry::Tiled>(&entry.value)) {
      add_tiles(tiled->path, tiled->tiles);
    } else if (const auto* composite = std::get_if<KraEntry::CompositePng>(&entry.value)) {
      add_tiles(composite->path, composite->tiles);
    }
  }
  return out;
}

Result<HistoryWalk> check_history(Repository& repo, bool lenient) {
  if (!lenient) {
    if (repo.note()) return CoreError(CoreError::HistoryDamaged, *repo.note());
    if (!repo.branches().branches.contains(repo.branches().current)) {
      return CoreError(CoreError::HistoryDamaged, "the current branch '" + repo.branches().current + "' doesn't exist");
    }
  }
  // Holds views into the ids of repo.commits(), so the commits must stay unchanged while it is in
  // use.
  std::unordered_set<std::string_view> known;
  known.reserve(repo.commits().size());
  for (const Commit& commit : repo.commits()) known.insert(commit.id);

  HistoryWalk walk;
  for (const auto& [name, tip] : repo.branches().branches) {
    // An empty tip means the branch has no version yet, so there is nothing to follow.
    if (tip.empty()) continue;
    std::unordered_set<std::string> reached = ancestors_of(repo.commits(), tip);
    if (!lenient) {
      for (const std::string& id : reached) {
        if (!known.contains(id)) {
          return CoreError(CoreError::HistoryDamaged,
                           "branch '" + name + "' leads back to version " + id + ", which the history doesn't have");
        }
      }
    }
    // Moves the ids over, and versions shared by several branches are kept once. `reached` must
    // not be relied on afterwards.
    walk.live_commits.merge(reached);
  }

  RebuiltCache cache;
  for (const Commit& commit : repo.commits()) {
    if (!walk.live_commits.contains(commit.id)) continue;
    for (const CommittedFile& file : commit.files) {
      if (auto st = collect_file_objects(repo, file, lenient, cache, walk); !st) return std::move(st).error();
    }
  }
  // Stashed files are walked as well, since their objects need not belong to any version a branch
  // reaches.
  for (const Stash& stash : repo.stashes().stashes) {
    for (const CommittedFile& file : stash.files) {
      if (auto st = collect_file_objects(repo, file, lenient, cache, walk); !st) return std::move(st).error();
    }
  }

  // The chains must be filled in before the bases are followed; with none, close_under_bases would
  // add nothing.
  walk.chains = scan_chain_files(repo.objects().chains()).chains;
  close_under_bases(walk);
  return walk;
}

}  // namespace ptm

/*
 * Keeps parsed manifests in memory so that loading the same version again needs no read or parse.
 * load_manifest asks the cache first, and on a miss reads the object, parses it and inserts the
 * result. Entries are found by repository folder and content hash in a list ordered from least to
 * most recently used, and the front is dropped when the total weight passes the limit. One mutex
 * guards the list. Manifests are handed out as shared pointers, so dropping an entry leaves those
 * in use intact.
 */
#include "documents/manifest_cache.h"

#include "documents/document_objects.h"
#include "store/object_reader.h"

namespace ptm {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Steps from one non-empty component to the next; empty at the end.
std::string_view next_component(std::string_view text, size_t& pos) {
  while (pos < text.size() && is_separator(text[pos])) ++pos;
  const size_t start = pos;
  while (pos < text.size() && !is_separator(text[pos])) ++pos;
  // At the end start equals the text's size, which substr accepts, and the empty result tells
  // same_repo_folder to stop.
  return text.substr(start, pos - start);
}

}  // namespace

// Counts entries and tiles rather than bytes: a tiled entry with 3 tiles and one raw entry weigh 4
// + 1 = 5.
uint64_t manifest_weight(const KraManifest& manifest) {
  uint64_t weight = 0;
  for (const KraEntry& entry : manifest.entries) {
    if (const auto* tiled = std::get_if<KraEntry::Tiled>(&entry.value)) {
      weight += tiled->tiles.size() + 1;
    } else if (const auto* composite = std::get_if<KraEntry::CompositePng>(&entry.value)) {
      weight += composite->tiles.size() + 1;
    } else {
      weight += 1;
    }
  }
  return weight;
}

// Compares the text only, without touching the disk. "/a//b/" equals "/a/b", but "." and ".." and
// links are not resolved, and letter case counts.
bool same_repo_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::string& x = a.native();
  const std::string& y = b.native();
  // A folder named from the root is never the same as one named relative to somewhere.
  const bool x_rooted = !x.empty() && is_separator(x.front());
  const bool y_rooted = !y.empty() && is_separator(y.front());
  if (x_rooted != y_rooted) return false;
  size_t i = 0, j = 0;
  for (;;) {
    const std::string_view cx = next_component(x, i);
    const std::string_view cy = next_component(y, j);
    if (cx != cy) return false;
    // Both components are equal here, so one being empty means both paths ended together.
    if (cx.empty()) return true;
  }
}

// The caller must hold the mutex, and the iterator is good only while it does.
std::list<ManifestCache::Entry>::iterator ManifestCache::locate(const std::filesystem::path& repo_dir,
                                                                std::string_view hash) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->hash == hash && same_repo_folder(it->repo_dir, repo_dir)) return it;
  }
  return entries_.end();
}

SharedManifest ManifestCache::find(const std::filesystem::path& repo_dir, std::string_view hash) {
  std::lock_guard lock(mutex_);
  const auto it = locate(repo_dir, hash);
  if (it == entries_.end()) return nullptr;
  // Moves the entry to the recently used end. Splicing keeps the iterator valid, so it can still
  // be read below.
  entries_.splice(entries_.end(), entries_, it);
  return it->manifest;
}

void ManifestCache::insert(const std::filesystem::path& repo_dir, std::string_view hash, SharedManifest manifest,
                           uint64_t weight) {
  // Has to be declared before the lock: locals are destroyed in reverse order, so the mutex is
  // released before large manifests are freed.
  std::list<Entry> evicted;  // released after the lock
  std::lock_guard lock(mutex_);
  // Two threads can miss and parse the same version at once; the first insert stays, and the
  // second caller simply keeps its own copy.
  if (locate(repo_dir, hash) != entries_.end()) return;
  entries_.push_back({repo_dir, std::string(hash), std::move(manifest), weight});
  uint64_t total = 0;
  for (const Entry& e : entries_) total += e.weight;
  // The newest entry always stays, however heavy it is.
  while (total > MANIFEST_CACHE_WEIGHT_LIMIT && entries_.size() >= 2) {
    total -= entries_.front().weight;
    evicted.splice(evicted.end(), entries_, entries_.begin());
  }
}

std::vector<ManifestCache::EntryView> ManifestCache::entries() const {
  std::lock_guard lock(mutex_);
  std::vector<EntryView> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back({e.repo_dir, e.hash, e.weight});
  return out;
}

ManifestCache& manifest_cache() {
  static ManifestCache cache;
  return cache;
}

Result<SharedManifest> load_manifest(ManifestCache& cache, Repository& repo, std::string_view doc_path,
                                     std::string_view content_id) {
  // A repository that verifies reads skips the lookup, since a hit would bypass reading the
  // object.
  if (!repo.objects().verifies_reads()) {
    if (SharedManifest hit = cache.find(repo.repo_dir(), content_id)) return hit;
  }
  auto bytes = read_object(repo, manifest_key(doc_path), content_id);
  if (!bytes) return std::move(bytes).error();
  auto parsed = parse_kra_manifest(as_text(*bytes));
  if (!parsed) return CoreError(CoreError::CorruptIndex, parsed.error().text());
  // Frees the text before the cache grows; swapping gives the memory back, where clear() may keep
  // it. The parsed manifest must therefore own its strings.
  Bytes().swap(*bytes);
  auto manifest = std::make_shared<const KraManifest>(std::move(*parsed));
  cache.insert(repo.repo_dir(), content_id, manifest, manifest_weight(*manifest));
  return manifest;
}

Result<SharedManifest> load_manifest(Repository& repo, std::string_view doc_path, std::string_view content_id) {
  return load_manifest(manifest_cache(), repo, doc_path, content_id);
}

}  // namespace ptm

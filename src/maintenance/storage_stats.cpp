/*
 * Compares what the versions would take as whole files with what the objects and chains take on
 * disk. Commits are read in list order, each starting from its first parent's file set and
 * applying its own changes. Stored bytes come from the commit's record or, where that is absent,
 * from a calculation that charges an object file to the first unrecorded commit naming it. The
 * disk total is measured separately, so the rows need not add up to it.
 */
#include "maintenance/storage_stats.h"

#include <map>
#include <unordered_map>
#include <unordered_set>

#include "documents/document_objects.h"
#include "foundation/core_error.h"
#include "foundation/files.h"
#include "foundation/text_hash.h"
#include "foundation/utf8.h"
#include "maintenance/folder_listing.h"
#include "maintenance/pack_consolidation.h"
#include "records/file_status.h"
#include "store/pack_file.h"
#include "versions/history_check.h"

namespace fs = std::filesystem;

namespace ptm {

namespace {

using SizeMap = std::unordered_map<std::string, uint64_t, TextHash, std::equal_to<>>;
using FileSet = std::map<std::string, uint64_t>;

// Object file name to its stored size: loose files first, pack entries over them (a later pack
// over an earlier one).
SizeMap object_sizes(const fs::path& objects) {
  SizeMap sizes;
  const fs::path packs = pack_folder(objects);
  walk_files(objects, packs, [&](const ListedEntry& entry) {
    if (is_valid_utf8(entry.name)) sizes[entry.name] = entry.size;
  });
  if (const auto listed = list_folder(packs)) {
    for (const ListedEntry& entry : *listed) {
      if (!has_extension(entry.name, "pack")) continue;
      auto fd = open_regular_file(entry.path);
      if (!fd) continue;
      const auto entries = open_pack(fd->get());
      if (!entries) continue;
      for (const PackEntryInfo& e : *entries) sizes[e.name] = e.length;
    }
  }
  return sizes;
}

// The object file names one version references, in the order its files and manifests name them.
std::vector<std::string> version_object_names(Repository& repo, const Commit& commit, RebuiltCache& cache) {
  std::vector<std::string> names;
  const auto add = [&](std::string_view key, std::string_view hash) {
    if (auto name = repo.objects().chains().object_file_name_of(key, hash)) names.push_back(std::move(*name));
  };
  for (const CommittedFile& file : commit.files) {
    if (!file.content) continue;
    // Added before the manifest is loaded, so its own object still counts when loading fails and
    // the objects it lists stay unknown.
    add(manifest_key(file.path), *file.content);
    auto manifest = load_kra_manifest(repo, file.path, *file.content, cache);
    if (!manifest) continue;
    for (const auto& [key, hash] : manifest_object_keys(file.path, *manifest)) add(key, hash);
  }
  return names;
}

std::unordered_map<std::string, uint64_t> computed_stored_bytes(Repository& repo) {
  std::unordered_map<std::string, uint64_t> computed;
  const SizeMap sizes = object_sizes(repo.objects().objects_dir());
  // Shared by all commits so that an object is charged once. If A names x (100) and y (50) and B
  // names y and z (30), A gets 150 and B gets 30.
  std::unordered_set<std::string, TextHash, std::equal_to<>> counted;
  RebuiltCache cache;
  for (const Commit& commit : repo.commits()) {
    if (commit.stored_bytes) continue;
    uint64_t bytes = 0;
    for (std::string& name : version_object_names(repo, commit, cache)) {
      // The lookup must come before the insert below, which moves the name away. An object without
      // a file counts as 0.
      const auto size = sizes.find(name);
      const uint64_t add = size == sizes.end() ? 0 : size->second;
      if (counted.insert(std::move(name)).second) bytes += add;
    }
    computed[commit.id] = bytes;
  }
  return computed;
}

}  // namespace

StorageStats storage_stats(Repository& repo) {
  StorageStats stats;
  // Reading the object folders and manifests is costly, so it is done only if some commit has no
  // recorded size. A recorded 0 counts as recorded.
  const bool any_unrecorded =
      std::any_of(repo.commits().begin(), repo.commits().end(), [](const Commit& c) { return !c.stored_bytes; });
  const auto computed = any_unrecorded ? computed_stored_bytes(repo) : std::unordered_map<std::string, uint64_t>{};

  std::unordered_map<std::string, FileSet> sets;
  uint32_t position = 0;
  for (const Commit& commit : repo.commits()) {
    FileSet files;
    if (!commit.parents.empty()) {
      // Copied, not moved, because several commits can share a parent. This relies on parents
      // coming before children; if the parent has not been seen, or there is none, the set starts
      // empty.
      if (const auto parent = sets.find(commit.parents.front()); parent != sets.end()) files = parent->second;
    }
    // From {a: 10, b: 20}, a commit that deletes a and changes b to 25 leaves {b: 25}, so its row
    // has one file and 25 original bytes.
    for (const CommittedFile& file : commit.files) {
      if (has_status(file.status, FileStatus::Deleted)) files.erase(file.path);
      else files[file.path] = file.original_size;
    }
    VersionStorage row;
    row.version = ++position;
    row.commit_id = commit.id;
    row.message = commit.message;
    row.file_count = static_cast<uint32_t>(files.size());
    for (const auto& [path, size] : files) row.original_bytes += size;
    if (commit.stored_bytes) {
      row.stored_bytes = *commit.stored_bytes;
    } else if (const auto found = computed.find(commit.id); found != computed.end()) {
      row.stored_bytes = found->second;
    }
    stats.naive_bytes += row.original_bytes;
    stats.per_version.push_back(std::move(row));
    // Moved last, since the row's count and sum are read from the set first.
    sets[commit.id] = std::move(files);
  }
  stats.actual_bytes = directory_size(repo.objects().objects_dir()) + directory_size(repo.repo_dir() / "chains");
  // The sizes are unsigned: with 100 naive and 120 actual bytes a plain subtraction would wrap
  // around, so the saving is 0.
  stats.saved_bytes = stats.naive_bytes > stats.actual_bytes ? stats.naive_bytes - stats.actual_bytes : 0;
  return stats;
}

}  // namespace ptm

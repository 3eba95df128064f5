/*
 * Moves, merges and expires the files that storage cleanup deals with. Merging reads the small
 * packs into memory, writes the new pack and only then moves the old ones to the trash, so a
 * failed read or write leaves the old packs in place. The prune functions delete outright instead,
 * judging age by a folder's last-write time or by the stamp in a name. They ignore failed
 * deletions and return the sizes measured beforehand.
 */
#include "maintenance/pack_consolidation.h"

#include <unistd.h>

#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "foundation/core_error.h"
#include "foundation/files.h"
#include "foundation/time_text.h"
#include "foundation/unicode_text.h"
#include "foundation/utf8.h"
#include "maintenance/folder_listing.h"
#include "records/history_removal.h"
#include "store/pack_file.h"

namespace fs = std::filesystem;

namespace ptm {

namespace {

int64_t nanos_of(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Byte order with a proper prefix first, which is what std::string's comparison gives.
bool stamp_before(std::string_view stamp, std::string_view cutoff) { return stamp < cutoff; }

// Import names its set-aside histories "{stamp}" or, when that name is taken, "{stamp}-{n}".
bool is_replaced_suffix(std::string_view rest, std::string_view& stamp) {
  // A stamp such as "2024-01-31T10-20-30Z" is 20 characters. After it, "-2" or "-10" passes, while
  // "-", "-0" and "-02" fail. `stamp` is a view into `rest` and may be set even when the result is
  // false, so use it only after true.
  if (rest.size() < 20) return false;
  stamp = rest.substr(0, 20);
  if (!is_file_stamp_text(stamp)) return false;
  const std::string_view counter = rest.substr(20);
  if (counter.empty()) return true;
  if (counter.size() < 2 || counter[0] != '-' || counter[1] == '0') return false;
  for (char c : counter.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool is_file_stamp_text(std::string_view text) {
  constexpr std::string_view kForm = "dddd-dd-ddTdd-dd-ddZ";
  if (text.size() != kForm.size()) return false;
  // 'd' in the form stands for one digit and every other character must match itself. Ranges are
  // not checked, so a month of 99 passes.
  for (size_t i = 0; i < kForm.size(); ++i) {
    if (kForm[i] == 'd' ? (text[i] < '0' || text[i] > '9') : text[i] != kForm[i]) return false;
  }
  return true;
}

std::string cutoff_stamp(TimePoint cutoff) {
  // Floor rounds down on both sides of 1970: half a second before it gives -1, where a plain cast
  // would give 0.
  const int64_t seconds = std::chrono::floor<std::chrono::seconds>(cutoff.time_since_epoch()).count();
  return file_stamp_from_unix_seconds(seconds);
}

Status move_into_trash(const fs::path& trash, const fs::path& base, const fs::path& file) {
  // With base "objects" and file "objects/ab/x" the destination is trash/ab/x. The path is worked
  // out from the text alone, so a file outside `base` would give ".." parts and could land outside
  // the trash.
  const fs::path dest = trash / file.lexically_relative(base);
  std::error_code ec;
  fs::create_directories(dest.parent_path(), ec);
  if (ec) return map_io_error(dest.parent_path(), IoError::from_errno(ec.value()));
  if (auto renamed = rename_with_retry(file, dest); !renamed) return map_io_error(file, std::move(renamed).error());
  return {};
}

Status merge_small_packs(Repository& repo, const fs::path& trash) {
  const fs::path objects = repo.objects().objects_dir();
  const auto listed = list_folder(pack_folder(objects));
  if (!listed) return {};
  std::vector<fs::path> candidates;
  for (const ListedEntry& entry : *listed) {
    // An entry whose metadata could not be read has size 0 and passes the size test; opening and
    // parsing it below decides whether it counts.
    if (!has_extension(entry.name, "pack") || entry.size > kSmallPackBytes) continue;
    auto fd = open_regular_file(entry.path);
    if (!fd || !open_pack(fd->get())) continue;
    candidates.push_back(entry.path);
  }
  // Seven valid small packs are left alone, eight are merged. Files that did not parse are not
  // counted.
  if (candidates.size() < kMergePackCount) return {};

  // All entries stay in memory until the new pack is written. The number of candidates has no
  // upper limit, so memory use grows with it.
  std::vector<std::pair<std::string, Bytes>> objects_read;
  std::unordered_set<std::string> taken;
  for (const fs::path& path : candidates) {
    auto fd = open_regular_file(path);
    if (!fd) return std::move(fd).error();
    const auto entries = open_pack(fd->get());
    if (!entries) continue;  // replaced since the listing; it stays where it is
    for (const PackEntryInfo& entry : *entries) {
      if (taken.contains(entry.name)) continue;
      auto bytes = read_pack_entry(fd->get(), path, entry.offset, entry.length);
      if (!bytes) return std::move(bytes).error();
      taken.insert(entry.name);
      objects_read.emplace_back(entry.name, std::move(*bytes));
    }
  }
  // Packs that hold no entry at all have nothing to give a new pack.
  if (objects_read.empty()) return {};
  std::vector<PackItem> items;
  items.reserve(objects_read.size());
  for (const auto& [name, bytes] : objects_read) items.push_back({name, bytes});
  if (auto st = write_pack(repo.objects().packs(), objects, items); !st) return st;

  // The new pack is named by its index, so when the other candidates held only duplicates it can
  // carry a candidate's own name: that file is now the merged pack and stays. The index entry of
  // any of its names points at the pack just registered.
  fs::path written;
  // Looked up after write_pack so that the index knows the new pack. front() is valid because an
  // empty list returned earlier.
  const auto index = repo.objects().packs().pack_index(objects);
  if (const auto found = index->find(objects_read.front().first); found != index->end()) {
    written = found->second.pack->path;
  }
  for (const fs::path& path : candidates) {
    // Without this test a merged pack that shares a candidate's path would itself go to the trash,
    // taking the merged entries with it.
    if (path == written) continue;
    (void)move_into_trash(trash, objects, path);
  }
  // The index can still point at packs that were just moved, so it is dropped after the moves.
  repo.objects().packs().forget_pack_index();
  return {};
}

uint64_t directory_size(const fs::path& folder) {
  uint64_t total = 0;
  walk_files(folder, {}, [&](const ListedEntry& entry) { total += entry.size; });
  return total;
}

uint64_t prune_trash(const fs::path& repo_dir, TimePoint cutoff) {
  const auto listed = list_folder(repo_dir / "trash");
  if (!listed) return 0;
  const int64_t cutoff_nanos = nanos_of(cutoff);
  uint64_t removed = 0;
  for (const ListedEntry& entry : *listed) {
    // An unreadable entry has a last-write time of 0 and would look older than a present-day
    // cutoff, so `readable` must be tested too. A time equal to the cutoff is kept.
    if (!entry.readable || !entry.is_folder || entry.mtime_nanos >= cutoff_nanos) continue;
    // Measured before the removal, since afterwards there is nothing left to add up.
    removed += directory_size(entry.path);
    (void)remove_tree(entry.path);
  }
  return removed;
}

uint64_t prune_replaced_copies(const fs::path& repo_dir, TimePoint cutoff) {
  const std::string cutoff_text = cutoff_stamp(cutoff);
  uint64_t removed = 0;
  constexpr std::string_view kLogPrefix = "commits.log.";
  constexpr std::string_view kLogSuffix = ".bak";
  if (const auto listed = list_folder(repo_dir)) {
    for (const ListedEntry& entry : *listed) {
      const std::string name = lossy_utf8(entry.name);
      // The length test stops prefix and suffix from sharing a dot. "commits.log.bak" starts and
      // ends correctly but has 15 characters where 12 + 4 are needed; without the test the stamp
      // length below would wrap around.
      if (name.size() < kLogPrefix.size() + kLogSuffix.size() || !name.starts_with(kLogPrefix) ||
          !name.ends_with(kLogSuffix)) {
        continue;
      }
      const std::string_view stamp =
          std::string_view(name).substr(kLogPrefix.size(), name.size() - kLogPrefix.size() - kLogSuffix.size());
      // Stamps have fixed-width fields from year down to second, so text order is time order. A
      // stamp from the cutoff's own second is kept.
      if (!stamp_before(stamp, cutoff_text)) continue;
      (void)::unlink(entry.path.c_str());
      removed += entry.size;
    }
  }
  const fs::path parent = repo_dir.parent_path();
  const fs::path own = repo_dir.filename();
  // A bare relative name has no parent part and a path ending in a slash has no file name; neither
  // tells which siblings to look at, so only the log copies are handled.
  if (parent.empty() || own.empty()) return removed;
  const std::string prefix = lossy_utf8(own.string()) + ".replaced-";
  const auto listed = list_folder(parent);
  if (!listed) return removed;
  for (const ListedEntry& entry : *listed) {
    const std::string name = lossy_utf8(entry.name);
    std::string_view stamp;
    // These folders lie outside the repository, so the whole rest of the name must fit:
    // "x.replaced-old" beside repository "x" is left alone.
    if (!name.starts_with(prefix) || !is_replaced_suffix(std::string_view(name).substr(prefix.size()), stamp)) {
      continue;
    }
    if (!stamp_before(stamp, cutoff_text) || !entry.is_folder) continue;
    removed += directory_size(entry.path);
    (void)remove_tree(entry.path);
  }
  return removed;
}

}  // namespace ptm

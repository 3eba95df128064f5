#pragma once

// Reading the per-repository image cache: PNG files named "{key}.png" in the repository's
// `cache` folder, whose modification times keep a least-recently-used clock.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string_view>

#include "foundation/bytes.h"

namespace ptm {

// The cache folder joined with "{key}.png".
std::filesystem::path cache_file_path(const std::filesystem::path& cache_folder, std::string_view key);

// The bytes of "{key}.png" in the cache folder, or none when it cannot be read. A read counts as a
// use for the clock. Cache files are not flushed when written, so one cut short by a crash can
// survive it: a file that is not a whole PNG (signature to IEND) is removed and read as none,
// since its key would otherwise stand for the broken image for ever.
std::optional<Bytes> read_cached_png(const std::filesystem::path& cache_folder, std::string_view key);

// Sets the file's modification time to now when `mtime` is a day old or more or lies in the
// future; other times are left alone, and every error is ignored. At most one write a day per
// file keeps reads from turning into writes.
void touch_cached_file(const std::filesystem::path& file, const timespec& mtime);

// Stores the bytes as "{key}.png" through a temporary file of this process's own name and a rename,
// creating the folder when needed. Nothing is flushed and every error is swallowed: a failed write
// is only a later miss.
void write_cached_png(const std::filesystem::path& cache_folder, std::string_view key, ByteView png);

// One cache image entry of a listing: a name whose extension is exactly "png". Links are never
// followed, and anything but a regular file counts 0 bytes.
struct CacheFile {
  std::filesystem::path path;
  timespec mtime{};
  uint64_t size = 0;
};

// Pruning leaves files alone that were written or used this recently: a listing can hand out more
// images than the limit holds, and those must still be there when the page asks for them.
inline constexpr int64_t kPruneIntervalSeconds = 600;

// Removes the least recently used images until the total is at or under the limit; files of the
// last prune interval stay. The bytes removed; 0 when the folder cannot be listed.
uint64_t prune_image_cache(const std::filesystem::path& cache_folder, uint64_t limit);

// prune_image_cache, at most once per prune interval per folder (kept by the ".last-prune" marker,
// rewritten before the prune starts).
void prune_image_cache_if_due(const std::filesystem::path& cache_folder, uint64_t limit);

// True when ".filter-version" holds (blanks aside) something other than the current filter's
// name; a missing, unreadable or non-UTF-8 marker is not stale.
bool image_cache_is_stale(const std::filesystem::path& cache_folder);

// Removes every image when the cache is stale, then always writes the current ".filter-version".
// The bytes removed.
uint64_t reset_stale_image_cache(const std::filesystem::path& cache_folder);

// The total size of the cache image entries; 0 when the folder cannot be listed.
uint64_t image_cache_size(const std::filesystem::path& cache_folder);

// True when the file starts with the PNG signature and ends with an IEND chunk; reads only those
// bytes. A file that is not is removed, as read_cached_png does.
bool keep_whole_cached_file(const std::filesystem::path& file);

// True when the bytes start with the PNG signature and end with an IEND chunk.
bool is_whole_png(ByteView bytes);

}  // namespace ptm

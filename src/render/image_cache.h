#pragma once

// Reading the per-repository image cache: PNG files named "{key}.png" in the repository's
// `cache` folder, whose modification times keep a least-recently-used clock.

#include <ctime>
#include <filesystem>
#include <optional>
#include <string_view>

#include "foundation/bytes.h"

namespace ptm {

// The bytes of "{key}.png" in the cache folder, or none when it cannot be read. A read counts as a
// use for the clock. Cache files are not flushed when written, so one cut short by a crash can
// survive it: a file that is not a whole PNG (signature to IEND) is removed and read as none,
// since its key would otherwise stand for the broken image for ever.
std::optional<Bytes> read_cached_png(const std::filesystem::path& cache_folder, std::string_view key);

// Sets the file's modification time to now when `mtime` is a day old or more or lies in the
// future; other times are left alone, and every error is ignored. At most one write a day per
// file keeps reads from turning into writes.
void touch_cached_file(const std::filesystem::path& file, const timespec& mtime);

// True when the bytes start with the PNG signature and end with an IEND chunk.
bool is_whole_png(ByteView bytes);

}  // namespace ptm

#pragma once

// The small file-system steps every operation that changes working files shares.

#include <cstdint>
#include <filesystem>

#include "foundation/content_hash.h"
#include "foundation/result.h"
#include "records/repo_records.h"

namespace ptm {

// Size and last-write time (nanoseconds since 1970; 0 for a time before it) of a working file;
// both 0 when it cannot be inspected.
struct FileMeta {
  uint64_t size = 0;
  uint64_t mtime = 0;
};
FileMeta read_file_meta(const std::filesystem::path& path);

// The index entry of a file just put in place: its hash, its size and time read now, not partial.
TrackedFile tracked_after_write(const std::filesystem::path& path, ContentHash hash, bool is_kra);

// Creates the parent folders of a working file; map_io_error with the parent on failure.
Status create_parent_folders(const std::filesystem::path& target);

// Deletes a working file when it is there; map_io_error with its path on failure.
Status delete_working_file(const std::filesystem::path& target);

}  // namespace ptm

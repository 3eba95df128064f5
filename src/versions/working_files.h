#pragma once

// The small file-system steps every operation that changes working files shares.

#include <cstdint>
#include <filesystem>

#include "foundation/content_hash.h"
#include "foundation/files.h"
#include "foundation/result.h"
#include "records/repo_records.h"
#include "store/working_scan.h"

namespace ptm {

// Size and last-write time (nanoseconds since 1970; 0 for a time before it) of a working file;
// both 0 when it cannot be inspected.
struct FileMeta {
  uint64_t size = 0;
  uint64_t mtime = 0;
};
FileMeta read_file_meta(const std::filesystem::path& path);
// The same, failing with map_io_error on the path when the file cannot be inspected.
Result<FileMeta> stat_file_meta(const std::filesystem::path& path);

// The index entry of a file just put in place: its hash, its size and time read now, not partial.
TrackedFile tracked_after_write(const std::filesystem::path& path, ContentHash hash, bool is_kra);

// Creates the parent folders of a working file; map_io_error with the parent on failure.
Status create_parent_folders(const std::filesystem::path& target);

// Deletes a working file when it is there. UnsavedChanges when the file is no longer what the
// operation's scan saw; map_io_error with its path when it cannot be deleted.
Status delete_working_file(const std::filesystem::path& target, const SeenFile& seen);

// The rename step of one write of a working file, which checks before every attempt that the file
// is still what the operation's scan saw, and refuses the attempt when it is not: the artist saved
// while the new document was being built, and that save must stay.
class SeenFileGuard {
 public:
  SeenFileGuard(const std::filesystem::path& target, const SeenFile& seen, const RenameFn& rename);
  SeenFileGuard(const SeenFileGuard&) = delete;
  SeenFileGuard& operator=(const SeenFileGuard&) = delete;

  // The guarded rename, to hand to the writer; valid while the guard lives.
  const RenameFn& rename() const { return guarded_; }
  // An attempt was refused because the file had changed.
  bool changed() const { return changed_; }

 private:
  std::filesystem::path target_;
  SeenFile seen_;
  const RenameFn& rename_;
  bool changed_ = false;
  RenameFn guarded_;
};

// Runs `write`, a write of the working file `target` through a temporary file that takes the rename
// step it is given, with that step guarded. UnsavedChanges when the file changed since the scan;
// otherwise the write's own result. Either way a failed write has removed its temporary file.
template <class Write>
auto write_unless_changed(const std::filesystem::path& target, const SeenFile& seen, const RenameFn& rename,
                          Write&& write) -> decltype(write(rename)) {
  SeenFileGuard guard(target, seen, rename);
  auto written = write(guard.rename());
  if (!written && guard.changed()) return CoreError(CoreError::UnsavedChanges);
  return written;
}

}  // namespace ptm

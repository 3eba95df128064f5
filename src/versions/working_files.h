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

// The environment of one write of a working file, whose rename checks before every attempt that
// the file is still what the operation's scan saw, and refuses the attempt when it is not: the
// artist saved while the new document was being built, and that save must stay. Everything else
// goes to the operation's own environment. Used on the operation's thread only.
class SeenFileGuard final : public ForwardingEnv {
 public:
  SeenFileGuard(const Env& base, const std::filesystem::path& target, const SeenFile& seen);

  IoStatus rename(const std::filesystem::path& from, const std::filesystem::path& to) const override;
  // An attempt was refused because the file had changed.
  bool changed() const { return changed_; }

 private:
  std::filesystem::path target_;
  SeenFile seen_;
  mutable bool changed_ = false;
};

// Runs `write`, a write of the working file `target` through a temporary file, handing it the
// environment to write in: `env` with its rename guarded. UnsavedChanges when the file changed
// since the scan; otherwise the write's own result. Either way a failed write has removed its
// temporary file.
template <class Write>
auto write_unless_changed(const Env& env, const std::filesystem::path& target, const SeenFile& seen, Write&& write)
    -> decltype(write(env)) {
  const SeenFileGuard guard(env, target, seen);
  auto written = write(static_cast<const Env&>(guard));
  if (!written && guard.changed()) return CoreError(CoreError::UnsavedChanges);
  return written;
}

}  // namespace ptm

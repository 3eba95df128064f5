/*
 * Reads file size and time for the index, and guards deletion and replacement by comparing the
 * file now with what the scan saw. A mismatch means the artist saved in between, so the file is
 * left as it is.
 */
#include "versions/working_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace ptm {

namespace fs = std::filesystem;

FileMeta read_file_meta(const fs::path& path) {
  auto meta = stat_file_meta(path);
  return meta ? *meta : FileMeta{};
}

Result<FileMeta> stat_file_meta(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return map_io_error(path, IoError::from_last_errno());
  // Clamped before the cast, as a negative time would wrap to a huge unsigned number. 2 seconds
  // and 5 nanoseconds give 2000000005.
  const uint64_t mtime = st.st_mtim.tv_sec < 0 ? 0
                                               : static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                                                     static_cast<uint64_t>(st.st_mtim.tv_nsec);
  return FileMeta{static_cast<uint64_t>(st.st_size), mtime};
}

TrackedFile tracked_after_write(const fs::path& path, ContentHash hash, bool is_kra) {
  const FileMeta meta = read_file_meta(path);
  return TrackedFile{std::move(hash), is_kra, meta.size, meta.mtime, false};
}

Status create_parent_folders(const fs::path& target) {
  const fs::path parent = target.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return map_io_error(parent, IoError::from_errno(ec.value()));
  return {};
}

Status delete_working_file(const fs::path& target, const SeenFile& seen) {
  if (see_file(target) != seen) return CoreError(CoreError::UnsavedChanges);
  // A file that is already gone counts as deleted.
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) return map_io_error(target, IoError::from_last_errno());
  return {};
}

SeenFileGuard::SeenFileGuard(const Env& base, const fs::path& target, const SeenFile& seen)
    : ForwardingEnv(base), target_(target), seen_(seen) {}

IoStatus SeenFileGuard::rename(const fs::path& from, const fs::path& to) const {
  if (see_file(target_) != seen_) {
    // Recorded so that write_unless_changed can tell this refusal from an ordinary write error and
    // report UnsavedChanges.
    changed_ = true;
    return IoError::other("the file changed while it was being replaced");
  }
  return base().rename(from, to);
}

}  // namespace ptm

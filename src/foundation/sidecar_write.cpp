/*
 * Streams new contents into a temporary sibling of the target and swaps it in by rename, so the
 * target's old bytes stay until the new ones are complete. SidecarFile holds the temporary path,
 * its descriptor and two flags that tell its destructor what is left to remove. The order matters:
 * create, fill, flush and close, hash, rename, mark as renamed.
 */
#include "foundation/sidecar_write.h"

#include <unistd.h>

#include "foundation/unique_fd.h"

namespace ptm {

namespace fs = std::filesystem;

namespace {

// Removed at scope end unless it was renamed into place.
class SidecarFile {
 public:
  explicit SidecarFile(const fs::path& target) : path_(target) { path_ += ".ptmtmp"; }
  ~SidecarFile() {
    fd_.reset();
    // Before create() succeeds the name is not ours to remove, and after the rename it no longer
    // stands for our file.
    if (created_ && !renamed_) ::unlink(path_.c_str());
  }
  SidecarFile(const SidecarFile&) = delete;
  SidecarFile& operator=(const SidecarFile&) = delete;

  Status create() {
    auto fd = create_fresh_file(path_, 0644);
    if (!fd) return map_io_error(path_, std::move(fd).error());
    fd_ = std::move(*fd);
    created_ = true;
    return {};
  }
  Status flush_and_close() {
    // Flushed before the rename, or a crash could leave the new name with incomplete bytes.
    if (::fsync(fd_.get()) != 0) return map_io_error(path_, IoError::from_last_errno());
    if (fd_.close() != 0) return map_io_error(path_, IoError::from_last_errno());
    return {};
  }
  void renamed() { renamed_ = true; }
  int fd() const { return fd_.get(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  UniqueFd fd_;
  bool created_ = false;
  bool renamed_ = false;
};

}  // namespace

Result<ContentHash> write_via_sidecar(const fs::path& target, const std::function<Status(int fd)>& fill,
                                      const Env& env) {
  SidecarFile temp(target);
  if (auto st = temp.create(); !st) return std::move(st).error();
  if (auto st = fill(temp.fd()); !st) return std::move(st).error();
  if (auto st = temp.flush_and_close(); !st) return std::move(st).error();
  auto hash = file_content_hash(temp.path());
  if (!hash) return std::move(hash).error();
  if (auto st = rename_with_retry(temp.path(), target, env); !st) return map_io_error(target, std::move(st).error());
  temp.renamed();
  sync_folder(target.parent_path());
  return hash;
}

}  // namespace ptm

#include "records/history_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/system_trash.h"
#include "foundation/unique_fd.h"
#include "records/store_root.h"

namespace ptm {

namespace fs = std::filesystem;

namespace {

constexpr const char* kReadmeName = "README.txt";
constexpr const char* kHistoryFolderName = ".ptm";

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The names in an open folder, read in full before any is removed.
IoStatus list_names(int dir_fd, std::vector<std::string>& names) {
  const int own = ::dup(dir_fd);
  if (own < 0) return IoError::from_last_errno();
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(own));
  if (!dir) {
    const IoError e = IoError::from_last_errno();
    ::close(own);
    return e;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return IoError::from_last_errno();
      return {};
    }
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
  }
}

// Removes the entry `name` of the open folder `parent_fd` with everything in it. Entries that vanish
// meanwhile are fine below the top, where someone else's removal did our work.
IoStatus remove_entry(int parent_fd, const char* name, bool top) {
  const auto gone_is_fine = [&](int code) -> IoStatus {
    if (code == ENOENT && !top) return {};
    return IoError::from_errno(code);
  };
  struct stat st {};
  if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return gone_is_fine(errno);
  if (S_ISDIR(st.st_mode)) {
    UniqueFd dir(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
      // Replaced by a link or a file since it was looked at: remove that instead, as below.
      if (errno != ENOTDIR && errno != ELOOP) return gone_is_fine(errno);
    } else {
      std::vector<std::string> names;
      if (auto listed = list_names(dir.get(), names); !listed) return listed;
      for (const auto& child : names)
        if (auto removed = remove_entry(dir.get(), child.c_str(), false); !removed) return removed;
      dir.reset();
      if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0) return gone_is_fine(errno);
      return {};
    }
  }
  if (::unlinkat(parent_fd, name, 0) != 0) return gone_is_fine(errno);
  return {};
}

// The path without a trailing separator, so that its last part names the entry itself.
fs::path entry_path(const fs::path& path) {
  fs::path p = path.lexically_normal();
  if (!p.has_filename() && p.has_parent_path()) p = p.parent_path();
  return p;
}

void tidy_history_folder(const fs::path& folder) {
  if (folder.filename() != kHistoryFolderName) return;
  std::error_code ec;
  fs::directory_iterator listing(folder, ec);
  if (ec || !only_readme_left(std::move(listing))) return;
  // README first, then the folder only if it is empty: a history created meanwhile is never taken along.
  ::unlink((folder / kReadmeName).c_str());
  ::rmdir(folder.c_str());
}

}  // namespace

bool only_readme_left(fs::directory_iterator listing) {
  std::error_code ec;
  while (listing != fs::directory_iterator()) {
    if (listing->path().filename() != kReadmeName) return false;
    listing.increment(ec);
    if (ec) return false;
  }
  return true;
}

Status remove_tree(const fs::path& path) {
  const fs::path p = entry_path(path);
  const fs::path name = p.filename();
  if (name.empty() || name == "." || name == "..") return map_io_error(path, IoError::from_errno(EINVAL));
  const fs::path parent = p.has_parent_path() ? p.parent_path() : fs::path(".");
  UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) return map_io_error(path, IoError::from_last_errno());
  if (auto removed = remove_entry(parent_fd.get(), name.c_str(), true); !removed)
    return map_io_error(path, std::move(removed).error());
  return {};
}

Result<bool> delete_history_at(const fs::path& repo_dir) {
  const fs::path folder = entry_path(repo_dir);
  // Why the trash refused does not matter: the history goes either way, only not recoverably.
  const bool moved = move_to_trash(folder).ok();
  if (!moved) {
    if (auto st = remove_tree(folder); !st) return st.error();
  }
  tidy_history_folder(folder.parent_path());
  return moved;
}

Result<bool> delete_history(const std::filesystem::path& artwork) {
  if (!is_tracked(artwork)) return CoreError(CoreError::NotTracked, artwork);
  return delete_history_at(repo_dir_for(artwork));
}

}  // namespace ptm

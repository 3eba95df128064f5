#include "foundation/system_trash.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include "foundation/files.h"
#include "foundation/unique_fd.h"

namespace ptm {

namespace fs = std::filesystem;

namespace {

// Far more than any trash holds entries of one name; only guards against looping forever.
constexpr int kMaxNameAttempts = 100000;

CoreError errno_at(const fs::path& path) { return map_io_error(path, IoError::from_last_errno()); }

CoreError refused(const fs::path& path, const char* why) { return CoreError::io_at(path, IoError::other(why)); }

std::optional<fs::path> absolute_env_dir(const char* name) {
  const char* value = std::getenv(name);
  // Relative values are invalid by the base-directory rules and are ignored, like empty ones.
  if (!value || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

std::optional<fs::path> home_trash_dir() {
  if (auto data = absolute_env_dir("XDG_DATA_HOME")) return *data / "Trash";
  if (auto home = absolute_env_dir("HOME")) return *home / ".local/share/Trash";
  return std::nullopt;
}

// A trash folder must be a folder; a shared volume's must also be a real one (not a link) of this user,
// or another user could read or redirect what is trashed.
Status ensure_folder(const fs::path& dir, bool private_to_user) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno_at(dir);
  struct stat st {};
  if ((private_to_user ? ::lstat(dir.c_str(), &st) : ::stat(dir.c_str(), &st)) != 0) return errno_at(dir);
  if (!S_ISDIR(st.st_mode)) return refused(dir, "not a folder");
  if (private_to_user && st.st_uid != ::getuid()) return refused(dir, "belongs to another user");
  return {};
}

Status ensure_folders(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  if (dir.has_relative_path()) {
    if (auto st_parent = ensure_folders(dir.parent_path()); !st_parent) return st_parent;
  }
  return ensure_folder(dir, false);
}

Result<TrashPlace> ready_place(TrashPlace place, bool private_to_user) {
  for (const char* sub : {"", "files", "info"}) {
    const fs::path dir = *sub ? place.dir / sub : place.dir;
    if (auto st = ensure_folder(dir, private_to_user); !st) return st.error();
  }
  return place;
}

Result<TrashPlace> home_trash(const fs::path& dir) {
  if (auto st = ensure_folders(dir.parent_path()); !st) return st.error();
  return ready_place({dir, {}}, false);
}

// The device that `path` lies on, or would lie on once created: that of its nearest existing folder.
std::optional<dev_t> device_of_place(fs::path path) {
  for (;;) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return st.st_dev;
    if (!path.has_relative_path()) return std::nullopt;
    path = path.parent_path();
  }
}

// The top folder of the mount that holds `dir` (a resolved folder on device `dev`).
fs::path mount_top(fs::path dir, dev_t dev) {
  while (dir.has_relative_path()) {
    const fs::path parent = dir.parent_path();
    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0 || st.st_dev != dev) break;
    dir = parent;
  }
  return dir;
}

// Bytes of the path as in URLs: everything but unreserved characters and "/" as %XX.
std::string percent_encoded(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string local_time_now_text() {
  const time_t now = ::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  return buf;
}

std::string trash_record(const TrashPlace& place, const fs::path& path) {
  fs::path named = path;
  if (!place.top_dir.empty()) {
    const fs::path rel = path.lexically_relative(place.top_dir);
    if (!rel.empty() && *rel.begin() != "..") named = rel;
  }
  return "[Trash Info]\nPath=" + percent_encoded(named.string()) + "\nDeletionDate=" + local_time_now_text() + "\n";
}

// Renames without replacing an entry of that name; true when the name was taken.
Result<bool> rename_if_free(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return false;
  if (errno == EEXIST) return true;
  if (errno != EINVAL) return errno_at(from);
  // The file system cannot refuse to replace: look first.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return true;
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_at(from);
  return false;
}

}  // namespace

Result<TrashPlace> volume_trash(const fs::path& top_dir) {
  const std::string uid = std::to_string(::getuid());
  struct stat st {};
  const fs::path shared = top_dir / ".Trash";
  if (::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) {
    if (auto place = ready_place({shared / uid, top_dir}, true)) return place;
  }
  return ready_place({top_dir / (".Trash-" + uid), top_dir}, true);
}

Status move_into_trash(const TrashPlace& place, const fs::path& path) {
  const std::string name = path.filename().string();
  const std::string record = trash_record(place, path);
  for (int n = 1; n <= kMaxNameAttempts; ++n) {
    const std::string candidate = n == 1 ? name : name + "." + std::to_string(n);
    const fs::path info = place.dir / "info" / (candidate + ".trashinfo");
    UniqueFd fd(::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return errno_at(info);
    }
    const auto drop_record = [&] { ::unlink(info.c_str()); };
    if (auto st = write_all_fd(fd.get(), as_bytes(record)); !st) {
      drop_record();
      return map_io_error(info, std::move(st).error());
    }
    if (fd.close() != 0) {
      drop_record();
      return errno_at(info);
    }
    auto taken = rename_if_free(path, place.dir / "files" / candidate);
    if (!taken || *taken) drop_record();
    if (!taken) return taken.error();
    if (!*taken) return {};
  }
  return refused(place.dir, "no free name in the trash");
}

Status move_to_trash(const fs::path& path) {
  fs::path target = path.lexically_normal();
  if (!target.has_filename()) target = target.parent_path();  // a trailing separator
  const fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") return refused(path, "cannot be moved to the trash");

  std::error_code ec;
  const fs::path folder = fs::canonical(target.has_parent_path() ? target.parent_path() : fs::path("."), ec);
  if (ec) return map_io_error(path, IoError::from_errno(ec.value()));
  const fs::path resolved = folder / name;
  struct stat st {};
  if (::lstat(resolved.c_str(), &st) != 0) return errno_at(path);

  const auto home = home_trash_dir();
  if (!home) return refused(path, "no home folder for the trash");
  if (device_of_place(*home) == st.st_dev) {
    auto place = home_trash(*home);
    if (!place) return place.error();
    return move_into_trash(*place, resolved);
  }
  auto place = volume_trash(mount_top(folder, st.st_dev));
  if (!place) return place.error();
  return move_into_trash(*place, resolved);
}

}  // namespace ptm

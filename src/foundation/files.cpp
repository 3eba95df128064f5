#include "foundation/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>

#include <tbb/parallel_for.h>

#include "foundation/fd_io.h"
#include "foundation/huge_pages.h"

namespace ptm {

namespace fs = std::filesystem;

IoStatus write_all_fd(int fd, ByteView bytes) { return write_all_at(fd, bytes, std::nullopt); }

Status write_file_synced(const fs::path& path, ByteView bytes, const Env& env) {
  auto fd = env.create(path);
  if (!fd) return map_io_error(path, std::move(fd).error());
  if (auto st = env.write(fd->get(), bytes); !st) return map_io_error(path, std::move(st).error());
  if (auto st = env.flush(fd->get()); !st) return map_io_error(path, std::move(st).error());
  if (auto st = env.close(*fd); !st) return map_io_error(path, std::move(st).error());
  return {};
}

fs::path atomic_temp_path(const fs::path& dest) {
  const std::string name = dest.filename().string();
  const auto dot = name.rfind('.');
  std::string tmp = (dot == std::string::npos || dot == 0) ? name + ".tmp" : name.substr(0, dot + 1) + "tmp";
  return dest.parent_path() / tmp;
}

Status write_atomic(const fs::path& dest, ByteView bytes, const Env& env) {
  const fs::path tmp = atomic_temp_path(dest);
  if (auto st = write_file_synced(tmp, bytes, env); !st) return st;
  if (auto st = rename_with_retry(tmp, dest, env); !st) return map_io_error(dest, std::move(st).error());
  env.flush_folder(dest.parent_path());
  return {};
}

Status write_atomic_sidecar(const fs::path& dest, ByteView bytes, const Env& env) {
  fs::path tmp = dest;
  tmp += ".ptmtmp";
  if (auto st = write_file_synced(tmp, bytes, env); !st) {
    env.remove(tmp);
    return st;
  }
  if (auto st = rename_with_retry(tmp, dest, env); !st) {
    env.remove(tmp);
    return map_io_error(dest, std::move(st).error());
  }
  env.flush_folder(dest.parent_path());
  return {};
}

IoStatus platform_rename(const fs::path& from, const fs::path& to) {
  // rename(2) replaces the destination atomically even while other programs hold it open, so
  // there is no second way of renaming to fall back on.
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return IoError::from_last_errno();
}

IoStatus rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return IoError::from_last_errno();
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return {};
  }
  if (errno != EPERM && errno != EOPNOTSUPP) return IoError::from_last_errno();
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return IoError::from_errno(EEXIST);
  return platform_rename(from, to);
}

IoStatus exchange_paths(const fs::path& a, const fs::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
  return IoError::from_last_errno();
}

bool rename_failure_is_retryable(const IoError& error) {
  // Linux has no sharing violation; a file that is busy as a mount point or a running program
  // (EBUSY, ETXTBSY) is the nearest case of "someone else holds it right now".
  return error.permission_denied() || error.os_code() == EBUSY || error.os_code() == ETXTBSY;
}

IoStatus rename_with_retry(const fs::path& from, const fs::path& to, const Env& env) {
  using std::chrono::milliseconds;
  const auto deadline = env.now() + std::chrono::seconds(1);
  milliseconds delay(20);
  for (;;) {
    auto renamed = env.rename(from, to);
    if (renamed) return renamed;
    if (!rename_failure_is_retryable(renamed.error()) || env.now() >= deadline) return renamed;
    env.sleep(delay);
    delay = std::min(delay * 2, milliseconds(250));
  }
}

namespace {

class NoReplaceRename final : public ForwardingEnv {
 public:
  NoReplaceRename() : ForwardingEnv(default_env()) {}
  IoStatus rename(const fs::path& from, const fs::path& to) const override { return rename_no_replace(from, to); }
};

}  // namespace

IoStatus rename_no_replace_with_retry(const fs::path& from, const fs::path& to) {
  return rename_with_retry(from, to, NoReplaceRename());
}

Result<fs::path> safe_join(const fs::path& base, std::string_view rel) {
  const auto refuse = [&] { return CoreError(CoreError::UnsafePath, std::string(rel)); };
  if (rel.empty()) return refuse();
  // A NUL ends the name for the system, so the rest would silently name another file.
  if (rel.find('\0') != std::string_view::npos) return refuse();
  // A leading separator is a root, and two of them a UNC, device or verbatim prefix.
  if (rel.front() == '/' || rel.front() == '\\') return refuse();
  // A drive letter with its colon, with or without a separator after it.
  const auto ascii_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (rel.size() >= 2 && rel[1] == ':' && ascii_letter(rel[0])) return refuse();
  fs::path out = base;
  bool first = true;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = rel.size();
    const std::string_view part = rel.substr(i, j - i);
    if (!part.empty()) {
      if (part == "..") return refuse();
      // "." means the current folder only as the very first component; later it adds nothing.
      if (part == ".") {
        if (first) return refuse();
      } else {
        out /= std::string(part);
      }
      first = false;
    }
    i = j + 1;
  }
  return out;
}

std::optional<uint64_t> free_disk_space(const fs::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  // f_bavail leaves out the blocks reserved for the superuser, like a per-user quota would.
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

void sync_folder(const fs::path& folder) {
  UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

namespace {

// Reads from an open file to its end. The bytes land straight in the result's room, one byte more
// than the file's size so that the read that meets its end needs no more, and grow only if the file
// grows meanwhile. Against reading through a bounce buffer of 1 MiB, a one-stroke save of the Krita-made 2400 x 2400 painting took
// 5,987 page faults instead of 6,397 and 423 ms of processor time instead of 452 ms (medians of nine
// alternating runs, load average 9 to 10).
Result<Bytes> read_to_end(int fd, const fs::path& path) {
  constexpr size_t kGrowStep = size_t{1} << 20;
  struct stat st {};
  Bytes out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0) {
    reserve_large(out, static_cast<size_t>(st.st_size) + 1, Fill::Whole);
  }
  size_t used = 0;
  for (;;) {
    if (used == out.capacity()) reserve_large(out, used + std::max(used, kGrowStep));
    // Zeroing the room first touches its pages once, as the read into them would.
    out.resize(out.capacity());
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return map_io_error(path, IoError::from_last_errno());
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  out.resize(used);
  return out;
}

constexpr std::string_view kIsLink = "is a symbolic link";
constexpr std::string_view kNotRegular = "not a regular file";

// The error of an open with O_NOFOLLOW: a link in the last component gives ELOOP, which the
// system words as a loop of links; it is said plainly instead.
IoError open_failure(const fs::path& path) {
  const int code = errno;
  if (code == ELOOP && is_symbolic_link(path)) return IoError::other(std::string(kIsLink));
  return IoError::from_errno(code);
}

// Nothing when the open file is a regular file; a folder keeps the system's own error text.
IoStatus require_regular(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return IoError::from_last_errno();
  if (S_ISREG(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) return IoError::from_errno(EISDIR);
  return IoError::other(std::string(kNotRegular));
}

// Opens without following a link in the last component and without waiting, then insists on a
// regular file. O_NONBLOCK is cleared again: it only kept the open from waiting.
Result<UniqueFd> open_regular(const fs::path& path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!fd) return map_io_error(path, open_failure(path));
  if (auto st = require_regular(fd.get()); !st) return map_io_error(path, std::move(st).error());
  const int now = ::fcntl(fd.get(), F_GETFL);
  if (now < 0 || ::fcntl(fd.get(), F_SETFL, now & ~O_NONBLOCK) != 0)
    return map_io_error(path, IoError::from_last_errno());
  return fd;
}

}  // namespace

Result<Bytes> read_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return map_io_error(path, IoError::from_last_errno());
  return read_to_end(fd.get(), path);
}

// Most of a large read's time is the kernel bringing in the fresh buffer's pages, and then copying
// the file's cached pages into it; both go side by side in pieces. In the window's changes screen
// the 69 MB working file of the generated 3000 x 3000 artwork took 26, 104 and 117 ms to read in one
// piece and 16-38 ms (5 reads) in 8 MiB pieces, on 8 cores at load average 2 to 3.
Result<Bytes> read_file_in_pieces(const fs::path& path) {
  constexpr size_t kPiece = size_t{8} << 20;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return map_io_error(path, IoError::from_last_errno());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) < 2 * kPiece)
    return read_to_end(fd.get(), path);
  const size_t size = static_cast<size_t>(st.st_size);
  Bytes out;
  reserve_large(out, size + 1);
  const size_t pieces = (size + kPiece - 1) / kPiece;
  tbb::parallel_for(size_t{0}, pieces, [&](size_t i) {
    const size_t at = i * kPiece;
    populate_pages(out.data() + at, std::min(kPiece, size - at));
  });
  out.resize(size);
  std::atomic<bool> whole = true;
  tbb::parallel_for(size_t{0}, pieces, [&](size_t i) {
    const size_t at = i * kPiece;
    const size_t want = std::min(kPiece, size - at);
    const IoResult<size_t> read = read_full(fd.get(), out.data() + at, want, at);
    if (!read || *read != want) whole = false;
  });
  uint8_t past = 0;
  if (whole && ::pread(fd.get(), &past, 1, static_cast<off_t>(size)) == 0) return out;
  return read_file(path);
}

bool is_regular_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_symbolic_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

Result<UniqueFd> open_regular_file(const fs::path& path) { return open_regular(path, O_RDONLY); }

Result<Bytes> read_regular_file(const fs::path& path) {
  auto fd = open_regular_file(path);
  if (!fd) return std::move(fd).error();
  return read_to_end(fd->get(), path);
}

IoResult<UniqueFd> create_fresh_file(const fs::path& path, mode_t mode) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return IoError::from_last_errno();
  UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) return IoError::from_last_errno();
  return out;
}

Result<UniqueFd> open_for_append(const fs::path& path) { return open_regular(path, O_RDWR | O_APPEND | O_CREAT); }

}  // namespace ptm

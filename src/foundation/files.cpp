#include "foundation/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "foundation/unique_fd.h"

namespace ptm {

namespace fs = std::filesystem;

std::optional<IoError> write_all_fd(int fd, ByteView bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::from_last_errno();
    }
    done += static_cast<size_t>(n);
  }
  return std::nullopt;
}

namespace {

bool retryable(const IoError& e) { return e.permission_denied() || e.os_code() == EBUSY || e.os_code() == ETXTBSY; }

}  // namespace

Status write_file_synced(const fs::path& path, ByteView bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return map_io_error(path, IoError::from_last_errno());
  if (auto e = write_all_fd(fd.get(), bytes)) return map_io_error(path, std::move(*e));
  if (::fsync(fd.get()) != 0) return map_io_error(path, IoError::from_last_errno());
  if (fd.close() != 0) return map_io_error(path, IoError::from_last_errno());
  return {};
}

fs::path atomic_temp_path(const fs::path& dest) {
  const std::string name = dest.filename().string();
  const auto dot = name.rfind('.');
  std::string tmp = (dot == std::string::npos || dot == 0) ? name + ".tmp" : name.substr(0, dot + 1) + "tmp";
  return dest.parent_path() / tmp;
}

Status write_atomic(const fs::path& dest, ByteView bytes) {
  const fs::path tmp = atomic_temp_path(dest);
  if (auto st = write_file_synced(tmp, bytes); !st) return st;
  if (auto e = rename_with_retry(tmp, dest)) return map_io_error(dest, std::move(*e));
  sync_folder(dest.parent_path());
  return {};
}

Status write_atomic_sidecar(const fs::path& dest, ByteView bytes) {
  fs::path tmp = dest;
  tmp += ".ptmtmp";
  if (auto st = write_file_synced(tmp, bytes); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (auto e = rename_with_retry(tmp, dest)) {
    ::unlink(tmp.c_str());
    return map_io_error(dest, std::move(*e));
  }
  sync_folder(dest.parent_path());
  return {};
}

std::optional<IoError> platform_rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return std::nullopt;
  return IoError::from_last_errno();
}

std::optional<IoError> rename_with_retry(const fs::path& from, const fs::path& to, const RenameFn& rename) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::seconds(1);
  auto delay = std::chrono::milliseconds(20);
  for (;;) {
    auto err = rename(from, to);
    if (!err) return std::nullopt;
    if (!retryable(*err) || clock::now() >= deadline) return err;
    std::this_thread::sleep_for(delay);
    delay = std::min(delay * 2, std::chrono::milliseconds(250));
  }
}

Result<fs::path> safe_join(const fs::path& base, std::string_view rel) {
  const auto refuse = [&] { return CoreError(CoreError::UnsafePath, std::string(rel)); };
  if (rel.empty()) return refuse();
  if (rel.find('\0') != std::string_view::npos) return refuse();
  // Windows rules: both slashes separate; a drive letter, a UNC or device prefix, or a root refuses.
  if (rel.front() == '/' || rel.front() == '\\') return refuse();
  if (rel.size() >= 2 && rel[1] == ':' &&
      ((rel[0] >= 'A' && rel[0] <= 'Z') || (rel[0] >= 'a' && rel[0] <= 'z')))
    return refuse();
  fs::path out = base;
  size_t i = 0;
  bool first = true;
  while (i <= rel.size()) {
    size_t j = rel.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = rel.size();
    const std::string_view part = rel.substr(i, j - i);
    if (!part.empty()) {
      if (part == "..") return refuse();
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
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

void sync_folder(const fs::path& folder) {
  UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

Result<Bytes> read_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return map_io_error(path, IoError::from_last_errno());
  // Sized once from the file system and read in place: growing the buffer step by step would copy
  // and fault in a large document several times over.
  struct stat st {};
  Bytes out;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.resize(static_cast<size_t>(st.st_size) + 1);  // one spare byte shows the end without another read
  else out.resize(65536);
  size_t filled = 0;
  for (;;) {
    if (filled == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd.get(), out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return map_io_error(path, IoError::from_last_errno());
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  out.resize(filled);
  return out;
}

}  // namespace ptm

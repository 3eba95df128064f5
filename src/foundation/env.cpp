/*
 * Each step goes to one system call or a helper from files.h, and failures travel back as IoError
 * values where the signature has room for one. Env has no fields, so threads can share a single
 * instance.
 */
#include "foundation/env.h"

#include <stdio.h>
#include <unistd.h>

#include <thread>

#include "foundation/files.h"

namespace ptm {

namespace fs = std::filesystem;

IoResult<UniqueFd> Env::create(const fs::path& path) const { return create_fresh_file(path); }

IoStatus Env::write(int fd, ByteView bytes) const { return write_all_fd(fd, bytes); }

IoStatus Env::flush(int fd) const {
  if (::fsync(fd) != 0) return IoError::from_last_errno();
  return {};
}

IoStatus Env::close(UniqueFd& fd) const {
  // A late write error (on network file systems) can surface only here.
  if (fd.close() != 0) return IoError::from_last_errno();
  return {};
}

IoStatus Env::rename(const fs::path& from, const fs::path& to) const { return platform_rename(from, to); }

void Env::flush_folder(const fs::path& folder) const { sync_folder(folder); }

// The result of unlink is dropped, so a file that is already gone or cannot be deleted goes
// unreported.
void Env::remove(const fs::path& path) const { ::unlink(path.c_str()); }

std::optional<uint64_t> Env::free_space(const fs::path& folder) const { return free_disk_space(folder); }

std::chrono::steady_clock::time_point Env::now() const { return std::chrono::steady_clock::now(); }

void Env::sleep(std::chrono::milliseconds delay) const { std::this_thread::sleep_for(delay); }

const Env& default_env() {
  // Built on the first call, which C++ makes safe when several threads arrive together.
  static const Env env;
  return env;
}

}  // namespace ptm

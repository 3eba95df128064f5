#include "records/repo_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "foundation/files.h"
#include "foundation/utf8.h"
#include "records/store_root.h"

namespace ptm {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr std::string_view kUnknownHolder = "writing";

int64_t realtime_nanos() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kSecond + ts.tv_nsec;
}

void write_holder(const fs::path& info_path, std::string_view holder) {
  // Never writes whatever a link there points to.
  // Best effort: the lock is held either way; a refused writer then shows an older text or "writing".
  if (auto fd = create_fresh_file(info_path, 0644)) (void)write_all_fd(fd->get(), as_bytes(holder));
}

std::string recorded_holder(const fs::path& info_path) {
  auto bytes = read_regular_file(info_path);
  if (!bytes) return std::string(kUnknownHolder);
  std::string text(as_text(*bytes));
  if (text.empty() || !is_valid_utf8(text)) return std::string(kUnknownHolder);
  return text;
}

std::optional<std::string> recorded_age(const fs::path& info_path) {
  struct stat st {};
  if (::lstat(info_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const int64_t written = static_cast<int64_t>(st.st_mtim.tv_sec) * kSecond + st.st_mtim.tv_nsec;
  return lock_age_text(written, realtime_nanos());
}

// The records a writer replaces whole, each through its temporary copy beside it.
constexpr std::string_view kReplacedRecords[] = {"index.json", "branches.json", "stashes.json", "commits.log",
                                                 "config.json"};

// A writer killed between writing a record's temporary copy and moving it into place leaves the
// copy behind, and nothing else would remove it until that record is written again. Only holders
// of this lock write those copies, so whatever the lock's new holder finds is stale. A folder
// without "config.json" is still being made, without the lock, and is left alone.
void remove_stale_record_copies(const fs::path& repo_dir) {
  std::error_code ec;
  if (!fs::is_regular_file(repo_dir / "config.json", ec)) return;
  for (const std::string_view name : kReplacedRecords) fs::remove(atomic_temp_path(repo_dir / name), ec);
}

std::string busy_detail(const fs::path& repo_dir, const fs::path& artwork) {
  const fs::path name = artwork.filename();
  std::string detail = name.empty() ? display_path(artwork) : display_path(name);
  const fs::path info_path = repo_dir / kLockInfoFileName;
  detail += " \u2014 ";
  detail += recorded_holder(info_path);
  if (auto age = recorded_age(info_path)) {
    detail += " for ";
    detail += *age;
  }
  return detail;
}

}  // namespace

std::optional<std::string> lock_age_text(int64_t written_ns, int64_t now_ns) {
  if (now_ns < written_ns) return std::nullopt;
  const int64_t seconds = (now_ns - written_ns) / kSecond;
  if (seconds < 60) return std::to_string(seconds) + "s";
  if (seconds >= 3600) return std::to_string(seconds / 3600) + "h";
  return std::to_string(seconds / 60) + "m";
}

Result<RepoLock> acquire_repo_lock_in(const fs::path& repo_dir, const fs::path& artwork, std::string_view holder) {
  const fs::path lock_path = repo_dir / kLockFileName;
  UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return map_io_error(lock_path, IoError::from_last_errno());

  // An open-file-description lock, not a classic process lock: classic locks never conflict within one
  // process and are dropped when the process closes any descriptor of the file.
  struct flock request {};
  request.l_type = F_WRLCK;
  request.l_whence = SEEK_SET;
  request.l_start = 0;
  request.l_len = 0;  // the whole file, however long
  int rc;
  do {
    rc = ::fcntl(fd.get(), F_OFD_SETLK, &request);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int code = errno;
    fd.reset();
    if (code == EAGAIN || code == EACCES) return CoreError(CoreError::RepositoryBusy, busy_detail(repo_dir, artwork));
    return map_io_error(lock_path, IoError::from_errno(code));
  }

  write_holder(repo_dir / kLockInfoFileName, holder);
  remove_stale_record_copies(repo_dir);
  return RepoLock(std::move(fd));
}

Result<RepoLock> acquire_repo_lock(const std::filesystem::path& artwork, std::string_view holder) {
  if (auto usable = store_root_is_usable(); !usable) return std::move(usable).error();
  return acquire_repo_lock_in(repo_dir_for(artwork), artwork, holder);
}

}  // namespace ptm

#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/result.h"
#include "foundation/unique_fd.h"

namespace ptm {

// What a writer is doing, as a refused writer shows it. Callers pass one of these.
namespace lock_holder {
inline constexpr std::string_view kCommitting = "committing";
inline constexpr std::string_view kSettingWorkAside = "setting work aside";
inline constexpr std::string_view kBringingBackWork = "bringing back set-aside work";
inline constexpr std::string_view kRemovingSetAsideWork = "removing set-aside work";
inline constexpr std::string_view kClearingShelf = "clearing the shelf";
inline constexpr std::string_view kMergingBranches = "merging branches";
inline constexpr std::string_view kCreatingBranch = "creating a branch";
inline constexpr std::string_view kDeletingBranch = "deleting a branch";
inline constexpr std::string_view kSwitchingBranches = "switching branches";
inline constexpr std::string_view kDiscardingChanges = "discarding changes";
inline constexpr std::string_view kRestoringFile = "restoring a file";
inline constexpr std::string_view kUndoingLastCommit = "undoing the last commit";
inline constexpr std::string_view kRollingBack = "rolling back";
inline constexpr std::string_view kCleaningUpStorage = "cleaning up storage";
inline constexpr std::string_view kSavingSettings = "saving settings";
inline constexpr std::string_view kRemovingHistory = "removing the version history";
inline constexpr std::string_view kBackingUp = "backing up";
inline constexpr std::string_view kRestoringBackup = "restoring a backup";
}  // namespace lock_holder

inline constexpr std::string_view kLockFileName = "ptm.lock";
inline constexpr std::string_view kLockInfoFileName = "ptm.lock.info";

// The held write lock of one repository. The lock belongs to this open file description alone: a second
// acquisition in the same process is refused like one from another process, and closing some other
// descriptor of ptm.lock leaves it in place. It goes when the guard is dropped or the process ends.
class RepoLock {
 public:
  RepoLock(RepoLock&&) noexcept = default;
  RepoLock& operator=(RepoLock&&) noexcept = default;
  RepoLock(const RepoLock&) = delete;
  RepoLock& operator=(const RepoLock&) = delete;

 private:
  friend Result<RepoLock> acquire_repo_lock_in(const std::filesystem::path&, const std::filesystem::path&,
                                               std::string_view);
  explicit RepoLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Takes the lock of the repository in `repo_dir` without waiting, creating ptm.lock when missing, and
// records `holder` in ptm.lock.info. A held lock gives RepositoryBusy at once, its detail naming the
// artwork's file name, the recorded holder and how long ago it was recorded. Whether the artwork is
// tracked is not checked here: a missing folder fails with the I/O error of the lock file.
Result<RepoLock> acquire_repo_lock_in(const std::filesystem::path& repo_dir, const std::filesystem::path& artwork,
                                      std::string_view holder);

// The same for the artwork's own repository folder.
Result<RepoLock> acquire_repo_lock(const std::filesystem::path& artwork, std::string_view holder);

// How long ago a holder was recorded, from nanosecond times since 1970: "{s}s" under a minute, "{h}h" from
// an hour on, "{m}m" between, all rounded down; nothing when `now` lies before `written` (a clock change).
std::optional<std::string> lock_age_text(int64_t written_ns, int64_t now_ns);

}  // namespace ptm

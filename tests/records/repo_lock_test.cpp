/*
 * Checks the repository lock within one process and between two. Acquiring takes ptm.lock and
 * records the holder's activity in ptm.lock.info; a refusal builds its message from that record's
 * text and modification time, so the tests change the record while the lock is held and compare
 * messages. For a second process the test program starts itself again: HolderProcess passes the
 * repository in an environment variable, and a helper test takes the lock, reports through one
 * pipe and holds on until another closes or it is killed.
 */
#include "records/repo_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

extern char** environ;

namespace ptm {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kSec = 1'000'000'000;
constexpr const char* kHoldEnv = "PTM_TEST_HOLD_REPO_LOCK";
// The helper writes to this number without being told it, so the spawning side must place the pipe
// exactly here, just after the three standard descriptors.
constexpr int kReadyFd = 3;

// A repository folder with an artwork beside its .ptm folder.
struct LockedRepo {
  // Must stay the first member: repo and artwork are built from it, and members are initialized in
  // declaration order.
  test::TempDir tmp;
  fs::path repo = tmp / ".ptm/my-cat-123abc";
  fs::path artwork = tmp / "My Cat.kra";
  LockedRepo() { fs::create_directories(repo); }
  fs::path info() const { return repo / "ptm.lock.info"; }
  Result<RepoLock> acquire(std::string_view holder = lock_holder::kCommitting) const {
    return acquire_repo_lock_in(repo, artwork, holder);
  }
};

std::string busy_message(const Result<RepoLock>& r) {
  // Success and other errors become texts too, so a failed comparison shows what happened instead
  // of reading an error that is not there.
  if (r.ok()) return "<acquired>";
  if (!r.error().is(CoreError::RepositoryBusy)) return "<other error> " + core_error_message(r.error());
  return core_error_message(r.error());
}

// Dates the holder record `ago_s` seconds back (negative: into the future).
void date_info(const fs::path& info, int64_t ago_s) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  timespec times[2] = {now, now};
  times[0].tv_sec -= ago_s;
  times[1].tv_sec -= ago_s;
  ASSERT_EQ(utimensat(AT_FDCWD, info.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

const std::string kPrefix = "repository is busy (locked by another process): My Cat.kra \u2014 ";

TEST(RepoLock, SecondAcquisitionInTheSameProcessIsRefusedWithHolderAndAge) {
  LockedRepo r;
  auto held = r.acquire(lock_holder::kSwitchingBranches);
  ASSERT_TRUE(held.ok()) << core_error_message(held.error());
  EXPECT_EQ(test::read_all(r.info()), to_bytes("switching branches"));
  // The age is cut to whole minutes, so 125 seconds read as 2m until 180 are reached, which leaves
  // room for a slow run.
  date_info(r.info(), 125);
  EXPECT_EQ(busy_message(r.acquire()), kPrefix + "switching branches for 2m");
  // The refused attempt wrote nothing.
  EXPECT_EQ(test::read_all(r.info()), to_bytes("switching branches"));
}

TEST(RepoLock, ClosingAnotherDescriptorOfTheLockFileKeepsTheLock) {
  LockedRepo r;
  auto held = r.acquire();
  ASSERT_TRUE(held.ok());
  // Classic POSIX record locks are dropped when the process closes any descriptor of the file, so
  // this open and close would free such a lock.
  const int other = ::open((r.repo / "ptm.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ::close(other);
  EXPECT_FALSE(r.acquire().ok());
  // Nor does the kernel see the lock gone from a fresh descriptor.
  const int probe = ::open((r.repo / "ptm.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  struct flock query {};
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  // The call asks whether this lock could be placed: on a free file l_type becomes F_UNLCK,
  // otherwise the lock in the way is filled in. The empty braces matter, as l_pid must be 0 here
  // and l_len 0 means up to the end of the file.
  ASSERT_EQ(::fcntl(probe, F_OFD_GETLK, &query), 0);
  EXPECT_EQ(query.l_type, F_WRLCK);
  ::close(probe);
}

TEST(RepoLock, IsFreeRightAfterReleaseAndBothFilesStay) {
  LockedRepo r;
  {
    auto first = r.acquire(lock_holder::kCommitting);
    ASSERT_TRUE(first.ok());
    RepoLock moved = std::move(*first);  // the moved-from guard must not release it
    // The attempt runs while moved holds the lock, so first ends up with an error; moved releases
    // at the closing brace.
    first = r.acquire();
    EXPECT_FALSE(first.ok());
  }
  auto again = r.acquire(lock_holder::kRollingBack);
  ASSERT_TRUE(again.ok()) << core_error_message(again.error());
  EXPECT_TRUE(fs::is_regular_file(r.repo / "ptm.lock"));
  EXPECT_EQ(fs::file_size(r.repo / "ptm.lock"), 0u);
  EXPECT_EQ(test::read_all(r.info()), to_bytes("rolling back"));
}

// A writer killed before moving a record's temporary copy into place leaves the copy; the next
// holder of the lock removes it, and nothing else: not the records, not other temporary files, and
// nothing in a folder still being made (no config.json yet).
TEST(RepoLock, TheNextHolderRemovesTheCopiesAKilledWriterLeft) {
  const std::vector<std::string> left = {"index.tmp", "branches.tmp", "stashes.tmp", "commits.tmp", "config.tmp"};
  const std::vector<std::string> kept = {"config.json", "stashes.json", "scan-cache.json.4242.tmp", "notes.tmp",
                                         "README.txt"};
  for (const bool made : {true, false}) {
    SCOPED_TRACE(made ? "a repository" : "a folder still being made");
    LockedRepo r;
    for (const std::string& name : left) test::write_all(r.repo / name, "torn");
    // config.json is the one difference between the two rounds: without it the folder does not
    // count as finished and the torn copies stay.
    for (const std::string& name : kept) {
      if (made || name != "config.json") test::write_all(r.repo / name, "kept");
    }
    auto lock = r.acquire();
    ASSERT_TRUE(lock.ok()) << core_error_message(lock.error());
    for (const std::string& name : left) EXPECT_EQ(fs::exists(r.repo / name), !made) << name;
    for (const std::string& name : kept) EXPECT_EQ(fs::exists(r.repo / name), made || name != "config.json") << name;
  }
}

// How the holder record looks while the lock is held, and what a refused writer then shows.
struct InfoCase {
  const char* name;
  void (*change)(const fs::path& info);
  std::string shown;
};

TEST(RepoLock, BusyDetailFollowsTheHolderRecord) {
  // The holder's text and its age fail separately. With the record removed both are gone and the
  // text falls back to "writing". An empty or non-UTF-8 record loses the text but keeps the age
  // from the file's time; a date in the future keeps the text and drops the age.
  const InfoCase cases[] = {
      {"removed", [](const fs::path& i) { fs::remove(i); }, "writing"},
      {"empty",
       [](const fs::path& i) {
         test::write_all(i, "");
         date_info(i, 5);
       },
       "writing for 5s"},
      {"not UTF-8",
       [](const fs::path& i) {
         test::write_all(i, "\xff\xfe");
         date_info(i, 5);
       },
       "writing for 5s"},
      {"kept verbatim",
       [](const fs::path& i) {
         test::write_all(i, " backing up\n");
         date_info(i, 0);
       },
       " backing up\n for 0s"},
      {"dated in the future", [](const fs::path& i) { date_info(i, -3600); }, "committing"},
  };
  for (const auto& c : cases) {
    LockedRepo r;
    auto held = r.acquire();
    ASSERT_TRUE(held.ok());
    c.change(r.info());
    EXPECT_EQ(busy_message(r.acquire()), kPrefix + c.shown) << c.name;
  }
}

TEST(RepoLock, AgeTexts) {
  struct Case {
    double seconds;
    const char* text;
  };
  // Units are cut, not rounded: 59.9 gives 59s and 3599 / 60 gives 59m. Hours are the largest
  // unit, so 400 days become 400 * 24 = 9600h.
  const Case cases[] = {
      {0, "0s"},  {5, "5s"},        {59.9, "59s"},        {60, "1m"},       {125, "2m"},
      {3599, "59m"}, {3600, "1h"}, {3600 * 25, "25h"}, {3600 * 24 * 400, "9600h"},
  };
  const int64_t written = int64_t{1'700'000'000} * kSec;
  for (const auto& c : cases) {
    const auto age = lock_age_text(written, written + static_cast<int64_t>(c.seconds * 1e9));
    ASSERT_TRUE(age.has_value()) << c.seconds;
    EXPECT_EQ(*age, c.text) << c.seconds;
  }
  EXPECT_FALSE(lock_age_text(written, written - 1).has_value());
}

TEST(RepoLock, ArtworkWithoutFileNameIsShownAsItsWholePath) {
  LockedRepo r;
  auto held = r.acquire();
  ASSERT_TRUE(held.ok());
  fs::remove(r.info());
  // A path ending in a slash has an empty filename(). The lock belongs to the repository folder,
  // so asking with a different artwork is refused as well.
  auto refused = acquire_repo_lock_in(r.repo, "art/", "committing");
  EXPECT_EQ(busy_message(refused), "repository is busy (locked by another process): art/ \u2014 writing");
}

TEST(RepoLock, MissingRepositoryFolderFailsWithTheLockFilesError) {
  test::TempDir tmp;
  const fs::path repo = tmp / ".ptm/never-made";
  auto r = acquire_repo_lock_in(repo, tmp / "a.kra", lock_holder::kCommitting);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(CoreError::IoAt)) << core_error_message(r.error());
  EXPECT_EQ(r.error().path(), repo / "ptm.lock");
  EXPECT_FALSE(fs::exists(tmp / ".ptm"));
}

TEST(RepoLock, LockFilesThatAreLinksAreNotWrittenThrough) {
  {
    LockedRepo r;
    test::write_all(r.tmp / "target", "keep");
    fs::create_symlink(r.tmp / "target", r.repo / "ptm.lock");
    auto got = r.acquire();
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().is(CoreError::IoAt));
    EXPECT_EQ(test::read_all(r.tmp / "target"), to_bytes("keep"));
  }
  {
    LockedRepo r;
    test::write_all(r.tmp / "target", "keep");
    fs::create_symlink(r.tmp / "target", r.info());
    auto got = r.acquire();
    EXPECT_TRUE(got.ok());
    EXPECT_EQ(test::read_all(r.tmp / "target"), to_bytes("keep"));
  }
}

// Runs in a child process started by the test below: takes the lock, reports it on the ready pipe and
// keeps it until stdin closes or the process is killed.
TEST(RepoLockHolderProcess, HoldsTheLockForItsParent) {
  const char* repo = std::getenv(kHoldEnv);
  if (!repo) GTEST_SKIP() << "runs only as the helper process of RepoLock.OtherProcess tests";
  auto held = acquire_repo_lock_in(repo, fs::path(repo) / "x.kra", lock_holder::kCommitting);
  // A failed attempt is reported too, so the parent can tell a refusal from a child that died.
  const char ready = held.ok() ? '1' : '0';
  ASSERT_EQ(::write(kReadyFd, &ready, 1), 1);
  char c;
  // read returns 0 once the parent has closed its end of the pipe; the lock is then released when
  // the test returns.
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
}

// A child process of this test program holding the lock of `repo`.
class HolderProcess {
 public:
  explicit HolderProcess(const fs::path& repo) {
    int ready[2], hold[2];
    // Close-on-exec keeps the original descriptors out of the child, while the dup2 copies below
    // lack the flag. A copy of hold[1] left in the child would keep its stdin from ending.
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, hold[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, ready[1], kReadyFd);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=RepoLockHolderProcess.HoldsTheLockForItsParent";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string(kHoldEnv) + "=" + repo.string());
    std::vector<char*> envp;
    // Pointers are taken once env_text is complete, as growing the vector could move the strings.
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char c = 0;
    // Blocks until the child reports. The parent's copy of ready[1] is closed by now, so a child
    // that dies early gives end of file and a read of 0 instead of a hang.
    locked_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1 && c == '1';
    ::close(ready[0]);
  }
  ~HolderProcess() {
    // Closing comes first: the end of its stdin lets the child finish, and waiting before that
    // would hang.
    if (hold_ >= 0) ::close(hold_);
    if (pid_ > 0) wait();
  }
  bool locked() const { return locked_; }
  int kill_and_wait() {
    ::kill(pid_, SIGKILL);
    return wait();
  }

 private:
  int wait() {
    // The exchange below clears pid_, so the destructor does not wait a second time after
    // kill_and_wait.
    int status = 0;
    ::waitpid(std::exchange(pid_, -1), &status, 0);
    return status;
  }
  pid_t pid_ = -1;
  int hold_ = -1;
  bool locked_ = false;
};

TEST(RepoLock, OtherProcessHoldingItRefusesUsAndAKilledHolderFreesIt) {
  LockedRepo r;
  HolderProcess holder(r.repo);
  ASSERT_TRUE(holder.locked());
  date_info(r.info(), 7);
  EXPECT_EQ(busy_message(r.acquire()), kPrefix + "committing for 7s");

  // SIGKILL leaves the child no chance to clean up, so it is the kernel that frees the lock.
  // Waiting first makes sure the process is gone before the next attempt.
  const int status = holder.kill_and_wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  auto after = r.acquire(lock_holder::kDiscardingChanges);
  ASSERT_TRUE(after.ok()) << core_error_message(after.error());
}

TEST(RepoLock, OtherProcessIsRefusedWhileWeHoldIt) {
  LockedRepo r;
  auto held = r.acquire();
  ASSERT_TRUE(held.ok());
  HolderProcess other(r.repo);
  EXPECT_FALSE(other.locked());
}

}  // namespace
}  // namespace ptm

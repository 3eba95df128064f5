#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_test_support.h"
#include "foundation/unique_fd.h"

namespace ptm::test {
namespace {

namespace fs = std::filesystem;

// A writing run caught inside its lock. The test holds a write lease on the working document, so
// the run's first open of it, which comes after it has taken the lock and read the history, waits
// until the lease is given up. Once the test sees the lock taken (by asking for it itself), it stops
// the run and gives the lease up, so that other runs can read the document; the stopped run keeps
// its lock until it is killed.
class HeldWriter {
 public:
  HeldWriter(const fs::path& artwork, const fs::path& lock_file, const std::vector<std::string>& args)
      : lease_((forget_note(lock_file), lease(artwork))), run_(args) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The run names what it does in the lock's note just after taking the lock; stopping it before
    // the note is written would leave others to read "writing".
    while (!(lock_taken(lock_file) && note_written(lock_file)) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::kill(run_.pid(), SIGSTOP);
    while (!stopped() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(lock_taken(lock_file) && stopped()) << "the run never reached its history";
    lease_.reset();
  }

  pid_t pid() const { return run_.pid(); }
  void kill_now() { run_.kill_now(); }

 private:
  static UniqueFd lease(const fs::path& artwork) {
    UniqueFd fd(::open(artwork.c_str(), O_RDONLY | O_CLOEXEC));
    // The lease's break notice would end this process by default; this one is ignored.
    if (!fd || ::fcntl(fd.get(), F_SETSIG, SIGURG) != 0 || ::fcntl(fd.get(), F_SETLEASE, F_WRLCK) != 0)
      ADD_FAILURE() << "cannot lease " << artwork << ": " << std::strerror(errno);
    return fd;
  }

  static bool lock_taken(const fs::path& lock_file) {
    const UniqueFd probe(::open(lock_file.c_str(), O_RDWR | O_CLOEXEC));
    struct flock query {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    return probe && ::fcntl(probe.get(), F_OFD_GETLK, &query) == 0 && query.l_type != F_UNLCK;
  }

  // An earlier run's note stays behind; the one to wait for is this run's own.
  static void forget_note(const fs::path& lock_file) {
    std::error_code ec;
    fs::remove(lock_file.parent_path() / kLockInfoFileName, ec);
  }

  static bool note_written(const fs::path& lock_file) {
    std::error_code ec;
    const auto size = fs::file_size(lock_file.parent_path() / kLockInfoFileName, ec);
    return !ec && size > 0;
  }

  // The run's state in /proc is "T" (stopped).
  bool stopped() const {
    std::ifstream in("/proc/" + std::to_string(run_.pid()) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'T';
  }

  UniqueFd lease_;
  PtmProcess run_;
};

// The nice value of every thread of a process.
std::vector<int> thread_nice_values(pid_t pid) {
  std::vector<int> out;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    // After the command name come the state (field 3) and so on; the nice value is field 19.
    for (int i = 3; i <= 19 && fields >> field; ++i) {
    }
    out.push_back(std::stoi(field));
  }
  return out;
}

using LockTest = CliTest;

TEST_F(LockTest, ASecondWriterFailsAtOnceWhileReadersGoOn) {
  commit("first");
  put(fixture("layers-mixed.kra"));
  HeldWriter held(art_, file("ptm.lock"), {"commit", "--repo", art(), "--message", "m", "--author", "Ada"});

  const std::string busy = "repository is busy (locked by another process): cat.kra \u2014 committing for ";
  const auto started = std::chrono::steady_clock::now();
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"commit", "--repo", art(), "--message", "m2", "--author", "Bo"},
           {"stash", "--repo", art(), "--author", "Bo"},
           {"discard", "--repo", art()},
       }) {
    const std::string message = ptm(args).error();
    EXPECT_EQ(message.rfind(busy, 0), 0u) << message;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

  EXPECT_EQ(ptm({"branches", "--repo", art()}).exit_code, 0);
  EXPECT_EQ(ptm({"stash-list", "--repo", art()}).json(), R"({"stashes":[]})");
  EXPECT_NE(ptm({"status", "--repo", art()}).json().find(R"("changes":[{"path":"cat.kra","status":"M"}])"),
            std::string::npos);

  // The whole run works below normal priority, its pool's threads included.
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, 0);
  for (int nice : thread_nice_values(held.pid())) EXPECT_GE(nice, std::max(own, 10));
}

TEST_F(LockTest, ARunKilledInsideItsLockLeavesTheRepositoryUsable) {
  commit("first");
  put(fixture("layers-mixed.kra"));
  {
    HeldWriter held(art_, file("ptm.lock"), {"commit", "--repo", art(), "--message", "m", "--author", "Ada"});
    held.kill_now();
  }
  EXPECT_EQ(ptm({"commit", "--repo", art(), "--message", "after the crash", "--author", "Ada"}).exit_code, 0);
  EXPECT_EQ(text_of(file("ptm.lock.info")), "committing");
  expect_lock_free();
}

// Every writing command takes the lock; check and the reading commands take none.
TEST_F(LockTest, WritersRefuseWhileAnotherHolderHasTheLockAndCheckDoesNot) {
  const std::string id = commit("first");
  auto lock = acquire_repo_lock(art_, lock_holder::kCleaningUpStorage);
  ASSERT_TRUE(lock);
  const std::string busy = "repository is busy (locked by another process): cat.kra \u2014 cleaning up storage for ";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"commit", "--repo", art(), "--message", "m", "--author", "Ada"},
           {"switch", "--repo", art(), "--branch", "main"},
           {"create-branch", "--repo", art(), "--name", "x"},
           {"discard", "--repo", art()},
           {"stash", "--repo", art(), "--author", "Ada"},
           {"stash-pop", "--repo", art(), "--id", id},
       }) {
    const std::string message = ptm(args).error();
    EXPECT_EQ(message.rfind(busy, 0), 0u) << message;
  }
  for (const char* reader : {"status", "branches", "stash-list", "check"}) {
    EXPECT_EQ(ptm({reader, "--repo", art()}).exit_code, 0) << reader;
  }
  EXPECT_EQ(text_of(file("ptm.lock.info")), "cleaning up storage");
}

}  // namespace
}  // namespace ptm::test

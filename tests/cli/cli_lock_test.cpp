#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_test_support.h"
#include "support/scoped_env.h"

namespace ptm::test {
namespace {

namespace fs = std::filesystem;

// A writing run caught inside its lock: commits.log is replaced by a named pipe, which the run
// opens only after it has taken the lock, and on which it then waits for as long as the test keeps
// the pipe's writing end open.
class HeldWriter {
 public:
  HeldWriter(fs::path log, const std::vector<std::string>& args) : log_(std::move(log)), saved_(read_all(log_)) {
    fs::remove(log_);
    if (::mkfifo(log_.c_str(), 0600) != 0) {
      ADD_FAILURE() << "mkfifo " << log_;
      return;
    }
    run_.emplace(args);
    // Opening the pipe for writing without waiting works only once the run holds it open for reading.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      writer_ = ::open(log_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer_ >= 0 || errno != ENXIO) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(writer_, 0) << "the run never reached its history";
  }
  ~HeldWriter() {
    run_.reset();
    if (writer_ >= 0) ::close(writer_);
    fs::remove(log_);
    write_all(log_, saved_);
  }

  pid_t pid() const { return run_->pid(); }
  void kill_now() { run_->kill_now(); }

 private:
  fs::path log_;
  Bytes saved_;
  std::optional<PtmProcess> run_;
  int writer_ = -1;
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

// One variable of a running process's environment; nothing when it is not set.
std::optional<std::string> environment_value(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
  std::string entry;
  while (std::getline(in, entry, '\0')) {
    if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

bool kernel_gives_huge_pages() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string setting;
  return std::getline(in, setting) && setting.find("[never]") == std::string::npos;
}

using LockTest = CliTest;

TEST_F(LockTest, ASecondWriterFailsAtOnceWhileReadersGoOn) {
  commit("first");
  put(fixture("layers-mixed.kra"));
  HeldWriter held(file("commits.log"), {"commit", "--repo", art(), "--message", "m", "--author", "Ada"});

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

// The program restarts itself once with the allocator's huge pages switched on.
TEST_F(LockTest, TheRunAsksTheAllocatorForHugePages) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer build keeps its own allocator";
#endif
  if (!kernel_gives_huge_pages()) GTEST_SKIP() << "this kernel gives no huge pages";
  commit("first");
  put(fixture("layers-mixed.kra"));
  // The C library trims the text it was started with once it has read it, so only a lone setting
  // is sure to be seen whole from outside; how settings combine is the foundation's test.
  ScopedEnv tunables("GLIBC_TUNABLES", nullptr);
  HeldWriter held(file("commits.log"), {"commit", "--repo", art(), "--message", "m", "--author", "Ada"});
  EXPECT_EQ(environment_value(held.pid(), "GLIBC_TUNABLES"), std::optional<std::string>("glibc.malloc.hugetlb=1"));
}

TEST_F(LockTest, ARunKilledInsideItsLockLeavesTheRepositoryUsable) {
  commit("first");
  put(fixture("layers-mixed.kra"));
  {
    HeldWriter held(file("commits.log"), {"commit", "--repo", art(), "--message", "m", "--author", "Ada"});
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

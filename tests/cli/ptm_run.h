#pragma once

// Runs the built ptm program as a child process and collects what it writes on each stream.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "foundation/json.h"

extern char** environ;

namespace ptm::test {

struct PtmRun {
  std::string out;
  std::string err;
  int exit_code = -1;  // -1 when the program did not exit normally

  // The one line of the stream the exit status belongs to, without its line feed, after checking
  // that it is exactly one line and that the other stream stayed empty.
  std::string line() const {
    const std::string& used = exit_code == 0 ? out : err;
    const std::string& other = exit_code == 0 ? err : out;
    EXPECT_EQ(other, "") << "the other stream of a run with exit status " << exit_code;
    EXPECT_FALSE(used.empty());
    if (used.empty()) return {};
    EXPECT_EQ(used.find('\n'), used.size() - 1) << "not one line: " << used;
    EXPECT_EQ(used.find('\r'), std::string::npos);
    return used.substr(0, used.size() - 1);
  }
  // The message of a failed run, read from its line, which must be {"error": text} and nothing else.
  std::string error() const {
    EXPECT_EQ(exit_code, 1) << out << err;
    const std::string text = line();
    JsonReader in(text);
    JsonCursor cursor;
    std::string_view key;
    bool done = false;
    std::string message;
    const bool read = in.begin_object() && in.next_member(cursor, key, done) && !done && key == "error" &&
                      in.read_text(message) && in.next_member(cursor, key, done) && done && in.end_document();
    EXPECT_TRUE(read) << "not an error object: " << text;
    return message;
  }
  // The JSON text of a successful run.
  std::string json() const {
    EXPECT_EQ(exit_code, 0) << out << err;
    return line();
  }
};

// A ptm run started in the background.
class PtmProcess {
 public:
  explicit PtmProcess(const std::vector<std::string>& args) {
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
      close(out_pipe[0]);
      close(out_pipe[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(PTM_PROGRAM));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_text = child_environment();
    std::vector<char*> env;
    for (std::string& entry : env_text) env.push_back(entry.data());
    env.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, PTM_PROGRAM, &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << PTM_PROGRAM;
      pid_ = -1;
    }
  }
  ~PtmProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
  }
  PtmProcess(const PtmProcess&) = delete;
  PtmProcess& operator=(const PtmProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Kills the run at once, as a crash or a closed terminal would.
  void kill_now() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Reads both streams to their end and waits for the exit.
  PtmRun finish() {
    PtmRun run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (out_fd_ >= 0 || err_fd_ >= 0) {
      pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || poll(fds, 2, static_cast<int>(left.count())) <= 0) {
        ADD_FAILURE() << "ptm did not finish";
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          (i == 0 ? run.out : run.err).append(buf, static_cast<size_t>(n));
          continue;
        }
        close(fds[i].fd);
        (i == 0 ? out_fd_ : err_fd_) = -1;
      }
    }
    if (pid_ > 0) {
      if (out_fd_ >= 0 || err_fd_ >= 0) kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
      if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    }
    return run;
  }

 private:
  // This process's environment, except that a leak-checked build of the program keeps its list of
  // suppressions used to itself: on standard error it would be a second line.
  static std::vector<std::string> child_environment() {
    std::vector<std::string> out;
    bool found = false;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (entry.rfind("LSAN_OPTIONS=", 0) == 0) {
        entry += ":print_suppressions=0";
        found = true;
      }
      out.push_back(std::move(entry));
    }
    if (!found) out.push_back("LSAN_OPTIONS=print_suppressions=0");
    return out;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

inline PtmRun run_ptm(const std::vector<std::string>& args) { return PtmProcess(args).finish(); }

}  // namespace ptm::test

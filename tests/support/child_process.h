#pragma once

// Runs a built program as a child process: optional standard input, both output streams
// collected, and a kill with SIGKILL at a chosen moment, as a crash or a power cut would end it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace ptm::test {

struct ChildResult {
  std::string out;
  std::string err;
  int exit_code = -1;  // -1 when the program did not exit on its own
  bool killed = false;  // ended by our SIGKILL before it could exit
  int signal = 0;       // the signal that ended it, if one did
  // The most memory it held at once (resident), in KiB. The child starts out in this process's
  // address space, so the figure is never below this process's own peak at the moment of the start.
  long peak_rss_kib = 0;

  bool ok() const { return exit_code == 0; }
  // Everything about the run, for failure messages.
  std::string describe() const {
    return "exit " + std::to_string(exit_code) + (killed ? " (killed)" : "") +
           (signal ? " signal " + std::to_string(signal) : "") + "\nstdout: " + out + "\nstderr: " + err;
  }
};

class ChildProcess {
 public:
  // `env` replaces this process's environment for the child when given.
  ChildProcess(const std::string& program, const std::vector<std::string>& args, const std::string& input = {},
               const std::vector<std::string>* env = nullptr) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0) return;
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (env) {
      for (const std::string& entry : *env) envp.push_back(const_cast<char*>(entry.c_str()));
      envp.push_back(nullptr);
    }
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), env ? envp.data() : environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    // Requests are small: they fit the pipe, so the write never waits for the child.
    if (!input.empty()) {
      const ssize_t n = write(in_pipe[1], input.data(), input.size());
      (void)n;
    }
    close(in_pipe[1]);
    started_ = std::chrono::steady_clock::now();
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Waits for the exit, reading both streams; a run that outlasts `timeout` is killed.
  ChildResult finish(std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    ChildResult result;
    drain(result, started_ + timeout);
    reap(result, /*kill_first=*/out_fd_ >= 0 || err_fd_ >= 0);
    return result;
  }

  // Kills the run `delay` after it started (at once when that moment has passed), then collects
  // what it wrote. A run that had already exited keeps its own status.
  ChildResult kill_after(std::chrono::microseconds delay) {
    ChildResult result;
    const auto at = started_ + delay;
    const auto now = std::chrono::steady_clock::now();
    if (at > now) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(at - now).count();
      timespec ts{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
      while (nanosleep(&ts, &ts) != 0) {
      }
    }
    reap(result, /*kill_first=*/true);
    drain(result, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    return result;
  }

 private:
  void drain(ChildResult& result, std::chrono::steady_clock::time_point deadline) {
    while (out_fd_ >= 0 || err_fd_ >= 0) {
      pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || poll(fds, 2, static_cast<int>(left.count())) <= 0) return;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
          continue;
        }
        close(fds[i].fd);
        (i == 0 ? out_fd_ : err_fd_) = -1;
      }
    }
  }

  void reap(ChildResult& result, bool kill_first) {
    if (pid_ <= 0) return;
    if (kill_first) kill(pid_, SIGKILL);
    int status = 0;
    rusage usage{};
    wait4(pid_, &status, 0, &usage);
    pid_ = -1;
    result.peak_rss_kib = usage.ru_maxrss;
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
      result.signal = WTERMSIG(status);
      result.killed = kill_first && result.signal == SIGKILL;
    }
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace ptm::test

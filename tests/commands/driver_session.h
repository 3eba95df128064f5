#pragma once

// One running command driver, talked to a request at a time: each call writes its line and waits
// for that call's reply, collecting the call's channel messages on the way. Every session has its
// own application-data folder, so store-root settings never leak between tests.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "support/test_support.h"

extern char** environ;

namespace ptm::test {

// The driver program: $PTM_COMMAND_DRIVER when set, else the one built beside the tests.
inline std::string command_driver_path() {
  if (const char* env = std::getenv("PTM_COMMAND_DRIVER"); env && *env) return env;
  return PTM_COMMAND_DRIVER;
}

// One reply: the value's JSON text, or the error text.
struct Answer {
  bool ok = false;
  std::string text;
  std::vector<std::string> messages;  // channel messages that came before the reply
};

inline std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << (a.ok ? "ok " : "error ") << a.text;
}

// The top-level keys of a JSON object, in order.
inline std::vector<std::string> keys_of(std::string_view object) {
  std::vector<std::string> keys;
  JsonReader in(object);
  JsonCursor cursor;
  if (!in.begin_object()) return keys;
  for (;;) {
    std::string_view key;
    bool done;
    if (!in.next_member(cursor, key, done) || done) break;
    keys.emplace_back(key);
    if (!in.skip_value()) break;
  }
  return keys;
}

// The elements of a JSON array, each as its own text.
inline std::vector<std::string> elements_of(std::string_view array) {
  std::vector<std::string> out;
  JsonReader in(array);
  JsonCursor cursor;
  if (!in.begin_array()) return out;
  for (;;) {
    bool done;
    if (!in.next_element(cursor, done) || done) break;
    in.peek();
    const size_t start = in.offset();
    if (!in.skip_value()) break;
    out.emplace_back(array.substr(start, in.offset() - start));
  }
  return out;
}

class DriverSession {
 public:
  // `env` adds to (or replaces in) the test's environment. LOCALAPPDATA and XDG_DATA_HOME are the
  // session's own folder, so the store-root setting and the trash are the session's.
  explicit DriverSession(std::map<std::string, std::string> env = {}) {
    env.try_emplace("LOCALAPPDATA", app_data_.path().string());
    env.try_emplace("XDG_DATA_HOME", app_data_.path().string());
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (!env.contains(entry.substr(0, entry.find('=')))) entries.push_back(entry);
    }
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);

    int in_pipe[2];
    int out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    std::string program = command_driver_path();
    char* argv[] = {program.data(), nullptr};
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in_pipe[0]);
    close(out_pipe[1]);
    to_driver_ = in_pipe[1];
    from_driver_ = out_pipe[0];
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << program;
      pid_ = -1;
    }
  }

  ~DriverSession() {
    if (to_driver_ >= 0) close(to_driver_);
    if (pid_ > 0) {
      // The driver waits for its running calls, then exits.
      std::string rest;
      while (read_line(rest)) {
      }
      int status = 0;
      waitpid(pid_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    if (from_driver_ >= 0) close(from_driver_);
  }

  DriverSession(const DriverSession&) = delete;
  DriverSession& operator=(const DriverSession&) = delete;

  const std::filesystem::path& app_data() const { return app_data_.path(); }

  // Sends one call and returns its id without waiting.
  int send(std::string_view command, const std::string& args = "{}") {
    const int id = next_id_++;
    std::string line = "{\"id\":" + std::to_string(id) + ",\"command\":";
    append_json_string(line, command);
    line += ",\"args\":";
    line += args;
    line += "}\n";
    size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = write(to_driver_, line.data() + done, line.size() - done);
      if (n <= 0) {
        ADD_FAILURE() << "the driver stopped reading";
        break;
      }
      done += static_cast<size_t>(n);
    }
    return id;
  }

  // The reply of an earlier send.
  Answer await(int id) {
    if (auto it = replies_.find(id); it != replies_.end()) {
      Answer a = std::move(it->second);
      replies_.erase(it);
      return a;
    }
    const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    std::string line;
    while (read_line(line)) {
      const auto colon = line.find(',');
      const int line_id = std::atoi(line.c_str() + 6);
      Answer& answer = pending_[line_id];
      const std::string_view rest = std::string_view(line).substr(colon + 1);
      if (rest.starts_with("\"channel\":")) {
        const auto at = rest.find(",\"message\":");
        answer.messages.emplace_back(rest.substr(at + 11, rest.size() - at - 12));
        continue;
      }
      if (rest.starts_with("\"ok\":")) {
        answer.ok = true;
        answer.text = std::string(rest.substr(5, rest.size() - 6));
      } else {
        JsonReader in(rest.substr(8, rest.size() - 9));
        EXPECT_TRUE(in.read_text(answer.text)) << line;
      }
      Answer done = std::move(answer);
      pending_.erase(line_id);
      if (line_id == id) return done;
      replies_[line_id] = std::move(done);
    }
    ADD_FAILURE() << "no reply for call " << id;
    return {};
  }

  Answer call(std::string_view command, const std::string& args = "{}") { return await(send(command, args)); }

 private:
  // The next whole output line; false at the end of output or after 60 s without one.
  bool read_line(std::string& line) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{from_driver_, POLLIN, 0};
      if (from_driver_ < 0 || left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        if (pid_ > 0) kill(pid_, SIGKILL);
        return false;
      }
      char buf[65536];
      const ssize_t n = read(from_driver_, buf, sizeof buf);
      if (n <= 0) return false;
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  TempDir app_data_;
  pid_t pid_ = -1;
  int to_driver_ = -1;
  int from_driver_ = -1;
  int next_id_ = 1;
  std::string buffer_;
  std::map<int, Answer> pending_;
  std::map<int, Answer> replies_;
};

}  // namespace ptm::test

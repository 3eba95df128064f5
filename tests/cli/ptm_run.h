#pragma once

// Runs the built ptm program as a child process and collects what it writes on each stream.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "support/child_process.h"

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
  explicit PtmProcess(const std::vector<std::string>& args)
      : env_(child_environment()), child_(PTM_PROGRAM, args, {}, &env_) {
    if (!child_.started()) ADD_FAILURE() << "cannot start " << PTM_PROGRAM;
  }

  pid_t pid() const { return child_.pid(); }

  // Kills the run at once, as a crash or a closed terminal would.
  void kill_now() { child_.kill_after(std::chrono::microseconds(0)); }

  // Reads both streams to their end and waits for the exit.
  PtmRun finish() {
    ChildResult result = child_.finish(std::chrono::seconds(60));
    if (result.killed) ADD_FAILURE() << "ptm did not finish";
    return PtmRun{std::move(result.out), std::move(result.err), result.exit_code};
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

  std::vector<std::string> env_;
  ChildProcess child_;
};

inline PtmRun run_ptm(const std::vector<std::string>& args) { return PtmProcess(args).finish(); }

}  // namespace ptm::test

/*
 * Starts the command driver as a separate process, feeds it request lines and checks what it
 * prints. run_driver() puts the child's standard input and output on pipes, sends the input,
 * closes it, reads until the child closes its end, then collects the exit status. The test removes
 * each expected line from a multiset, because concurrent calls may finish in varying order. Order
 * is checked only inside one call, by line positions.
 */
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "commands/driver_session.h"

namespace ptm {
namespace {

struct DriverRun {
  std::vector<std::string> lines;
  // Holds the raw waitpid() status, to be read with WIFEXITED and WEXITSTATUS. It stays -1 when
  // the driver could not be started, which does not count as a normal exit.
  int status = -1;
};

// Feeds the input to the driver's standard input, closes it, and collects every output line.
DriverRun run_driver(const std::string& input) {
  DriverRun run;
  int in_pipe[2];
  int out_pipe[2];
  // Without O_CLOEXEC the child would inherit the write end of its own input and never see it end.
  // The dup2 copies on 0 and 1 do not carry the flag, so they survive the exec.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::string program = test::command_driver_path();
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop the child's ends. While it held out_pipe[1] open, read() could not report
  // end of file after the driver exits.
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (spawned != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    return run;
  }
  // The input is small enough for the pipe, so it goes in whole before anything is read.
  EXPECT_EQ(write(in_pipe[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(in_pipe[1]);

  std::string out;
  // One deadline covers the whole run, so a driver that keeps printing cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    pollfd p{out_pipe[0], POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The count is tested before poll() because a negative timeout would make poll() wait without
    // limit.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      ADD_FAILURE() << "the driver did not finish";
      // Killing the child lets the waitpid() below return, and the signal status then fails the
      // caller's WIFEXITED check.
      kill(pid, SIGKILL);
      break;
    }
    char buf[4096];
    const ssize_t n = read(out_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(out_pipe[0]);
  // Waiting comes after the output is drained: a driver blocked on a full pipe would not exit.
  waitpid(pid, &run.status, 0);
  size_t start = 0;
  // After the loop, start is just past the last newline. For "ab\ncd\n" it goes 0, 3, 6 and
  // matches the size 6; with an unfinished last line it would fall short.
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
    run.lines.push_back(out.substr(start, nl - start));
  EXPECT_EQ(start, out.size()) << "output ends inside a line";
  return run;
}

TEST(CommandDriver, AnswersEachRequestLineWithItsIdAndStreamsChannelMessagesFirst) {
  const std::string input =
      R"({"id":1,"command":"test_echo","args":{"text":"hi \"there\""}})" "\n"
      R"({"id":"two","command":"test_echo","args":{}})" "\n"
      R"({"id":3,"command":"test_no_commit","args":{"id":"abc"}})" "\n"
      "\n"
      R"({"command":"test_nothing","id":[4]})" "\n"
      R"({"id":5,"command":"test_layers","args":{"count":3,"onLayer":"__CHANNEL__:9"}})" "\n"
      R"({"id":6,"command":"Test_echo","args":{"text":"x"}})" "\n"
      R"({"id":7,"command":"test_echo","bytes":"aGk="})" "\n"
      R"({"id":8,"command":"test_fault"})" "\n"
      R"({"id":9,"command":"test_layers","args":{"count":300,"onLayer":"__CHANNEL__:9"}})" "\n"
      R"({"id":10,"command":"test_echo","args":[1]})" "\n"
      "{not json\n";
  const DriverRun run = run_driver(input);
  ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
  EXPECT_EQ(WEXITSTATUS(run.status), 0);

  // Replies come as calls finish; the channel messages of id 5 come before its reply.
  std::multiset<std::string> rest(run.lines.begin(), run.lines.end());
  // Erasing through the iterator removes one copy, so a reply sent twice leaves a line behind for
  // the size check at the end.
  auto take = [&](const std::string& line) {
    const auto it = rest.find(line);
    EXPECT_NE(it, rest.end()) << line;
    if (it != rest.end()) rest.erase(it);
  };
  take(R"({"id":1,"ok":"hi \"there\""})");
  take(R"({"id":"two","error":"invalid args `text` for command `test_echo`: command test_echo missing required key text"})");
  take(R"({"id":3,"error":"no such commit: abc"})");
  take(R"({"id":[4],"ok":null})");
  take(R"({"id":5,"ok":3})");
  take(R"({"id":6,"error":"Command Test_echo not found"})");
  take(R"({"id":7,"error":"invalid args `text` for command `test_echo`: command test_echo expected a value for key text but the IPC call used a bytes payload"})");
  take(R"({"id":9,"error":"invalid args `count` for command `test_layers`: invalid value: integer `300`, expected u8"})");
  take(R"({"id":10,"error":"bad request: args must be an object"})");
  take(R"({"id":null,"error":"bad request: key must be a string at line 1 column 2"})");
  size_t reply5 = 0;
  std::vector<size_t> messages5;
  for (size_t i = 0; i < run.lines.size(); ++i) {
    // If the reply is absent, reply5 stays 0 and the position checks below fail as well.
    if (run.lines[i] == R"({"id":5,"ok":3})") reply5 = i;
    if (run.lines[i].starts_with(R"({"id":5,"channel":9,"message":{"layer":)")) messages5.push_back(i);
  }
  EXPECT_EQ(messages5.size(), 3u);
  for (const size_t at : messages5) EXPECT_LT(at, reply5);
  for (const char* layer : {"0", "1", "2"})
    take(std::string(R"({"id":5,"channel":9,"message":{"layer":)") + layer + "}}");

  // Only the answer to id 8 may remain, since its task number varies. Its inner quotes are escaped
  // twice, once in the quoted panic message and once as a JSON string.
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_TRUE(std::regex_match(*rest.begin(),
                               std::regex(R"(\{"id":8,"error":"task \d+ panicked with message \\"broken \\\\\\"invariant\\\\\\"\\""\})")))
      << *rest.begin();
}

}  // namespace
}  // namespace ptm

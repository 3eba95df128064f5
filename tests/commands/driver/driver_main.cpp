// ptm_command_driver: the command layer without a window. Tests (and the page's browser tests)
// drive the real dispatcher with every desktop command, and the frame's own "test_" commands,
// through standard input and output, one JSON object per line.
//
// Input, one request per line (blank lines are skipped):
//   {"id":<any JSON value>,"command":"<name>","args":{<arguments>}}
//   "id" is echoed back as written (null when left out); "args" left out is an empty object;
//   "bytes":"<anything>" in place of "args" sends a raw-bytes payload, which no command accepts.
//
// Output, one compact JSON object per line, each written whole as it happens:
//   {"id":<id>,"ok":<value>}                          the call succeeded; <value> is its JSON reply
//   {"id":<id>,"error":"<text>"}                      the call failed: the page's error text, also
//                                                     "Command <name> not found" for an unknown name
//   {"id":<id>,"channel":<n>,"message":<json>}        one message on channel <n> of a running call,
//                                                     always before that call's reply
//   {"id":<id or null>,"error":"bad request: <why>"}  the line is not a request
//
// Calls run at once and concurrently, so replies come in the order the calls finish. At the end of
// input the driver waits for every running call, then exits with status 0.

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include "commands/command_args.h"
#include "commands/command_frame.h"
#include "commands/command_request.h"
#include "commands/desktop_commands.h"
#include "commands/driver/test_commands.h"
#include "foundation/json.h"

namespace ptm {
namespace {

// Lines go out whole, from whichever thread finished something.
class Output {
 public:
  void line(const std::string& text) {
    std::lock_guard guard(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

  void reply(const std::string& id, const CommandResult& reply) {
    std::string out = "{\"id\":" + id;
    if (reply.ok) {
      out += ",\"ok\":" + reply.text;
    } else {
      out += ",\"error\":";
      append_json_string(out, reply.text);
    }
    line(out + "}");
  }

 private:
  std::mutex mutex_;
};

int run_driver() {
  CommandRegistry registry;
  add_desktop_commands(registry);
  test::add_test_commands(registry);
  Output out;
  {
    CommandDispatcher dispatcher(std::move(registry), process_heavy_gate());
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      CommandRequest request;
      if (auto bad = parse_command_request(line, request)) {
        out.reply(request.id, CommandResult{false, *bad});
        continue;
      }
      const std::string id = request.id;
      auto reply = [&out, id](CommandResult r) { out.reply(id, r); };
      auto channel = [&out, id](uint32_t channel, std::string message) {
        out.line("{\"id\":" + id + ",\"channel\":" + std::to_string(channel) + ",\"message\":" + message + "}");
      };
      if (!dispatcher.dispatch(request.command, std::move(request.args), reply, channel))
        out.reply(id, CommandResult{false, command_not_found_text(request.command)});
    }
    dispatcher.wait_idle();
  }
  return 0;
}

}  // namespace
}  // namespace ptm

int main() { return ptm::run_driver(); }

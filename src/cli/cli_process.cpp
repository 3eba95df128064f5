#include "cli/cli_process.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>

#include "cli/cli_commands.h"
#include "foundation/core_error.h"
#include "foundation/cpu_pool.h"
#include "foundation/fd_io.h"
#include "foundation/json.h"
#include "foundation/utf8.h"

namespace ptm {
namespace {

constexpr std::string_view kArgumentNotUtf8 = "argument is not valid UTF-8 text: ";

// Set once a line has gone out, so a late fault adds no second one.
std::atomic<bool> g_line_written{false};

bool write_all_to(int fd, std::string_view text) { return write_all_at(fd, as_bytes(text), std::nullopt).ok(); }

bool write_line(int fd, std::string line) {
  line += '\n';
  g_line_written.store(true);
  return write_all_to(fd, line);
}

std::string fault_text(const std::exception_ptr& fault) {
  if (!fault) return std::string(kUnknownFault);
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const char* text) {
    return text ? std::string(text) : std::string(kUnknownFault);
  } catch (const std::string& text) {
    return text;
  } catch (...) {
    return std::string(kUnknownFault);
  }
}

std::string internal_error(const std::exception_ptr& fault) {
  return std::string(kInternalErrorPrefix) + lossy_utf8(fault_text(fault));
}

// A fault that escapes every catch (one thrown where nothing can catch it) would otherwise print
// the runtime's own report and abort with a signal; the run ends like any other failed run instead.
[[noreturn]] void quiet_terminate() {
  if (!g_line_written.load()) print_error_json(internal_error(std::current_exception()));
  std::_Exit(1);
}

// Threads take their nice value from the thread that starts them, so lowering the main thread's
// before the pool exists lowers every thread of the run.
void lower_process_priority() { lower_thread_priority(); }

std::optional<std::string> first_non_utf8(const CommandLine& line) {
  if (!is_valid_utf8(line.command)) return line.command;
  for (const auto& [name, value] : line.options) {
    if (!is_valid_utf8(name)) return name;
    if (!is_valid_utf8(value)) return value;
  }
  return std::nullopt;
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  if (args.empty()) return line;
  line.command = args[0];
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-' || arg[1] != '-') continue;
    if (i + 1 == args.size()) break;
    line.options.insert_or_assign(arg.substr(2), args[i + 1]);
    ++i;
  }
  return line;
}

std::optional<std::string> option_value(const OptionMap& options, std::string_view name) {
  const auto found = options.find(name);
  if (found == options.end()) return std::nullopt;
  return found->second;
}

std::string error_json(std::string_view message) {
  std::string out;
  JsonWriter w(out, JsonKeyOrder::Sorted);
  w.begin_object();
  w.key("error");
  w.string(message);
  w.end_object();
  return out;
}

bool print_error_json(std::string_view message) { return write_line(STDERR_FILENO, error_json(message)); }

CommandResult run_in_worker_pool(const std::function<CommandResult()>& job) {
  try {
    return cpu_pool()->run(job);
  } catch (...) {
    return CommandResult::failure(internal_error(std::current_exception()));
  }
}

int cli_main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // A reader that goes away makes the write fail (exit status 2) instead of killing the run.
  ::signal(SIGPIPE, SIG_IGN);
  if (args.empty()) return print_error_json(kUsageText) ? 1 : 2;

  const CommandLine line = parse_command_line(args);
  if (auto bad = first_non_utf8(line)) return print_error_json(std::string(kArgumentNotUtf8) + lossy_utf8(*bad)) ? 1 : 2;

  lower_process_priority();
  std::set_terminate(quiet_terminate);
  const CommandResult result = run_in_worker_pool([&] { return dispatch_command(line.command, line.options); });
  if (!result.ok) return print_error_json(result.text) ? 1 : 2;
  return write_line(STDOUT_FILENO, result.text) ? 0 : 2;
}

}  // namespace ptm

#pragma once

// The process around one ptm run: the arguments read into a command and its options, the command
// run on the CPU-budget pool under a catch of internal faults, and one JSON line as the outcome.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/command_result.h"

namespace ptm {

// Option names without their two leading hyphens, each with the last value given for it.
using OptionMap = std::map<std::string, std::string, std::less<>>;

inline constexpr std::string_view kUsageText =
    "usage: ptm <status|commit|branches|switch|create-branch|discard|stash|stash-pop|stash-list> --repo <path> [...]";
inline constexpr std::string_view kInternalErrorPrefix = "internal error in ptm: ";
inline constexpr std::string_view kUnknownFault = "unknown panic";

// The command and its options as the argument walk found them.
struct CommandLine {
  std::string command;
  OptionMap options;
};

// Reads the arguments after the program's name (there must be at least one): the first is the
// command, unchanged; after it "--name value" pairs fill the map (the last occurrence of a name
// wins, the value is taken whatever it holds, a name without a following argument is dropped) and
// every other argument is skipped. Never fails.
CommandLine parse_command_line(const std::vector<std::string>& args);

// The value given for the name, or none.
std::optional<std::string> option_value(const OptionMap& options, std::string_view name);

// The JSON object {"error": message} of a failed run, without its line feed.
std::string error_json(std::string_view message);

// Writes error_json(message) and a line feed to standard error; false when the line could not be
// written whole.
bool print_error_json(std::string_view message);

// Runs the job as one piece of work on the CPU-budget pool and waits for it. An internal fault
// (an exception, on the job's thread or in its parallel work) comes back as the failure
// "internal error in ptm: {}" with the fault's text, or "unknown panic" when it carries none.
CommandResult run_in_worker_pool(const std::function<CommandResult()>& job);

// The whole run: arguments, priority, silent fault report, the command on the pool, and the line
// on standard output (exit status 0) or standard error (exit status 1). Status 2 means the line
// itself could not be written.
int cli_main(int argc, char** argv);

}  // namespace ptm

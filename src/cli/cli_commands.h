#pragma once

// The operations of the ptm program. Each reads its options, takes the repository lock when it
// writes, opens the artwork's repository, calls one library operation and answers one JSON object
// whose keys come out in ascending byte order.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_process.h"
#include "foundation/json.h"
#include "store/repository.h"

namespace ptm {

// Messages the commands make themselves; every other failure is a CoreError's message.
inline constexpr std::string_view kUnknownCommand = "unknown command: ";
inline constexpr std::string_view kMissingRequired = "missing required --";
inline constexpr std::string_view kNothingCommittedYet = "nothing committed yet \u2014 no version to revert to";
inline constexpr std::string_view kRepoFolderNotUnicode = "the repository folder's path is not valid UTF-8 text: ";

// What the elements of a list option are, as its error message names them.
inline constexpr std::string_view kRelativePaths = "relative paths";
inline constexpr std::string_view kLayerIds = "layer ids";

// A list option as read: absent, a list of texts, or the message that ends the command.
struct ListOption {
  std::optional<std::vector<std::string>> list;
  std::optional<std::string> error;
};

// Absent when the option is; the texts when its whole value is one JSON array of strings; else
// "bad --{name} (expected a JSON array of {what}): {the reader's fault at line and column}".
ListOption json_array_option(const OptionMap& options, std::string_view name, std::string_view what);

// The array of the repository's branches in ascending byte order of their names, each as
// {"current":…,"name":…,"tip":…}, the tip null for a branch without versions.
void branches_json(const Repository& repo, JsonWriter& w);

// Runs one command with its options; called once per run on a thread of the worker pool.
CommandResult dispatch_command(std::string_view command, const OptionMap& options);

}  // namespace ptm

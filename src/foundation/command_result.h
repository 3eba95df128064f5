#pragma once

#include <string>
#include <utility>

namespace ptm {

// What a finished command answers, in the ptm program and in the desktop's command calls alike:
// the compact JSON text of its value, or the text of its failure.
struct CommandResult {
  bool ok = false;  // true: `text` is the value as compact JSON; false: `text` is the error
  std::string text;

  static CommandResult success(std::string json) { return {true, std::move(json)}; }
  static CommandResult failure(std::string message) { return {false, std::move(message)}; }
};

}  // namespace ptm

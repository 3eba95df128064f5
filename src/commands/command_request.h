#pragma once

// One call as a host hands it over in text: the page's bridge and the command driver both carry
// calls as one JSON object,
//   {"id":<any JSON value>,"command":"<name>","args":{<arguments>}}
// where "id" (null when left out) lets the host match the reply, "args" left out is an empty
// object, and "bytes":<anything> in place of "args" stands for a raw-bytes payload.

#include <optional>
#include <string>
#include <string_view>

#include "commands/command_args.h"

namespace ptm {

struct CommandRequest {
  std::string id = "null";  // the JSON text of "id" as written
  std::string command;
  CommandArgs args;
};

// The request, or "bad request: {why}" with `id` filled as far as it was read.
std::optional<std::string> parse_command_request(std::string_view text, CommandRequest& request);

}  // namespace ptm

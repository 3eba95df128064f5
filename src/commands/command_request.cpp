/*
 * Walks one JSON object member by member and fills the request as it goes, so a failure keeps what
 * was read before it. Members may come in any order, which is why a missing command is reported
 * only after the whole text was read.
 */
#include "commands/command_request.h"

#include "foundation/json.h"

namespace ptm {

std::optional<std::string> parse_command_request(std::string_view text, CommandRequest& request) {
  JsonReader in(text);
  JsonCursor cursor;
  bool has_command = false;
  auto failed = [&] { return "bad request: " + in.error().text(); };
  if (!in.begin_object()) return failed();
  for (;;) {
    std::string_view key;
    bool done;
    if (!in.next_member(cursor, key, done)) return failed();
    if (done) break;
    if (key == "command") {
      if (!in.read_text(request.command)) return failed();
      has_command = true;
      continue;
    }
    const std::string name(key);
    // Peeking comes before the offset is taken, so the slice starts at the value itself.
    in.peek();
    const size_t start = in.offset();
    const bool is_object = in.peek() == '{';
    if (!in.skip_value()) return failed();
    const std::string_view value = text.substr(start, in.offset() - start);
    if (name == "id") {
      request.id = std::string(value);
    } else if (name == "args") {
      // An array or a plain value is refused here, before the argument parser sees it.
      if (!is_object) return "bad request: args must be an object";
      auto args = CommandArgs::from_object(std::string(value));
      if (!args) return "bad request: " + args.error().text();
      request.args = std::move(*args);
    } else if (name == "bytes") {
      request.args = CommandArgs::bytes_payload();
    }
  }
  if (!in.end_document()) return failed();
  if (!has_command) return "bad request: no command";
  return std::nullopt;
}

}  // namespace ptm

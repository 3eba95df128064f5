/*
 * Splits a call's JSON object into spans of raw text and parses each span only when a command asks
 * for it by key and type. Malformed JSON therefore surfaces in from_object, while a missing key or
 * wrong type surfaces in ArgReader, which keeps its first failure and answers later reads with
 * empty values. Channel references are parsed here too and carry the call's sink with them.
 */
#include "commands/command_args.h"

#include <charconv>

#include "records/store_root.h"

namespace ptm {

JsonResult<CommandArgs> CommandArgs::from_object(std::string text) {
  CommandArgs args;
  args.text_ = std::move(text);
  JsonReader in(args.text_);
  JsonCursor cursor;
  if (!in.begin_object()) return in.error();
  for (;;) {
    std::string_view key;
    bool done;
    if (!in.next_member(cursor, key, done)) return in.error();
    if (done) break;
    // Spans are kept as offsets into text_, not as views, because moving the finished object may
    // move the string's bytes. For {"a": 12} the value starts at 6 and ends at 8, so its size is
    // 2.
    Member member{std::string(key), 0, 0};
    in.peek();  // to the value's first byte
    member.offset = in.offset();
    if (!in.skip_value()) return in.error();
    member.size = in.offset() - member.offset;
    args.members_.push_back(std::move(member));
  }
  if (!in.end_document()) return in.error();
  return args;
}

CommandArgs CommandArgs::bytes_payload() {
  CommandArgs args;
  args.bytes_ = true;
  return args;
}

std::optional<std::string_view> CommandArgs::find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) return std::string_view(text_).substr(it->offset, it->size);
  }
  return std::nullopt;
}

void Channel::send(std::string message) const {
  // The pointer is null in a default channel, and the function behind it is empty when the call
  // came without a sink; either way the message is dropped.
  if (sink_ && *sink_) (*sink_)(id_, std::move(message));
}

ArgReader::ArgReader(std::string_view command, const CommandArgs& args, ChannelSink sink)
    : command_(command), args_(args), sink_(std::make_shared<const ChannelSink>(std::move(sink))) {}

void ArgReader::reject(std::string_view key, std::string_view reason) {
  if (failed()) return;
  error_ = "invalid args `";
  error_ += key;
  error_ += "` for command `";
  error_ += command_;
  error_ += "`: ";
  error_ += reason;
}

std::optional<std::string_view> ArgReader::value_text(std::string_view key, bool required) {
  if (failed()) return std::nullopt;
  if (args_.is_bytes()) {
    reject(key, "command " + command_ + " expected a value for key " + std::string(key) +
                    " but the IPC call used a bytes payload");
    return std::nullopt;
  }
  auto text = args_.find(key);
  if (!text && required) reject(key, "command " + command_ + " missing required key " + std::string(key));
  return text;
}

Channel ArgReader::channel(std::string_view key) {
  const auto text = value_text(key, true);
  if (!text) return {};
  // Only a string of the prefix and the id is a reference; the id is a plain decimal number.
  std::string_view ref;
  JsonReader in(*text);
  if (in.peek() == '"' && in.read_string(ref) && in.end_document() && ref.starts_with(kChannelPrefix)) {
    const std::string_view digits = ref.substr(kChannelPrefix.size());
    uint32_t id = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // The whole rest must be one number: 12 passes, while 12x stops early, -1 does not start with
    // a digit and 4294967296 overflows 32 bits, so those three are rejected.
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) return Channel(id, sink_);
  }
  reject(key, "invalid channel value `" + std::string(*text) + "`, expected a string in the `" +
                  std::string(kChannelPrefix) + "ID` format");
  return {};
}

std::filesystem::path artwork_arg(ArgReader& args, std::string_view key) {
  return resolve_artwork_path(args.required<std::string>(key));
}

}  // namespace ptm

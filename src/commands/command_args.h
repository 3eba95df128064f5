#pragma once

// Reading a command's arguments. A call carries one JSON object keyed by lower-camel-case names (or
// raw bytes, which no command accepts); a command reads its arguments one by one in the order it
// declares them, and the first one that fails rejects the whole call with one text for the page:
//
//   ArgReader args("set_cpu_budget", call_args);
//   const uint8_t percent = args.required<uint8_t>("percent");
//   if (args.failed()) return reject(args.error());
//
// Kinds and what a missing key or null gives:
//   required<T>   rejected / rejected (with the JSON reader's own text)
//   optional<T>   absent   / absent
//   flag          false    / false
//   channel       rejected / rejected

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/json.h"
#include "foundation/json_record.h"

namespace ptm {

// The payload of one call.
class CommandArgs {
 public:
  // An empty object.
  CommandArgs() = default;
  // The members of one JSON object, or the reader's error when the text is anything else.
  static JsonResult<CommandArgs> from_object(std::string text);
  // A raw-bytes payload: every key read from it is rejected.
  static CommandArgs bytes_payload();

  bool is_bytes() const { return bytes_; }
  // The value's JSON text as the call wrote it; none when the key is absent. A key given twice
  // keeps its last value.
  std::optional<std::string_view> find(std::string_view key) const;

 private:
  struct Member {
    std::string key;
    size_t offset;
    size_t size;
  };
  std::string text_;
  std::vector<Member> members_;
  bool bytes_ = false;
};

// Where a call's channel messages go: the channel's id and one JSON text per message. Bodies send
// from whichever thread does the work, several at once, so the sink must be safe to call that way.
using ChannelSink = std::function<void(uint32_t channel, std::string message)>;

// The shell's reference to a channel of the page is this prefix followed by the channel's id.
inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// A channel the call named; each message sent reaches the page at once, ahead of the reply.
class Channel {
 public:
  Channel() = default;
  Channel(uint32_t id, std::shared_ptr<const ChannelSink> sink) : id_(id), sink_(std::move(sink)) {}

  uint32_t id() const { return id_; }
  // One message: a JSON text.
  void send(std::string message) const;

 private:
  uint32_t id_ = 0;
  std::shared_ptr<const ChannelSink> sink_;
};

class ArgReader {
 public:
  ArgReader(std::string_view command, const CommandArgs& args, ChannelSink sink = {});

  // Missing, null or anything the JSON codec of T refuses rejects the call.
  template <class T>
  T required(std::string_view key);
  // Missing and null are none; any other value must be a T.
  template <class T>
  std::optional<T> optional(std::string_view key);
  // An optional boolean: missing and null count as false.
  bool flag(std::string_view key) { return optional<bool>(key).value_or(false); }
  // A channel reference: a string of the prefix and a decimal id.
  Channel channel(std::string_view key);

  bool failed() const { return !error_.empty(); }
  // "invalid args `{key}` for command `{name}`: {reason}" for the first argument that failed.
  const std::string& error() const { return error_; }

 private:
  // The value's text; none (with the failure kept) for a bytes payload or, when required, a
  // missing key; none without failure for a missing optional key or after an earlier failure.
  std::optional<std::string_view> value_text(std::string_view key, bool required);
  void reject(std::string_view key, std::string_view reason);

  template <class T>
  bool parse(std::string_view key, std::string_view text, T& out) {
    JsonReader in(text);
    if (JsonCodec<T>::read(in, out) && in.end_document()) return true;
    reject(key, in.error().message);
    return false;
  }

  std::string command_;
  const CommandArgs& args_;
  std::shared_ptr<const ChannelSink> sink_;
  std::string error_;
};

// The artwork that a call names under `key` (a required string), resolved here, once, to the form
// every repository operation takes (resolve_artwork_path); empty when the argument is refused.
std::filesystem::path artwork_arg(ArgReader& args, std::string_view key = "path");

template <class T>
T ArgReader::required(std::string_view key) {
  T out{};
  const auto text = value_text(key, true);
  if (text && !parse(key, *text, out)) out = T{};
  return out;
}

template <class T>
std::optional<T> ArgReader::optional(std::string_view key) {
  std::optional<T> out;
  const auto text = value_text(key, false);
  if (text && !parse(key, *text, out)) out.reset();
  return out;
}

}  // namespace ptm

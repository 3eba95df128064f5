#pragma once

// The text the page and the shell exchange over the bridge, apart from the window toolkit.
//
// A call, posted by the page: {"id":<call number>,"command":"<name>","args":{...}} (or "bytes"
// in place of "args" for a raw payload). The reply, handed back through the message's own reply
// handle: {"ok":<value>,"sent":<n>} or {"error":"<text>","sent":<n>}, where n counts the channel
// messages the call sent. Channel messages travel apart from the reply, in batches evaluated in
// the page as  __PENTIMO_DELIVER__([[<call>,<channel>,<message>],...]) ; a message sent just
// before the reply can arrive after it, so the page settles a call only once it has seen n.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_frame.h"
#include "commands/command_request.h"

namespace ptm {

inline constexpr std::string_view kDeliverFunction = "__PENTIMO_DELIVER__";

struct BridgeCall {
  uint64_t id = 0;
  std::string command;
  CommandArgs args;
};

// The call, or the reason the message is none ("bad request: …").
std::optional<std::string> parse_bridge_call(std::string_view text, BridgeCall& call);

std::string bridge_reply_json(const CommandResult& reply, uint64_t sent);

// Channel messages waiting for the main thread, from any thread. Messages keep the order in which
// they were pushed.
class ChannelQueue {
 public:
  // True when the queue was idle: the caller arranges one flush on the main thread.
  bool push(uint64_t call, uint32_t channel, std::string message);

  // The next batch as one script of at most about `max_bytes` (at least one message), and whether
  // more remain. When nothing is left the queue turns idle and the script is empty.
  struct Batch {
    std::string script;
    bool more = false;
  };
  Batch take(size_t max_bytes);

 private:
  struct Message {
    uint64_t call;
    uint32_t channel;
    std::string text;
  };
  std::mutex mutex_;
  std::vector<Message> pending_;
  size_t head_ = 0;
  bool flushing_ = false;
};

}  // namespace ptm

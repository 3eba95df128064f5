/*
 * Turns the page's posted text into a call, the finished result into reply text, and channel
 * messages into scripts the page evaluates. Messages may be pushed from several threads, so one
 * mutex covers the list, the read position and the flag that says a flush is under way. The
 * consumer must keep taking batches until it gets an empty script, because that call alone makes
 * the queue idle again.
 */
#include "shell/bridge_protocol.h"

#include <limits>
#include <utility>

#include "foundation/json.h"

namespace ptm {

std::optional<std::string> parse_bridge_call(std::string_view text, BridgeCall& call) {
  CommandRequest request;
  if (auto bad = parse_command_request(text, request)) return bad;
  JsonReader id(request.id);
  if (!id.read_unsigned(std::numeric_limits<uint64_t>::max(), "a call number", call.id) || !id.end_document())
    return "bad request: id: " + id.error().text();
  // Moved after the number has passed, so a refused call leaves the command and arguments
  // untouched.
  call.command = std::move(request.command);
  call.args = std::move(request.args);
  return std::nullopt;
}

std::string bridge_reply_json(const CommandResult& reply, uint64_t sent) {
  std::string out;
  out.reserve(reply.text.size() + 32);
  if (reply.ok) {
    out += "{\"ok\":";
    out += reply.text;
  } else {
    out += "{\"error\":";
    append_json_string(out, reply.text);
  }
  out += ",\"sent\":";
  out += std::to_string(sent);
  out += '}';
  return out;
}

bool ChannelQueue::push(uint64_t call, uint32_t channel, std::string message) {
  std::lock_guard guard(mutex_);
  pending_.push_back(Message{call, channel, std::move(message)});
  // The old flag is returned inverted: of three pushes to an idle queue, the first gives true and
  // the next two give false.
  return !std::exchange(flushing_, true);
}

ChannelQueue::Batch ChannelQueue::take(size_t max_bytes) {
  Batch batch;
  std::lock_guard guard(mutex_);
  if (head_ == pending_.size()) {
    pending_.clear();
    head_ = 0;
    flushing_ = false;
    return batch;
  }
  batch.script = kDeliverFunction;
  batch.script += "([";
  bool first = true;
  // The first message goes in whatever its size, so an oversized one cannot block the queue.
  while (head_ < pending_.size() && (first || batch.script.size() + pending_[head_].text.size() < max_bytes)) {
    Message& m = pending_[head_++];
    if (!first) batch.script += ',';
    first = false;
    batch.script += '[';
    batch.script += std::to_string(m.call);
    batch.script += ',';
    batch.script += std::to_string(m.channel);
    batch.script += ',';
    // Messages are JSON texts written by the commands' own writer, and JSON is an expression.
    batch.script += m.text;
    batch.script += ']';
    // Frees the text now, as its slot stays until the list is drained.
    std::string().swap(m.text);
  }
  batch.script += "]);";
  batch.more = head_ < pending_.size();
  // The flag stays set, so a push before the next take starts no second flush.
  if (!batch.more) {
    pending_.clear();
    head_ = 0;
  }
  return batch;
}

}  // namespace ptm

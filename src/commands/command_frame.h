#pragma once

// The road of every command call: arguments read in declaration order (the first failure rejects
// the call), then for heavy commands one permit of the heavy-work gate, then the body on a thread
// of its own (heavy bodies inside the CPU-budget pool), then one reply: the success value as
// compact JSON or one error text. A heavy command's permit goes back after the outcome has been
// formed and before the value is written as JSON, so the next heavy call does not wait for that.
//
//   CommandRegistry registry;
//   registry.add("is_repository", CommandMode::Plain, [](ArgReader& args) {
//     auto path = args.required<std::string>("path");
//     return [path] { return is_tracked(path); };        // Result<T>, Status or a plain T
//   });
//   CommandDispatcher dispatcher(std::move(registry), permits);
//   dispatcher.dispatch("is_repository", std::move(call_args), reply_sink, channel_sink);

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "commands/command_args.h"
#include "foundation/command_result.h"
#include "foundation/core_error.h"
#include "foundation/json.h"
#include "foundation/json_record.h"
#include "foundation/result.h"

namespace ptm {

// Plain bodies run on their own thread beside everything else; heavy ones hold a permit of the
// heavy-work gate and run inside the CPU-budget pool.
enum class CommandMode : uint8_t { Plain, Heavy };

// A success value already written as JSON by a record's own writer; it is passed on as it is.
struct JsonText {
  std::string text;
};

// Receives a call's reply, once, from the thread that ran the call.
using ReplySink = std::function<void(CommandResult)>;

// A held permit of the heavy-work gate; it goes back when the last copy ends.
using HeldPermit = std::shared_ptr<void>;
// Blocks until the caller's turn at the heavy-work gate has come, first come first served, and
// hands over the permit.
using HeavyPermitSource = std::function<HeldPermit()>;

// The process's own heavy-work gate: two permits, first come first served.
HeavyPermitSource process_heavy_gate();

// The shell's rejection of a name that is no command.
std::string command_not_found_text(std::string_view name);

// A failure that a command words itself in place of the core's message: its text is the message.
CoreError command_failure(std::string text);

namespace command_detail {

// Writes a kept success value into `out`; false, with the writer's failure, when it cannot.
using WriteValue = std::function<bool(std::string& out, std::string& failure)>;
using Outcome = Result<WriteValue>;
using Body = std::function<Outcome()>;

template <class T>
WriteValue write_value(T value) {
  if constexpr (std::is_same_v<T, JsonText>) {
    return [text = std::make_shared<JsonText>(std::move(value))](std::string& out, std::string&) {
      out = text->text;
      return true;
    };
  } else {
    return [kept = std::make_shared<T>(std::move(value))](std::string& out, std::string& failure) {
      JsonWriter w(out);
      JsonCodec<T>::write(w, *kept);
      if (!w.failed()) return true;
      failure = w.failure();
      return false;
    };
  }
}

template <class>
inline constexpr bool kIsResult = false;
template <class T>
inline constexpr bool kIsResult<Result<T>> = true;

// A body's return value as an outcome: a Status succeeds with null, a Result<T> or a plain T with
// its value.
template <class R>
Outcome outcome_of(R&& returned) {
  using V = std::decay_t<R>;
  if constexpr (std::is_same_v<V, Status>) {
    if (!returned) return std::move(returned).error();
    return WriteValue([](std::string& out, std::string&) {
      out = "null";
      return true;
    });
  } else if constexpr (kIsResult<V>) {
    if (!returned) return std::move(returned).error();
    return write_value(std::move(*returned));
  } else {
    return write_value(V(std::forward<R>(returned)));
  }
}

}  // namespace command_detail

struct CommandEntry {
  CommandMode mode = CommandMode::Plain;
  // Reads the arguments (the reader keeps the first failure) and returns the body to run.
  std::function<command_detail::Body(ArgReader&)> prepare;
};

// The named commands. Each is added with its mode and a function that reads its arguments in
// declaration order and returns its body: a callable that takes nothing and returns Result<T>,
// Status or a plain T, where T is anything with a JSON codec, or JsonText.
class CommandRegistry {
 public:
  // False, changing nothing, when the name is taken.
  template <class Prepare>
  bool add(std::string name, CommandMode mode, Prepare prepare) {
    CommandEntry entry;
    entry.mode = mode;
    entry.prepare = [prepare = std::move(prepare)](ArgReader& args) -> command_detail::Body {
      return [body = prepare(args)]() mutable { return command_detail::outcome_of(body()); };
    };
    return entries_.try_emplace(std::move(name), std::move(entry)).second;
  }

  // Byte-exact; none for a name that is no command.
  const CommandEntry* find(std::string_view name) const;
  size_t size() const { return entries_.size(); }

 private:
  std::map<std::string, CommandEntry, std::less<>> entries_;
};

// Starts calls and keeps their threads. Arguments are read as a call is dispatched (a rejected
// call is answered at once and never asks for a permit). A plain body then starts on a thread of
// its own. A heavy call joins the gate's queue, in dispatch order, without a thread of its own:
// one gate thread asks for permits on behalf of the queue's head and starts each body when its
// permit is granted. The dispatcher never waits for a body, and it outlives them all: destroying
// it waits for every call still queued or running.
class CommandDispatcher {
 public:
  CommandDispatcher(CommandRegistry registry, HeavyPermitSource permits);
  ~CommandDispatcher();
  CommandDispatcher(const CommandDispatcher&) = delete;
  CommandDispatcher& operator=(const CommandDispatcher&) = delete;

  // Starts the named command's call and returns true; false, calling nothing, when the name is no
  // command. The reply sink is called exactly once: from the body's thread, or from this call
  // itself when the arguments are rejected. The channel sink receives the messages of the
  // channels the call names, all before the reply. Neither sink may throw or wait for calls to end.
  bool dispatch(std::string_view name, CommandArgs args, ReplySink reply, ChannelSink channel = {});

  // Blocks until no call is queued or running.
  void wait_idle();
  // Heavy calls accepted that do not hold a permit yet.
  size_t heavy_waiting() const;

 private:
  struct Call {
    uint64_t task = 0;
    CommandMode mode = CommandMode::Plain;
    command_detail::Body body;
    HeldPermit permit;
    ReplySink reply;
  };

  // Starts the body's thread; `queued` for a heavy call leaving the gate's queue.
  void start(const std::shared_ptr<Call>& call, bool queued);
  static void run(Call& call);
  void serve_gate();
  void finished(uint64_t task);
  void join_finished();

  CommandRegistry registry_;
  HeavyPermitSource permits_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t next_task_ = 1;
  std::deque<std::shared_ptr<Call>> queue_;
  size_t heavy_waiting_ = 0;  // the queue and the call whose permit the gate thread awaits
  bool stopping_ = false;
  std::map<uint64_t, std::thread> running_;
  std::vector<std::thread> finished_;
  std::thread gate_thread_;
};

}  // namespace ptm

/*
 * Carries a call from its name to its one reply. dispatch reads the arguments and either starts a
 * plain call at once or queues a heavy one for the gate thread, which obtains the permit and then
 * starts it the same way; run executes the body, frees the permit and writes the value. One mutex
 * guards the queue, the waiting count, the task numbers and both thread lists, and one condition
 * variable announces changes to them. Permits, bodies and replies are all handled outside that
 * mutex.
 */
#include "commands/command_frame.h"

#include <exception>
#include <system_error>

#include "foundation/core_error.h"
#include "foundation/cpu_pool.h"
#include "foundation/heavy_gate.h"

namespace ptm {

namespace {

// The reply to a call whose body ended by an internal fault instead of returning.
std::string fault_text(uint64_t task, const std::exception_ptr& fault) {
  // Task 7 throwing an exception that says boom gives: task 7 panicked with message "boom".
  // Anything not derived from std::exception leaves only the first part.
  std::string text = "task " + std::to_string(task) + " panicked";
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    text += " with message ";
    append_json_string(text, e.what());
  } catch (...) {
  }
  return text;
}

}  // namespace

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

CoreError command_failure(std::string text) { return CoreError(CoreError::Message, std::move(text)); }

const CommandEntry* CommandRegistry::find(std::string_view name) const {
  const auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

// The gate thread starts inside this constructor and uses the mutex, queue and flags straight
// away, so gate_thread_ must stay the last member declared.
CommandDispatcher::CommandDispatcher(CommandRegistry registry, HeavyPermitSource permits)
    : registry_(std::move(registry)), permits_(std::move(permits)), gate_thread_([this] { serve_gate(); }) {}

CommandDispatcher::~CommandDispatcher() {
  // Calls drain before the stop flag is set; the gate thread then finds the queue empty and
  // returns, which lets the join end.
  wait_idle();
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  gate_thread_.join();
}

bool CommandDispatcher::dispatch(std::string_view name, CommandArgs args, ReplySink reply, ChannelSink channel) {
  const CommandEntry* entry = registry_.find(name);
  if (entry == nullptr) return false;
  // Threads of ended calls are collected here, so their handles do not pile up while the
  // dispatcher lives.
  join_finished();
  auto call = std::make_shared<Call>();
  call->mode = entry->mode;
  call->reply = std::move(reply);
  {
    std::lock_guard guard(mutex_);
    call->task = next_task_++;
  }
  std::string rejected;
  try {
    ArgReader reader(name, args, std::move(channel));
    // The reader and args end with this function, so a body must hold its own copies of what it
    // read.
    call->body = entry->prepare(reader);
    if (reader.failed()) rejected = reader.error();
  } catch (...) {
    rejected = fault_text(call->task, std::current_exception());
  }
  if (!rejected.empty()) {
    call->reply(CommandResult{false, std::move(rejected)});
    return true;
  }
  if (call->mode == CommandMode::Plain) {
    start(call, false);
  } else {
    std::lock_guard guard(mutex_);
    queue_.push_back(std::move(call));
    // Counted under the same lock as the push, so wait_idle cannot miss a call that is already
    // queued.
    ++heavy_waiting_;
    changed_.notify_all();
  }
  return true;
}

void CommandDispatcher::serve_gate() {
  for (;;) {
    std::shared_ptr<Call> call;
    {
      std::unique_lock guard(mutex_);
      changed_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      call = std::move(queue_.front());
      queue_.pop_front();
    }
    // The queue waits behind its head: permits go out strictly in dispatch order.
    try {
      // May block for long, so the mutex is not held and dispatch can keep queueing. The call has
      // left the queue but still counts in heavy_waiting_.
      call->permit = permits_();
    } catch (...) {
      const std::string text = fault_text(call->task, std::current_exception());
      {
        std::lock_guard guard(mutex_);
        --heavy_waiting_;
        changed_.notify_all();
      }
      call->reply(CommandResult{false, text});
      continue;
    }
    start(call, true);
  }
}

void CommandDispatcher::start(const std::shared_ptr<Call>& call, bool queued) {
  std::string refused;
  {
    std::lock_guard guard(mutex_);
    // Leaving the count and entering running_ happen under one lock, so wait_idle never sees the
    // call in neither place.
    if (queued) --heavy_waiting_;
    try {
      // Inserted under the lock, so the thread's own end step finds it there.
      running_.emplace(call->task, std::thread([this, call] {
                         run(*call);
                         finished(call->task);
                       }));
      return;
    } catch (const std::system_error&) {
      refused = fault_text(call->task, std::current_exception());
    }
    changed_.notify_all();
  }
  // No thread took the call, so its captures and permit are released here before the refusal is
  // sent.
  call->body = nullptr;
  call->permit.reset();
  call->reply(CommandResult{false, std::move(refused)});
}

void CommandDispatcher::run(Call& call) {
  CommandResult reply;
  command_detail::WriteValue value;
  try {
    command_detail::Outcome outcome = call.mode == CommandMode::Heavy ? cpu_pool()->run(call.body) : call.body();
    if (outcome) value = std::move(*outcome);
    else reply.text = core_error_message(outcome.error());
  } catch (...) {
    reply.text = fault_text(call.task, std::current_exception());
  }
  call.body = nullptr;
  // The outcome has its reply form: the permit goes back before the value is written.
  call.permit.reset();
  if (value) {
    try {
      std::string out;
      std::string failure;
      // On failure the partly written text is discarded and only the writer's message is sent.
      if (value(out, failure)) reply = CommandResult{true, std::move(out)};
      else reply.text = std::move(failure);
    } catch (...) {
      reply.text = fault_text(call.task, std::current_exception());
    }
    value = nullptr;
  }
  call.reply(std::move(reply));
}

void CommandDispatcher::finished(uint64_t task) {
  std::lock_guard guard(mutex_);
  const auto it = running_.find(task);
  // A thread cannot join itself, so it hands over its own handle for another thread to join later.
  finished_.push_back(std::move(it->second));
  running_.erase(it);
  changed_.notify_all();
}

void CommandDispatcher::join_finished() {
  std::vector<std::thread> done;
  {
    std::lock_guard guard(mutex_);
    done.swap(finished_);
  }
  // Joined after the lock is released, so other calls are not held up while these threads wind
  // down.
  for (auto& t : done) t.join();
}

void CommandDispatcher::wait_idle() {
  {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [&] { return running_.empty() && heavy_waiting_ == 0; });
  }
  join_finished();
}

size_t CommandDispatcher::heavy_waiting() const {
  std::lock_guard guard(mutex_);
  return heavy_waiting_;
}

HeavyPermitSource process_heavy_gate() {
  // The shared pointer remembers how to destroy a HeavyPermit even when held as a pointer to void,
  // so dropping the last copy gives the permit back.
  return [] { return std::make_shared<HeavyPermit>(acquire_heavy_permit()); };
}

}  // namespace ptm

/*
 * Exercises the command dispatcher: how heavy calls share a limited number of permits, where
 * bodies run and how each outcome becomes reply text. The fixture registers small commands and
 * gives the dispatcher a gate with two permits. Tests send work through call() and collect the
 * answer from Replies under a label, which must be unique within a test. Stage parks heavy bodies
 * so that a test can look at the queue while the permits are out.
 */
#include "commands/command_frame.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commands/test_gate.h"
#include "foundation/cpu_pool.h"
#include "records/branches.h"

namespace ptm {

// A value whose writer is misused, as a broken record writer would be.
struct Unwritable {};
template <>
struct JsonCodec<Unwritable> {
  // A key outside an object breaks the writer's rules; the "unwritable" case expects this to
  // become an error reply.
  static void write(JsonWriter& w, const Unwritable&) { w.key("x"); }
};

namespace {

using namespace std::chrono_literals;
// Upper bound for a wait that should succeed. Waits return as soon as their condition holds, so
// the full time is spent only on a failure.
constexpr auto kPatience = 20s;

// Heavy test bodies report that they started and then hold until the test releases them.
class Stage {
 public:
  void start(const std::string& tag) {
    std::lock_guard guard(m_);
    // Tags keep their order of arrival, which lets a test read back() to learn which body started
    // last.
    started_.push_back(tag);
    cv_.notify_all();
  }
  void hold(const std::string& tag) {
    std::unique_lock guard(m_);
    // This wait has no timeout and depends on a release, at the latest the one in TearDown().
    // Releases are remembered, so a tag released beforehand passes straight through.
    cv_.wait(guard, [&] { return all_released_ || released_.contains(tag); });
  }
  void release(const std::string& tag) {
    std::lock_guard guard(m_);
    released_.insert(tag);
    cv_.notify_all();
  }
  void release_all() {
    std::lock_guard guard(m_);
    all_released_ = true;
    cv_.notify_all();
  }
  bool await_started(size_t count) {
    std::unique_lock guard(m_);
    // The count covers starts since the test began, not bodies now running: await_started(3) is
    // met by A, B and C even after B has finished.
    return cv_.wait_for(guard, kPatience, [&] { return started_.size() >= count; });
  }
  std::vector<std::string> started() {
    std::lock_guard guard(m_);
    return started_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> started_;
  std::set<std::string> released_;
  bool all_released_ = false;
};

struct Answer {
  CommandResult reply;
  size_t permits_held = 0;  // permits out when the reply arrived
};

class Replies {
 public:
  ReplySink sink(const std::string& label, const test::TestGate& gate) {
    // The sink runs on the thread that delivers the reply and reads the gate at that moment. It
    // keeps references to this object and the gate, so both must outlive the call.
    return [this, label, &gate](CommandResult reply) {
      std::lock_guard guard(m_);
      EXPECT_FALSE(answers_.contains(label)) << "second reply for " << label;
      answers_[label] = Answer{std::move(reply), gate.held()};
      cv_.notify_all();
    };
  }
  std::optional<Answer> await(const std::string& label) {
    std::unique_lock guard(m_);
    // Gives nullopt on timeout. The answer is copied and stays stored, so the same label can be
    // awaited again.
    if (!cv_.wait_for(guard, kPatience, [&] { return answers_.contains(label); })) return std::nullopt;
    return answers_[label];
  }
  bool has(const std::string& label) {
    std::lock_guard guard(m_);
    return answers_.contains(label);
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, Answer> answers_;
};

class CommandFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    CommandRegistry registry;
    // A command works in two steps: this function reads the arguments, and the body it returns
    // does the work. A bad argument therefore ends the call before there is a body to run. The tag
    // is captured by value so the body does not depend on the reader.
    registry.add("hold", CommandMode::Heavy, [this](ArgReader& args) {
      auto tag = args.required<std::string>("tag");
      return [this, tag] {
        stage_.start(tag);
        stage_.hold(tag);
        return tag;
      };
    });
    registry.add("commit_snapshot", CommandMode::Heavy, [](ArgReader& args) {
      // The values are dropped because only the presence of the keys matters; a missing one is
      // rejected by name.
      args.required<std::string>("path");
      args.required<std::string>("message");
      return [] { return Status(); };
    });
    registry.add("quick", CommandMode::Plain, [](ArgReader&) { return [] { return std::string("quick"); }; });
    registry.add("fault", CommandMode::Heavy, [](ArgReader& args) {
      const bool with_text = args.flag("withText");
      // The return type is spelled out because a lambda that only throws would be deduced as
      // returning void.
      return [with_text]() -> Status {
        if (with_text) throw std::runtime_error("bad \"state\"\n");
        // An int is not a std::exception and carries no text, so the expected reply is just "task
        // N panicked".
        throw 42;
      };
    });
    registry.add("heavy_error", CommandMode::Heavy, [](ArgReader&) {
      // Fails by returning an error instead of throwing, so the reply is the error's own message
      // with no task number.
      return []() -> Result<std::string> { return CoreError(CoreError::NoSuchStash, "s1"); };
    });
    registry.add("plain_fault", CommandMode::Plain, [](ArgReader&) {
      return []() -> Status { throw std::out_of_range("index 3"); };
    });
    registry.add("nothing", CommandMode::Plain, [](ArgReader&) { return [] { return Status(); }; });
    registry.add("absent", CommandMode::Plain, [](ArgReader&) {
      return [] { return Result<std::optional<std::string>>(std::optional<std::string>()); };
    });
    registry.add("core_error", CommandMode::Plain, [](ArgReader&) {
      return []() -> Result<bool> { return CoreError(CoreError::NothingToCommit); };
    });
    registry.add("record", CommandMode::Plain, [](ArgReader&) { return [] { return default_branches(); }; });
    registry.add("written", CommandMode::Plain, [](ArgReader&) {
      // JsonText is already JSON and is expected in the reply unchanged, not quoted as a string.
      return [] { return Result<JsonText>(JsonText{R"({"a":[1,2]})"}); };
    });
    registry.add("unwritable", CommandMode::Plain, [](ArgReader&) { return [] { return Unwritable{}; }; });
    registry.add("where_plain", CommandMode::Plain, [](ArgReader&) { return [] { return where(); }; });
    registry.add("where_heavy", CommandMode::Heavy, [](ArgReader&) { return [] { return where(); }; });
    // The registry is moved into the dispatcher, so each command has to be added before this
    // point.
    dispatcher_.emplace(std::move(registry), gate_.source());
  }

  void TearDown() override {
    // A test stopped by a failed assertion can leave bodies parked in hold(). They are released
    // first so they can finish, and the dispatcher goes before the stage, replies and gate its
    // calls refer to.
    stage_.release_all();
    dispatcher_.reset();
  }

  static std::string where() {
    if (on_cpu_pool_worker()) return "pool";
    return std::this_thread::get_id() == test_thread() ? "caller" : "own thread";
  }
  static std::thread::id test_thread() {
    // The first caller fixes the id for the rest of the process, so the test's own thread has to
    // call this before a body does.
    static const std::thread::id id = std::this_thread::get_id();
    return id;
  }

  // Returns what dispatch() says: false for an unknown name. The label only files the reply and
  // need not match the command.
  bool call(const std::string& label, const std::string& command, const std::string& args = "{}") {
    auto parsed = CommandArgs::from_object(args);
    EXPECT_TRUE(parsed.ok()) << args;
    return dispatcher_->dispatch(command, std::move(*parsed), replies_.sink(label, gate_));
  }

  // Both heavy bodies in the tests below hold a pool thread while they wait.
  bool pool_runs_two_bodies() {
    apply_cpu_budget(100);
    // With a single pool thread the second held body could not start, and await_started(2) would
    // run out of time.
    return cpu_pool()->thread_count() >= 2;
  }

  test::TestGate gate_{2};
  Stage stage_;
  Replies replies_;
  std::optional<CommandDispatcher> dispatcher_;
};

TEST_F(CommandFrame, TwoHeavyRunTheRestWaitInArrivalOrderAndPlainOnesAnswerMeanwhile) {
  if (!pool_runs_two_bodies()) GTEST_SKIP() << "the worker pool has a single thread";
  ASSERT_TRUE(call("A", "hold", R"({"tag":"A"})"));
  ASSERT_TRUE(call("B", "hold", R"({"tag":"B"})"));
  // Both bodies must have started before the held count is read and C and D are sent.
  ASSERT_TRUE(stage_.await_started(2));
  EXPECT_EQ(gate_.held(), 2u);

  ASSERT_TRUE(call("C", "hold", R"({"tag":"C"})"));
  // Reading the count right after call() also shows that a waiting call is queued before
  // dispatch() returns.
  EXPECT_EQ(dispatcher_->heavy_waiting(), 1u);
  ASSERT_TRUE(call("D", "hold", R"({"tag":"D"})"));
  EXPECT_EQ(dispatcher_->heavy_waiting(), 2u);

  // With both permits out and two waiting, a plain command answers, and a heavy one with a bad
  // argument is rejected without queueing for a permit.
  ASSERT_TRUE(call("quick", "quick"));
  const auto quick = replies_.await("quick");
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->reply.text, "\"quick\"");
  ASSERT_TRUE(call("no message", "commit_snapshot", R"({"path":"/a.kra"})"));
  const auto rejected = replies_.await("no message");
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->reply.text,
            "invalid args `message` for command `commit_snapshot`: command commit_snapshot missing required key "
            "message");
  EXPECT_EQ(dispatcher_->heavy_waiting(), 2u);
  const auto first_two = stage_.started();
  EXPECT_EQ(std::set<std::string>(first_two.begin(), first_two.end()), (std::set<std::string>{"A", "B"}));

  // Whichever finishes first hands its permit to the first in line.
  stage_.release("B");
  // Releasing B frees one permit while A keeps the other, so exactly one waiting call may start:
  // C, leaving D alone in the queue.
  ASSERT_TRUE(stage_.await_started(3));
  EXPECT_EQ(stage_.started().back(), "C");
  EXPECT_EQ(dispatcher_->heavy_waiting(), 1u);
  stage_.release("A");
  ASSERT_TRUE(stage_.await_started(4));
  EXPECT_EQ(stage_.started().back(), "D");
  EXPECT_EQ(dispatcher_->heavy_waiting(), 0u);
  stage_.release("C");
  stage_.release("D");
  for (const char* tag : {"A", "B", "C", "D"}) {
    const auto answer = replies_.await(tag);
    ASSERT_TRUE(answer) << tag;
    EXPECT_TRUE(answer->reply.ok);
    EXPECT_EQ(answer->reply.text, "\"" + std::string(tag) + "\"");
  }
}

TEST_F(CommandFrame, AFaultIsAnsweredWithItsTaskAndItsPermitComesBack) {
  if (!pool_runs_two_bodies()) GTEST_SKIP() << "the worker pool has a single thread";
  ASSERT_TRUE(call("A", "hold", R"({"tag":"A"})"));
  ASSERT_TRUE(stage_.await_started(1));

  ASSERT_TRUE(call("fault", "fault", R"({"withText":true})"));
  const auto fault = replies_.await("fault");
  ASSERT_TRUE(fault);
  EXPECT_FALSE(fault->reply.ok);
  EXPECT_TRUE(std::regex_match(fault->reply.text, std::regex(R"(task \d+ panicked with message "bad \\"state\\"\\n")")))
      << fault->reply.text;

  // A still holds one permit; the faulted call's permit is free again for B.
  ASSERT_TRUE(call("B", "hold", R"({"tag":"B"})"));
  // The fault body does not report to the stage, so the second start must be B. Had the fault kept
  // its permit, B would still be waiting.
  ASSERT_TRUE(stage_.await_started(2));
  EXPECT_EQ(gate_.held(), 2u);
  stage_.release("A");
  stage_.release("B");
  ASSERT_TRUE(replies_.await("A") && replies_.await("B"));

  ASSERT_TRUE(call("silent", "fault"));
  const auto silent = replies_.await("silent");
  ASSERT_TRUE(silent);
  EXPECT_TRUE(std::regex_match(silent->reply.text, std::regex(R"(task \d+ panicked)"))) << silent->reply.text;
  ASSERT_TRUE(call("plain fault", "plain_fault"));
  const auto plain = replies_.await("plain fault");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(std::regex_match(plain->reply.text, std::regex(R"(task \d+ panicked with message "index 3")")))
      << plain->reply.text;
}

TEST_F(CommandFrame, AHeavyPermitIsBackBeforeTheReplyWhateverTheOutcome) {
  // Released ahead of time so that the "hold" call below runs through without parking.
  stage_.release("done");
  // The three outcomes of a heavy body: a value, a returned error and a thrown fault.
  const std::pair<const char*, const char*> calls[] = {
      {"hold", R"({"tag":"done"})"}, {"heavy_error", "{}"}, {"fault", "{}"}};
  for (const auto& [command, args] : calls) {
    ASSERT_TRUE(call(command, command, args));
    const auto answer = replies_.await(command);
    ASSERT_TRUE(answer) << command;
    // Calls go one at a time, so a count of 1 here would mean the call still held its own permit
    // while replying.
    EXPECT_EQ(answer->permits_held, 0u) << command;
  }
  EXPECT_EQ(replies_.await("heavy_error")->reply.text, "no such stash: s1");
}

TEST_F(CommandFrame, RepliesCarryTheValueAsCompactJsonOrOneErrorText) {
  struct ReplyCase {
    const char* command;
    bool ok;
    const char* text;
  };
  const ReplyCase cases[] = {
      {"nothing", true, "null"},
      {"absent", true, "null"},
      {"record", true, R"({"current":"main","branches":{"main":""},"generation":0})"},
      {"written", true, R"({"a":[1,2]})"},
      {"core_error", false, "nothing to commit"},
      {"unwritable", false, "JSON writer misused: a key belongs inside an object, before its value"},
  };
  // The command name doubles as the label, which works because each command appears once in the
  // table.
  for (const auto& c : cases) {
    ASSERT_TRUE(call(c.command, c.command));
    const auto answer = replies_.await(c.command);
    ASSERT_TRUE(answer) << c.command;
    EXPECT_EQ(answer->reply.ok, c.ok) << c.command;
    EXPECT_EQ(answer->reply.text, c.text) << c.command;
  }
}

TEST_F(CommandFrame, PlainBodiesRunOnTheirOwnThreadAndHeavyOnesInThePool) {
  // Records this thread's id before a body can call where(); otherwise a body could record its own
  // thread and report "caller".
  test_thread();
  ASSERT_TRUE(call("plain", "where_plain"));
  ASSERT_TRUE(call("heavy", "where_heavy"));
  EXPECT_EQ(replies_.await("plain")->reply.text, "\"own thread\"");
  EXPECT_EQ(replies_.await("heavy")->reply.text, "\"pool\"");
}

TEST_F(CommandFrame, UnknownNamesAreNotDispatched) {
  // A different case, a trailing space, a shortened name and an empty one: lookup must match the
  // name exactly.
  for (const char* name : {"Quick", "quick ", "quic", ""}) {
    EXPECT_FALSE(call(name, name)) << name;
  }
  // Waits for the dispatcher to settle first, so a late reply cannot slip past the check below.
  dispatcher_->wait_idle();
  for (const char* name : {"Quick", "quick ", "quic", ""}) EXPECT_FALSE(replies_.has(name)) << name;
  EXPECT_EQ(command_not_found_text("Quick"), "Command Quick not found");
}

}  // namespace
}  // namespace ptm

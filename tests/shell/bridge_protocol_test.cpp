/*
 * Checks both directions of the bridge between page and shell as text: parsing a call, writing a
 * reply, and batching channel messages into a script that calls __PENTIMO_DELIVER__. The queue
 * tests follow its idle and flushing states, since the result of push tells the caller whether it
 * has to schedule a flush. The last test pushes from several threads and checks the order within
 * each thread.
 */
#include "shell/bridge_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace ptm {
namespace {

TEST(BridgeCall, NeedsACallNumberAndACommand) {
  BridgeCall call;
  // An empty result means the call was parsed; otherwise the result holds the error text.
  ASSERT_FALSE(parse_bridge_call(R"({"id":7,"command":"is_repository","args":{"path":"/a.kra"}})", call));
  EXPECT_EQ(call.id, 7u);
  EXPECT_EQ(call.command, "is_repository");
  // find gives back the raw JSON of the value, so the string still has its quotes.
  EXPECT_EQ(call.args.find("path"), std::optional<std::string_view>("\"/a.kra\""));

  ASSERT_FALSE(parse_bridge_call(R"({"id":1,"command":"x","bytes":true})", call));
  EXPECT_TRUE(call.args.is_bytes());

  struct Bad {
    const char* text;
    const char* starts;
  };
  const Bad bad[] = {
      {R"({"command":"x"})", "bad request: id: "},          // a call without a number cannot be matched
      {R"({"id":"7","command":"x"})", "bad request: id: "},
      {R"({"id":-1,"command":"x"})", "bad request: id: "},
      {R"({"id":1})", "bad request: no command"},
      {R"({"id":1,"command":"x","args":[1]})", "bad request: args must be an object"},
      {R"({"id":1,"command":"x"} trailing)", "bad request: "},
      {"not json", "bad request: "},
  };
  // Only the start of each message is compared, which leaves the parser's own wording after "bad
  // request: " open.
  for (const Bad& b : bad) {
    BridgeCall c;
    const auto error = parse_bridge_call(b.text, c);
    ASSERT_TRUE(error) << b.text;
    EXPECT_TRUE(error->starts_with(b.starts)) << b.text << " gave " << *error;
  }
}

TEST(BridgeReply, CarriesTheValueOrTheTextAndTheMessageCount) {
  EXPECT_EQ(bridge_reply_json(CommandResult{true, R"({"a":[1]})"}, 0), R"({"ok":{"a":[1]},"sent":0})");
  EXPECT_EQ(bridge_reply_json(CommandResult{true, "null"}, 500), R"({"ok":null,"sent":500})");
  // A success value goes in as JSON just as it stands, but an error is plain text and must be
  // escaped: the quotes and the line break come out as \" and \n.
  EXPECT_EQ(bridge_reply_json(CommandResult{false, "no \"such\"\nversion"}, 3), R"({"error":"no \"such\"\nversion","sent":3})");
}

TEST(ChannelQueue, KeepsPushOrderAcrossBatchesAndIdlesWhenEmpty) {
  ChannelQueue queue;
  EXPECT_TRUE(queue.push(1, 9, R"({"n":0})"));  // idle: the caller schedules a flush
  EXPECT_FALSE(queue.push(1, 9, R"({"n":1})"));
  EXPECT_FALSE(queue.push(2, 4, "[]"));

  ChannelQueue::Batch all = queue.take(1 << 20);
  EXPECT_EQ(all.script, R"(__PENTIMO_DELIVER__([[1,9,{"n":0}],[1,9,{"n":1}],[2,4,[]]]);)");
  EXPECT_FALSE(all.more);
  EXPECT_FALSE(queue.push(3, 1, "1"));  // still flushing until a take finds nothing
  EXPECT_EQ(queue.take(1 << 20).script, "__PENTIMO_DELIVER__([[3,1,1]]);");
  // This empty take is what returns the queue to idle, so the next push answers true and a new
  // flush gets scheduled.
  EXPECT_TRUE(queue.take(1 << 20).script.empty());
  EXPECT_TRUE(queue.push(3, 1, "2"));  // idle again

  // A small limit splits the messages; the first message of a batch always goes, however large.
  ChannelQueue small;
  const std::string big(100, '7');
  small.push(1, 1, big);
  small.push(1, 1, "1");
  small.push(1, 1, "2");
  // The limit of 10 is far below the 100 digits of the first message, yet that message goes out,
  // alone, and more reports the two left behind.
  ChannelQueue::Batch first = small.take(10);
  EXPECT_EQ(first.script, "__PENTIMO_DELIVER__([[1,1," + big + "]]);");
  EXPECT_TRUE(first.more);
  EXPECT_EQ(small.take(40).script, "__PENTIMO_DELIVER__([[1,1,1],[1,1,2]]);");
}

TEST(ChannelQueue, MessagesFromManyThreadsAllArriveEachThreadInOrder) {
  ChannelQueue queue;
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) queue.push(static_cast<uint64_t>(t), 0, std::to_string(i));
    });
  for (auto& t : threads) t.join();
  std::string all;
  // The threads have been joined, so an empty script means the queue is drained. The numbers alone
  // come to 27560 digits, so a limit of 4096 needs several batches.
  for (auto batch = queue.take(4096); !batch.script.empty(); batch = queue.take(4096)) all += batch.script;
  for (int t = 0; t < kThreads; ++t) {
    size_t at = 0;
    for (int i = 0; i < kEach; ++i) {
      const std::string item = "[" + std::to_string(t) + ",0," + std::to_string(i) + "]";
      // Each search starts behind the previous hit, so a lost or overtaken message is not found;
      // messages of other threads in between are skipped.
      const size_t found = all.find(item, at);
      ASSERT_NE(found, std::string::npos) << item;
      at = found + item.size();
    }
  }
}

}  // namespace
}  // namespace ptm

/*
 * Feeds small JSON objects to the argument reader and compares what it reads, or the exact text of
 * its rejection. Text becomes CommandArgs, a reader is set up with a command's name, and read_as
 * makes the typed call and writes the result as text, so one loop can serve a table of mixed
 * types. The reader does not throw on bad input: it gives a default and remembers the error, so
 * each test reads first and asks for the failure afterwards. The last test follows a channel from
 * its argument to the sink that receives its messages.
 */
#include "commands/command_args.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace ptm {
namespace {

// Picks the reader call that read_as makes. The pairs differ in how they take a missing key or
// null: Text and Bool reject both, while OptionalText gives no value and Flag gives false.
enum class Kind { Text, OptionalText, Texts, OptionalTexts, Bool, Flag, U8, U64, Channel };

CommandArgs args_of(const std::string& json) {
  auto args = CommandArgs::from_object(json);
  EXPECT_TRUE(args.ok()) << json;
  // A failed parse has already been recorded by EXPECT, so empty arguments let the test run on
  // without touching a missing value.
  return args ? std::move(*args) : CommandArgs();
}

// What was read, written compactly ("none" for an absent optional, "#id" for a channel).
std::string read_as(Kind kind, ArgReader& in, const std::string& key) {
  // Works for either optional type. The bare word cannot be confused with a value read, because
  // to_json puts strings in quotes: {"commit":""} gives "" and {} gives none.
  auto none_or = [](const auto& v) { return v ? to_json(*v) : std::string("none"); };
  switch (kind) {
    case Kind::Text: return to_json(in.required<std::string>(key));
    case Kind::OptionalText: return none_or(in.optional<std::string>(key));
    case Kind::Texts: return to_json(in.required<std::vector<std::string>>(key));
    case Kind::OptionalTexts: return none_or(in.optional<std::vector<std::string>>(key));
    case Kind::Bool: return to_json(in.required<bool>(key));
    case Kind::Flag: return to_json(in.flag(key));
    case Kind::U8: return to_json(in.required<uint8_t>(key));
    case Kind::U64: return to_json(in.required<uint64_t>(key));
    case Kind::Channel: return "#" + std::to_string(in.channel(key).id());
  }
  // Each Kind returns inside the switch, so this is reached only by a value outside the
  // enumeration.
  return {};
}

// No command is run. The name only goes to the reader, and each row has to choose the kind that
// suits its key.
struct ArgCase {
  const char* command;
  const char* args;
  Kind kind;
  const char* key;
  const char* outcome;  // what was read, or the whole rejection text
};

// A number of the right sort but out of range is an "invalid value", and any other mismatch is an
// "invalid type". 1.0 is refused as floating point although it is whole, and 1e3 is reported as
// 1000.0, so numbers are quoted as parsed, not as written. A bad list element is reported by its
// own type, under the list's key. Channel errors quote the JSON value with its quotes, which tells
// the string "CHANNEL:4" from the number 12.
const ArgCase kRejected[] = {
    {"is_repository", "{}", Kind::Text, "path",
     "invalid args `path` for command `is_repository`: command is_repository missing required key path"},
    {"set_cpu_budget", R"({"percent":256})", Kind::U8, "percent",
     "invalid args `percent` for command `set_cpu_budget`: invalid value: integer `256`, expected u8"},
    {"set_cpu_budget", R"({"percent":-1})", Kind::U8, "percent",
     "invalid args `percent` for command `set_cpu_budget`: invalid value: integer `-1`, expected u8"},
    {"set_cpu_budget", R"({"percent":1.5})", Kind::U8, "percent",
     "invalid args `percent` for command `set_cpu_budget`: invalid type: floating point `1.5`, expected u8"},
    {"set_cpu_budget", R"({"percent":1.0})", Kind::U8, "percent",
     "invalid args `percent` for command `set_cpu_budget`: invalid type: floating point `1.0`, expected u8"},
    {"set_cpu_budget", R"({"percent":1e3})", Kind::U8, "percent",
     "invalid args `percent` for command `set_cpu_budget`: invalid type: floating point `1000.0`, expected u8"},
    {"set_cpu_budget", R"({"percent":"75"})", Kind::U8, "percent",
     "invalid args `percent` for command `set_cpu_budget`: invalid type: string \"75\", expected u8"},
    {"set_cpu_budget", R"({"percent":null})", Kind::U8, "percent",
     "invalid args `percent` for command `set_cpu_budget`: invalid type: null, expected u8"},
    {"set_repo_config", R"({"cacheMaxBytes":-5})", Kind::U64, "cacheMaxBytes",
     "invalid args `cacheMaxBytes` for command `set_repo_config`: invalid value: integer `-5`, expected u64"},
    {"set_repo_config", R"({"tilePixelDeltas":"yes"})", Kind::Bool, "tilePixelDeltas",
     "invalid args `tilePixelDeltas` for command `set_repo_config`: invalid type: string \"yes\", expected a "
     "boolean"},
    {"set_repo_config", R"({"lowMemoryDiff":null})", Kind::Bool, "lowMemoryDiff",
     "invalid args `lowMemoryDiff` for command `set_repo_config`: invalid type: null, expected a boolean"},
    {"create_branch", R"({"name":null})", Kind::Text, "name",
     "invalid args `name` for command `create_branch`: invalid type: null, expected a string"},
    {"create_branch", R"({"base":5})", Kind::OptionalText, "base",
     "invalid args `base` for command `create_branch`: invalid type: integer `5`, expected a string"},
    {"list_commits", R"({"allBranches":"true"})", Kind::Flag, "allBranches",
     "invalid args `allBranches` for command `list_commits`: invalid type: string \"true\", expected a boolean"},
    {"discard_changes", R"({"paths":"a.kra"})", Kind::Texts, "paths",
     "invalid args `paths` for command `discard_changes`: invalid type: string \"a.kra\", expected a sequence"},
    {"discard_changes", R"({"paths":null})", Kind::Texts, "paths",
     "invalid args `paths` for command `discard_changes`: invalid type: null, expected a sequence"},
    {"commit_snapshot", R"({"paths":["a.kra",1]})", Kind::OptionalTexts, "paths",
     "invalid args `paths` for command `commit_snapshot`: invalid type: integer `1`, expected a string"},
    {"working_layers", "{}", Kind::Channel, "onLayer",
     "invalid args `onLayer` for command `working_layers`: command working_layers missing required key onLayer"},
    {"working_layers", R"({"onLayer":null})", Kind::Channel, "onLayer",
     "invalid args `onLayer` for command `working_layers`: invalid channel value `null`, expected a string in the "
     "`__CHANNEL__:ID` format"},
    {"working_layers", R"({"onLayer":12})", Kind::Channel, "onLayer",
     "invalid args `onLayer` for command `working_layers`: invalid channel value `12`, expected a string in the "
     "`__CHANNEL__:ID` format"},
    {"working_layers", R"({"onLayer":"__CHANNEL__:"})", Kind::Channel, "onLayer",
     "invalid args `onLayer` for command `working_layers`: invalid channel value `\"__CHANNEL__:\"`, expected a "
     "string in the `__CHANNEL__:ID` format"},
    {"working_layers", R"({"onLayer":"__CHANNEL__:-3"})", Kind::Channel, "onLayer",
     "invalid args `onLayer` for command `working_layers`: invalid channel value `\"__CHANNEL__:-3\"`, expected a "
     "string in the `__CHANNEL__:ID` format"},
    {"working_layers", R"({"onLayer":"CHANNEL:4"})", Kind::Channel, "onLayer",
     "invalid args `onLayer` for command `working_layers`: invalid channel value `\"CHANNEL:4\"`, expected a "
     "string in the `__CHANNEL__:ID` format"},
};

// Covers both ends of the integer ranges. 18446744073709551615 is the largest 64-bit value and has
// to be read as an integer: a double would round it up to one more. For the optional kinds null
// counts as absent, while an empty string or an empty list is a value of its own.
const ArgCase kAccepted[] = {
    {"set_cpu_budget", R"({"percent":0})", Kind::U8, "percent", "0"},
    {"set_cpu_budget", R"({ "percent" : 255 })", Kind::U8, "percent", "255"},
    {"set_repo_config", R"({"cacheMaxBytes":18446744073709551615})", Kind::U64, "cacheMaxBytes",
     "18446744073709551615"},
    {"set_repo_config", R"({"cacheMaxBytes":0})", Kind::U64, "cacheMaxBytes", "0"},
    {"init_repository", R"({"path":"/art/a \"b\".kra"})", Kind::Text, "path", R"("/art/a \"b\".kra")"},
    {"create_branch", "{}", Kind::OptionalText, "base", "none"},
    {"create_branch", R"({"base":null})", Kind::OptionalText, "base", "none"},
    {"create_branch", R"({"commit":""})", Kind::OptionalText, "commit", R"("")"},
    {"list_commits", "{}", Kind::Flag, "allBranches", "false"},
    {"list_commits", R"({"allBranches":null})", Kind::Flag, "allBranches", "false"},
    {"list_commits", R"({"allBranches":true})", Kind::Flag, "allBranches", "true"},
    {"set_repo_config", R"({"lowMemoryDiff":false})", Kind::Bool, "lowMemoryDiff", "false"},
    {"create_stash", R"({"paths":null})", Kind::OptionalTexts, "paths", "none"},
    {"create_stash", R"({"paths":[]})", Kind::OptionalTexts, "paths", "[]"},
    {"discard_changes", R"({"paths":["a.kra","b/c.kra"]})", Kind::Texts, "paths", R"(["a.kra","b/c.kra"])"},
    {"working_layers", R"({"onLayer":"__CHANNEL__:12"})", Kind::Channel, "onLayer", "#12"},
    // A key given twice keeps its last value, as a JSON object read into a map would.
    {"is_repository", R"({"path":"a.kra","path":"b.kra"})", Kind::Text, "path", R"("b.kra")"},
};

TEST(ArgReader, RejectsWithTheKeyTheCommandAndTheReadersReason) {
  for (const auto& c : kRejected) {
    const CommandArgs args = args_of(c.args);
    // Each row needs a fresh reader, because a reader keeps its first failure and would report it
    // for the later rows too.
    ArgReader in(c.command, args);
    // The value is dropped here, since a failed read gives only a default. The error text is what
    // counts.
    read_as(c.kind, in, c.key);
    EXPECT_TRUE(in.failed()) << c.args;
    EXPECT_EQ(in.error(), c.outcome) << c.args;
  }
}

TEST(ArgReader, AcceptsEachKindInItsJsonForm) {
  for (const auto& c : kAccepted) {
    const CommandArgs args = args_of(c.args);
    ArgReader in(c.command, args);
    EXPECT_EQ(read_as(c.kind, in, c.key), c.outcome) << c.args;
    // The value alone is not enough: "none" is also what a failed optional read gives, so the row
    // must show that nothing failed.
    EXPECT_FALSE(in.failed()) << c.args << ": " << in.error();
  }
}

TEST(ArgReader, BytesPayloadRejectsTheFirstKeyRead) {
  const CommandArgs bytes = CommandArgs::bytes_payload();
  // Optional text and flags are among these kinds, although they accept a missing key in an
  // object. With a bytes payload there is no object to look in, so even they fail.
  for (const Kind kind : {Kind::Text, Kind::OptionalText, Kind::Flag, Kind::Channel}) {
    ArgReader in("is_repository", bytes);
    read_as(kind, in, "path");
    EXPECT_EQ(in.error(),
              "invalid args `path` for command `is_repository`: command is_repository expected a value for key path "
              "but the IPC call used a bytes payload");
  }
}

TEST(ArgReader, FirstFailureStandsAndLaterReadsGiveDefaults) {
  // Holds one missing key (path), one wrong type (message), one good value (author) and another
  // wrong type (paths), read in that order.
  const CommandArgs args = args_of(R"({"message":7,"author":"Ann","paths":"x"})");
  ArgReader in("commit_snapshot", args);
  EXPECT_EQ(in.required<std::string>("path"), "");
  EXPECT_EQ(in.required<std::string>("message"), "");
  // "Ann" is valid, yet the read gives an empty string: after the first failure good keys are not
  // handed out either. A caller can therefore read all its arguments in a row and check once at
  // the end.
  EXPECT_EQ(in.required<std::string>("author"), "");
  EXPECT_FALSE(in.optional<std::vector<std::string>>("paths").has_value());
  EXPECT_EQ(in.error(),
            "invalid args `path` for command `commit_snapshot`: command commit_snapshot missing required key path");
}

TEST(CommandArgs, OnlyAJsonObjectIsAnArgumentObject) {
  // Other JSON types, an object cut short, text after a complete object, and no text at all.
  for (const char* text : {"[]", "5", "null", "{\"a\":1", "{\"a\":1} x", ""}) {
    EXPECT_FALSE(CommandArgs::from_object(text).ok()) << text;
  }
}

TEST(Channel, MessagesReachTheSinkWithTheChannelsId) {
  std::mutex m;
  std::vector<std::string> seen;
  const CommandArgs args = args_of(R"({"onLayer":"__CHANNEL__:4294967295"})");
  // The sink is the reader's optional third argument, and the channel it hands out sends through
  // it. The lock guards the list inside the sink.
  ArgReader in("commit_layers", args, [&](uint32_t id, std::string message) {
    std::lock_guard guard(m);
    seen.push_back(std::to_string(id) + " " + message);
  });
  const Channel channel = in.channel("onLayer");
  channel.send(R"({"id":"a"})");
  channel.send("[]");
  // The list is read without waiting, so each message has to reach the sink before send returns,
  // and in the order sent. The id is 2^32 - 1, the largest a uint32_t holds.
  EXPECT_EQ(seen, (std::vector<std::string>{R"(4294967295 {"id":"a"})", "4294967295 []"}));

  // One past the id range is no reference.
  const CommandArgs too_big = args_of(R"({"onLayer":"__CHANNEL__:4294967296"})");
  // 4294967296 would wrap to 0 in 32 bits and reach another channel, so it must be refused, not
  // cut down.
  ArgReader big("commit_layers", too_big);
  big.channel("onLayer");
  EXPECT_TRUE(big.failed());
}

}  // namespace
}  // namespace ptm

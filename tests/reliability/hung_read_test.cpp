// A FIFO, or a link to an endless device, in place of a file of the history: a reader that opens or
// reads it as a plain file waits for ever, holding the lock. Every run must end on its own with an
// answer, a failure naming the file where it needed it, and leave the lock free for the next run.

#include <sys/stat.h>

#include "reliability/hostile_history.h"

namespace ptm::test {
namespace {

namespace fs = std::filesystem;

struct Place {
  const char* name;
  // The file to replace, relative to the repository folder.
  std::string (*pick)(const HistoryFiles& files);
  // The check must name it as damage when it answers: a stored piece or its chain is lost. A set-aside
  // list that is no file means nothing set aside, and the digest cache is only a cache.
  bool damage = true;
};

const Place kPlaces[] = {
    {"index", [](const HistoryFiles&) { return std::string("index.json"); }},
    {"branches", [](const HistoryFiles&) { return std::string("branches.json"); }},
    {"log", [](const HistoryFiles&) { return std::string("commits.log"); }},
    {"stashes", [](const HistoryFiles&) { return std::string("stashes.json"); }, false},
    {"doc", [](const HistoryFiles&) { return std::string("doc.json"); }},
    {"config", [](const HistoryFiles&) { return std::string("config.json"); }},
    {"digest_cache", [](const HistoryFiles&) { return std::string("worktree.json"); }, false},
    {"shard", [](const HistoryFiles& f) { return first_of(f.touched_by_other, is_chain_shard); }},
    {"pack", [](const HistoryFiles& f) { return first_of(f.all, is_pack_file); }},
    {"loose_object", [](const HistoryFiles& f) { return first_of(f.touched_by_other, is_loose_object); }},
};

enum class Stand { Fifo, EndlessDevice };

struct HungCase {
  Place place;
  Stand stand;
};

void PrintTo(const HungCase& c, std::ostream* out) { *out << c.place.name << (c.stand == Stand::Fifo ? " fifo" : " dev_zero"); }

std::vector<HungCase> hung_cases() {
  std::vector<HungCase> out;
  for (const Place& place : kPlaces)
    for (const Stand stand : {Stand::Fifo, Stand::EndlessDevice}) out.push_back({place, stand});
  return out;
}

class HungReadTest : public ReliabilityTest, public ::testing::WithParamInterface<HungCase> {};

TEST_P(HungReadTest, EveryRunEndsAndTheLockIsFreeAfterIt) {
  const HungCase& c = GetParam();
  Scene scene(root_.path() / "work");
  const HistoryFiles files = make_two_branches(scene);
  const std::string rel = c.place.pick(files);
  ASSERT_FALSE(rel.empty()) << "the history holds no such file";
  const fs::path file = scene.repo_dir() / rel;
  fs::remove(file);
  if (c.stand == Stand::Fifo) ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0) << file;
  else fs::create_symlink("/dev/zero", file);
  const std::string name = file.filename().string();

  // Far beyond what a run on these small documents needs, sanitised or not.
  const auto limit = std::chrono::seconds(kSanitized ? 90 : 30);
  const std::string art = scene.art_text();
  scene.put(story(3));
  const std::vector<std::vector<std::string>> runs = {
      {"status", "--repo", art},
      {"commit", "--repo", art, "--message", "third", "--author", "Ada"},
      {"check", "--repo", art, "--scrub", "true"},
      {"discard", "--repo", art},
      {"switch", "--repo", art, "--branch", "other"},
  };
  for (const auto& args : runs) {
    const ChildResult run = run_ptm_in(scene.work(), args, limit);
    ASSERT_FALSE(run.killed || run.exit_code < 0) << args[0] << " did not end: " << run.describe();
    EXPECT_TRUE(run.exit_code == 0 || run.exit_code == 1) << args[0] << ": " << run.describe();
    const auto names_it = [&](const std::string& text) {
      return text.find(name) != std::string::npos || text.find(rel) != std::string::npos;
    };
    if (run.exit_code == 0) {
      if (args[0] == "check" && c.place.damage) {
        EXPECT_NE(run.out.find("\"ok\":false"), std::string::npos) << "the check missed it: " << run.out;
        EXPECT_TRUE(names_it(run.out)) << run.out;
      }
      continue;
    }
    const std::string error = error_text(run);
    EXPECT_FALSE(is_busy_message(error)) << args[0] << " found the lock held: " << error;
    EXPECT_EQ(error.find("internal error"), std::string::npos) << args[0] << ": " << error;
    // A run that fails over the file says which one; config.json that is no plain file means no
    // history here at all, which is said as such.
    // Refusals that come before the file matters: the run after a refused save still finds the
    // work unsaved, and one after a save that went through finds nothing to put back.
    const bool ordinary = error.starts_with("unsaved changes") || error == "nothing to commit";
    const bool untracked = rel == "config.json" && error.starts_with("not tracked yet: ");
    // A pack that cannot be opened is left out like a damaged one: readers miss the pieces it held
    // (the check names the pack).
    const bool unpacked = is_pack_file(rel) && error.starts_with(kObjectMissing);
    EXPECT_TRUE(names_it(error) || untracked || ordinary || unpacked) << args[0] << ": " << error;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, HungReadTest, ::testing::ValuesIn(hung_cases()), [](const auto& info) {
  return std::string(info.param.place.name) + (info.param.stand == Stand::Fifo ? "_fifo" : "_dev_zero");
});

}  // namespace
}  // namespace ptm::test

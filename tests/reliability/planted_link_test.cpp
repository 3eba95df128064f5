// Symbolic links planted in a history folder, as anyone who can write that folder could plant them
// (a shared drive, a history brought back from a backup): no run of ptm writes through one, no link
// ends up standing for a record, and a link found where a record, shard, pack or object should be
// is refused, naming it, instead of being read or written as that file.

#include <set>

#include "reliability/hostile_history.h"

namespace ptm::test {
namespace {

namespace fs = std::filesystem;

// Files outside the history that the planted links aim at; each must come through unchanged.
class Victims {
 public:
  explicit Victims(fs::path folder) : folder_(std::move(folder)) { fs::create_directories(folder_); }

  // A new victim holding `content`, linked from `link`.
  void plant(const fs::path& link, const std::string& content) {
    const fs::path victim = folder_ / std::to_string(content_.size());
    write_all(victim, content);
    fs::create_directories(link.parent_path());
    fs::remove(link);
    fs::create_symlink(victim, link);
    content_[victim] = content;
    links_.insert(link);
  }

  // The victims whose bytes changed, one per line.
  std::string changed() const {
    std::string out;
    for (const auto& [victim, content] : content_)
      if (!fs::is_regular_file(victim) || text_of(victim) != content) out += victim.string() + "\n";
    return out;
  }

  bool planted(const fs::path& path) const { return links_.contains(path); }

 private:
  fs::path folder_;
  std::map<fs::path, std::string> content_;
  std::set<fs::path> links_;
};

// The names that writing `rel` (relative to the repository folder) may go through: its temporary
// files, and its kept copy for the records that have one.
std::vector<std::string> names_beside(const std::string& rel) {
  return {atomic_temp_path(rel).generic_string(), rel + ".tmp", rel + ".bak", rel + ".ptmtmp"};
}

struct Writer {
  const char* name;
  std::vector<std::string> (*args)(const std::string& art);
};

const Writer kWriters[] = {
    {"commit", [](const std::string& art) {
       return std::vector<std::string>{"commit", "--repo", art, "--message", "third", "--author", "Ada"};
     }},
    {"stash", [](const std::string& art) {
       return std::vector<std::string>{"stash", "--repo", art, "--author", "Ada"};
     }},
    {"switch", [](const std::string& art) {
       return std::vector<std::string>{"switch", "--repo", art, "--branch", "other"};
     }},
};

void PrintTo(const Writer& w, std::ostream* out) { *out << w.name; }

class PlantedLinkTest : public ReliabilityTest, public ::testing::WithParamInterface<Writer> {};

// Every file the run writes is learnt from the same run on a copy of the folders; then links are
// planted at every temporary or copy name beside each of them before the real run.
TEST_P(PlantedLinkTest, NoWriteGoesThroughALinkBesideARecord) {
  const Writer& run = GetParam();
  Scene scene(root_.path() / "work");
  make_two_branches(scene);
  // Saved twice more so that every record has its kept copy.
  scene.put(story(3));
  scene.commit("third");
  scene.put(story(1));
  scene.commit("back");
  if (std::string(run.name) != "switch") scene.put(story(4));

  Scene probe(root_.path() / "probe");
  copy_tree(scene.work(), probe.work());
  const TreeDigest probe_before = digest_tree(probe.repo_dir());
  const ChildResult probed = run_ptm(run.args(probe.art_text()));
  ASSERT_TRUE(probed.ok()) << probed.describe();
  const TreeDigest probe_after = digest_tree(probe.repo_dir());

  Victims victims(root_.path() / "victims");
  const fs::path dir = scene.repo_dir();
  for (const auto& [rel, kind] : probe_after) {
    if (kind == "dir") continue;
    const auto was = probe_before.find(rel);
    if (was != probe_before.end() && was->second == kind) continue;
    for (const std::string& beside : names_beside(rel)) {
      // A kept copy is replaced by the link; any other name that holds a file is a record, and links
      // in place of records are the next test's.
      const bool copy = beside.ends_with(".bak");
      if (!copy && (probe_after.contains(beside) || fs::exists(fs::symlink_status(dir / beside)))) continue;
      victims.plant(dir / beside, "outside file " + beside + "\n");
    }
  }

  const ChildResult real = run_ptm(run.args(scene.art_text()));
  EXPECT_TRUE(real.ok()) << real.describe();
  EXPECT_EQ(victims.changed(), "") << "written through a link";
  // What the run on the copy left as files are files here too, never the links planted beside them.
  for (const auto& [rel, kind] : probe_after) {
    // The digest cache is written only when the document was read, which the copy's new file times
    // make the run on the copy do.
    if (kind == "dir" || is_transient_repo_file(rel)) continue;
    EXPECT_FALSE(fs::is_symlink(dir / rel)) << rel << " is a link after the run";
    EXPECT_TRUE(fs::exists(dir / rel)) << rel;
  }
  const ChildResult check = run_ptm({"check", "--repo", scene.art_text(), "--scrub", "true"});
  EXPECT_TRUE(check.ok() && check.out.find("\"ok\":true") != std::string::npos) << check.describe();
}

INSTANTIATE_TEST_SUITE_P(Runs, PlantedLinkTest, ::testing::ValuesIn(kWriters),
                         [](const auto& info) { return std::string(info.param.name); });

struct InPlace {
  const char* name;
  std::string (*pick)(const HistoryFiles& files);
  // A record: every run that reads it refuses it. A stored piece, chain or pack is refused by the
  // runs that need it, and the check names it.
  bool record = true;
  // Status reads every record but the log.
  bool read_by_status = true;
};

const InPlace kInPlace[] = {
    {"index", [](const HistoryFiles&) { return std::string("index.json"); }},
    {"branches", [](const HistoryFiles&) { return std::string("branches.json"); }},
    {"log", [](const HistoryFiles&) { return std::string("commits.log"); }, true, false},
    {"stashes", [](const HistoryFiles&) { return std::string("stashes.json"); }},
    {"doc", [](const HistoryFiles&) { return std::string("doc.json"); }},
    {"config", [](const HistoryFiles&) { return std::string("config.json"); }},
    {"shard", [](const HistoryFiles& f) { return first_of(f.touched_by_other, is_chain_shard); }, false},
    {"pack", [](const HistoryFiles& f) { return first_of(f.all, is_pack_file); }, false},
    {"loose_object", [](const HistoryFiles& f) { return first_of(f.touched_by_other, is_loose_object); }, false},
};

void PrintTo(const InPlace& c, std::ostream* out) { *out << c.name; }

class LinkInPlaceTest : public ReliabilityTest, public ::testing::WithParamInterface<InPlace> {};

// The link leads to a faithful copy of the file it replaced, so following it would seem to work.
TEST_P(LinkInPlaceTest, IsRefusedNamingItAndNeverWritten) {
  const InPlace& c = GetParam();
  Scene scene(root_.path() / "work");
  const HistoryFiles files = make_two_branches(scene);
  const std::string rel = c.pick(files);
  ASSERT_FALSE(rel.empty()) << "the history holds no such file";
  const fs::path file = scene.repo_dir() / rel;
  Victims victims(root_.path() / "victims");
  victims.plant(file, text_of(file));
  const std::string name = file.filename().string();
  const auto names_it = [&](const std::string& text) { return text.find(name) != std::string::npos; };

  const std::string art = scene.art_text();
  scene.put(story(3));
  const std::vector<std::vector<std::string>> runs = {
      {"status", "--repo", art},
      {"commit", "--repo", art, "--message", "third", "--author", "Ada"},
      {"switch", "--repo", art, "--branch", "other"},
      {"check", "--repo", art, "--scrub", "true"},
  };
  for (const auto& args : runs) {
    const ChildResult result = run_ptm(args);
    EXPECT_TRUE(result.exit_code == 0 || result.exit_code == 1) << args[0] << ": " << result.describe();
    if (result.exit_code == 1) {
      const std::string error = error_text(result);
      EXPECT_EQ(error.find("internal error"), std::string::npos) << args[0] << ": " << error;
      // A run refused for unsaved work never got as far as the piece; a pack that cannot be opened is
      // left out like a damaged one, so readers miss the pieces it held (the check names the pack).
      const bool unpacked = is_pack_file(rel) && error.starts_with(kObjectMissing);
      if (!error.starts_with("unsaved changes") && !unpacked) {
        EXPECT_TRUE(names_it(error)) << args[0] << ": " << error;
      }
    } else if (c.record && (args[0] != "status" || c.read_by_status)) {
      ADD_FAILURE() << args[0] << " took the link for " << rel << ": " << result.out;
    } else if (args[0] == "check") {
      EXPECT_NE(result.out.find("\"ok\":false"), std::string::npos) << "the check missed it: " << result.out;
      EXPECT_TRUE(names_it(result.out)) << result.out;
    }
    EXPECT_TRUE(fs::is_symlink(file)) << args[0] << " replaced the link";
  }
  EXPECT_EQ(victims.changed(), "") << "written through a link";
}

INSTANTIATE_TEST_SUITE_P(Files, LinkInPlaceTest, ::testing::ValuesIn(kInPlace),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ptm::test

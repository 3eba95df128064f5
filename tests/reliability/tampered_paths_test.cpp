// Histories rewritten by someone who can write the history folder, so that they name files other
// than the artwork: beside it, in a folder below it, behind a linked folder, or the artwork under
// another spelling. The real ptm program refuses every operation that would write or delete such a
// file, before it touches anything, and its check names the damage.

#include <sstream>

#include "reliability/reliability_support.h"
#include "store/repo_test_support.h"
#include "store/working_scan.h"
#include "versions/commit.h"

namespace ptm::test {
namespace {

namespace fs = std::filesystem;

// The files beside the artwork that no history of it may touch, and where each path spelling
// leads when it is joined onto the artwork's folder (links followed).
struct Victims {
  fs::path root;
  fs::path work() const { return root / "work"; }

  // Puts every file in place again, so that each case starts with all of them there.
  void plant() const {
    fs::create_directories(work() / "keep");
    fs::create_directories(root / "outside");
    write_all(work() / "notes.txt", std::string_view("my notes"));
    write_all(work() / "keep" / "important.txt", std::string_view("keep me"));
    write_all(work() / "STORY.kra", read_all(story(3)));
    write_all(root / "outside" / "x.txt", std::string_view("not yours"));
    if (!fs::is_symlink(work() / "link")) fs::create_directory_symlink(root / "outside", work() / "link");
  }
  // Everything under the root but the history folder, which a refused run may still touch (the
  // scan's digest cache, the lock files).
  TreeDigest digest() const {
    TreeDigest out = digest_tree(root);
    std::erase_if(out, [](const auto& entry) { return entry.first.starts_with("work/.ptm"); });
    return out;
  }
};

// Spellings of paths that are not the artwork "story.kra", and what a run that followed them would
// hit. "story.kra/" reaches the artwork itself, under a name the history does not track.
const char* const kForeignPaths[] = {
    "notes.txt", "keep/important.txt", "keep\\important.txt", "keep//important.txt",
    "link/x.txt", "STORY.kra", "story.kra/", "keep/../notes.txt",
};

class TamperedPaths : public ReliabilityTest {
 protected:
  void SetUp() override {
    ReliabilityTest::SetUp();
    victims_.root = root_.path();
    scene_.create(story(1));
    v1_ = scene_.commit("v1");
    Repository repo = load();
    v1_entry_ = repo.commits().at(0).files.at(0);
  }

  Repository load() {
    auto repo = load_repository(scene_.art());
    EXPECT_TRUE(repo) << core_error_message(repo.error());
    return repo ? std::move(*repo) : Repository(scene_.repo_dir());
  }
  fs::path file(const std::string& name) const { return scene_.repo_dir() / name; }

  // A version built on v1 that also holds `extra`, appended to commits.log as a forger would.
  std::string append_version(const CommittedFile& extra) {
    Commit forged = make_commit("f0f0f0f0f0f0", "forged");
    forged.parents = {v1_};
    forged.files = {v1_entry_, extra};
    std::string line;
    commit_json(forged, line);
    write_all(file("commits.log"), text_of(file("commits.log")) + line + "\n");
    return forged.id;
  }
  void set_branches(const std::string& current, std::map<std::string, std::string> tips) {
    EXPECT_TRUE(write_branches(file("branches.json"), Branches{current, std::move(tips), 7}));
  }
  // Stores story v2 under `path`, the way a forger could prepare a version that writes there.
  CommittedFile forge_stored(const std::string& path) {
    auto stored = scene_.with_repo([&](Repository& repo) -> Result<CommittedFile> {
      const Bytes bytes = read_all(story(2));
      FileChange change{path, FileStatus::Unsaved, content_hash(bytes), bytes, bytes.size(), 0, false};
      auto made = store_changed_file(repo, change, VersionState{});
      if (!made) return std::move(made).error();
      if (auto st = save_repository(repo); !st) return std::move(st).error();
      return made->file;
    });
    EXPECT_TRUE(stored) << core_error_message(stored.error());
    return stored ? *stored : CommittedFile{};
  }

  // Runs ptm and expects it to refuse with `message`, leaving the artwork and every file beside it
  // as they were.
  void expect_refused(const std::vector<std::string>& args, const std::string& message) {
    victims_.plant();
    if (!fs::exists(scene_.art())) scene_.put(story(1));
    const TreeDigest before = victims_.digest();
    const ChildResult run = run_ptm(args);
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    const std::string quoted = json_string(message);
    EXPECT_EQ(error_text(run), quoted.substr(1, quoted.size() - 2)) << run.err;
    EXPECT_EQ(tree_difference(before, victims_.digest()), "");
  }
  // ptm check reports the line as unreadable, and nothing calls the history sound.
  void expect_check_names_line(int line) {
    const ChildResult run = run_ptm({"check", "--repo", scene_.art_text()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find("{\"detail\":\"commits.log line " + std::to_string(line) +
                           " is unreadable\",\"kind\":\"badLogLine\"}"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("\"ok\":false"), std::string::npos) << run.out;
  }

  Victims victims_;
  Scene scene_{root_.path() / "work"};
  std::string v1_;
  CommittedFile v1_entry_;
};

const std::string kDamagedLine2 = "version history is damaged: commits.log line 2 is unreadable. Run Check for "
                                  "problems (Settings \u2192 Storage) to see what's wrong";

// The current branch's tip holds a second file that the branch switched to lacks: switching would
// delete it.
TEST_F(TamperedPaths, AVersionNamingAnotherFileCannotMakeASwitchDeleteIt) {
  for (const char* path : kForeignPaths) {
    SCOPED_TRACE(path);
    const std::string log = text_of(file("commits.log"));
    const std::string forged = append_version(CommittedFile{path, "A", v1_entry_.content, true, std::nullopt, 1});
    set_branches("main", {{"main", forged}, {"older", v1_}});
    expect_refused({"switch", "--repo", scene_.art_text(), "--branch", "older"}, kDamagedLine2);
    EXPECT_TRUE(document_of(scene_.art()) == document_of(story(1)));
    expect_check_names_line(2);
    write_all(file("commits.log"), log);
  }
}

// The branch switched to holds a second file whose stored document is real: switching would write
// it over whatever stands there.
TEST_F(TamperedPaths, AVersionNamingAnotherFileCannotMakeASwitchWriteIt) {
  for (const char* path : {"notes.txt", "keep/important.txt", "link/x.txt", "STORY.kra"}) {
    SCOPED_TRACE(path);
    const std::string log = text_of(file("commits.log"));
    const std::string forged = append_version(forge_stored(path));
    set_branches("main", {{"main", v1_}, {"other", forged}});
    expect_refused({"switch", "--repo", scene_.art_text(), "--branch", "other"}, kDamagedLine2);
    expect_check_names_line(2);
    write_all(file("commits.log"), log);
  }
}

// Set-aside work naming another file as deleted: bringing it back would delete that file.
TEST_F(TamperedPaths, SetAsideWorkNamingAnotherFileCannotDeleteIt) {
  for (const char* path : kForeignPaths) {
    SCOPED_TRACE(path);
    const Stash forged{"a1a1a1a1a1a1", "later", "Mallory", "2024-05-01T09:30:00Z", "main",
                       {CommittedFile{path, "D", std::nullopt, false, std::nullopt, 0}}};
    ASSERT_TRUE(write_stashes(file("stashes.json"), Stashes{{forged}}));
    expect_refused({"stash-pop", "--repo", scene_.art_text(), "--id", forged.id},
                   "unsafe path outside the repository: " + std::string(path));
    EXPECT_EQ(load().stashes().stashes.size(), 1u);
  }
}

// doc.json naming another file as the document: every run that looks at the working file refuses,
// so discarding cannot delete it as "never saved" nor a save read it into the history.
TEST_F(TamperedPaths, ADocumentRecordNamingAFileInAnotherFolderIsRefused) {
  for (const char* path : {"keep/important.txt", "keep\\important.txt", "link/x.txt", "story.kra/"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(write_doc_meta(file("doc.json"), DocMeta{path, path, "2024-05-01T09:30:00Z"}));
    const std::string unsafe = "unsafe path outside the repository: " + std::string(path);
    expect_refused({"status", "--repo", scene_.art_text()}, unsafe);
    expect_refused({"commit", "--repo", scene_.art_text(), "--message", "m", "--author", "Mallory"},
                   "version history is damaged: commits.log line 1 is unreadable. Run Check for problems "
                   "(Settings \u2192 Storage) to see what's wrong");
    expect_refused({"discard", "--repo", scene_.art_text()},
                   "version history is damaged: commits.log line 1 is unreadable. Run Check for problems "
                   "(Settings \u2192 Storage) to see what's wrong");
  }
}

}  // namespace
}  // namespace ptm::test

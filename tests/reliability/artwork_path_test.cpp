// The artwork path as users type it: relative to wherever they run ptm, with "." and ".." in it, or
// naming a symbolic link. However it is spelled, a run must reach the history of that very file and
// no other, and a link must stay a link while the file it leads to changes.

#include "reliability/hostile_history.h"

namespace ptm::test {
namespace {

namespace fs = std::filesystem;

class ArtworkPathTest : public ReliabilityTest {
 protected:
  // The store folder that the desktop application would have chosen.
  fs::path use_store_root() {
    const fs::path root = root_.path() / "histories";
    fs::create_directories(root);
    EXPECT_TRUE(save_store_root(root));
    return root;
  }
};

// The "store" of a status answer: the repository folder it found.
std::string store_of(const ChildResult& run) {
  const std::string key = "\"store\":\"";
  const size_t at = run.out.find(key);
  if (at == std::string::npos) return {};
  return run.out.substr(at + key.size(), run.out.find('"', at + key.size()) - at - key.size());
}

TEST_F(ArtworkPathTest, EverySpellingOfThePathFindsTheOneHistoryOfThatFile) {
  for (const bool under_root : {false, true}) {
    SCOPED_TRACE(under_root ? "under a store root" : "beside the artwork");
    const fs::path root = under_root ? use_store_root() : fs::path();
    const fs::path folder = root_.path() / (under_root ? "rooted" : "beside");
    Scene scene(folder / "art");
    scene.create(story(1));
    scene.commit("first");
    fs::create_directories(folder / "art" / "sub");
    const std::string expected = scene.repo_dir().string();

    struct Spelling {
      fs::path run_in;
      std::string repo;
    };
    const Spelling spellings[] = {
        {folder / "art", "story.kra"},
        {folder / "art", "./story.kra"},
        {folder / "art", "sub/../story.kra"},
        {folder / "art" / "sub", "../story.kra"},
        {folder, "art/./story.kra"},
        {root_.path(), (folder / "art" / "sub" / ".." / "story.kra").string()},
        {root_.path(), folder.string() + "//art///story.kra"},
    };
    for (const Spelling& s : spellings) {
      const ChildResult run = run_ptm_in(s.run_in, {"status", "--repo", s.repo});
      EXPECT_TRUE(run.ok()) << s.repo << " in " << s.run_in << ": " << run.describe();
      EXPECT_EQ(store_of(run), expected) << s.repo << " in " << s.run_in;
    }
    ASSERT_TRUE(save_store_root(std::nullopt));
  }
}

// Under a store root a history made from the bare name "story.kra" (as a run in its folder would
// make it before paths were resolved) must not be taken for the history of every story.kra.
TEST_F(ArtworkPathTest, AnotherFolderNeverReachesTheHistoryOfASameNamedArtwork) {
  const fs::path root = use_store_root();
  Scene tracked(root_.path() / "a");
  tracked.create(story(1));
  tracked.commit("first");
  copy_tree(tracked.repo_dir(), root / repo_folder_name("story.kra", ""));

  const fs::path other = root_.path() / "b" / "story.kra";
  fs::create_directories(other.parent_path());
  write_all(other, read_all(story(4)));
  const Bytes painting = read_all(other);
  const TreeDigest histories = digest_tree(root);
  for (const char* command : {"discard", "status", "commit"}) {
    std::vector<std::string> args = {command, "--repo", "story.kra"};
    if (std::string(command) == "commit") args.insert(args.end(), {"--message", "m", "--author", "Ada"});
    const ChildResult run = run_ptm_in(other.parent_path(), args);
    EXPECT_EQ(run.exit_code, 1) << command << ": " << run.describe();
    // Writers meet the missing repository folder already when they take its lock.
    if (std::string(command) == "status") {
      EXPECT_EQ(error_text(run), "not tracked yet: " + other.string());
    }
  }
  EXPECT_EQ(read_all(other), painting) << "the unrelated painting was changed";
  EXPECT_EQ(tree_difference(histories, digest_tree(root)), "");
}

// A relative store root would be looked up from each run's own working folder.
TEST_F(ArtworkPathTest, ARelativeStoreRootIsRefusedNamingIt) {
  const fs::path root = use_store_root();
  Scene scene(root_.path() / "art");
  scene.create(story(1));
  scene.commit("first");
  // Where the relative root would lead a run in the artwork's folder: a faithful copy of the history.
  copy_tree(root, scene.work() / "histories");
  write_all(*store_root_file(), std::string(R"({"root":"histories"})"));
  const TreeDigest before = digest_tree(scene.work());

  scene.put(story(2));
  const std::string art = scene.art_text();
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"status", "--repo", art},
           {"commit", "--repo", art, "--message", "m", "--author", "Ada"},
           {"discard", "--repo", art},
           {"check", "--repo", art}}) {
    const ChildResult run = run_ptm_in(scene.work(), args);
    EXPECT_EQ(run.exit_code, 1) << args[0] << ": " << run.describe();
    EXPECT_EQ(error_text(run), "histories: the store root must be a full path") << args[0];
  }
  write_all(scene.art(), read_all(story(1)));
  EXPECT_EQ(tree_difference(before, digest_tree(scene.work())), "");
  // Nor can the setting be made relative.
  const Status saved = save_store_root(fs::path("histories"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(core_error_message(saved.error()), "histories: the store root must be a full path");
}

// The artwork is a link to the tracked file: the run works on that file, and the link stays.
TEST_F(ArtworkPathTest, ALinkedArtworkIsTheFileItLeadsToAndStaysALink) {
  Scene scene(root_.path() / "work");
  make_two_branches(scene);
  const Document first = document_of(story(1));
  const Document second = document_of(story(2));

  const fs::path desk = root_.path() / "desk";
  fs::create_directories(desk);
  struct Link {
    fs::path path;
    fs::path target;
  };
  const Link links[] = {
      {scene.work() / "shortcut.kra", "story.kra"},
      {desk / "story.kra", scene.art()},
      {desk / "relative.kra", fs::path("..") / "work" / "story.kra"},
      {desk / "twice.kra", "relative.kra"},
  };
  for (const Link& link : links) fs::create_symlink(link.target, link.path);

  bool on_other = false;
  for (const Link& link : links) {
    SCOPED_TRACE(link.path.string());
    const std::string branch = on_other ? "main" : "other";
    const ChildResult run = run_ptm({"switch", "--repo", link.path.string(), "--branch", branch});
    ASSERT_TRUE(run.ok()) << run.describe();
    on_other = !on_other;
    EXPECT_TRUE(fs::is_symlink(link.path)) << "the link was replaced";
    EXPECT_EQ(fs::read_symlink(link.path), link.target);
    EXPECT_TRUE(document_of(scene.art()) == (on_other ? second : first)) << "the linked file kept its content";
    const ChildResult status = run_ptm({"status", "--repo", link.path.string()});
    EXPECT_TRUE(status.ok()) << status.describe();
    EXPECT_EQ(store_of(status), scene.repo_dir().string());
    EXPECT_NE(status.out.find("\"changes\":[]"), std::string::npos) << status.out;
  }

  // A save through the link stores the file it leads to.
  scene.put(story(3));
  const ChildResult saved =
      run_ptm({"commit", "--repo", (desk / "twice.kra").string(), "--message", "third", "--author", "Ada"});
  ASSERT_TRUE(saved.ok()) << saved.describe();
  EXPECT_TRUE(fs::is_symlink(desk / "twice.kra"));
  const ChildResult check = run_ptm({"check", "--repo", scene.art_text(), "--scrub", "true"});
  EXPECT_NE(check.out.find("\"ok\":true"), std::string::npos) << check.describe();
}

// The desktop commands resolve the artwork the same way (under a store root, where the folder's
// text picks the history).
TEST_F(ArtworkPathTest, TheDesktopCommandsResolveTheArtworkToo) {
  if (!driver_has_command("switch_branch")) GTEST_SKIP() << "no command driver in this build";
  use_store_root();
  Scene scene(root_.path() / "work");
  make_two_branches(scene);
  const fs::path link = root_.path() / "story-link.kra";
  fs::create_symlink(scene.art(), link);
  const ChildResult run =
      run_driver("switch_branch", "{\"path\":" + json_string(link.string()) + ",\"name\":\"other\"}");
  ASSERT_TRUE(driver_ok(run)) << run.describe();
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(document_of(scene.art()) == document_of(story(2)));
  fs::create_directories(scene.work() / "sub");
  const std::string odd = (scene.work() / "sub" / ".." / "story.kra").string();
  const ChildResult tracked = run_driver("is_repository", "{\"path\":" + json_string(odd) + "}");
  EXPECT_NE(tracked.out.find("{\"id\":1,\"ok\":true}"), std::string::npos) << tracked.describe();
}

}  // namespace
}  // namespace ptm::test

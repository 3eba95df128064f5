/*
 * Covers where an artwork's history lives: the saved store root, the name and place of the
 * repository folder, and the lookup that tells an untracked artwork from an unreachable history.
 * The root is read from a settings file and then cached in the process, so tests that edit the
 * file by hand first call save_store_root to unload the cache. repo_dir_for builds on
 * repo_folder_name and the root, and locate_repository looks for a config file in the folder it
 * gives. The remaining tests deal with the path and file rules around this, such as links, file
 * names and transient files.
 */
#include "records/store_root.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "foundation/content_hash.h"
#include "record_test_support.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using test::text_of;
using test::write_all;

// Points the application-data folder at a temporary folder and starts without a store root.
class StoreRootTest : public ::testing::Test {
 protected:
  // LOCALAPPDATA is the first place app_data_dir looks, so setting it keeps the tests off the real
  // settings whatever XDG_DATA_HOME and HOME hold.
  StoreRootTest() : env_("LOCALAPPDATA", app_.path().c_str()) {}
  // Runs after the constructor has redirected the environment, so the "{}" it writes lands in the
  // temporary folder.
  void SetUp() override { ASSERT_TRUE(save_store_root(std::nullopt)); }
  // Leaves the cache unloaded, so no later test sees this test's root.
  void TearDown() override { ASSERT_TRUE(save_store_root(std::nullopt)); }

  // Spelled out instead of asking store_root_file, so that a change of the settings path makes
  // these tests fail.
  fs::path settings() const { return app_ / "com.tovrik.pentimo" / "storeRoot.json"; }
  void use_root(const fs::path& root) { ASSERT_TRUE(save_store_root(root)); }

  // Must stay declared before env_: members are initialised in declaration order, and the
  // constructor hands app_'s path to env_.
  TempDir app_;
  ScopedEnv env_;
  TempDir work_;
};

TEST_F(StoreRootTest, OnlyANonBlankRootStringCounts) {
  struct Case {
    std::string content;
    std::optional<std::string> root;
  };
  // White space is trimmed at both ends, including Unicode spaces such as U+00A0 and U+3000, but
  // the space inside "/x y" stays. Malformed content, a value that is not a string, or text after
  // the object counts as no root and raises no error. The array form is not accepted here, though
  // the records read with parse_json allow it.
  const Case cases[] = {
      {"{}", std::nullopt},
      {R"({"root":"/data/art"})", "/data/art"},
      {R"({"root":"  /data/art \t"})", "/data/art"},
      {"{\"root\":\"\u00a0\u3000/x y\u2003\\n\"}", "/x y"},
      {R"({"root":"   "})", std::nullopt},
      {R"({"root":""})", std::nullopt},
      {R"({"root":5})", std::nullopt},
      {R"({"root":null})", std::nullopt},
      {R"(["/x"])", std::nullopt},
      {"not json", std::nullopt},
      {R"({"root":"/x"} trailing)", std::nullopt},
      {R"({"other":[1],"root":"/x"})", "/x"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(save_store_root(std::nullopt));  // unloads the cache
    // Has to follow the save, which itself writes "{}" to this file and would otherwise overwrite
    // the case.
    write_all(settings(), c.content);
    const auto root = store_root();
    EXPECT_EQ(root ? std::optional<std::string>(root->string()) : std::nullopt, c.root) << c.content;
  }
  ASSERT_TRUE(save_store_root(std::nullopt));
  fs::remove(settings());
  EXPECT_EQ(store_root(), std::nullopt);
}

TEST_F(StoreRootTest, SaveWritesTheSettingAndIsSeenAtOnce) {
  // The quotes and the backslash check that the path is escaped when written and comes back
  // unchanged.
  use_root("/data/my \"art\"\\x");
  EXPECT_EQ(text_of(settings()), R"({"root":"/data/my \"art\"\\x"})");
  EXPECT_EQ(store_root(), fs::path("/data/my \"art\"\\x"));
  // The cache holds until the next save in this process.
  write_all(settings(), R"({"root":"/elsewhere"})");
  EXPECT_EQ(store_root(), fs::path("/data/my \"art\"\\x"));
  ASSERT_TRUE(save_store_root(std::nullopt));
  EXPECT_EQ(text_of(settings()), "{}");
  EXPECT_EQ(store_root(), std::nullopt);
  // Written through a temporary file, which does not stay behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(settings().parent_path()), fs::directory_iterator()), 1);
}

TEST(StoreRootFolder, FollowsLocalAppDataThenXdgThenHome) {
  struct Case {
    const char* local;
    const char* xdg;
    const char* home;
    std::optional<std::string> folder;
  };
  // An empty LOCALAPPDATA or XDG_DATA_HOME counts as unset and passes the choice on. HOME is not
  // used directly: "/h" leads to "/h/.local/share".
  const Case cases[] = {
      {"/l", "/x", "/h", "/l"},
      {nullptr, "/x", "/h", "/x"},
      {"", "/x", "/h", "/x"},
      {nullptr, nullptr, "/h", "/h/.local/share"},
      {nullptr, "", "/h", "/h/.local/share"},
      {nullptr, nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv l("LOCALAPPDATA", c.local), x("XDG_DATA_HOME", c.xdg), h("HOME", c.home);
    const auto dir = app_data_dir();
    EXPECT_EQ(dir ? std::optional<std::string>(dir->string()) : std::nullopt, c.folder);
    // With no folder for the settings, saving must report an error instead of dropping the root
    // silently.
    if (!c.folder) {
      EXPECT_EQ(store_root_file(), std::nullopt);
      const Status st = save_store_root(fs::path("/x"));
      ASSERT_FALSE(st);
      EXPECT_EQ(core_error_message(st.error()), "corrupted repository index: no application data directory");
    }
  }
}

// The folder name is the only link from an artwork to its history, so a change to the slug or to
// the hashed text would send existing artworks to a different folder.
TEST(RepoFolderName, SlugOfTheStemAndTheStartOfTheKeysDigest) {
  const std::string long_stem(45, 'Q');
  struct Case {
    std::string artwork;
    std::string prefix;
    std::string slug;  // "" for the doc- form
    std::string key;   // hashed text
  };
  // The slug is the stem in lower case, with spaces and dots turned into dashes, underscores kept
  // and dashes trimmed at both ends. It is cut to 40 characters before the last trim: 39 letters
  // and "-bbb" are cut to 39 letters and a dash, then lose the dash. The hashed key is the prefix
  // followed directly by the file name, with no separator, and keeps its case and extension.
  const Case cases[] = {
      {"/art/My Cat.kra", "", "my-cat", "My Cat.kra"},
      {"/art/My Cat.kra", "/art", "my-cat", "/artMy Cat.kra"},
      {"/art/My Cat.kra", "/Art", "my-cat", "/ArtMy Cat.kra"},
      {"/art/\u732b\u306e\u7d75.kra", "", "", "\u732b\u306e\u7d75.kra"},
      {"/art/---.kra", "", "", "---.kra"},
      {"/art/" + long_stem + ".kra", "", std::string(40, 'q'), long_stem + ".kra"},
      {"/art/" + std::string(39, 'a') + "-bbb.kra", "", std::string(39, 'a'), std::string(39, 'a') + "-bbb.kra"},
      {"/art/_a_.kra", "", "_a_", "_a_.kra"},
      {"/art/a.b.kra", "", "a-b", "a.b.kra"},
      {"/art/a--b.kra", "", "a--b", "a--b.kra"},
      {"/art/-x-.kra", "", "x", "-x-.kra"},
      {"/art/\u00dcber Bild.kra", "", "ber-bild", "\u00dcber Bild.kra"},
      {"/art/noext", "", "noext", "noext"},
      {"/art/.kra", "", "kra", ".kra"},
      {"cat.kra", "", "cat", "cat.kra"},
      {"/art/", "/art", "", "/art"},
  };
  for (const auto& c : cases) {
    // The expected name uses content_hash itself, so this loop would not notice a different hash
    // function; the literal names after it would. An empty slug takes 12 digits of the digest in
    // place of 6, as nothing else sets such names apart.
    const ContentHash digest = content_hash(c.key);
    const std::string expected = c.slug.empty() ? "doc-" + digest.substr(0, 12) : c.slug + "-" + digest.substr(0, 6);
    EXPECT_EQ(repo_folder_name(c.artwork, c.prefix), expected) << c.artwork;
  }
  // Digests from b3sum.
  EXPECT_EQ(repo_folder_name("/art/My Cat.kra", ""), "my-cat-2109c1");
  EXPECT_EQ(repo_folder_name("/art/\u732b\u306e\u7d75.kra", ""), "doc-a5af102afc54");
}

TEST_F(StoreRootTest, RepositoryFolderBesideTheArtworkOrUnderTheRoot) {
  // Beside the artwork the prefix is empty, so the name does not depend on where the folder lies,
  // and the folder can be moved with its history.
  EXPECT_EQ(repo_dir_for("/art/My Cat.kra"), fs::path("/art/.ptm") / repo_folder_name("/art/My Cat.kra", ""));
  EXPECT_EQ(repo_dir_for("cat.kra"), fs::path("./.ptm") / repo_folder_name("cat.kra", ""));
  use_root(work_ / "root");
  // Under a root the histories of all folders lie side by side, so the parent folder's text joins
  // the key. Otherwise two artworks with the same file name would share one history.
  EXPECT_EQ(repo_dir_for("/art/My Cat.kra"), work_ / "root" / repo_folder_name("/art/My Cat.kra", "/art"));
  EXPECT_NE(repo_dir_for("/art/My Cat.kra"), repo_dir_for("/Art/My Cat.kra"));
}

TEST_F(StoreRootTest, LocatingNeedsAPlainConfigFile) {
  const fs::path artwork = work_ / "cat.kra";
  auto missing = locate_repository(artwork);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(CoreError::NotTracked));
  EXPECT_EQ(missing.error().path(), artwork);
  EXPECT_FALSE(is_tracked(artwork));

  const fs::path repo = repo_dir_for(artwork);
  // A folder named config.json must not count, so the check has to ask for a regular file and not
  // merely for something at that path.
  fs::create_directories(repo / "config.json");
  EXPECT_FALSE(locate_repository(artwork));
  EXPECT_FALSE(is_tracked(artwork));
  fs::remove(repo / "config.json");
  // An empty object is no valid config, yet locating succeeds: it looks at the file's presence and
  // leaves its content to whoever reads it.
  write_all(repo / "config.json", "{}");
  auto found = locate_repository(artwork);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->work_dir, work_.path());
  EXPECT_EQ(found->repo_dir, repo);
  EXPECT_TRUE(is_tracked(artwork));

  // Under a store root that is not there, the history is unreachable rather than absent.
  use_root(work_ / "removable");
  EXPECT_TRUE(ensure_store_root_reachable().error().is(CoreError::HistoryUnreachable));
  auto gone = locate_repository(artwork);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(CoreError::HistoryUnreachable));
  EXPECT_EQ(gone.error().path(), work_ / "removable");
  // A plain file in the root's place is as unreachable as nothing at all.
  write_all(work_ / "removable", "a file, not a folder");
  EXPECT_TRUE(locate_repository(artwork).error().is(CoreError::HistoryUnreachable));
  fs::remove(work_ / "removable");
  fs::create_directory(work_ / "removable");
  EXPECT_TRUE(ensure_store_root_reachable());
  // The history made beside the artwork earlier in this test still exists, but once a root is set
  // only the root is searched.
  EXPECT_TRUE(locate_repository(artwork).error().is(CoreError::NotTracked));
  ASSERT_TRUE(save_store_root(std::nullopt));
  // With no root set there is nothing that could be out of reach, so this succeeds.
  EXPECT_TRUE(ensure_store_root_reachable());
}

TEST(DocRelpath, IsTheFileNameWithForwardSlashes) {
  EXPECT_EQ(*doc_relpath("/art/cat.kra"), "cat.kra");
  EXPECT_EQ(*doc_relpath("cat.kra"), "cat.kra");
  // On POSIX a backslash is an ordinary character in a file name, so it reaches doc_relpath and is
  // turned into a slash there. The next case replaces a byte that is not valid UTF-8 with U+FFFD.
  EXPECT_EQ(*doc_relpath("/art/a\\b.kra"), "a/b.kra");
  EXPECT_EQ(*doc_relpath(std::string("/art/\xff.kra")), "\ufffd.kra");
  // None of these ends in a usable file name: one ends in a slash, one in "..", one is empty. The
  // error carries the path as it was given.
  for (const char* bad : {"/art/", "/art/..", ""}) {
    auto r = doc_relpath(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is(CoreError::UnsafePath));
    EXPECT_EQ(r.error().text(), bad);
  }
}

TEST(HistoryFolder, GetsItsReadmeOnce) {
  TempDir dir;
  mark_history_folder(dir.path());
  EXPECT_EQ(text_of(dir / "README.txt"),
            "This folder holds the version history for the artwork in this folder.\n"
            "\n"
            "Each subfolder is one artwork's saved versions. Deleting this folder deletes every version\n"
            "of every artwork here \u2014 the artwork files themselves are not stored in here, but their\n"
            "history is, and it cannot be recovered afterwards.\n"
            "\n"
            "Pentimo creates and manages this folder. You do not need to open it.\n");
  // A README that already exists is left alone, even when its text differs.
  write_all(dir / "README.txt", "mine");
  mark_history_folder(dir.path());
  EXPECT_EQ(text_of(dir / "README.txt"), "mine");
  mark_history_folder(dir / "missing");  // never fails
}

TEST(TransientFiles, AreCachesLocksAndTemporaries) {
  struct Case {
    const char* rel;
    bool transient;
  };
  // cache/ and trash/ count only at the start of the path, in lower case and with something below
  // them, so "cache", "Cache/x" and "sub/cache/x" are kept. The lock files and worktree.json must
  // match in full, and .tmp and .ptmtmp must be the very end of the name, which is why
  // "objects/a.tmp.bak" is not transient.
  const Case cases[] = {
      {"cache/x.png", true},        {"trash/2024/objects/a", true}, {"ptm.lock", true},
      {"ptm.lock.info", true},      {"worktree.json", true},        {"objects/pack/x.tmp", true},
      {"index.json.ptmtmp", true},  {"cache", false},               {"Cache/x", false},
      {"objects/a.tmp.bak", false}, {"trash", false},               {"objects/ab/x.full", false},
      {"chains/0123.bin", false},   {"config.json", false},         {"index.json.bak", false},
      {"commits.log", false},       {"commits.log.2024-05-01T09-30-00Z.bak", false},
      {"branches.json.bak", false}, {"stashes.json", false},        {"ops.log", false},
      {"README.txt", false},        {"worktree.json.bak", false},   {"sub/cache/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_transient_repo_file(c.rel), c.transient) << c.rel;
}

TEST(ResolveArtworkPath, IsAbsoluteNormalAndTheFileALinkLeadsTo) {
  TempDir dir;
  const fs::path d = dir.path();
  fs::create_directories(d / "art" / "sub");
  fs::create_directories(d / "real" / "deep");
  write_all(d / "art" / "cat.kra", "cat");
  write_all(d / "real" / "dog.kra", "dog");
  fs::create_symlink("cat.kra", d / "art" / "near.kra");
  fs::create_symlink(d / "art" / "cat.kra", d / "far.kra");
  // Leads to a second link, so resolving has to go on until it reaches something that is not a
  // link.
  fs::create_symlink("art/near.kra", d / "twice.kra");
  fs::create_symlink("../art/cat.kra", d / "real" / "up.kra");
  fs::create_symlink("gone.kra", d / "art" / "dangling.kra");
  fs::create_symlink("loop.kra", d / "art" / "loop.kra");
  // A linked folder: ".." in a link's target beside it is taken from where the folder really is.
  fs::create_directory_symlink(d / "real" / "deep", d / "art" / "deep");
  fs::create_symlink("../dog.kra", d / "real" / "deep" / "up-dog.kra");
  struct Case {
    fs::path given;
    fs::path resolved;
  };
  // Missing files are no error: the path comes back normalised, and a dangling link gives its
  // absent target. In the up-dog case the link lies in real/deep, so "../dog.kra" means
  // real/dog.kra; working on the text alone would give art/dog.kra. An empty path stays empty and
  // does not become the working folder.
  const Case cases[] = {
      {d / "art" / "cat.kra", d / "art" / "cat.kra"},
      {d / "art" / "sub" / ".." / "cat.kra", d / "art" / "cat.kra"},
      {d.string() + "//art/./cat.kra", d / "art" / "cat.kra"},
      {d / "art" / "missing.kra", d / "art" / "missing.kra"},
      {d / "art" / "near.kra", d / "art" / "cat.kra"},
      {d / "far.kra", d / "art" / "cat.kra"},
      {d / "twice.kra", d / "art" / "cat.kra"},
      {d / "real" / "up.kra", d / "art" / "cat.kra"},
      {d / "art" / "dangling.kra", d / "art" / "gone.kra"},
      {d / "art" / "deep" / "up-dog.kra", fs::canonical(d / "real" / "dog.kra")},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_artwork_path(c.given), c.resolved) << c.given;
  // A loop of links is left for the operations to refuse.
  EXPECT_EQ(resolve_artwork_path(d / "art" / "loop.kra"), d / "art" / "loop.kra");
  // A relative path is taken from the working folder.
  EXPECT_EQ(resolve_artwork_path("x/../cat.kra"), (fs::current_path() / "cat.kra").lexically_normal());
}

TEST_F(StoreRootTest, ARelativeStoreRootIsRefusedWhereverAHistoryIsSought) {
  const Status saved = save_store_root(fs::path("histories"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(core_error_message(saved.error()), "histories: the store root must be a full path");
  // The refused save must leave the "{}" from SetUp untouched.
  EXPECT_EQ(text_of(settings()), "{}");

  ASSERT_TRUE(save_store_root(std::nullopt));  // unloads the cache
  // Puts a relative root in place without save_store_root, so the checks on the reading side have
  // to catch it themselves.
  write_all(settings(), R"({"root":"histories"})");
  const fs::path artwork = work_ / "cat.kra";
  const std::string refusal = "histories: the store root must be a full path";
  EXPECT_EQ(core_error_message(store_root_is_usable().error()), refusal);
  EXPECT_EQ(core_error_message(ensure_store_root_reachable().error()), refusal);
  EXPECT_EQ(core_error_message(locate_repository(artwork).error()), refusal);
  // is_tracked returns only a bool, so the refusal shows up as plain false; locate_repository is
  // the call that gives the reason.
  EXPECT_FALSE(is_tracked(artwork));
  ASSERT_TRUE(save_store_root(work_.path()));
  EXPECT_TRUE(store_root_is_usable());
}

}  // namespace
}  // namespace ptm

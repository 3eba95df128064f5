/*
 * Removes histories from disk and checks that the artwork, its neighbours and whatever links point
 * to are still there afterwards. A deletion tries the trash below XDG_DATA_HOME first and falls
 * back to deleting permanently; the returned bool is true for the trash and false for the
 * fallback. After either, a leftover history folder around the repository may be removed too. The
 * tests choose between the two ways by setting environment variables or by blocking the trash, and
 * most build their files with History.
 */
#include "records/history_removal.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/repo_lock.h"
#include "records/store_root.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;

// An artwork whose history lies in `{parent}/cat-123456`, beside whatever else the parent holds.
struct History {
  // Must stay the first member: members are initialized in order of declaration, and the paths
  // below are built from it.
  test::TempDir tmp;
  fs::path artwork = tmp / "work/cat.kra";
  fs::path parent;
  fs::path repo;
  explicit History(const std::string& parent_name = ".ptm") : parent(tmp / "work" / parent_name) {
    repo = parent / "cat-123456";
    // Creates the work folder and the parent on the way, so the files written next have a place to
    // go.
    fs::create_directories(repo / "objects/ab");
    test::write_all(artwork, "the artwork");
    test::write_all(repo / "config.json", "{}");
    test::write_all(repo / "objects/ab/cdef.full", "object");
  }
  // Only a path: nothing is created here, so a test can leave the folder missing or put an
  // obstacle in it.
  fs::path data() const { return tmp / "data"; }
};

// Sorted because directory iteration has no fixed order; lists direct entries only.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DeleteHistory, GoesToTheTrashAndTidiesALeftoverHistoryFolder) {
  struct Case {
    const char* parent_name;
    std::vector<std::string> besides;  // other entries of the parent; a trailing "/" makes a folder
    bool parent_stays;
  };
  // The parent goes only if it is named exactly .ptm and holds nothing but perhaps README.txt once
  // the repository has left. Case matters in both names, so .PTM and readme.txt keep it. So does
  // any other entry, such as a second history, and a folder with another name stays even with
  // README.txt alone in it.
  const Case cases[] = {
      {".ptm", {"README.txt"}, false},
      {".ptm", {}, false},
      {".ptm", {"README.txt", "other-654321/"}, true},
      {".ptm", {"README.txt", "notes.txt"}, true},
      {".ptm", {"readme.txt"}, true},
      {".PTM", {"README.txt"}, true},
      {"store-root", {"README.txt"}, true},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.parent_name) + " with " + std::to_string(c.besides.size()) + " more";
    History h(c.parent_name);
    test::ScopedEnv env("XDG_DATA_HOME", h.data().c_str());
    for (const auto& name : c.besides) {
      if (name.back() == '/') fs::create_directories(h.parent / name / "objects");
      else test::write_all(h.parent / name, "x");
    }
    // Held during the deletion, as the lock file lies inside the folder being moved and must not
    // hinder it. The file ends up in the trash with the rest.
    auto lock = acquire_repo_lock_in(h.repo, h.artwork, lock_holder::kRemovingHistory);
    ASSERT_TRUE(lock.ok()) << label;

    auto moved = delete_history_at(h.repo);
    ASSERT_TRUE(moved.ok()) << label << ": " << core_error_message(moved.error());
    EXPECT_TRUE(*moved) << label;
    EXPECT_FALSE(fs::exists(h.repo)) << label;
    EXPECT_EQ(test::read_all(h.data() / "Trash/files/cat-123456/objects/ab/cdef.full"), to_bytes("object")) << label;
    EXPECT_TRUE(fs::exists(h.data() / "Trash/files/cat-123456/ptm.lock")) << label;
    EXPECT_EQ(test::read_all(h.artwork), to_bytes("the artwork")) << label;
    EXPECT_EQ(fs::exists(h.parent), c.parent_stays) << label;
    if (c.parent_stays) {
      std::vector<std::string> expected;
      // Taken by value because the trailing slash is cut off the copy; directory listings give
      // names without it.
      for (auto name : c.besides) {
        if (name.back() == '/') name.pop_back();
        expected.push_back(name);
      }
      std::sort(expected.begin(), expected.end());
      // A parent that stays must keep everything, README.txt included.
      EXPECT_EQ(names_in(h.parent), expected) << label;
    }
  }
}

TEST(DeleteHistory, DeletesPermanentlyWhenTheTrashCannotTakeItAndNeverFollowsLinks) {
  History h;
  test::ScopedEnv env("XDG_DATA_HOME", h.data().c_str());
  fs::create_directories(h.data());
  // A plain file of this name keeps a trash folder from being made, which forces the permanent
  // deletion.
  test::write_all(h.data() / "Trash", "a file where the trash should be");
  test::write_all(h.parent / "README.txt", "readme");
  const fs::path outside = h.tmp / "outside";
  fs::create_directories(outside / "folder");
  test::write_all(outside / "file", "keep me");
  test::write_all(outside / "folder/inner", "keep me too");
  // Three kinds of link are covered: one to a file, one to a folder from deeper in the tree, and
  // one whose target does not exist. Following the second would delete files outside the
  // repository.
  fs::create_symlink(outside / "file", h.repo / "to-file");
  fs::create_directory_symlink(outside / "folder", h.repo / "objects/to-folder");
  fs::create_symlink(h.tmp / "nowhere", h.repo / "dangling");

  auto moved = delete_history_at(h.repo);
  ASSERT_TRUE(moved.ok()) << core_error_message(moved.error());
  EXPECT_FALSE(*moved);
  EXPECT_FALSE(fs::exists(fs::symlink_status(h.repo)));
  // Only README.txt was left, so the parent is tidied after a permanent deletion just as after a
  // move to the trash.
  EXPECT_FALSE(fs::exists(h.parent));
  EXPECT_EQ(test::read_all(outside / "file"), to_bytes("keep me"));
  EXPECT_EQ(test::read_all(outside / "folder/inner"), to_bytes("keep me too"));
  EXPECT_EQ(test::read_all(h.artwork), to_bytes("the artwork"));
}

TEST(DeleteHistory, RepositoryFolderThatIsALinkLosesOnlyTheLink) {
  History h;
  test::ScopedEnv env("XDG_DATA_HOME", nullptr);
  test::ScopedEnv home("HOME", nullptr);  // no trash at all
  const fs::path real = h.tmp / "real-history";
  // The real folder moves elsewhere and a link takes its place, so the path handed to the deletion
  // is itself a link.
  fs::rename(h.repo, real);
  fs::create_directory_symlink(real, h.repo);

  auto moved = delete_history_at(h.repo);
  ASSERT_TRUE(moved.ok()) << core_error_message(moved.error());
  EXPECT_FALSE(*moved);
  // symlink_status looks at the link itself. A plain exists would follow it and also report false
  // for a link left dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(h.repo)));
  EXPECT_EQ(test::read_all(real / "objects/ab/cdef.full"), to_bytes("object"));
}

TEST(DeleteHistory, FailedPermanentDeletionIsReportedForTheFolderAndTidiesNothing) {
  History h;
  test::ScopedEnv env("XDG_DATA_HOME", nullptr);
  test::ScopedEnv home("HOME", nullptr);
  test::write_all(h.parent / "README.txt", "readme");
  // This folder was never created. Its absence counts as a failure, not as a deletion already
  // done, and the error carries the path that was asked for.
  const fs::path missing = h.parent / "gone-000000";

  auto moved = delete_history_at(missing);
  ASSERT_FALSE(moved.ok());
  EXPECT_TRUE(moved.error().is(CoreError::IoAt)) << core_error_message(moved.error());
  EXPECT_EQ(moved.error().path(), missing);
  EXPECT_TRUE(fs::exists(h.parent / "README.txt"));
}

TEST(DeleteHistory, ByArtworkRefusesAnUntrackedOneAndRemovesATrackedOnesFolder) {
  test::TempDir app, data, work;
  test::ScopedEnv appdata("LOCALAPPDATA", app.path().c_str());
  test::ScopedEnv xdg("XDG_DATA_HOME", data.path().c_str());
  // Saves that no store root is chosen, so the location from repo_dir_for does not depend on an
  // earlier choice.
  ASSERT_TRUE(save_store_root(std::nullopt));
  const fs::path artwork = work / "cat.kra";
  test::write_all(artwork, "art");

  // The artwork exists but has no repository yet, which gives NotTracked.
  const auto refused = delete_history(artwork);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::NotTracked);

  const fs::path repo = repo_dir_for(artwork);
  fs::create_directories(repo);
  // A folder at the expected place with a config.json in it is enough here for the artwork to
  // count as tracked.
  test::write_all(repo / "config.json", "{}");
  const auto moved = delete_history(artwork);
  ASSERT_TRUE(moved) << core_error_message(moved.error());
  EXPECT_TRUE(*moved);
  EXPECT_FALSE(fs::exists(repo));
  EXPECT_TRUE(fs::exists(artwork));
}

TEST(RemoveTree, RemovesFilesFoldersAndLinksAlike) {
  test::TempDir tmp;
  test::write_all(tmp / "file", "x");
  fs::create_directories(tmp / "folder/a/b");
  test::write_all(tmp / "folder/a/b/c", "x");
  fs::create_symlink(tmp / "folder", tmp / "link");
  // The link goes first, while the folder it points to still exists, and that folder is removed
  // last through a path with a trailing slash.
  for (const char* name : {"link", "file", "folder/"}) {
    EXPECT_TRUE(remove_tree(tmp / name).ok()) << name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / name))) << name;
  }
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
}  // namespace ptm

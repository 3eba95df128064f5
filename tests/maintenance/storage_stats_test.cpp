/*
 * Checks the storage report, which sets the size of full copies of every version against what the
 * repository takes on disk. The first test uses made-up commits and files of known size, so each
 * figure can be worked out by hand. The second uses a real repository and clears the recorded
 * sizes in memory, which forces them to be computed from the stored objects. Both edit the loaded
 * records through test::records() and never write them back.
 */
#include "maintenance/storage_stats.h"

#include <gtest/gtest.h>

#include "maintenance/backup_test_support.h"
#include "maintenance/maintenance_test_support.h"
#include "store/loose_objects.h"
#include "support/repository_access.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;

// The status letter decides what the entry does to the version's files: "A" adds the path, "M"
// replaces its size and "D" takes it out.
CommittedFile file(std::string path, std::string status, uint64_t size) {
  CommittedFile f;
  f.path = std::move(path);
  f.status = std::move(status);
  f.original_size = size;
  return f;
}

// The stored size is always set here, and a zero is a recorded figure like any other, as c4 shows.
Commit commit(std::string id, std::vector<std::string> parents, std::vector<CommittedFile> files, uint64_t stored) {
  Commit c;
  c.id = std::move(id);
  c.message = "v " + c.id;
  c.parents = std::move(parents);
  c.files = std::move(files);
  c.stored_bytes = stored;
  return c;
}

TEST(StorageStats, RowsFollowFirstParentsAndDeletions) {
  test::TempDir tmp;
  Repository repo(tmp.path());
  EXPECT_EQ(to_json(storage_stats(repo)), R"({"naiveBytes":0,"actualBytes":0,"savedBytes":0,"perVersion":[]})");

  fs::create_directories(tmp.path() / "objects" / "ab");
  fs::create_directories(tmp.path() / "chains");
  test::write_all(tmp.path() / "objects" / "ab" / "x", std::string(1000, 'x'));
  test::write_all(tmp.path() / "chains" / "s.bin", std::string(24, 'c'));
  test::write_all(tmp.path() / "commits.log", std::string(5000, 'l'));  // not counted
  // Actual bytes come from disk alone, 1000 in objects/ plus 24 in chains/, so they are there
  // before any commit is.
  const StorageStats empty = storage_stats(repo);
  EXPECT_TRUE(empty.per_version.empty());
  EXPECT_EQ(empty.naive_bytes, 0u);
  EXPECT_EQ(empty.actual_bytes, 1024u);
  EXPECT_EQ(empty.saved_bytes, 0u);

  test::records(repo).commits = {
      commit("c1", {}, {file("a.kra", "A", 10), file("b.kra", "A", 20)}, 5),
      commit("c2", {"c1"}, {file("a.kra", "D", 0)}, 7),
      commit("c3", {"c1"}, {file("c.kra", "A", 30), file("a.kra", "M", 11)}, 1),
      commit("c4", {"c2", "c3"}, {file("d.kra", "A", 40)}, 0),
      commit("c5", {"unknown"}, {file("e.kra", "A", 1)}, 2),
  };
  const StorageStats stats = storage_stats(repo);
  struct Row {
    uint32_t files;
    uint64_t original;
    uint64_t stored;
  };
  // c1 holds 10 + 20. c2 deletes a.kra, leaving 20. c3 starts from c1 again and has 20 + 30 + 11.
  // c4 merges but follows only its first parent c2, giving 20 + 40 and nothing from c3. c5 has an
  // unknown parent and so starts empty.
  const Row want[] = {{2, 30, 5}, {1, 20, 7}, {3, 61, 1}, {2, 60, 0}, {1, 1, 2}};
  ASSERT_EQ(stats.per_version.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    const VersionStorage& row = stats.per_version[i];
    EXPECT_EQ(row.version, i + 1);
    EXPECT_EQ(row.commit_id, repo.commits()[i].id);
    EXPECT_EQ(row.message, repo.commits()[i].message);
    EXPECT_EQ(row.file_count, want[i].files) << i;
    EXPECT_EQ(row.original_bytes, want[i].original) << i;
    EXPECT_EQ(row.stored_bytes, want[i].stored) << i;
  }
  EXPECT_EQ(stats.naive_bytes, 30u + 20 + 61 + 60 + 1);
  EXPECT_EQ(stats.saved_bytes, 0u);  // the store is larger than the copies here, never negative
  EXPECT_EQ(to_json(stats.per_version[0]),
            R"({"version":1,"commitId":"c1","message":"v c1","fileCount":2,"originalBytes":30,"storedBytes":5})");

  // c4 now counts 100020 bytes, so the copies total 100132. The store still has 1024, which leaves
  // 99108 saved.
  test::records(repo).commits[3].files[0].original_size = 100000;
  const StorageStats larger = storage_stats(repo);
  EXPECT_EQ(larger.saved_bytes, larger.naive_bytes - 1024);
}

// GoogleTest does not allow TEST and TEST_F in one suite, so the tests on a real repository need a
// suite name of their own.
class StorageStatsHistory : public test::BackupTest {};

TEST_F(StorageStatsHistory, SharedObjectsCountOnceForTheFirstVersion) {
  const fs::path art = small_artwork(tmp_.path() / "w", "cat.kra");
  save(art, 2, "Blue block");
  Repository repo = load(art);
  ASSERT_EQ(repo.commits().size(), 2u);

  // Sizes of every stored file, a packed one by its entry.
  uint64_t all_stored = 0;
  for (const std::string& rel : test::files_below(repo.objects().objects_dir())) {
    const std::string name = fs::path(rel).filename().string();
    // An object that is also packed is skipped here, as the loop over the index adds it. Counting
    // both copies would break the sum checked below.
    if (is_stored_file_name(name) && !repo.objects().packs().pack_index(repo.objects().objects_dir())->contains(name)) {
      all_stored += fs::file_size(repo.objects().objects_dir() / rel);
    }
  }
  for (const auto& [name, entry] : *repo.objects().packs().pack_index(repo.objects().objects_dir()))
    all_stored += entry.length;

  const StorageStats recorded = storage_stats(repo);
  EXPECT_EQ(recorded.per_version[0].stored_bytes, *repo.commits()[0].stored_bytes);

  // Without recorded figures the sizes are computed. An object used by both versions is charged to
  // the first only, so the two figures add up to every stored object exactly once.
  for (Commit& c : test::records(repo).commits) c.stored_bytes.reset();
  const StorageStats computed = storage_stats(repo);
  const uint64_t first = computed.per_version[0].stored_bytes;
  const uint64_t second = computed.per_version[1].stored_bytes;
  EXPECT_GT(first, 0u);
  EXPECT_GT(second, 0u);
  EXPECT_EQ(first + second, all_stored);
  EXPECT_EQ(computed.actual_bytes, recorded.actual_bytes);

  // A recorded figure stands as it is and takes no part in the counting of the others.
  test::records(repo).commits[0].stored_bytes = 12345;
  const StorageStats mixed = storage_stats(repo);
  EXPECT_EQ(mixed.per_version[0].stored_bytes, 12345u);
  // The first version no longer claims its objects, so the second is charged for the shared ones
  // too and grows.
  EXPECT_GT(mixed.per_version[1].stored_bytes, second);
}

}  // namespace
}  // namespace ptm

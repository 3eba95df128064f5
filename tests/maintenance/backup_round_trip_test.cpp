// Two artworks with branches, set-aside work and several versions go into one backup and come back
// into a fresh folder, once with histories beside the artworks and once under a store root.

#include <gtest/gtest.h>

#include <cstdlib>

#include "documents/kra_rebuild.h"
#include "maintenance/backup_import.h"
#include "maintenance/backup_reading.h"
#include "backup_test_support.h"
#include "versions/history_verify.h"
#include "versions/version_identity.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;


class RoundTrip : public test::BackupTest, public ::testing::WithParamInterface<bool> {};

// Every version of the restored history rebuilds to the members of the save it was made from.
void expect_versions_rebuild(Repository& repo, const std::map<std::string, fs::path>& saved,
                             const fs::path& scratch) {
  ASSERT_FALSE(repo.commits().empty());
  for (const Commit& commit : repo.commits()) {
    const auto state = version_state(repo.commits(), commit.id);
    ASSERT_TRUE(state);
    ASSERT_EQ(state->size(), 1u);
    const CommittedFile& file = state->begin()->second;
    ASSERT_TRUE(file.content);
    MemoryZipSink sink;
    auto st = cpu_pool()->run([&] { return write_stored_kra(repo, file.path, *file.content, sink); });
    ASSERT_TRUE(st) << core_error_message(st.error());
    const fs::path rebuilt = scratch / (commit.id + ".kra");
    test::write_all(rebuilt, sink.bytes());
    test::expect_same_document(rebuilt, saved.at(commit.id));
  }
}

TEST_P(RoundTrip, EveryVersionOfBothHistoriesComesBack) {
  const bool under_store_root = GetParam();
  if (under_store_root) {
    fs::create_directories(tmp_ / "store");
    ASSERT_TRUE(save_store_root(tmp_ / "store"));
  }
  const fs::path cat = rich_artwork(tmp_ / "studio" / "cats", "cat.kra");
  const fs::path dog = rich_artwork(tmp_ / "studio" / "dogs", "Dog Portrait.kra");
  const fs::path archive = tmp_ / "backup.zip";
  auto passed = export_backup(std::vector<fs::path>{cat, dog}, archive);
  ASSERT_TRUE(passed) << core_error_message(passed.error());
  EXPECT_TRUE(passed->empty());

  // Other programs read the archive as a sound ZIP file.
  const std::string quoted = "'" + archive.string() + "'";
  EXPECT_EQ(std::system(("unzip -tqq " + quoted + " > /dev/null").c_str()), 0);
  EXPECT_EQ(std::system(("python3 -c 'import sys, zipfile; sys.exit(zipfile.ZipFile(sys.argv[1]).testzip() is not None)' " +
                         quoted).c_str()),
            0);

  auto manifest = load_backup_manifest(archive);
  ASSERT_TRUE(manifest) << core_error_message(manifest.error());
  ASSERT_EQ(manifest->entries.size(), 2u);
  const fs::path fresh = tmp_ / "restored";
  std::vector<ImportItem> items;
  for (const BackupEntry& e : manifest->entries) items.push_back({e.dir, (fresh / e.dir).string()});
  auto results = import_backup(archive, items);
  ASSERT_TRUE(results) << core_error_message(results.error());
  ASSERT_EQ(results->size(), 2u);

  const fs::path originals[] = {cat, dog};
  for (size_t i = 0; i < 2; ++i) {
    const ImportResult& r = (*results)[i];
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_TRUE(r.problems.empty());
    EXPECT_FALSE(r.replaced_artwork);
    EXPECT_FALSE(r.replaced_history);
    EXPECT_EQ(r.name, originals[i].filename().string());
    EXPECT_EQ(fs::path(r.store), repo_dir_for(r.path));
    EXPECT_FALSE(fs::exists(path_with_suffix(r.store, kRestoringSuffix)));
    // The working file is the last state the artist left: the set-aside work went back to the tip.
    EXPECT_TRUE(test::read_all(r.path) == test::read_all(originals[i]));

    Repository repo = load(r.path);
    EXPECT_EQ(repo.commits(), load(originals[i]).commits());
    EXPECT_EQ(repo.branches(), load(originals[i]).branches());
    EXPECT_EQ(repo.stashes().stashes.size(), 1u);
    auto report = cpu_pool()->run([&] { return verify_history(repo, true); });
    ASSERT_TRUE(report) << core_error_message(report.error());
    EXPECT_TRUE(report->problems.empty());
    EXPECT_GT(report->versions_scrubbed, 0u);
    expect_versions_rebuild(repo, saved_, tmp_.path());
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, RoundTrip, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "UnderStoreRoot" : "BesideTheArtwork"; });

}  // namespace
}  // namespace ptm

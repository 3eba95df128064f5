// Backups crafted or damaged to write outside the chosen folder, or to be read more than once: each
// is refused with a text that says why, and nothing outside the chosen folder changes.

#include <gtest/gtest.h>

#include <cstdlib>

#include "hostile_backups.h"
#include "maintenance/backup_import.h"
#include "maintenance/backup_reading.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;
using test::Backup;

class Hostile : public test::BackupTest {
 protected:
  void SetUp() override {
    BackupTest::SetUp();
    const fs::path art = small_artwork(tmp_ / "studio", "cat.kra");
    ASSERT_TRUE(export_backup(std::vector<fs::path>{art}, tmp_ / "real.zip"));
    base_ = test::take_apart(tmp_ / "real.zip", repo_dir_for(art).filename().string());
    chosen_ = tmp_ / "chosen";
    fs::create_directories(chosen_);
  }

  // Imports the archive into the chosen folder and returns the refusal's text.
  std::string refusal_of(const fs::path& archive, const std::string& dir) {
    const std::vector<ImportItem> items{{dir, (chosen_ / "sub").string()}};
    auto results = import_backup(archive, items);
    if (!results) return core_error_message(results.error());
    if (results->size() != 1) return "wrong result count";
    return (*results)[0].error.value_or("");
  }

  Backup base_;
  fs::path chosen_;
};

TEST_F(Hostile, EveryCraftedBackupIsRefusedAndNothingOutsideTheChosenFolderChanges) {
  for (const test::HostileCase& c : test::hostile_cases()) {
    SCOPED_TRACE(c.what);
    Backup b = base_;
    if (c.craft) c.craft(b);
    const fs::path archive = tmp_ / "hostile.zip";
    test::write_backup(archive, b, true, c.add);
    const std::string before = test::tree_digest(tmp_.path(), chosen_);
    const std::string refusal = refusal_of(archive, b.manifest.entries[0].dir);
    EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
    EXPECT_EQ(test::tree_digest(tmp_.path(), chosen_), before);
    // Nothing restored or half-restored stays in the chosen folder either: folders at most, and the
    // note that explains a history folder.
    for (const auto& item : fs::recursive_directory_iterator(chosen_)) {
      EXPECT_TRUE(item.is_directory() || item.path().filename() == "README.txt") << item.path();
    }
  }
}

TEST_F(Hostile, AnArchiveThatCannotBeReadAsABackupFailsTheWholeCall) {
  for (const test::UnreadableCase& c : test::unreadable_cases()) {
    SCOPED_TRACE(c.what);
    const fs::path archive = tmp_ / "whole.zip";
    c.make(archive, base_);
    const std::string before = test::tree_digest(tmp_.path(), chosen_);
    const std::vector<ImportItem> items{{base_.manifest.entries[0].dir, (chosen_ / "sub").string()}};
    auto results = import_backup(archive, items);
    ASSERT_FALSE(results);
    EXPECT_NE(core_error_message(results.error()).find(c.refusal_for(base_)), std::string::npos)
        << core_error_message(results.error());
    EXPECT_EQ(test::tree_digest(tmp_.path(), chosen_), before);
  }
}

// An archive past 4 GiB (its directory in the large-archive form) whose escaping entry lies beyond
// the 4 GiB mark, behind a sparse stored entry that is not part of a history.
TEST_F(Hostile, AnEscapeBehindFourGibibytesIsRefused) {
  if (const char* slow = std::getenv("PTM_SLOW_TESTS"); !slow || std::string(slow) != "1") {
    GTEST_SKIP() << "set PTM_SLOW_TESTS=1";
  }
  const fs::path sparse = tmp_ / "sparse.bin";
  {
    auto created = create_fresh_file(sparse);
    ASSERT_TRUE(created);
    UniqueFd fd = std::move(*created);
    ASSERT_EQ(::ftruncate(fd.get(), (off_t{9} << 29)), 0);  // 4.5 GiB of holes
  }
  const fs::path archive = tmp_ / "large.zip";
  {
    auto created = create_fresh_file(archive);
    ASSERT_TRUE(created);
    UniqueFd fd = std::move(*created);
    FileZipSink sink(fd.get());
    ZipWriter writer(sink);
    const std::string dir = base_.manifest.entries[0].dir;
    ASSERT_TRUE(add_file_to_backup(writer, dir + "/filler.bin", sparse, BackupCompression::Stored));
    for (const auto& [name, bytes] : base_.members) ASSERT_TRUE(writer.add_member(name, bytes, true, 0));
    ASSERT_TRUE(writer.add_member(base_.history_prefix + "../../../../evil.txt", test::text_bytes("pwned"), true, 0));
    ASSERT_TRUE(writer.add_member("MANIFEST.json", test::text_bytes(backup_manifest_json(base_.manifest)), false, 6));
    ASSERT_TRUE(writer.finish());
  }
  fs::remove(sparse);
  ASSERT_GT(fs::file_size(archive), uint64_t{4} << 30);
  const std::string before = test::tree_digest(tmp_.path(), chosen_);
  const std::string refusal = refusal_of(archive, base_.manifest.entries[0].dir);
  EXPECT_EQ(refusal, "unsafe path outside the repository: ../../../../evil.txt");
  EXPECT_EQ(test::tree_digest(tmp_.path(), chosen_), before);
  fs::remove(archive);
}

}  // namespace
}  // namespace ptm

// What goes into a backup, what is passed over, and how a failed export leaves the destination.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "maintenance/backup_reading.h"
#include "backup_test_support.h"
#include "records/backup_manifest.h"
#include "records/repo_lock.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;

// Exports small artworks built under tmp_, then reopens the archive to compare its entry names,
// compression methods and manifest with what went in. The tests share one destination path and its
// ".partial" neighbour, whose folder SetUp creates before each test. The list export_backup
// returns holds the artworks it passed over, while a failed result means that no backup was made.
// The verification tests go below that level: one assembles an archive by hand with ZipWriter, the
// other damages a finished one, and both then call verify_backup with an expected entry count.
class Export : public test::BackupTest {
 protected:
  fs::path dest() const { return tmp_ / "out" / "backup.zip"; }
  fs::path partial() const { return tmp_ / "out" / "backup.zip.partial"; }
  void SetUp() override {
    BackupTest::SetUp();
    fs::create_directories(tmp_ / "out");
  }
  // Entry names with their compression method, in archive order.
  std::vector<std::pair<std::string, uint16_t>> entries() const {
    std::vector<std::pair<std::string, uint16_t>> out;
    auto archive = open_backup_archive(dest());
    EXPECT_TRUE(archive);
    // EXPECT_TRUE records the failure but carries on, so this return keeps a failed result from
    // being dereferenced below.
    if (!archive) return out;
    for (uint64_t i = 0; i < archive->member_count(); ++i) {
      auto info = archive->member_info(i);
      out.emplace_back(info->name, info->method);
    }
    return out;
  }
};

TEST_F(Export, LaysOutArtworkHistoryAndManifestAndLeavesTransientFilesOut) {
  const fs::path art = small_artwork(tmp_ / "a", "cat.kra");
  const fs::path repo = repo_dir_for(art);
  // Files a backup leaves out, and two it keeps that a careless filter would drop.
  for (const char* rel : {"cache/x.png", "trash/2024/y", "ptm.lock.info", "worktree.json", "index.json.tmp",
                          "doc.json.ptmtmp", "commits.log.2024-01-01T00-00-00Z.bak", "ops.log"}) {
    // "cache/x.png" and "trash/2024/y" need folders of their own; for the flat names the parent is
    // the history folder itself and the call changes nothing.
    fs::create_directories((repo / rel).parent_path());
    test::write_all(repo / rel, std::string("x"));
  }
  // The link points at a readable file, so its absence from the archive comes from its being a
  // link, not from a failed read.
  fs::create_symlink(tmp_ / "a" / "cat.kra", repo / "link.kra");
  auto passed = export_backup(std::vector<fs::path>{art}, dest());
  ASSERT_TRUE(passed) << core_error_message(passed.error());
  // Files left out of a history are not reported here; the list names whole artworks only.
  EXPECT_TRUE(passed->empty());
  EXPECT_FALSE(fs::exists(partial()));

  const std::string dir = backup_dir_name(art);
  const std::string prefix = dir + "/.ptm/" + repo.filename().string() + "/";
  const auto list = entries();
  // Artwork, at least one history file and the manifest make three. Stopping here also keeps
  // front() and back() off an empty list.
  ASSERT_GE(list.size(), 3u);
  EXPECT_EQ(list.front(), std::make_pair(dir + "/cat.kra", kZipStored));
  EXPECT_EQ(list.back(), std::make_pair(std::string("MANIFEST.json"), kZipDeflated));
  // The map loses the archive order, which is why the first and last entries are checked on the
  // list beforehand.
  std::map<std::string, uint16_t> by_name(list.begin(), list.end());
  for (const char* gone : {"cache/x.png", "trash/2024/y", "ptm.lock", "ptm.lock.info", "worktree.json",
                           "index.json.tmp", "doc.json.ptmtmp", "link.kra"}) {
    EXPECT_FALSE(by_name.contains(prefix + gone)) << gone;
  }
  for (const char* kept : {"commits.log.2024-01-01T00-00-00Z.bak", "ops.log", "config.json", "doc.json"}) {
    // operator[] gives a missing name the method 0, which in the zip format means stored, so an
    // entry that was dropped fails this comparison too.
    EXPECT_EQ(by_name[prefix + kept], kZipDeflated) << kept;
  }
  size_t stored_objects = 0;
  for (const auto& [name, method] : list) {
    if (name.starts_with(prefix + "objects/") || name.starts_with(prefix + "chains/")) {
      EXPECT_EQ(method, kZipStored) << name;
      ++stored_objects;
    }
  }
  // Without this count the loop above would pass even if no object or chain had been exported.
  EXPECT_GT(stored_objects, 0u);

  auto manifest = load_backup_manifest(dest());
  ASSERT_TRUE(manifest);
  ASSERT_EQ(manifest->entries.size(), 1u);
  const BackupEntry& e = manifest->entries[0];
  EXPECT_EQ(e.dir, dir);
  EXPECT_EQ(e.relpath, "cat.kra");
  EXPECT_EQ(e.original_dir, (tmp_ / "a").string());
  EXPECT_EQ(e.branch, "main");
  EXPECT_EQ(e.tip_commit, load(art).branches().branches.at("main"));
  // Both expected values are literals, so a change to the recorded app version or manifest version
  // has to be repeated here.
  EXPECT_EQ(manifest->app_version, "2.3.0");
  EXPECT_EQ(manifest->version, 2u);
}

TEST_F(Export, BacksUpARepeatedArtworkOnceAndListsWhatItPassesOver) {
  const fs::path art = small_artwork(tmp_ / "a", "cat.kra");
  const fs::path busy = small_artwork(tmp_ / "b", "busy.kra");
  const fs::path odd = small_artwork(tmp_ / "c", "odd.kra");
  const fs::path untracked = tmp_ / "d" / "new.kra";
  fs::create_directories(untracked.parent_path());
  // The file has real artwork content but no create_repository call, so the missing history is
  // what gets it passed over.
  test::write_all(untracked, test::read_all(test::story(1)));
  auto held = acquire_repo_lock(busy, "committing");
  ASSERT_TRUE(held);
  // A lock that cannot be taken for another reason than a writer: no copy without it either.
  fs::remove(repo_dir_for(odd) / "ptm.lock");
  // The lock file has to be removed first, because a folder cannot be created under a name that a
  // file already holds.
  fs::create_directory(repo_dir_for(odd) / "ptm.lock");

  auto passed = export_backup(std::vector<fs::path>{art, busy, art, untracked, odd}, dest());
  ASSERT_TRUE(passed) << core_error_message(passed.error());
  // Five inputs give one manifest entry and three passed-over paths, in input order. The second
  // mention of the first artwork is dropped without being listed.
  EXPECT_EQ(*passed, (std::vector<std::string>{busy.string(), untracked.string(), odd.string()}));
  auto manifest = load_backup_manifest(dest());
  ASSERT_TRUE(manifest);
  ASSERT_EQ(manifest->entries.size(), 1u);
  EXPECT_EQ(manifest->entries[0].relpath, "cat.kra");
}

TEST_F(Export, NothingToBackUpFailsAndLeavesNoFile) {
  const fs::path busy = small_artwork(tmp_ / "b", "busy.kra");
  const fs::path untracked = tmp_ / "d" / "new.kra";
  auto held = acquire_repo_lock(busy, "committing");
  ASSERT_TRUE(held);
  // Untracked and busy artworks are only listed when another one succeeds. With nothing left to
  // write, the same inputs, alone or together, must fail the whole call, as must an empty list.
  const std::vector<std::vector<fs::path>> inputs = {{}, {untracked}, {busy}, {untracked, busy}};
  for (const auto& input : inputs) {
    auto passed = export_backup(input, dest());
    ASSERT_FALSE(passed);
    EXPECT_EQ(core_error_message(passed.error()), "nothing could be backed up");
    EXPECT_FALSE(fs::exists(dest()));
    EXPECT_FALSE(fs::exists(partial()));
  }
}

TEST_F(Export, RecordsMainAndNoTipWithoutVersionsAndNothingForAnUnreadableHistory) {
  const fs::path fresh = tmp_ / "a" / "fresh.kra";
  fs::create_directories(fresh.parent_path());
  test::write_all(fresh, test::read_all(test::story(1)));
  ASSERT_TRUE(create_repository(fresh));
  const fs::path broken = small_artwork(tmp_ / "b", "broken.kra");
  fs::remove(repo_dir_for(broken) / "commits.log");
  // A folder under the log's name exists but cannot be read as a file, which makes the history
  // unreadable rather than empty.
  fs::create_directory(repo_dir_for(broken) / "commits.log");

  auto passed = export_backup(std::vector<fs::path>{fresh, broken}, dest());
  ASSERT_TRUE(passed) << core_error_message(passed.error());
  auto manifest = load_backup_manifest(dest());
  ASSERT_TRUE(manifest);
  ASSERT_EQ(manifest->entries.size(), 2u);
  EXPECT_EQ(manifest->entries[0].branch, "main");
  EXPECT_EQ(manifest->entries[0].tip_commit, "");
  // Both entries have an empty tip, so the branch tells them apart: "main" for a history without
  // versions, empty for one that could not be read. The unreadable one is still backed up.
  EXPECT_EQ(manifest->entries[1].branch, "");
  EXPECT_EQ(manifest->entries[1].tip_commit, "");
}

TEST_F(Export, ReplacesAnExistingDestinationAndALeftoverWorkingFile) {
  const fs::path art = small_artwork(tmp_ / "a", "cat.kra");
  test::write_all(dest(), std::string("an older backup"));
  test::write_all(partial(), std::string("left over"));
  ASSERT_TRUE(export_backup(std::vector<fs::path>{art}, dest()));
  // The old content was plain text, so a manifest that loads shows that the destination was
  // replaced.
  EXPECT_TRUE(load_backup_manifest(dest()));
  EXPECT_FALSE(fs::exists(partial()));
}

TEST_F(Export, AnEntryThatFailsMidwayStaysUncountedAndVerificationSaysSo) {
  const fs::path archive = tmp_ / "out" / "mid.zip";
  auto created = create_fresh_file(archive);
  ASSERT_TRUE(created);
  UniqueFd fd = std::move(*created);
  // The sink gets only the raw descriptor, so fd has to stay open until writer.finish() has
  // returned; it is closed before the archive is verified by path.
  FileZipSink sink(fd.get());
  ZipWriter writer(sink);
  const fs::path good = tmp_ / "good.txt";
  test::write_all(good, std::string("fine"));
  ASSERT_TRUE(add_file_to_backup(writer, "d/good.txt", good, BackupCompression::Deflate));
  // A regular file whose first read fails: the entry is begun before the failure shows.
  auto failed = add_file_to_backup(writer, "d/bad.bin", "/proc/self/mem", BackupCompression::Stored);
  // /proc/self/mem opens normally, but reading at offset 0 fails because no memory is mapped at
  // that address.
  ASSERT_FALSE(failed);
  // The next entry begins without an end_member for the failed one. The finished directory still
  // lists all three: good.txt, bad.bin and the manifest.
  ASSERT_TRUE(writer.begin_member("MANIFEST.json", false, kZipDefaultLevel));
  const std::string json = backup_manifest_json(BackupManifest{});
  ASSERT_TRUE(writer.write(as_bytes(json)));
  ASSERT_TRUE(writer.end_member());
  ASSERT_TRUE(writer.finish());
  fd.reset();
  // Two is the number of entries that were completed, good.txt and the manifest.
  auto verified = verify_backup(archive, 2);
  ASSERT_FALSE(verified);
  EXPECT_EQ(core_error_message(verified.error()),
            "corrupted or unreadable .kra archive: backup verification failed: wrote 2 entries, archive has 3");
  // With the count set to three the same archive passes, so the count is the only thing here that
  // reveals the broken entry.
  EXPECT_TRUE(verify_backup(archive, 3));
}

TEST_F(Export, VerificationReadsEveryEntryBack) {
  const fs::path art = small_artwork(tmp_ / "a", "cat.kra");
  ASSERT_TRUE(export_backup(std::vector<fs::path>{art}, dest()));
  // Taken before the damage, so the later failure cannot come from a count mismatch.
  const uint64_t count = entries().size();
  // One flipped byte inside the stored artwork: the directory still reads, the CRC-32 does not.
  Bytes bytes = test::read_all(dest());
  const std::string name = backup_dir_name(art) + "/cat.kra";
  // The artwork is the first entry, so the first match is the name in its local header, not the
  // copy in the directory at the end.
  const auto at = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
  ASSERT_NE(at, bytes.end());
  // In a local header the name is followed by an optional extra field and then the data; a step of
  // 100 bytes goes past a short extra field into the artwork.
  bytes[static_cast<size_t>(at - bytes.begin()) + name.size() + 100] ^= 0xFF;
  test::write_all(dest(), bytes);
  auto verified = verify_backup(dest(), count);
  ASSERT_FALSE(verified);
  EXPECT_NE(core_error_message(verified.error()).find("backup verification failed: " + name), std::string::npos)
      << core_error_message(verified.error());
}

}  // namespace
}  // namespace ptm

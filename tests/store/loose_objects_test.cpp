/*
 * Exercises how stored files are named, placed, written and found again, and which error each
 * failure gives. The fixture owns one repository. Tests either write through write_loose_object or
 * put bytes straight at the path from dir_.loose, then look through object_file_exists and
 * read_object_file. Packs enter through write_pack, so the lookups are tried on both kinds of
 * storage.
 */
#include "store/loose_objects.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

#include "foundation/core_error.h"
#include "object_test_support.h"
#include "store/pack_file.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;

// Made-up hashes will do, because no test here compares a hash with the content stored under it.
// Their first two characters give the folders "aa" and "3f".
const std::string kHashA(64, 'a');
const std::string kHashB = "3f" + std::string(62, '0');
const std::string kFullA = kHashA + ".full";
const std::string kPatchBA = kHashB + "." + kHashA + ".patch";

struct NameCase {
  std::string name;
  bool ok;
};

// The "../" and "/" cases still have 64 characters where a hash belongs, so a check of length
// alone would let them through.
TEST(StoredFileName, OnlyHashNamesOfTheTwoFormsQualify) {
  const NameCase cases[] = {
      {kFullA, true},
      {kPatchBA, true},
      {std::string(64, 'A') + ".full", false},        // upper case
      {std::string(63, 'a') + ".full", false},        // one digit short
      {std::string(64, 'g') + ".full", false},        // not hexadecimal
      {kHashA + ".patch", false},                     // a patch without its base
      {kHashA + "." + kHashA + ".full", false},       // a full copy with a base
      {kHashA + ".fulx", false},
      {"../" + std::string(61, 'a') + ".full", false},
      {kHashA + "/" + std::string(63, 'a') + ".patch", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_stored_file_name(c.name), c.ok) << c.name;
}

TEST(LooseObjectPath, LiesInTheFolderOfItsFirstTwoCharacters) {
  // The folder comes from the patch's own hash, "3f", not from its base, whose folder would be
  // "aa".
  EXPECT_EQ(loose_object_path("/r/objects", kPatchBA), fs::path("/r/objects/3f") / kPatchBA);
}

class LooseObjectsTest : public ::testing::Test {
 protected:
  test::RepoDir dir_;
  Repository& repo() { return dir_.repo(); }
  fs::path objects() { return repo().objects().objects_dir(); }
};

TEST_F(LooseObjectsTest, WritesIntoANewTwoCharacterFolderWithoutLeavingATemporary) {
  ASSERT_FALSE(fs::exists(objects() / "3f"));
  ASSERT_TRUE(write_loose_object(objects(), kPatchBA, as_bytes("patch")).ok());
  EXPECT_EQ(test::read_all(dir_.loose(kPatchBA)), to_bytes("patch"));
  // Counting the folder's entries finds a leftover temporary under whatever name it has.
  EXPECT_EQ(std::distance(fs::directory_iterator(objects() / "3f"), fs::directory_iterator()), 1);
}

TEST_F(LooseObjectsTest, NeverReplacesAnExistingFileEvenADamagedOne) {
  fs::create_directories(dir_.loose(kFullA).parent_path());
  test::write_all(dir_.loose(kFullA), "damaged");
  // An existing name counts as stored: the write reports success although its bytes are dropped.
  ASSERT_TRUE(write_loose_object(objects(), kFullA, as_bytes("fresh")).ok());
  EXPECT_EQ(test::read_all(dir_.loose(kFullA)), to_bytes("damaged"));
}

TEST_F(LooseObjectsTest, RefusesNamesThatAreNotStoredFileNames) {
  const std::string escape = "../" + std::string(61, 'a') + ".full";
  const auto st = write_loose_object(objects(), escape, as_bytes("x"));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(CoreError::UnsafePath));
  EXPECT_FALSE(fs::exists(objects() / escape));
  EXPECT_FALSE(object_file_exists(repo(), escape));
  const auto read = read_object_file(repo(), escape);
  ASSERT_FALSE(read.ok());
  // The same bad name is UnsafePath when written but simply a missing object when read.
  EXPECT_TRUE(read.error().is(CoreError::ObjectMissing));
}

// A file size limit makes writes fail part way, as a full disk does.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // SIGXFSZ would end the process by default. Ignored, it lets the write that crosses the limit
    // fail with an error instead.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    // Lowering just the soft limit lets the destructor raise it again without special rights. The
    // limit holds for the whole process, so keep the scope short.
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

TEST_F(LooseObjectsTest, AFailedWriteLeavesNeitherTemporaryNorFinalFile) {
  Status st;
  {
    // The 5000 bytes cross the limit of 1000 part way. The inner scope lifts the limit before the
    // assertions, whose output may itself go to a file.
    FileSizeLimit limit(1000);
    st = write_loose_object(objects(), kFullA, test::random_bytes(5000, 1));
  }
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(CoreError::IoAt));
  // The error names the temporary, which shows that the data goes there before the final name
  // exists.
  EXPECT_EQ(st.error().path().filename(), kFullA + ".tmp");
  EXPECT_FALSE(fs::exists(dir_.loose(kFullA)));
  EXPECT_FALSE(fs::exists(dir_.loose(kFullA + ".tmp")));
}

TEST_F(LooseObjectsTest, AFolderInTheWayOfTheTwoCharacterFolderIsReportedWithItsPath) {
  test::write_all(objects() / "aa", "a file, not a folder");
  const auto st = write_loose_object(objects(), kFullA, as_bytes("x"));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(CoreError::IoAt));
  EXPECT_EQ(st.error().path(), objects() / "aa");
}

TEST_F(LooseObjectsTest, ExistenceCountsPackedNamesAndAnyLooseEntry) {
  const std::string only_packed = std::string(64, 'c') + ".full";
  const std::string a_folder = std::string(64, 'd') + ".full";
  const PackItem item{only_packed, as_bytes("packed")};
  ASSERT_TRUE(write_pack(repo().objects().packs(), objects(), {&item, 1}).ok());
  fs::create_directories(dir_.loose(a_folder));

  EXPECT_TRUE(object_file_exists(repo(), only_packed));
  // Existence is no promise of readable content: a folder under the object's name counts too.
  EXPECT_TRUE(object_file_exists(repo(), a_folder));
  EXPECT_FALSE(object_file_exists(repo(), kFullA));
}

TEST_F(LooseObjectsTest, ReadsThePackFirstAndTheLooseFileWhenThePackEntryIsCutShort) {
  fs::create_directories(dir_.loose(kFullA).parent_path());
  test::write_all(dir_.loose(kFullA), "loose");
  const PackItem item{kFullA, as_bytes("packed")};
  ASSERT_TRUE(write_pack(repo().objects().packs(), objects(), {&item, 1}).ok());

  auto read = read_object_file(repo(), kFullA);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, to_bytes("packed"));

  // One pack was written, so the first entry of the pack folder is that pack.
  const fs::path pack = fs::directory_iterator(pack_folder(objects()))->path();
  fs::resize_file(pack, fs::file_size(pack) - 1);
  read = read_object_file(repo(), kFullA);
  ASSERT_TRUE(read.ok()) << core_error_message(read.error());
  EXPECT_EQ(*read, to_bytes("loose"));
}

TEST_F(LooseObjectsTest, AMissingFileIsNamedAloneAndAnUnreadableOneByItsPath) {
  auto read = read_object_file(repo(), kFullA);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(core_error_message(read.error()), "stored object missing from objects/: " + kFullA);

  // A folder at the file's path is present but has no bytes to read, hence IoAt and not
  // ObjectMissing.
  fs::create_directories(dir_.loose(kFullA));
  read = read_object_file(repo(), kFullA);
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(read.error().is(CoreError::IoAt));
  EXPECT_EQ(read.error().path(), dir_.loose(kFullA));
}

}  // namespace
}  // namespace ptm

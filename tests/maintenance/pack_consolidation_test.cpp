/*
 * Runs the pack merge, the move into trash, the two pruning calls and the folder size count on
 * real files in a temporary folder, then checks what is left on disk and which byte counts come
 * back. The fixture lays out one repository folder with an empty pack folder. The merge tests fill
 * it with packs, merge, and read the objects back through a second Repository. The pruning tests
 * build their own old runs and replaced copies, with links to an outside folder to show that
 * pruning does not reach through them.
 */
#include "maintenance/pack_consolidation.h"

#include <gtest/gtest.h>

#include "foundation/time_text.h"
#include "maintenance/folder_listing.h"
#include "maintenance/maintenance_test_support.h"
#include "store/loose_objects.h"
#include "store/repository.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::make_pack;
using test::pack_of_size;
using test::set_mtime;
using test::unknown_name;

class PackConsolidationTest : public ::testing::Test {
 protected:
  // One level below the temporary folder, so that replaced copies and outside folders can stand
  // beside the repository and still be cleaned up with it.
  fs::path repo_dir() const { return tmp_.path() / "art-abc123"; }
  fs::path objects() const { return repo_dir() / "objects"; }
  // SetUp leaves this folder unmade, which lets a test tell from its absence that nothing was
  // moved.
  fs::path trash() const { return repo_dir() / "trash" / "2026-01-01T00-00-00Z"; }
  void SetUp() override { fs::create_directories(pack_folder(objects())); }

  test::TempDir tmp_;
};

TEST_F(PackConsolidationTest, MoveIntoTrashKeepsThePathBelowTheBase) {
  const fs::path loose = objects() / "ab" / unknown_name(1);
  fs::create_directories(loose.parent_path());
  test::write_all(loose, "x");
  ASSERT_TRUE(move_into_trash(trash(), objects(), loose));
  EXPECT_FALSE(fs::exists(loose));
  EXPECT_EQ(test::text_of(trash() / "ab" / unknown_name(1)), "x");

  // A destination folder that cannot be made names that folder; the file stays.
  test::write_all(loose, "y");
  // A plain file where a parent folder is needed makes creating the destination fail whatever the
  // permissions are.
  test::write_all(repo_dir() / "blocked", "file, not folder");
  auto failed = move_into_trash(repo_dir() / "blocked" / "t", objects(), loose);
  ASSERT_FALSE(failed);
  EXPECT_NE(core_error_message(failed.error()).find("blocked/t/ab"), std::string::npos)
      << core_error_message(failed.error());
  EXPECT_TRUE(fs::exists(loose));
}

struct MergeCase {
  int small_packs;
  uint64_t extra_size;  // 0: none; else one more pack of exactly this many bytes
  bool merged;
};
// Eight small packs are the least that merge. A pack of exactly kSmallPackBytes still counts as
// the eighth; one byte more and only seven count, so nothing moves.
constexpr MergeCase kMerge[] = {
    {7, 0, false},
    {8, 0, true},
    {7, kSmallPackBytes, true},
    {7, kSmallPackBytes + 1, false},
};

TEST_F(PackConsolidationTest, EightSmallPacksMergeIntoOne) {
  for (const MergeCase& c : kMerge) {
    SCOPED_TRACE(std::to_string(c.small_packs) + " + " + std::to_string(c.extra_size));
    // SetUp runs once for the whole table, so each row clears the packs and trash of the row
    // before, which would otherwise count towards its result.
    fs::remove_all(repo_dir());
    fs::create_directories(pack_folder(objects()));
    Repository repo(repo_dir());
    std::vector<fs::path> packs;
    for (int i = 0; i < c.small_packs; ++i) {
      // Every pack shares name 0; the first listed must give its bytes.
      packs.push_back(make_pack(objects(), {{unknown_name(0), Bytes(10, static_cast<uint8_t>(i))},
                                            {unknown_name(i + 1), Bytes(20, 1)}}));
    }
    if (c.extra_size) packs.push_back(pack_of_size(objects(), unknown_name(100), c.extra_size));
    // Not a pack, and a pack whose index does not decode: both ignored and never moved.
    test::write_all(pack_folder(objects()) / "notes.txt", "hello");
    test::write_all(pack_folder(objects()) / (unknown_name(200) + ".pack"), "PTMP2 broken");
    const auto before = test::files_below(pack_folder(objects()));
    // The bytes of name 0 in the small pack listed first.
    Bytes first_zero;
    // Listing order need not be creation order, so the expected bytes are looked up from the
    // listing and not assumed to be those of pack 0.
    const auto listing = list_folder(pack_folder(objects()));
    for (const ListedEntry& entry : *listing) {
      const auto at = std::find(packs.begin(), packs.end(), entry.path);
      // Files that are not in packs give end(), and the extra pack sits at index small_packs; both
      // fail this test. A small pack's index is also its fill byte, so a hit at index 3 means ten
      // bytes of value 3.
      if (at < packs.begin() + c.small_packs) {
        first_zero = Bytes(10, static_cast<uint8_t>(at - packs.begin()));
        break;
      }
    }

    ASSERT_TRUE(merge_small_packs(repo, trash()));
    const auto after = test::files_below(pack_folder(objects()));
    // Below the threshold the pack folder must stay as it was, and not even an empty trash folder
    // may appear.
    if (!c.merged) {
      EXPECT_EQ(after, before);
      EXPECT_FALSE(fs::exists(trash()));
      continue;
    }
    EXPECT_EQ(after.size(), 3u);  // the new pack, notes.txt and the broken pack
    EXPECT_TRUE(fs::exists(pack_folder(objects()) / "notes.txt"));
    EXPECT_TRUE(fs::exists(pack_folder(objects()) / (unknown_name(200) + ".pack")));
    // The sources are moved, not deleted, and keep their "pack" subfolder in the trash. The list
    // includes the extra pack when there is one.
    for (const fs::path& p : packs) EXPECT_TRUE(fs::exists(trash() / "pack" / p.filename())) << p;
    // A new Repository has to find the objects on disk; nothing held in memory by the one that
    // merged can answer for it.
    Repository fresh(repo_dir());
    auto zero = read_object_file(fresh, unknown_name(0));
    ASSERT_TRUE(zero);
    EXPECT_EQ(*zero, first_zero);
    for (int i = 0; i < c.small_packs; ++i) EXPECT_TRUE(read_object_file(fresh, unknown_name(i + 1)));
  }
}

TEST_F(PackConsolidationTest, TheMergedPackIsNeverTrashedWhenItTakesACandidatesName) {
  // Eight packs with one index (the same names and lengths, other bytes): the merged pack has that
  // index too, hence the name of the one file that carries its own index's name.
  std::vector<std::pair<std::string, Bytes>> entries;
  for (int i = 0; i < 3; ++i) entries.emplace_back(unknown_name(i), Bytes(5, 1));
  const fs::path named = make_pack(objects(), entries);
  // Seven copies and the named pack make the eight that set off a merge. Each is built in its own
  // scratch folder, because packs with the same index would take the same file name.
  for (int copy = 1; copy < 8; ++copy) {
    const fs::path scratch = tmp_.path() / ("scratch" + std::to_string(copy));
    for (auto& [name, bytes] : entries) bytes = Bytes(5, static_cast<uint8_t>(copy));
    fs::copy_file(make_pack(scratch, entries), pack_folder(objects()) / ("p" + std::to_string(copy) + ".pack"));
  }
  Repository repo(repo_dir());
  ASSERT_TRUE(merge_small_packs(repo, trash()));
  // The merged pack lands on the path of one of its own sources. Trashing every source by path
  // afterwards would take away the only pack left, and the reads below would fail.
  EXPECT_EQ(test::files_below(pack_folder(objects())), std::vector<std::string>{named.filename().string()});
  for (int copy = 1; copy < 8; ++copy) EXPECT_TRUE(fs::exists(trash() / "pack" / ("p" + std::to_string(copy) + ".pack")));
  Repository fresh(repo_dir());
  for (const auto& [name, bytes] : entries) EXPECT_TRUE(read_object_file(fresh, name)) << name;
}

TEST_F(PackConsolidationTest, PruneTrashRemovesFoldersOlderThanTheCutoff) {
  const auto cutoff = std::chrono::system_clock::now() - 14 * 24h;
  const fs::path old_run = repo_dir() / "trash" / "old";
  const fs::path edge_run = repo_dir() / "trash" / "edge";
  const fs::path outside = tmp_.path() / "outside";
  fs::create_directories(old_run / "ab");
  fs::create_directories(edge_run);
  fs::create_directories(outside);
  test::write_all(old_run / "ab" / "f", std::string(100, 'x'));
  test::write_all(outside / "keep", std::string(50, 'k'));
  fs::create_directory_symlink(outside, old_run / "link");
  fs::create_directory_symlink(outside, repo_dir() / "trash" / "linked-run");
  test::write_all(repo_dir() / "trash" / "stray-file", "s");
  // Times are set after the contents are in place, since adding an entry to a folder renews its
  // modification time.
  for (const fs::path& p : {old_run, repo_dir() / "trash" / "stray-file"}) set_mtime(p, cutoff - 1s);
  set_mtime(repo_dir() / "trash" / "linked-run", cutoff - 1s);
  // A run dated exactly at the cutoff stays; only older ones go.
  set_mtime(edge_run, cutoff);

  const uint64_t link_size = fs::read_symlink(old_run / "link").string().size();
  // The freed bytes are the 100 of ab/f plus the link's own length; the 50 bytes behind the link
  // are not counted.
  EXPECT_EQ(prune_trash(repo_dir(), cutoff), 100 + link_size);
  EXPECT_FALSE(fs::exists(old_run));
  EXPECT_TRUE(fs::exists(edge_run));
  // The stray file and the linked run are both old enough to go, but only real folders count as
  // runs.
  EXPECT_TRUE(fs::exists(repo_dir() / "trash" / "stray-file"));
  EXPECT_TRUE(fs::is_symlink(repo_dir() / "trash" / "linked-run"));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  EXPECT_EQ(prune_trash(tmp_.path() / "nowhere", cutoff), 0u);
}

TEST_F(PackConsolidationTest, PruneReplacedCopiesJudgesTheStampInTheName) {
  const auto cutoff = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));  // 2026-01-01
  ASSERT_EQ(cutoff_stamp(cutoff), "2026-01-01T00-00-00Z");
  struct Case {
    std::string name;
    bool folder;
    bool in_parent;  // beside the repository folder, else inside it
    bool removed;
  };
  const std::string own = repo_dir().filename().string();
  // A stamp must be before the cutoff; an equal one stays. After a folder's stamp only a counter
  // such as -2 or -1000 may follow, so a bare dash, -02 or other text keeps the folder. Plain
  // files with a folder's name and copies of other repositories stay too.
  const Case cases[] = {
      {"commits.log.2025-12-31T23-59-59Z.bak", false, false, true},
      {"commits.log.2026-01-01T00-00-00Z.bak", false, false, false},
      {"commits.log.2026-01-02T00-00-00Z.bak", false, false, false},
      {"commits.log..bak", false, false, true},
      {"commits.log.bak", false, false, false},
      {own + ".replaced-2025-12-31T23-59-59Z", true, true, true},
      {own + ".replaced-2025-12-31T23-59-59Z-2", true, true, true},
      {own + ".replaced-2025-12-31T23-59-59Z-1000", true, true, true},
      {own + ".replaced-2026-01-01T00-00-00Z", true, true, false},
      {own + ".replaced-2025-12-31T23-59-59Z-", true, true, false},
      {own + ".replaced-2025-12-31T23-59-59Z-02", true, true, false},
      {own + ".replaced-2025-12-31T23-59-59Zjunk", true, true, false},
      {own + ".replaced-2025", true, true, false},
      {own + ".replaced-", true, true, false},
      {own + ".replaced-2025-06-01T00-00-00Z", false, true, false},
      {"other.replaced-2025-12-31T23-59-59Z", true, true, false},
  };
  // Adds up to 44: two files of 7 bytes and three folders of 10.
  uint64_t want = 0;
  for (const Case& c : cases) {
    const fs::path p = (c.in_parent ? tmp_.path() : repo_dir()) / c.name;
    if (c.folder) {
      fs::create_directories(p / "objects");
      test::write_all(p / "objects" / "f", std::string(10, 'x'));
      if (c.removed) want += 10;
    } else {
      test::write_all(p, std::string(7, 'x'));
      if (c.removed) want += 7;
    }
  }
  const fs::path outside = tmp_.path() / "outside";
  fs::create_directories(outside);
  test::write_all(outside / "keep", "k");
  // The name carries an old stamp, but this is a link: it adds nothing to the expected total, and
  // the file behind it must survive.
  fs::create_directory_symlink(outside, tmp_.path() / (own + ".replaced-2025-01-01T00-00-00Z"));

  EXPECT_EQ(prune_replaced_copies(repo_dir(), cutoff), want);
  for (const Case& c : cases) {
    const fs::path p = (c.in_parent ? tmp_.path() : repo_dir()) / c.name;
    EXPECT_EQ(fs::exists(p), !c.removed) << c.name;
  }
  EXPECT_TRUE(fs::exists(outside / "keep"));
}

TEST_F(PackConsolidationTest, DirectorySizeCountsLinksAsThemselves) {
  EXPECT_EQ(directory_size(tmp_.path() / "missing"), 0u);
  const fs::path root = tmp_.path() / "tree";
  fs::create_directories(root / "a" / "b");
  fs::create_directories(root / "empty");
  // Folders themselves count as nothing; only files and links add bytes.
  EXPECT_EQ(directory_size(root), 0u);
  test::write_all(root / "a" / "one", std::string(3, 'x'));
  test::write_all(root / "a" / "b" / "two", std::string(4, 'x'));
  // A loop of links: counted by their own sizes, never walked.
  fs::create_directory_symlink(root, root / "a" / "loop");
  const uint64_t link = fs::read_symlink(root / "a" / "loop").string().size();
  EXPECT_EQ(directory_size(root), 7 + link);
}

}  // namespace
}  // namespace ptm

/*
 * Checks how the changed files of a version are compared with its parent, first one file at a time
 * and then through a list that hands out records on demand. Saved fixtures give the committed
 * entries, some cases bend an entry's status, path or content, and summary turns the records into
 * one string of kind, path, status and layer changes. A file that cannot be compared is expected
 * as a text record and not as an error.
 */
#include "views/changed_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "views/file_diff_test_support.h"

namespace ptm {
namespace {

using test::committed;
using test::summary;

// Layer pictures are made only with the images flag; the composites are made either way.
bool has_layer_pictures(const FileDiff& r) {
  for (const LayerChange& l : r.layers)
    if (l.before || l.after || l.before_thumb || l.after_thumb || l.diff_image) return true;
  return false;
}

class ChangedFilesTest : public test::SavedDocumentsTest {};

TEST_F(ChangedFilesTest, EachFileGivesItsRecordsAndAnythingUncomparableIsText) {
  const CommittedFile v1 = save_fixture(test::story(1));
  const CommittedFile v2 = save_fixture(test::story(2));
  const std::string missing(64, '0');  // a content id the store has never held
  Repository repo = load();

  struct Case {
    const char* what;
    CommittedFile file;
    std::optional<CommittedFile> previous;
    std::string want;
  };
  // The status must be exactly D to count as deleted, so DM is compared like any other. A content
  // id that the store lacks gives text on either side, while a previous entry with no content at
  // all counts as no previous file.
  const Case cases[] = {
      {"deleted in this version", committed("cat.kra", "D", v2.content), v1, "text cat.kra D"},
      {"a longer status starting with D is compared", committed("cat.kra", "DM", v2.content), v1,
       "art cat.kra DM [unchanged,unchanged,unchanged,modified]"},
      {"no content", committed("cat.kra", "M", std::nullopt), v1, "text cat.kra M"},
      {"first version: every layer added", v1, std::nullopt, "art cat.kra A [added,added,added,added]"},
      {"parent entry without content: like a new file", committed("cat.kra", "M", v1.content),
       committed("cat.kra", "D", std::nullopt), "art cat.kra M [added,added,added,added]"},
      {"against the parent", v2, v1, "art cat.kra M [unchanged,unchanged,unchanged,modified]"},
      {"later manifest missing from the store", committed("cat.kra", "M", missing), v1, "text cat.kra M"},
      {"earlier manifest missing from the store", v2, committed("cat.kra", "M", missing), "text cat.kra M"},
      {"content stored under another path", committed("notes.txt", "A", v1.content), std::nullopt, "text notes.txt A"},
  };
  for (const Case& c : cases) {
    // An absent previous entry goes in as a null pointer.
    const std::vector<FileDiff> got = diff_changed_file(repo, c.file, c.previous ? &*c.previous : nullptr, false);
    EXPECT_EQ(summary(got), c.want) << c.what;
    for (const FileDiff& r : got) {
      // Here a text record only names the file; it must carry no lines.
      if (r.kind == kFileDiffText) {
        EXPECT_TRUE(r.lines.empty()) << c.what;
      }
    }
  }
}

TEST_F(ChangedFilesTest, PalettesInsideADocumentFollowItsArtRecord) {
  const Bytes gpl = test::read_all(test::fixture("palettes/default.gpl"));
  const Bytes pixelart = test::read_all(test::fixture("palettes/pixelart-16.gpl"));
  // v1 holds one palette; v2 gives it other content and adds a second, so one palette is modified
  // and one added.
  const CommittedFile v1 = save_bytes(test::with_members(test::fixture("basic-rgba8.kra"), {{"palettes/default.gpl", gpl}}));
  const CommittedFile v2 = save_bytes(test::with_members(
      test::fixture("basic-rgba8.kra"), {{"palettes/default.gpl", pixelart}, {"palettes/pixelart-16.gpl", pixelart}}));
  Repository repo = load();

  const std::vector<FileDiff> got = diff_changed_file(repo, v2, &v1, false);
  EXPECT_EQ(summary(got),
            "art cat.kra M [unchanged,unchanged]; palette cat.kra::default.gpl M; palette cat.kra::pixelart-16.gpl A");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_FALSE(got[1].swatches.empty());
  // The second palette has no earlier side, so all its swatches count as added.
  EXPECT_EQ(got[2].swatches.size(), 17u);
  for (const SwatchChange& s : got[2].swatches) EXPECT_EQ(s.change, kSwatchAdded);
}

TEST_F(ChangedFilesTest, TheImagesFlagDecidesWhetherPicturesAreMade) {
  const CommittedFile v1 = save_fixture(test::story(1));
  const CommittedFile v2 = save_fixture(test::story(2));
  Repository repo = load();
  for (const bool images : {false, true}) {
    const std::vector<FileDiff> got = diff_changed_file(repo, v2, &v1, images);
    ASSERT_EQ(got.size(), 1u);
    // Everything but the flag is the same in both rounds, so the layer pictures can come only from
    // it.
    EXPECT_EQ(has_layer_pictures(got[0]), images);
  }
}

// The list of a version compares each file only once its records are asked for, makes no pictures,
// and goes on past files that cannot be compared.
TEST_F(ChangedFilesTest, TheVersionListIsProducedFileAfterFile) {
  const CommittedFile v1 = save_fixture(test::story(1));
  const CommittedFile v2 = save_fixture(test::story(2));
  const CommittedFile v3 = save_fixture(test::story(3));
  Repository repo = load();

  // cat.kra stands here twice, as v2 and as v3, and both are compared with the parent's v1. Each
  // entry yields one record, so three calls to next leave the last file untouched.
  const std::vector<CommittedFile> files = {
      committed("gone.kra", "D", std::nullopt),
      v2,
      committed("broken.kra", "M", std::string(64, '0')),
      v3,
  };
  VersionState parent;
  parent["gone.kra"] = committed("gone.kra", "A", v1.content);
  parent["cat.kra"] = v1;
  // The parent side can be read, so the text record for this file comes from the missing later
  // content.
  parent["broken.kra"] = v1;

  ChangedFileDiffs list = diff_changed_files(repo, files, parent);
  std::vector<FileDiff> got;
  for (int i = 0; i < 3; ++i) {
    auto record = list.next();
    ASSERT_TRUE(record);
    got.push_back(std::move(*record));
  }
  // The last file has not been compared yet: with the store gone it can only be named.
  std::filesystem::remove_all(repo.objects().objects_dir());
  while (auto record = list.next()) got.push_back(std::move(*record));
  // The loop has already met the end once; asking again must still give nothing.
  EXPECT_FALSE(list.next());

  EXPECT_EQ(summary(got),
            "text gone.kra D; art cat.kra M [unchanged,unchanged,unchanged,modified]; text broken.kra M; "
            "text cat.kra M");
  for (const FileDiff& r : got) EXPECT_FALSE(has_layer_pictures(r)) << r.path;
}

TEST_F(ChangedFilesTest, ParentEntriesAreFoundByTheExactPath) {
  const CommittedFile v1 = save_fixture(test::story(1));
  const CommittedFile v2 = save_fixture(test::story(2));
  Repository repo = load();
  struct Case {
    const char* parent_path;
    std::string want;
  };
  // Letter case and a leading ./ both make the lookup miss, so the file is compared with nothing:
  // all four layers are added though the status is still M.
  const Case cases[] = {
      {"cat.kra", "art cat.kra M [unchanged,unchanged,unchanged,modified]"},
      {"Cat.kra", "art cat.kra M [added,added,added,added]"},
      {"./cat.kra", "art cat.kra M [added,added,added,added]"},
  };
  for (const Case& c : cases) {
    VersionState parent;
    parent[c.parent_path] = v1;
    ChangedFileDiffs list = diff_changed_files(repo, {v2}, parent);
    std::vector<FileDiff> got;
    while (auto record = list.next()) got.push_back(std::move(*record));
    EXPECT_EQ(summary(got), c.want) << c.parent_path;
  }
}

TEST_F(ChangedFilesTest, AnEmptyVersionListsNothing) {
  Repository repo = load();
  ChangedFileDiffs list = diff_changed_files(repo, {}, {});
  EXPECT_FALSE(list.next());
}

}  // namespace
}  // namespace ptm

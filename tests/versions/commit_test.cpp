/*
 * Saves through commit_changes and checks both the version it returns and what then lies on disk:
 * the log, the branch table, the index and the object folder. A case puts a document in place,
 * loads a handle, commits through it and reads the results back separately, so an answer that was
 * never written would show. ChosenLayers replaces the layer staging with a recorder that hands
 * back a prepared document. That way the decisions made before and after staging can be tested
 * without any real layer work.
 */
#include "versions/commit.h"

#include <gtest/gtest.h>

#include "foundation/content_hash.h"
#include "support/repository_access.h"
#include "versions_test_support.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;
using test::read_all;
using test::story;

class CommitTest : public test::VersionsTest {
 protected:
  // Leaving out both lists saves everything that changed. The default stager is the one that
  // refuses, so a test that passes layers must also pass a stager unless it wants that refusal.
  Result<Commit> commit(Repository& repo, const char* message, test::PathList paths = std::nullopt, test::PathList layers = std::nullopt,
                        const StageLayersFn& stage = stage_layers_unavailable) {
    return in_pool([&] { return commit_changes(repo, message, "Ada", paths, layers, stage); });
  }
};

TEST_F(CommitTest, TheFirstSaveAddsTheDocument) {
  put(story(1));
  Repository repo = load();
  auto made = commit(repo, "Sketch");
  ASSERT_TRUE(made) << core_error_message(made.error());

  // The id can be recomputed from the timestamp, message, parents and files, so none of these may
  // change once a version is made. The empty braces stand for the missing parents of a first
  // version.
  EXPECT_EQ(made->id.size(), 12u);
  EXPECT_EQ(made->hash, made->id);
  EXPECT_EQ(made->id, version_id(made->timestamp, "Sketch", {}, made->files));
  EXPECT_TRUE(made->parents.empty());
  EXPECT_EQ(made->author, "Ada");
  EXPECT_EQ(made->branch, "main");
  EXPECT_FALSE(made->restored_from);
  ASSERT_TRUE(made->stored_bytes);
  EXPECT_GT(*made->stored_bytes, 0u);
  ASSERT_EQ(made->files.size(), 1u);
  const CommittedFile& entry = made->files[0];
  const ContentHash file_hash = content_hash(read_all(art_));
  // The content hash isn't known beforehand, so the entry's own value is used in the comparison,
  // and the two checks below make sure it is present and well formed. The file hash and size
  // describe the artwork file as it lies on disk.
  EXPECT_EQ(entry, (CommittedFile{"cat.kra", "A", entry.content, true, file_hash, fs::file_size(art_)}));
  ASSERT_TRUE(entry.content);
  EXPECT_TRUE(is_content_hash_text(*entry.content));

  EXPECT_EQ(log_on_disk(), std::vector<Commit>{*made});
  EXPECT_EQ(branches_on_disk().branches.at("main"), made->id);
  const TrackedFile tracked = index_on_disk().files.at("cat.kra");
  // The last field is false because the stored document and the working file are the same. A save
  // of chosen layers sets it, as TheStagedDocumentIsStoredAndTheFileStaysChanged shows.
  EXPECT_EQ(tracked, (TrackedFile{file_hash, true, fs::file_size(art_), test::mtime_nanos(art_), false}));
  EXPECT_TRUE(status(load()).empty());
  EXPECT_FALSE(fs::exists(file("ops.log")));
}

TEST_F(CommitTest, ASaveOnTopNamesTheTipAsItsParent) {
  const Commit first = save(story(1), "v1");
  const Commit second = save(story(2), "v2");
  EXPECT_EQ(second.parents, std::vector<std::string>{first.id});
  ASSERT_EQ(second.files.size(), 1u);
  EXPECT_EQ(second.files[0].status, "M");
  // The status "M" alone would not prove that the new document was stored, so the content hashes
  // must differ too.
  EXPECT_NE(second.files[0].content, first.files[0].content);
  // Only the painted layer and the flattened image changed; the rest is taken over.
  EXPECT_LT(*second.stored_bytes, *first.stored_bytes);
  // The log keeps the oldest version first; other tests here rely on back() being the newest.
  EXPECT_EQ(log_on_disk(), (std::vector<Commit>{first, second}));
}

TEST_F(CommitTest, ContentAlreadyStoredCountsNoBytes) {
  const Commit first = save(story(1), "v1");
  save(story(2), "v2");
  // The third save returns to the first document, whose objects are still stored from v1. It gets
  // a new version with the same content hash and adds zero bytes.
  const Commit again = save(story(1), "v1 again");
  EXPECT_EQ(again.files[0].content, first.files[0].content);
  ASSERT_TRUE(again.stored_bytes);
  EXPECT_EQ(*again.stored_bytes, 0u);
  // Zero is a real count and has to come back from the log as a value, not as an absent field.
  EXPECT_NE(log_on_disk().back().stored_bytes, std::nullopt);
}

TEST_F(CommitTest, ARemovedDocumentIsSavedAsADeletion) {
  const Commit first = save(story(1), "v1");
  const Commit removed = save_deletion();
  // A deletion has neither content nor file hash and a size of 0, so code that reads a version's
  // files must check content before using it. The index entry goes away as well, which is why the
  // status is empty afterwards.
  EXPECT_EQ(removed.files, (std::vector<CommittedFile>{{"cat.kra", "D", std::nullopt, false, std::nullopt, 0}}));
  EXPECT_EQ(removed.parents, std::vector<std::string>{first.id});
  EXPECT_TRUE(index_on_disk().files.empty());
  EXPECT_TRUE(status(load()).empty());
}

TEST_F(CommitTest, NothingToSaveWritesNothing) {
  save(story(1), "v1");
  const auto log_before = read_all(file("commits.log"));
  // The generation is compared along with the log bytes, so a refused save that rewrote the branch
  // table with the same tips but a new generation would still be caught.
  const uint64_t generation = branches_on_disk().generation;
  struct Case {
    const char* name;
    bool change_file;
    test::PathList paths;
  };
  // An absent path list means every change, while an empty one selects nothing even though the
  // file has changed. Names match by exact case: "CAT.kra" does not select "cat.kra".
  const Case cases[] = {
      {"no change", false, std::nullopt},
      {"empty path list", true, std::vector<std::string>{}},
      {"only other paths", true, std::vector<std::string>{"other.kra", "CAT.kra"}},
  };
  for (const Case& c : cases) {
    if (c.change_file) put(story(2));
    Repository repo = load();
    auto made = commit(repo, "again", c.paths);
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(core_error_message(made.error()), "nothing to commit") << c.name;
    EXPECT_EQ(read_all(file("commits.log")), log_before) << c.name;
    EXPECT_EQ(branches_on_disk().generation, generation) << c.name;
  }
  // The file is still changed from the last case, and naming it exactly saves it. This shows that
  // the path lists caused the refusals above.
  Repository repo = load();
  EXPECT_TRUE(commit(repo, "named", std::vector<std::string>{"cat.kra"}));
}

TEST_F(CommitTest, AHandleWithAHistoryNoteSavesNothing) {
  put(story(1));
  Repository repo = load();
  // The note is set only on the loaded handle; the files on disk stay undamaged.
  test::records(repo).note = "commits.log line 2 is unreadable";
  auto made = commit(repo, "v1");
  ASSERT_FALSE(made);
  EXPECT_EQ(core_error_message(made.error()),
            "version history is damaged: commits.log line 2 is unreadable. Run Check for problems (Settings \u2192 "
            "Storage) to see what's wrong");
  // The refusal has to come before the document is stored, or objects would be left behind that no
  // version names.
  EXPECT_TRUE(fs::is_empty(file("objects")));
  EXPECT_TRUE(log_on_disk().empty());
}

// Chosen layers: the staging itself comes from the caller here, so these cases show what saving
// does around it.
class ChosenLayers : public CommitTest {
 protected:
  // The returned function records its arguments in the fixture and reads the source only when
  // called. It captures this, so it must not outlive the test.
  StageLayersFn stage_returning(fs::path source) {
    return [this, source](Repository&, std::string_view path, std::string_view saved, ByteView working,
                          const std::set<std::string>& chosen) -> Result<Bytes> {
      ++calls_;
      seen_path_ = std::string(path);
      seen_saved_ = std::string(saved);
      seen_working_ = content_hash(working);
      seen_chosen_ = chosen;
      return read_all(source);
    };
  }
  // Counts the stager's calls; a value of 0 proves that a refusal or a deletion was settled
  // without it.
  int calls_ = 0;
  std::string seen_path_, seen_saved_, seen_working_;
  std::set<std::string> seen_chosen_;
};

TEST_F(ChosenLayers, RefusedBeforeAnythingIsStored) {
  const std::vector<std::string> layers{"Colour"};
  put(story(1));
  Repository fresh = load();
  auto first = commit(fresh, "v1", std::nullopt, layers, stage_returning(story(2)));
  ASSERT_FALSE(first);
  EXPECT_EQ(core_error_message(first.error()),
            "couldn't save just those layers: this is the first version of the artwork \u2014 save all of it once, "
            "then you can choose layers");
  EXPECT_EQ(calls_, 0);
  EXPECT_TRUE(fs::is_empty(file("objects")));

  // From here on a whole version exists, so the refusals below come from what its entry holds and
  // not from a missing first save.
  const Commit saved = save(story(1), "v1");
  put(story(2));
  struct Case {
    const char* name;
    std::optional<std::string> content;  // of the saved entry
    bool is_kra;
    const char* message;
  };
  const Case cases[] = {
      {"not a document", saved.files[0].content, false,
       "couldn't save just those layers: no saved version to compare against \u2014 save the whole artwork once "
       "first"},
      {"no content", std::nullopt, true,
       "couldn't save just those layers: the saved version has no content to compare against"},
  };
  for (const Case& c : cases) {
    Repository repo = load();
    // These edits touch only this handle and are never saved, so the next case loads the intact
    // version again.
    test::records(repo).commits.back().files[0].content = c.content;
    test::records(repo).commits.back().files[0].is_kra = c.is_kra;
    // A default-made directory iterator is the end, so this counts all entries below the objects
    // folder.
    const auto objects = std::distance(fs::recursive_directory_iterator(file("objects")), {});
    auto made = commit(repo, "layers", std::nullopt, layers, stage_returning(story(2)));
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(core_error_message(made.error()), c.message) << c.name;
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(file("objects")), {}), objects) << c.name;
  }
  EXPECT_EQ(calls_, 0);

  // With an undamaged handle the save gets past the earlier checks and reaches the default stager,
  // whose own message is returned.
  Repository repo = load();
  auto unavailable = commit(repo, "layers", std::nullopt, layers);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(core_error_message(unavailable.error()),
            "couldn't save just those layers: saving chosen layers is not available yet");
}

TEST_F(ChosenLayers, ADeletionIsSavedWhole) {
  save(story(1), "v1");
  fs::remove(art_);
  Repository repo = load();
  // With the file gone there is no working document to take layers from, so the chosen layers are
  // ignored and the deletion is saved as usual.
  auto made = commit(repo, "gone", std::nullopt, std::vector<std::string>{"Colour"}, stage_returning(story(2)));
  ASSERT_TRUE(made) << core_error_message(made.error());
  EXPECT_EQ(made->files[0].status, "D");
  EXPECT_EQ(calls_, 0);
}

TEST_F(ChosenLayers, StagedDocumentEqualToTheSavedOneIsNothingToCommit) {
  save(story(1), "v1");
  const Index before = index_on_disk();
  put(story(2));
  Repository repo = load();
  // An empty layer list still counts as a choice of layers, unlike an absent one, so the stager
  // runs once. It returns the saved document, and only then is it known that nothing would change.
  auto made = commit(repo, "layers", std::nullopt, std::vector<std::string>{}, stage_returning(story(1)));
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().is(CoreError::NothingToCommit));
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(log_on_disk().size(), 1u);
  EXPECT_EQ(index_on_disk(), before);
}

TEST_F(ChosenLayers, TheStagedDocumentIsStoredAndTheFileStaysChanged) {
  const Commit first = save(story(1), "v1");
  put(story(3));
  const ContentHash working = content_hash(read_all(art_));
  Repository repo = load();
  // The repeated "a" reaches the stager once, because the list is turned into a set.
  auto made = commit(repo, "layers", std::nullopt, std::vector<std::string>{"a", "b", "a"}, stage_returning(story(2)));
  ASSERT_TRUE(made) << core_error_message(made.error());
  EXPECT_EQ(seen_path_, "cat.kra");
  EXPECT_EQ(seen_saved_, *first.files[0].content);
  EXPECT_EQ(seen_working_, working);
  EXPECT_EQ(seen_chosen_, (std::set<std::string>{"a", "b"}));

  const ContentHash staged = content_hash(read_all(story(2)));
  const CommittedFile& entry = made->files[0];
  EXPECT_EQ(entry.status, "M");
  EXPECT_EQ(entry.file_hash, staged);
  EXPECT_EQ(entry.original_size, fs::file_size(story(2)));
  const TrackedFile tracked = index_on_disk().files.at("cat.kra");
  // The index mixes two sources: the hash is that of the staged story(2), but size and time are
  // those of the working story(3). Size and time therefore match the file on disk and can't reveal
  // the difference; the flag marks it, and the status still reports "M".
  EXPECT_EQ(tracked, (TrackedFile{staged, true, fs::file_size(art_), test::mtime_nanos(art_), true}));
  EXPECT_EQ(status(load()), (std::vector<std::pair<std::string, std::string>>{{"cat.kra", "M"}}));
}

}  // namespace
}  // namespace ptm

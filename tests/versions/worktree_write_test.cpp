/*
 * Checks that a stored version of a document can be written back over the working file, and that
 * the working folder can be moved between version states. The fixture saves two stories and keeps
 * the file entry of each. A test then loads a repository and runs the write inside the pool,
 * handing it what see_file found at the working path. The result is judged by the document on
 * disk, the returned hash or error, and the absence of temporary files.
 */
#include "versions/worktree_write.h"

#include <gtest/gtest.h>

#include "foundation/content_hash.h"
#include "store/object_reader.h"
#include "support/repository_access.h"
#include "versions_test_support.h"
#include "support/test_env.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;
using test::read_all;
using test::story;

// The document saved as story v1 and then v2, each with its version's entry for cat.kra.
class WorktreeWrite : public test::VersionsTest {
 protected:
  // Saved in this order so that the working file and the index end at v2; tests that put no story
  // in place themselves count on that.
  void SetUp() override {
    VersionsTest::SetUp();
    v1_ = save(story(1), "v1").files.at(0);
    v2_ = save(story(2), "v2").files.at(0);
  }
  VersionState state_of(const CommittedFile& entry) { return VersionState{{entry.path, entry}}; }

  // Removes every stored object file of the version's composite image tiles, so rebuilding it fails
  // part-way through the document.
  void lose_objects() {
    // Only regular files go during the walk, so the directories being iterated stay in place until
    // it is over.
    for (const auto& item : fs::recursive_directory_iterator(file("objects"))) {
      if (item.is_regular_file()) fs::remove(item.path());
    }
    fs::remove_all(file("objects") / "pack");
  }

  CommittedFile v1_, v2_;
};

// The time a member carries in an archive: a member copied from another archive keeps its time,
// one written anew gets the time of writing.
DosTime member_time(const fs::path& archive_path, std::string_view name) {
  const Bytes bytes = read_all(archive_path);
  auto archive = open_kra_archive(bytes);
  EXPECT_TRUE(archive);
  // A function that returns a value cannot use ASSERT_TRUE, so a failed expectation is followed by
  // an early return with a default time.
  if (!archive) return {};
  const std::optional<uint64_t> index = archive->find_member(name);
  EXPECT_TRUE(index) << name;
  if (!index) return {};
  auto raw = archive->raw_member(*index);
  EXPECT_TRUE(raw);
  return raw ? raw->data.time : DosTime{};
}

// Fails without touching either path, so a write gets as far as its rename and no further.
IoStatus refuse_rename(const fs::path&, const fs::path&) {
  return IoError::other("the file is in use", IoError::Kind::Other);
}

TEST_F(WorktreeWrite, WritesTheStoredDocumentWhole) {
  Repository repo = load();
  auto hash = in_pool([&] { return write_version_file(repo, v1_, art_, see_file(art_)); });
  ASSERT_TRUE(hash) << core_error_message(hash.error());
  EXPECT_EQ(*hash, content_hash(read_all(art_)));
  test::expect_same_document(art_, story(1));
  expect_no_temp_files();
}

TEST_F(WorktreeWrite, UpdatesBetweenVersionsOrFallsBackToAWholeWrite) {
  struct Case {
    const char* name;
    bool corrupt_working_file;  // the working file is not the old version at all
    bool wrong_old_content;     // the old entry names content the store does not have
  };
  const Case cases[] = {
      {"incremental", false, false},
      {"working file unreadable", true, false},
      {"old version unknown", false, true},
  };
  for (const Case& c : cases) {
    // An earlier round leaves v1 in the working file, so every round puts v2 back first.
    put(story(2));
    if (c.corrupt_working_file) test::write_all(art_, "not an archive");
    CommittedFile old = v2_;
    if (c.wrong_old_content) old.content = std::string(64, 'e');
    Repository repo = load();
    auto hash = in_pool([&] { return update_version_file(repo, v1_, old, art_, see_file(art_)); });
    ASSERT_TRUE(hash) << c.name << ": " << core_error_message(hash.error());
    EXPECT_EQ(*hash, content_hash(read_all(art_))) << c.name;
    test::expect_same_document(art_, story(1));
    // The large layer both versions share is copied from the working file only when updating.
    const bool copied = member_time(art_, "story/layers/layer4") == member_time(story(2), "story/layers/layer4");
    // All three cases end in the same document, so the member's time is what tells the ways apart:
    // equal in the incremental case, where the old member was copied, and different in the other
    // two, where it was written anew.
    EXPECT_EQ(copied, !c.corrupt_working_file && !c.wrong_old_content) << c.name;
    expect_no_temp_files();
  }
}

TEST_F(WorktreeWrite, AFailedWriteLeavesTheWorkingFileAndNoTemporaryFile) {
  put(story(2));
  const Bytes before = read_all(art_);
  struct Case {
    const char* name;
    bool lose_store;
    bool refuse;
    const char* message_start;
  };
  // The order matters: lost objects are not put back, so the case that needs a whole store comes
  // first.
  const Case cases[] = {
      {"rename refused", false, true, nullptr},
      {"objects gone", true, false, "stored object missing from objects/: "},
  };
  for (const Case& c : cases) {
    if (c.lose_store) lose_objects();
    test::TestEnv env;
    if (c.refuse) env.on_rename = refuse_rename;
    Repository repo = load();
    repo.set_env(env);
    for (bool whole : {true, false}) {
      const SeenFile seen = see_file(art_);
      auto hash = in_pool([&] {
        return whole ? write_version_file(repo, v1_, art_, seen)
                     : update_version_file(repo, v1_, v2_, art_, seen);
      });
      ASSERT_FALSE(hash) << c.name;
      const std::string message = core_error_message(hash.error());
      // rfind from position 0 matches only at the start, so this is a prefix test and the rest of
      // the message is left open. Without a prefix the whole text is known: the path and the words
      // of refuse_rename.
      if (c.message_start) EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << message;
      else EXPECT_EQ(message, art_.string() + ": the file is in use") << c.name;
      EXPECT_TRUE(read_all(art_) == before) << c.name;
      expect_no_temp_files();
    }
  }
}

TEST_F(WorktreeWrite, EntriesWithoutContentCannotBeWritten) {
  Repository repo = load();
  // The entry of a deletion: status D and no content, so there is nothing to build the document
  // from.
  const CommittedFile deleted{"cat.kra", "D", std::nullopt, false, std::nullopt, 0};
  auto written = in_pool([&] { return write_version_file(repo, deleted, art_, see_file(art_)); });
  auto built = in_pool([&] { return build_version_kra(repo, deleted); });
  for (const CoreError& error : {written.error(), built.error()}) {
    EXPECT_EQ(core_error_message(error), "file not tracked: cat.kra (no content)");
  }
}

TEST_F(WorktreeWrite, BuildsADocumentInMemory) {
  Repository repo = load();
  auto bytes = in_pool([&] { return build_version_kra(repo, v1_); });
  ASSERT_TRUE(bytes) << core_error_message(bytes.error());
  const fs::path built = work_ / "built.kra";
  test::write_all(built, *bytes);
  test::expect_same_document(built, story(1));
}

TEST_F(WorktreeWrite, SwitchMovesTheWorkingFolderBetweenStates) {
  struct Case {
    const char* name;
    bool from_v2, to_v1, to_v2;  // which states take part; none is the empty state
    bool file_after;
  };
  const Case cases[] = {
      {"same state", true, false, true, true},
      {"back a version", true, true, false, true},
      {"from nothing", false, true, false, true},
      {"to nothing", true, false, false, false},
  };
  for (const Case& c : cases) {
    put(story(2));
    Repository repo = load();
    const VersionState from = c.from_v2 ? state_of(v2_) : VersionState{};
    // to_v1 is looked at first, and neither flag gives the empty state; in the row "to nothing"
    // both are false, so the switch has to remove the file.
    const VersionState to = c.to_v1 ? state_of(v1_) : c.to_v2 ? state_of(v2_) : VersionState{};
    const uint64_t mtime = test::mtime_nanos(art_);
    const test::VerifyAtRename watch(repo);
    auto st = in_pool([&] { return switch_worktree(repo, from, to, see_file(art_)); });
    ASSERT_TRUE(st) << c.name << ": " << core_error_message(st.error());
    // The watch is asked only in rows that write v1 out; with the same state on both sides there
    // is no write for it to see.
    if (c.to_v1) {
      EXPECT_TRUE(watch.checked()) << c.name;
    }
    // Verifying of reads must be off again after the switch, or the handle would keep it for later
    // reads.
    EXPECT_FALSE(repo.objects().verifies_reads()) << c.name;
    EXPECT_EQ(fs::exists(art_), c.file_after) << c.name;
    EXPECT_EQ(repo.index().files.contains("cat.kra"), c.file_after) << c.name;
    if (c.to_v1) {
      test::expect_same_document(art_, story(1));
      const TrackedFile tracked = repo.index().files.at("cat.kra");
      EXPECT_EQ(tracked, (TrackedFile{content_hash(read_all(art_)), true, fs::file_size(art_), test::mtime_nanos(art_),
                                      false}));
    }
    if (c.to_v2 && c.from_v2) {
      EXPECT_EQ(test::mtime_nanos(art_), mtime) << "nothing is written";
    }
    expect_no_temp_files();
  }
}

TEST_F(WorktreeWrite, SwitchChecksTheRoomItNeedsFirst) {
  put(story(2));
  const Bytes before = read_all(art_);
  const uint64_t needed = v1_.original_size;
  struct Case {
    std::optional<uint64_t> free;
    bool ok;
  };
  // One byte too few is refused, the exact size is enough, and an unknown amount of free space
  // does not stop the switch.
  const Case cases[] = {{needed - 1, false}, {needed, true}, {std::nullopt, true}};
  for (const Case& c : cases) {
    put(story(2));
    Repository repo = load();
    test::TestEnv env;
    env.on_free_space = [&](const fs::path& folder) {
      EXPECT_EQ(folder, work_.path());
      return c.free;
    };
    repo.set_env(env);
    auto st = in_pool([&] { return switch_worktree(repo, state_of(v2_), state_of(v1_), see_file(art_)); });
    EXPECT_EQ(st.ok(), c.ok);
    // A switch that went through leaves v1 in the file, so the checks below are for the refused
    // one alone.
    if (c.ok) continue;
    EXPECT_EQ(core_error_message(st.error()), "not enough free disk space: this needs about " +
                                                  std::to_string(needed) + " bytes, " + std::to_string(needed - 1) +
                                                  " available");
    EXPECT_FALSE(repo.objects().verifies_reads());
    EXPECT_TRUE(read_all(art_) == before);
  }
}

TEST_F(WorktreeWrite, SwitchRefusesAHandleWithAHistoryNote) {
  Repository repo = load();
  // A note on the records is enough to refuse the switch; it comes back as the error's text, and
  // the working file stays at v2.
  test::records(repo).note = "opened without its history, for reading only";
  auto st = in_pool([&] { return switch_worktree(repo, state_of(v2_), state_of(v1_), see_file(art_)); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(CoreError::HistoryDamaged));
  EXPECT_EQ(st.error().text(), "opened without its history, for reading only");
  test::expect_same_document(art_, story(2));
}

TEST_F(WorktreeWrite, ACleanWorkingFolderIsRequired) {
  EXPECT_TRUE(require_clean_worktree(load()));
  put(story(3));
  const auto changed = require_clean_worktree(load());
  ASSERT_FALSE(changed);
  EXPECT_EQ(core_error_message(changed.error()), "unsaved changes: save or discard your work before switching branches");

  // The file on disk is still story 3, but with the index emptied nothing tracks it; that counts
  // as unsaved work too.
  Repository untracked = load();
  untracked.edit_index().files.clear();
  EXPECT_TRUE(require_clean_worktree(untracked).error().is(CoreError::UnsavedChanges));
}

}  // namespace
}  // namespace ptm

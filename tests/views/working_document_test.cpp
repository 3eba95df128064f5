/*
 * Tests how working documents are loaded through a process-wide memo with a single slot, and then
 * the diffs and lookups that draw on a repository's history. A load without take leaves its
 * document in the slot, and a load with take hands the document out and keeps nothing, so a file
 * list and the layer list after it share one read. An entry matches by path, size, last-write time
 * and low-memory flag, and is dropped after a delay. Since the memo outlives each test, the
 * fixture empties it before and after.
 */
#include "views/working_document.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/repository_access.h"
#include "views/file_diff_test_support.h"

namespace ptm {
namespace {

using namespace std::chrono_literals;
using test::committed;
using test::summary;

WorkingDocumentMemo& memo() { return WorkingDocumentMemo::instance(); }

class WorkingDocumentTest : public test::SavedDocumentsTest {
 protected:
  void SetUp() override {
    SavedDocumentsTest::SetUp();
    // No eviction while a test looks at the slot, unless the test asks for one.
    memo().set_eviction_delay(1h);
    empty_memo();
  }
  void TearDown() override {
    // The slot is emptied while the work directory is still there to hold the spare file. The
    // default delay is then put back, because the memo is shared with whatever runs next in this
    // process.
    empty_memo();
    memo().set_eviction_delay(WorkingDocumentMemo::kDefaultEvictionDelay);
    SavedDocumentsTest::TearDown();
  }

  // A load that misses with take empties the slot whatever it held.
  void empty_memo() {
    // The spare file has a path of its own and is loaded only with take, so it is never in the
    // slot and loading it is a miss each time.
    const std::filesystem::path spare = work_.path() / "spare.kra";
    test::write_all(spare, test::read_all(test::fixture("graya8.kra")));
    ASSERT_TRUE(load_working_document(spare, false, true));
    ASSERT_EQ(memo().held(), nullptr);
  }

  SharedWorkingDocument load_ok(const std::filesystem::path& path, bool low_memory, bool take) {
    auto document = load_working_document(path, low_memory, take);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a successful result. The test then goes on with a null document.
    EXPECT_TRUE(document) << core_error_message(document.error());
    return document ? *document : nullptr;
  }

  // Overwrites the working file with as many zero bytes, keeping its last-write time: a file that
  // no longer opens but that the memo's key cannot tell from the one it holds.
  void spoil_keeping_key(const std::filesystem::path& path) {
    // The time has to be read before the file is replaced and set again after the write, which
    // would otherwise leave a new one.
    const uint64_t mtime = test::mtime_nanos(path);
    const size_t size = std::filesystem::file_size(path);
    std::filesystem::remove(path);
    test::write_all(path, Bytes(size, 0));
    test::set_mtime(path, static_cast<int64_t>(mtime));
  }

  // Loads the repository anew on each call, so versions saved earlier in the test are seen. The
  // diff opens the working file with take, which is why the tests below find the slot empty
  // afterwards.
  Result<FileDiff> diff_working(std::string_view file = "cat.kra") {
    Repository repo = load();
    return diff_working_file(repo, file, false, {});
  }
};

TEST_F(WorkingDocumentTest, TheSlotFollowsItsStateTable) {
  const SharedWorkingDocument a = load_ok(art_, false, false);
  ASSERT_TRUE(a);
  EXPECT_EQ(memo().held(), a.get()) << "a miss without take stores the document";

  EXPECT_EQ(load_ok(art_, false, false), a) << "a hit without take shares the held document";
  EXPECT_EQ(memo().held(), a.get());
  // Built as text because joining with the path operator would put in a single separator.
  const std::filesystem::path doubled = work_.path().string() + "//cat.kra";
  EXPECT_EQ(load_ok(doubled, false, false), a) << "paths compare by their components";

  EXPECT_EQ(load_ok(art_, false, true), a) << "a hit with take hands the held document out";
  EXPECT_EQ(memo().held(), nullptr);

  const SharedWorkingDocument b = load_ok(art_, false, true);
  // The variable a still owns the first document, so the new one cannot reuse its address and a
  // different pointer does mean a second read.
  EXPECT_NE(b, a) << "a miss with take reads the file again";
  EXPECT_EQ(memo().held(), nullptr) << "and keeps nothing";

  // Failures leave the slot as it was.
  const SharedWorkingDocument c = load_ok(art_, false, false);
  auto missing = load_working_document(work_.path() / "missing.kra", false, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreError::IoAt);
  EXPECT_EQ(missing.error().path(), work_.path() / "missing.kra");
  const std::filesystem::path junk = work_.path() / "junk.kra";
  test::write_all(junk, "not an archive");
  // This load has take set, so it shows that a take which fails does not empty the slot either.
  auto unreadable = load_working_document(junk, false, true);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), CoreError::CorruptKra);
  EXPECT_EQ(memo().held(), c.get());
}

// Each change of the key makes the next load read the file again and store what it read.
TEST_F(WorkingDocumentTest, AChangedSizeTimeOrFlagIsAMiss) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> change;
    bool low_memory_after;
  };
  // One nanosecond is enough to make the time differ. In the last row the file stays untouched and
  // only the flag of the second load changes.
  const Case cases[] = {
      {"last-write time", [](const std::filesystem::path& p) { test::set_mtime(p, test::mtime_nanos(p) + 1); }, false},
      {"size at the same time",
       [](const std::filesystem::path& p) {
         // The old time is kept and put back after the swap, so that the size is left to tell the
         // two files apart.
         const uint64_t mtime = test::mtime_nanos(p);
         std::filesystem::remove(p);
         test::write_all(p, test::read_all(test::story(1)));
         test::set_mtime(p, static_cast<int64_t>(mtime));
       },
       false},
      {"low-memory flag", [](const std::filesystem::path&) {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Puts the same starting file in place for each row, because the size row replaces it with
    // another.
    put(test::fixture("basic-rgba8.kra"));
    const SharedWorkingDocument before = load_ok(art_, false, false);
    c.change(art_);
    const SharedWorkingDocument after = load_ok(art_, c.low_memory_after, false);
    ASSERT_TRUE(before && after);
    EXPECT_NE(after, before);
    EXPECT_EQ(after->low_memory(), c.low_memory_after);
    EXPECT_EQ(memo().held(), after.get());
  }
}

TEST_F(WorkingDocumentTest, ABackslashIsPartOfTheName) {
  std::filesystem::create_directories(work_.path() / "sub");
  const std::filesystem::path slash = work_.path() / "sub" / "cat.kra";
  const std::filesystem::path backslash = work_.path() / "sub\\cat.kra";
  for (const auto& p : {slash, backslash}) test::write_all(p, test::read_all(art_));
  // With equal bytes and equal times, the path is the only part of the key left to differ. On
  // POSIX systems a backslash is an ordinary character in a file name, so these are two files.
  test::set_mtime(backslash, static_cast<int64_t>(test::mtime_nanos(slash)));

  const SharedWorkingDocument a = load_ok(slash, false, false);
  EXPECT_NE(load_ok(backslash, false, false), a);
}

// The page's file list opens the document without take, its layer list right after takes it.
TEST_F(WorkingDocumentTest, TheLayerListReusesTheDocumentOfTheFileList) {
  put(test::story(2));
  ASSERT_TRUE(load_ok(art_, false, false));
  // From here on a real read fails, so a diff that succeeds must have used the held document.
  spoil_keeping_key(art_);

  auto first = diff_working();
  ASSERT_TRUE(first) << core_error_message(first.error());
  EXPECT_EQ(summary(*first), "art cat.kra A [added,added,added,added]");
  EXPECT_EQ(memo().held(), nullptr);

  // The document was taken, so a second layer list reads the file, which no longer opens.
  auto second = diff_working();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), CoreError::CorruptKra);
}

TEST_F(WorkingDocumentTest, TwoLayerListsReadTheFileTwice) {
  put(test::story(2));
  ASSERT_TRUE(diff_working());
  EXPECT_EQ(memo().held(), nullptr);
  // The first diff missed and stored nothing. Had it left its document in the slot, the unchanged
  // key would make the next diff succeed in spite of the zeroed file.
  spoil_keeping_key(art_);
  EXPECT_FALSE(diff_working());
  EXPECT_EQ(memo().held(), nullptr);
}

// A call for a file that another call is reading at that moment waits for that read and shares its
// document. The file is a pipe here: a second reader would take some of the bytes from the first,
// and both would fail.
TEST_F(WorkingDocumentTest, ACallDuringAReadOfTheSameFileSharesIt) {
  struct Case {
    const char* name;
    bool first_takes;
    bool second_takes;
    bool stored;
  };
  // The document stays in the slot only when neither call takes it. A take by either one leaves
  // the slot empty, whichever of them started the read.
  const Case cases[] = {
      {"the file list, then the layer list", false, true, false},
      {"the layer list, then the file list", true, false, false},
      {"two file lists", false, false, true},
  };
  const Bytes kra = test::read_all(art_);
  for (const Case& c : cases) {
    // Each row uses the same path, so an entry left over from an earlier row must not be there to
    // answer this one.
    empty_memo();
    const std::filesystem::path pipe = work_.path() / "pipe.kra";
    std::filesystem::remove(pipe);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Each thread writes only its own result, and the results are read after both joins, so they
    // need no lock.
    std::optional<Result<SharedWorkingDocument>> first, second;
    std::thread a([&] { first = load_working_document(pipe, false, c.first_takes); });
    std::this_thread::sleep_for(100ms);  // the first call now waits for a writer of the pipe
    std::thread b([&] { second = load_working_document(pipe, false, c.second_takes); });
    // Gives the second call time to find the first one's read under way before any bytes arrive.
    std::this_thread::sleep_for(100ms);
    {
      // Opening the writing end waits until a reader has the pipe open, so the bytes cannot be
      // sent too early.
      const int fd = ::open(pipe.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      // A write to a pipe may accept fewer bytes than offered, so the loop goes on from where the
      // last one stopped. Closing the descriptor afterwards gives the reader its end of file.
      for (size_t at = 0; at < kra.size();) {
        const ssize_t n = ::write(fd, kra.data() + at, kra.size() - at);
        ASSERT_GT(n, 0);
        at += static_cast<size_t>(n);
      }
      ::close(fd);
    }
    a.join();
    b.join();
    ASSERT_TRUE(*first) << c.name << ": " << core_error_message(first->error());
    ASSERT_TRUE(*second) << c.name << ": " << core_error_message(second->error());
    EXPECT_EQ(first->value(), second->value()) << c.name;
    EXPECT_EQ(memo().held(), c.stored ? first->value().get() : nullptr) << c.name;
  }
}

TEST_F(WorkingDocumentTest, AStoredEntryIsReleasedAfterTheDelay) {
  // Set before the load, so that the entry stored next is given the short delay and not the hour
  // from SetUp.
  memo().set_eviction_delay(20ms);
  const SharedWorkingDocument a = load_ok(art_, false, false);
  EXPECT_TRUE(load_ok(art_, false, false) == a);  // a hit in between changes nothing
  // The limit is far above the 20 ms delay so that a slow machine does not fail the test; the loop
  // ends as soon as the slot is empty.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (memo().held() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(memo().held(), nullptr);
  EXPECT_TRUE(a->size() > 0) << "a document handed out outlives its entry";
}

TEST_F(WorkingDocumentTest, AnEarlierEntrysTimerLeavesALaterEntryAlone) {
  const SharedWorkingDocument x = load_ok(art_, false, false);
  // Moving the time by one nanosecond makes the next load a miss, so y takes the place of x in the
  // slot.
  test::set_mtime(art_, test::mtime_nanos(art_) + 1);
  const SharedWorkingDocument y = load_ok(art_, false, false);
  ASSERT_EQ(memo().held(), y.get());

  // With no delay to wait for, the eviction has happened by the time the call returns, which the
  // checks right after it rely on.
  memo().set_eviction_delay(0ns);
  // The weak reference names the entry that a timer was started for. The slot now holds y, so a
  // call on behalf of x must do nothing, while the call for y empties it.
  evict_working_document_memo(std::weak_ptr<const ParsedKra>(x));
  EXPECT_EQ(memo().held(), y.get());
  evict_working_document_memo(std::weak_ptr<const ParsedKra>(y));
  EXPECT_EQ(memo().held(), nullptr);

  // A reference whose document is gone names no entry, not even one stored at the same address.
  // The entry's own timer must not empty the memo meanwhile, so the eviction is asked for directly.
  memo().set_eviction_delay(1h);
  // The load takes the document and nothing else owns it, so it is destroyed at the end of this
  // statement and the weak reference has expired.
  std::weak_ptr<const ParsedKra> gone = load_ok(art_, false, true);
  ASSERT_TRUE(gone.expired());
  const SharedWorkingDocument z = load_ok(art_, false, false);
  memo().evict(gone);
  EXPECT_EQ(memo().held(), z.get());
}

TEST_F(WorkingDocumentTest, TheWorkingFileIsComparedWithTheCurrentTip) {
  struct Case {
    const char* what;
    std::vector<int> saved;  // story versions saved before the working file is put in place
    int working;
    bool low_memory;
    std::string branch;  // the current branch; empty: as saved
    std::string want;
  };
  // Without an earlier version to compare with, each layer counts as added and the file has status
  // A. That holds for a file never saved and also for a current branch that has no tip, even
  // though version 1 was saved on another branch.
  const Case cases[] = {
      {"never saved", {}, 2, false, "", "art cat.kra A [added,added,added,added]"},
      {"saved before", {1}, 2, false, "", "art cat.kra M [unchanged,unchanged,unchanged,modified]"},
      {"saved before, low memory", {1}, 2, true, "", "art cat.kra M [unchanged,unchanged,unchanged,modified]"},
      {"a current branch without a tip", {1}, 2, false, "elsewhere", "art cat.kra A [added,added,added,added]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row needs a new repository, since a version saved by one row would become the earlier
    // state of the next.
    std::filesystem::remove_all(repo_dir());
    create();
    for (int n : c.saved) save_fixture(test::story(n));
    put(test::story(c.working));
    Repository repo = load();
    // The flag is set on the loaded repository, the one the diff is given. The row expects the
    // same summary as its counterpart without it.
    test::records(repo).config.low_memory_diff = c.low_memory;
    if (!c.branch.empty()) repo.edit_branches().current = c.branch;
    auto diff = diff_working_file(repo, "cat.kra", false, {});
    ASSERT_TRUE(diff) << core_error_message(diff.error());
    EXPECT_EQ(summary(*diff), c.want);
  }
}

TEST_F(WorkingDocumentTest, AWorkingFileThatCannotBeReachedFails) {
  struct Case {
    const char* file;
    CoreError::Kind want;
  };
  // A path that leads out of the work directory, an absolute path and an empty one are refused as
  // paths, whether or not a file exists there. A missing file inside the directory passes that
  // check and fails when it is read.
  const Case cases[] = {
      {"../cat.kra", CoreError::UnsafePath},
      {"/etc/passwd", CoreError::UnsafePath},
      {"", CoreError::UnsafePath},
      {"missing.kra", CoreError::IoAt},
  };
  for (const Case& c : cases) {
    auto diff = diff_working(c.file);
    ASSERT_FALSE(diff) << c.file;
    EXPECT_EQ(diff.error().kind(), c.want) << c.file << ": " << core_error_message(diff.error());
  }
}

TEST_F(WorkingDocumentTest, ASavedVersionIsComparedWithItsParentsEntry) {
  const CommittedFile v1 = save_fixture(test::story(1));
  const CommittedFile v2 = save_fixture(test::story(2));
  Repository repo = load();
  struct Case {
    const char* what;
    CommittedFile later;
    std::optional<CommittedFile> earlier;
    std::string want;  // the summary, or the error message
  };
  // The letter is the later entry's own status, while the layer states come from the comparison.
  // So version 2 keeps M even when the parent has no entry or one without content, and all its
  // layers are then added. If the later entry itself has no content, there is nothing to show and
  // the call fails.
  const Case cases[] = {
      {"with the parent's entry", v2, v1, "art cat.kra M [unchanged,unchanged,unchanged,modified]"},
      {"the parent lacks the file", v2, std::nullopt, "art cat.kra M [added,added,added,added]"},
      {"the parent's entry has no content", v2, committed("cat.kra", "D", std::nullopt),
       "art cat.kra M [added,added,added,added]"},
      {"no content", committed("cat.kra", "D", std::nullopt), v1, "file not tracked: cat.kra (no content)"},
  };
  for (const Case& c : cases) {
    auto diff = diff_committed_file(repo, c.later, c.earlier ? &*c.earlier : nullptr, false, {});
    EXPECT_EQ(diff ? summary(*diff) : core_error_message(diff.error()), c.want) << c.what;
  }
  auto missing = diff_committed_file(repo, committed("cat.kra", "M", std::string(64, '0')), &v1, false, {});
  EXPECT_FALSE(missing);
}

TEST_F(WorkingDocumentTest, TheLastSavedEntryIsTheCurrentTipsOne) {
  Repository empty = load();
  EXPECT_FALSE(last_committed_file(empty, "cat.kra")) << "no version yet";

  const CommittedFile v1 = save_fixture(test::story(1));
  Repository saved = load();
  EXPECT_EQ(last_committed_file(saved, "cat.kra"), v1);
  EXPECT_FALSE(last_committed_file(saved, "Cat.kra")) << "paths match exactly";
  // Points the current branch at an id that no commit has, so the lookup must return nothing
  // instead of falling back to the newest commit.
  saved.edit_branches().branches[saved.branches().current] = "000000000000";
  EXPECT_FALSE(last_committed_file(saved, "cat.kra")) << "a tip the history lacks";

  save_deletion();
  EXPECT_FALSE(last_committed_file(load(), "cat.kra")) << "deleted on the tip";

  // The record is made from the path alone, with no repository passed in: a text record with
  // status M and no lines.
  EXPECT_EQ(summary(file_status_record("cat.kra")), "text cat.kra M");
  EXPECT_TRUE(file_status_record("cat.kra").lines.empty());
}

TEST_F(WorkingDocumentTest, TheLayerTextOfAVersionIsItsMaindoc) {
  save_fixture(test::story(1));
  // A copy, because last_commit_ stands for another version after the next save.
  const Commit first = last_commit_;
  save_bytes(test::with_members(test::story(2), {}, "maindoc.xml"));
  const Commit without_maindoc = last_commit_;
  save_deletion();
  Repository repo = load();
  // The deletion was saved last, so it is the final commit of the loaded history. It has to be
  // picked out before the hand-made commit is appended, and it is copied because appending may
  // move the stored commits.
  const Commit deleted = repo.commits().back();
  // A version whose entry for the file kept no content without deleting it.
  Commit hollow = test::make_commit("hollow000000", "hollow");
  hollow.parents = {first.id};
  hollow.files = {committed("cat.kra", "M", std::nullopt)};
  repo.append_commit(hollow);

  auto text = layer_change_job(repo, "cat.kra", first.id);
  ASSERT_TRUE(text) << core_error_message(text.error());
  EXPECT_TRUE(*text == test::members_of(test::story(1)).bytes.at("maindoc.xml"));

  struct Case {
    std::string file, id, want;
  };
  // The rows tell apart a version that does not exist, a version with no entry to read for the
  // file, an entry whose content is absent, and content without a maindoc. The suffix (deleted)
  // comes with the entry that has no content, while the version made by the deletion gives the
  // plain message.
  const Case cases[] = {
      {"cat.kra", "nosuchid0000", "no such commit: nosuchid0000"},
      {"other.kra", first.id, "file not tracked: other.kra"},
      {"cat.kra", deleted.id, "file not tracked: cat.kra"},
      {"cat.kra", "hollow000000", "file not tracked: cat.kra (deleted)"},
      {"cat.kra", without_maindoc.id, core_error_message(no_maindoc_error())},
  };
  for (const Case& c : cases) {
    auto got = layer_change_job(repo, c.file, c.id);
    ASSERT_FALSE(got) << c.file << " " << c.id;
    EXPECT_EQ(core_error_message(got.error()), c.want);
  }
  // The last row compares with this function's own message, so the error's kind and text are fixed
  // separately here.
  EXPECT_EQ(no_maindoc_error().kind(), CoreError::CorruptKra);
  EXPECT_EQ(no_maindoc_error().text(), "no maindoc.xml");
}

}  // namespace
}  // namespace ptm

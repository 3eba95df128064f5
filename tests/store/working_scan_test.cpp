/*
 * Runs scan_working_tree over a repository with one document and checks both what it reports and
 * whether it had to read the file. A tracked file is taken as unchanged when size and time match
 * its entry and it is older than index.json. Failing that, a scan without contents may use the
 * digest cached in worktree.json, and otherwise the file is hashed. The tests steer this by
 * setting file times, and detect a read by swapping bytes under an unchanged time or by looking
 * for a digest in the result.
 */
#include "store/working_scan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "foundation/content_hash.h"
#include "foundation/time_text.h"
#include "records/repo_records.h"
#include "repo_test_support.h"
#include "support/repository_access.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;
using test::mtime_nanos;
using test::set_mtime;
using test::write_all;

// File times are handled in nanoseconds, so a minute is 60000000000.
constexpr int64_t kSecond = 1000000000;
constexpr int64_t kMinute = 60 * kSecond;

class WorkingScan : public test::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    create();
    // A file last written an hour ago, so the index and the cache, written now, are newer.
    set_mtime(art_, unix_nanos_now() - 60 * kMinute);
    digest_ = content_hash(test::read_all(art_));
  }

  // Changes the handle alone; index.json on disk keeps its content and time. Size and time are
  // taken from the file as it is now, so only the hash or the partial flag can make the entry
  // disagree with it.
  Repository repo_tracking(std::string hash, bool partial = false) {
    Repository repo = load();
    repo.edit_index().files["cat.kra"] =
        TrackedFile{std::move(hash), true, fs::file_size(art_), mtime_nanos(art_), partial};
    return repo;
  }
  Repository repo_tracking_current(bool partial = false) { return repo_tracking(digest_, partial); }

  // Turns an error into a test failure and an empty list. Tests that expect an error therefore
  // call scan_working_tree themselves.
  std::vector<FileChange> scan(const Repository& repo, bool with_content) {
    auto changes = scan_working_tree(repo, with_content);
    if (!changes) {
      ADD_FAILURE() << core_error_message(changes.error());
      return {};
    }
    return std::move(*changes);
  }

  // Puts other bytes of the same size into the file and keeps its time: a scan that still finds
  // the file unchanged cannot have read it.
  void swap_content_keep_time() {
    // Read before the write, which would move the time.
    const uint64_t mtime = mtime_nanos(art_);
    Bytes bytes = test::read_all(art_);
    // The XOR changes every byte and keeps the count: 0x00 becomes 0x5a. A second call would bring
    // the old content back.
    for (auto& b : bytes) b = static_cast<uint8_t>(b ^ 0x5a);
    write_all(art_, bytes);
    set_mtime(art_, static_cast<int64_t>(mtime));
  }

  // With the index older than the file, matching size and time prove nothing, because the file may
  // have been written again after the index was.
  void make_index_older_than_the_file() { set_mtime(file("index.json"), static_cast<int64_t>(mtime_nanos(art_)) - kSecond); }

  // Gives nothing both when the cache is missing and when it can't be parsed.
  std::optional<Worktree> cached() const {
    if (!fs::exists(file("worktree.json"))) return std::nullopt;
    const Bytes bytes = test::read_all(file("worktree.json"));
    auto parsed = parse_json<Worktree>(as_text(bytes));
    if (!parsed) return std::nullopt;
    return *parsed;
  }

  // Digest of the file as SetUp left it. It is not updated when a test changes the content.
  std::string digest_;
};

TEST_F(WorkingScan, AnUnchangedFileIsRecognisedWithoutReadingIt) {
  const Repository repo = repo_tracking_current();
  swap_content_keep_time();
  for (const bool with_content : {false, true}) EXPECT_TRUE(scan(repo, with_content).empty()) << with_content;
  // Nothing was hashed, so there was no digest to cache.
  EXPECT_FALSE(fs::exists(file("worktree.json")));
}

TEST_F(WorkingScan, TheDigestCacheIsWrittenByAPlainScanAndTrustedByTheNext) {
  const Repository repo = repo_tracking_current();
  // Same size and time, but not older than index.json: the quick match does not hold.
  set_mtime(file("index.json"), static_cast<int64_t>(mtime_nanos(art_)));
  // The file is read here. Its digest equals the entry's, so no change is reported, but the digest
  // is cached for the next scan.
  EXPECT_TRUE(scan(repo, false).empty());
  const Worktree expected{"cat.kra", fs::file_size(art_), mtime_nanos(art_), digest_};
  EXPECT_EQ(cached(), expected);
  EXPECT_EQ(test::text_of(file("worktree.json")), to_json(expected));

  // The cached digest no longer fits the bytes, so an empty result can come only from the cache.
  swap_content_keep_time();
  EXPECT_TRUE(scan(repo, false).empty()) << "the cache was not trusted";

  // A scan with contents reads the file itself and leaves the cache alone.
  const uint64_t cache_time = mtime_nanos(file("worktree.json"));
  const auto changes = scan(repo, true);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].status, FileStatus::Modified);
  EXPECT_EQ(changes[0].hash, content_hash(test::read_all(art_)));
  EXPECT_EQ(changes[0].contents, test::read_all(art_));
  EXPECT_EQ(changes[0].size, fs::file_size(art_));
  EXPECT_EQ(changes[0].mtime, mtime_nanos(art_));
  EXPECT_EQ(cached(), expected);
  EXPECT_EQ(mtime_nanos(file("worktree.json")), cache_time);
}

// With the entry's hash other than the file's digest, a hashed scan reports "M" with the digest
// and a scan that trusted the cache reports "M" without one.
TEST_F(WorkingScan, TheCacheIsTrustedOnlyForTheSamePathSizeAndTimeAndWhenNewer) {
  const Repository repo = repo_tracking(std::string(64, '0'));
  // Rules out the quick match, leaving the decision to the cache.
  make_index_older_than_the_file();
  const uint64_t size = fs::file_size(art_), mtime = mtime_nanos(art_);
  const Worktree good{"cat.kra", size, mtime, digest_};
  struct Case {
    const char* name;
    std::string content;
    // False gives the cache exactly the file's own time, an offset of 0, which must already count
    // as not newer.
    bool newer_than_file;
    bool trusted;
  };
  const Case cases[] = {
      {"matching", to_json(good), true, true},
      {"other path", to_json(Worktree{"dog.kra", size, mtime, digest_}), true, false},
      {"other size", to_json(Worktree{"cat.kra", size + 1, mtime, digest_}), true, false},
      {"other time", to_json(Worktree{"cat.kra", size, mtime + 1, digest_}), true, false},
      {"older than the file", to_json(good), false, false},
      {"not json", "{\"rel\":", true, false},
      {"a key missing", R"({"rel":"cat.kra","size":1,"mtime":2})", true, false},
  };
  // The scan replaces a cache it did not trust, so the file is written anew for each case.
  for (const auto& c : cases) {
    write_all(file("worktree.json"), c.content);
    set_mtime(file("worktree.json"), static_cast<int64_t>(mtime) + (c.newer_than_file ? kSecond : 0));
    const auto changes = scan(repo, false);
    ASSERT_EQ(changes.size(), 1u) << c.name;
    EXPECT_EQ(changes[0].status, FileStatus::Modified) << c.name;
    EXPECT_EQ(changes[0].hash, c.trusted ? "" : digest_) << c.name;
    EXPECT_EQ(cached(), good) << c.name << ": the cache names the current file afterwards";
  }
}

TEST_F(WorkingScan, ANeverSavedFileIsReportedAndReadOnlyWhenContentsAreAsked) {
  const Repository repo = load();
  const auto plain = scan(repo, false);
  ASSERT_EQ(plain.size(), 1u);
  // With no index entry there is nothing to compare against, so size and time are reported and the
  // hash stays empty.
  EXPECT_EQ(plain[0], (FileChange{"cat.kra", FileStatus::Unsaved, "", std::nullopt, fs::file_size(art_),
                                  mtime_nanos(art_), false}));
  const auto full = scan(repo, true);
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0].status, FileStatus::Unsaved);
  EXPECT_EQ(full[0].hash, digest_);
  EXPECT_EQ(full[0].contents, test::read_all(art_));
  // Neither scan cached a digest: the plain one computed none, and one with contents leaves the
  // cache alone.
  EXPECT_FALSE(fs::exists(file("worktree.json")));

  auto status = load_index_status(repo);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (std::vector<std::pair<std::string, std::string>>{{"cat.kra", "U"}}));
}

TEST_F(WorkingScan, APartialEntryIsChangedUnlessAReadShowsTheSameDigest) {
  // Size and time match the file, but they can't settle a partial entry. The plain scan reports it
  // as modified without a hash; reading the contents finds the same digest and clears it.
  const Repository same = repo_tracking_current(true);
  const auto plain = scan(same, false);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].status, FileStatus::Modified);
  EXPECT_EQ(plain[0].hash, "");
  EXPECT_TRUE(scan(same, true).empty());

  const Repository other = repo_tracking(std::string(64, '0'), true);
  const auto read = scan(other, true);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].status, FileStatus::Modified);
  EXPECT_EQ(read[0].hash, digest_);
}

TEST_F(WorkingScan, AnEmptyFileFromBefore1970IsAlwaysHashed) {
  write_all(art_, "");
  // A time before 1970 is negative and is reported as 0. The entries below also hold size 0 and
  // time 0, so they would match this file by numbers alone, whatever its content.
  set_mtime(art_, -5 * kSecond);
  for (const bool matches : {true, false}) {
    Repository repo = load();
    repo.edit_index().files["cat.kra"] =
        TrackedFile{matches ? content_hash(Bytes{}) : std::string(64, '0'), true, 0, 0, false};
    const auto changes = scan(repo, false);
    if (matches) {
      EXPECT_TRUE(changes.empty());
      continue;
    }
    ASSERT_EQ(changes.size(), 1u);
    // A filled hash shows that neither the quick match nor a digest cached by the first round was
    // used.
    EXPECT_EQ(changes[0].hash, content_hash(Bytes{}));
    EXPECT_EQ(changes[0].mtime, 0u);
  }
}

TEST_F(WorkingScan, AFileThatIsNotThereIsDeletedWhenTrackedAndNothingOtherwise) {
  struct Case {
    const char* name;
    std::string relpath;
    void (*make)(const fs::path& art);
    bool folder_is_the_file = false;  // the artwork's folder is the file cat.kra
  };
  const Case cases[] = {
      {"removed", "cat.kra", [](const fs::path& art) { fs::remove(art); }},
      {"a folder", "cat.kra", [](const fs::path& art) { fs::create_directory(art); }},
      {"a dangling link", "cat.kra", [](const fs::path& art) { fs::create_symlink(art.string() + ".gone", art); }},
      {"under a file", "inner.kra", [](const fs::path& art) { write_all(art, "x"); }, true},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left; a link is removed without touching its target. For the
    // first case the file is then already gone, and fs::remove accepts that.
    fs::remove_all(art_);
    c.make(art_);
    for (const bool tracked : {true, false}) {
      Repository repo = load();
      // The path becomes cat.kra/inner.kra with cat.kra a plain file, so nothing can exist there.
      // That must count as not there, not as an error.
      if (c.folder_is_the_file) test::records(repo).work_dir = art_;
      test::records(repo).doc_meta.relpath = c.relpath;
      if (tracked) repo.edit_index().files[c.relpath] = TrackedFile{digest_, true, 5, 6, false};
      for (const bool with_content : {false, true}) {
        const auto changes = scan(repo, with_content);
        if (!tracked) {
          EXPECT_TRUE(changes.empty()) << c.name;
          continue;
        }
        ASSERT_EQ(changes.size(), 1u) << c.name;
        // Size and time are 0, not the 5 and 6 of the index entry: a deleted file has none to
        // report.
        EXPECT_EQ(changes[0], (FileChange{c.relpath, FileStatus::Deleted, "", std::nullopt, 0, 0, false})) << c.name;
      }
    }
  }
}

TEST_F(WorkingScan, AFileThatCannotBeInspectedOrReadFailsTheScan) {
  // A link that loops: the file is there in some form, so it must not be taken for deleted.
  fs::remove(art_);
  // The link points to itself, so following it fails with an error other than "not found". That
  // sets it apart from the dangling link, which counts as deleted.
  fs::create_symlink(art_, art_);
  for (const bool tracked : {true, false}) {
    Repository repo = load();
    if (tracked) repo.edit_index().files["cat.kra"] = TrackedFile{digest_, true, 5, 6, false};
    auto changes = scan_working_tree(repo, false);
    ASSERT_FALSE(changes) << tracked;
    EXPECT_TRUE(changes.error().is(CoreError::IoAt));
    EXPECT_EQ(changes.error().path(), art_);
  }

  // A regular file whose reads fail.
  Repository repo = load();
  // On Linux this is a regular file, but reading it from the start fails because nothing is mapped
  // at address 0. Its size shows as 0 against 1 in the entry, so the scan can't settle the matter
  // without reading.
  test::records(repo).work_dir = "/proc/self";
  test::records(repo).doc_meta.relpath = "mem";
  repo.edit_index().files["mem"] = TrackedFile{digest_, true, 1, 1, false};
  for (const bool with_content : {false, true}) {
    auto changes = scan_working_tree(repo, with_content);
    ASSERT_FALSE(changes) << with_content;
    EXPECT_TRUE(changes.error().is(CoreError::IoAt));
    EXPECT_EQ(changes.error().path(), fs::path("/proc/self/mem"));
  }

}

// The document is named by its file name alone; a doc.json naming anything else, a file in a folder
// below the artwork's or behind a link there included, is not looked at.
TEST_F(WorkingScan, ARelpathThatIsNoSingleFileNameIsRefused) {
  // The file in the subfolder really exists, so the refusal is not due to a missing file.
  fs::create_directories(work_ / "keep");
  write_all(work_ / "keep" / "cat.kra", "x");
  // Even "./cat.kra", which leads to the document itself, is refused, and a backslash is refused
  // although Linux allows it in a file name.
  for (const char* relpath : {"../cat.kra", "keep/cat.kra", "keep\\cat.kra", "cat.kra/", "./cat.kra", ""}) {
    Repository repo = load();
    test::records(repo).doc_meta.relpath = relpath;
    auto unsafe = scan_working_tree(repo, false);
    ASSERT_FALSE(unsafe) << relpath;
    EXPECT_EQ(core_error_message(unsafe.error()), "unsafe path outside the repository: " + std::string(relpath));
  }
}

TEST_F(WorkingScan, ALeftoverTemporaryFileGoesOnlyAfterAnHour) {
  const fs::path temp = work_ / "cat.kra.ptmtmp";
  struct Case {
    int64_t age;
    bool removed;
  };
  // The limit is tested a minute to either side. The age of -10 minutes puts the time in the
  // future, which must not be taken for a very old file.
  const Case cases[] = {{59 * kMinute, false}, {61 * kMinute, true}, {-10 * kMinute, false}};
  // Built before the document is removed below, because repo_tracking reads its size and time.
  const Repository repo = repo_tracking(digest_);
  for (const bool file_there : {true, false}) {
    if (!file_there) fs::remove(art_);
    for (const auto& c : cases) {
      write_all(temp, "half a document");
      set_mtime(temp, unix_nanos_now() - c.age);
      (void)scan(repo, false);
      EXPECT_EQ(fs::exists(temp), !c.removed) << c.age / kMinute << " minutes, file there: " << file_there;
    }
  }
}

// Hashing half a gigabyte takes seconds.
TEST_F(WorkingScan, AFileAboveTheContentLimitIsHashedButNotHandedOver) {
  if (!std::getenv("PTM_SLOW_TESTS")) GTEST_SKIP() << "set PTM_SLOW_TESTS=1 to run";
  {
    // Sparse: takes no disk space, reads as zeros.
    std::error_code ec;
    // One byte over the limit is the smallest size whose contents are withheld.
    fs::resize_file(art_, kScanContentMaxBytes + 1, ec);
    ASSERT_FALSE(ec);
  }
  const Repository repo = load();
  const auto changes = scan(repo, true);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].status, FileStatus::Unsaved);
  // Contents can be missing even though they were asked for, so a caller must check before using
  // them. The hash and size are still filled in.
  EXPECT_FALSE(changes[0].contents);
  EXPECT_TRUE(is_content_hash_text(changes[0].hash));
  EXPECT_EQ(changes[0].size, kScanContentMaxBytes + 1);
}

}  // namespace
}  // namespace ptm

/*
 * Parses, appends to and rewrites a commit log that holds one JSON record per line, working on
 * real files in temporary folders. A typical test writes a log, builds a LogState whose count says
 * how many of its commits are already on disk, saves, and compares the file's text, the state and
 * the dated copies. The expected text comes from commit_json, so these tests pin down the log's
 * layout and not the record's format. State carries over from save to save: the count decides
 * where an append starts, and history_rewritten turns the next save into a full replacement.
 */
#include "records/commit_log.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "foundation/time_text.h"
#include "record_test_support.h"
#include "support/test_support.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;
using test::read_all;
using test::TempDir;
using test::text_of;
using test::write_all;

// The fields depend on the id alone, so line_of with the same id predicts the exact bytes a save
// writes for this commit.
Commit make_commit(const std::string& id) {
  Commit c;
  c.id = id;
  c.hash = id;
  c.message = "v " + id;
  c.author = "ann";
  c.timestamp = "2024-05-01T09:30:00Z";
  c.branch = "main";
  return c;
}

std::string line_of(const std::string& id) {
  std::string out;
  commit_json(make_commit(id), out);
  return out + "\n";
}

// Matches on prefix and suffix, so a copy is found whatever stamp it carries. Directory order is
// unspecified, so callers check the count before they look at an entry.
std::vector<fs::path> dated_copies(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("commits.log.") && name.ends_with(".bak")) out.push_back(e.path());
  }
  return out;
}

// A handle's view of its log, as the repository keeps it.
struct LogState {
  std::vector<Commit> commits;
  // Tests fill this by position: first the number of commits on disk, then the flags. With the
  // flags left out, a save appends.
  CommitLogState state;

  Status save(const fs::path& dir) { return save_commits_log(dir, commits, state); }
};

TEST(CommitLog, ReadsLinesNumbersTheUnreadableOnesAndSpotsATornTail) {
  const std::string good = line_of("a");
  const std::string good_no_lf = good.substr(0, good.size() - 1);
  struct Case {
    const char* what;
    std::string bytes;
    size_t commits;
    // Counted from 1, with blank lines included in the counting.
    std::vector<uint64_t> numbers;
    bool torn;
  };
  const Case cases[] = {
      {"empty", "", 0, {}, false},
      {"only blank lines", "\n  \n\t\r\n\f\n", 0, {}, false},
      {"good, blank, blanks, bad", good + "\n   \n{\"id\":\n", 1, {}, true},
      {"bad line 1, good line 2", "{bad\n" + good, 1, {1}, false},
      {"good, bad, bad", good + "nope\n{\n", 1, {2}, true},
      {"bad last line without line feed", good + good_no_lf.substr(0, 20), 1, {}, true},
      {"torn tail followed by blank lines", good + "{\"id\"\n\n \n", 1, {}, true},
      {"vertical tab is not blank", good + "\v\n" + good, 2, {2}, false},
      {"form feed line is blank", good + "\f\n" + good, 2, {}, false},
      {"CR LF line ends", good_no_lf + "\r\n" + good_no_lf + "\r\n", 2, {}, false},
      {"every line unreadable", "x\ny\nz\n", 0, {1, 2}, true},
      {"numbers count blank lines", "\n\nx\n" + good + "\ny\n" + good, 2, {3, 6}, false},
  };
  for (const auto& c : cases) {
    const CommitLogRead r = parse_commits_log(c.bytes);
    EXPECT_EQ(r.commits.size(), c.commits) << c.what;
    EXPECT_EQ(r.unreadable_lines, c.numbers) << c.what;
    EXPECT_EQ(r.torn_tail, c.torn) << c.what;
  }
  // The table compares counts only; this checks that commits keep the order of their lines.
  const CommitLogRead two = parse_commits_log(line_of("a") + line_of("b"));
  ASSERT_EQ(two.commits.size(), 2u);
  EXPECT_EQ(two.commits[0].id, "a");
  EXPECT_EQ(two.commits[1].id, "b");
}

TEST(CommitLog, AppendsOnlyWhatIsNotOnDiskYet) {
  TempDir dir;
  const fs::path log = dir / "commits.log";
  LogState s;
  // Nothing new: no file is created.
  ASSERT_TRUE(s.save(dir.path()));
  EXPECT_FALSE(fs::exists(log));

  write_all(log, "");
  s.commits = {make_commit("a"), make_commit("b")};
  ASSERT_TRUE(s.save(dir.path()));
  EXPECT_EQ(s.state.commits_on_disk, 2u);
  EXPECT_EQ(text_of(log), line_of("a") + line_of("b"));

  // With the count equal to the number of commits there is nothing to write, and even the
  // modification time must stay as it was.
  const auto before = fs::last_write_time(log);
  ASSERT_TRUE(s.save(dir.path()));
  EXPECT_EQ(fs::last_write_time(log), before);

  s.commits.push_back(make_commit("c"));
  ASSERT_TRUE(s.save(dir.path()));
  EXPECT_EQ(text_of(log), line_of("a") + line_of("b") + line_of("c"));
  // Dated copies belong to rewrites, so three saves that only append leave none.
  EXPECT_TRUE(dated_copies(dir.path()).empty());
}

TEST(CommitLog, AppendAfterAnUnterminatedLastLineStartsAFreshLine) {
  TempDir dir;
  const fs::path log = dir / "commits.log";
  // A write cut short right before its line feed leaves a readable record without one.
  const std::string a = line_of("a");
  write_all(log, a.substr(0, a.size() - 1));
  CommitLogRead loaded = parse_commits_log(text_of(log));
  // The record is whole although its line feed is missing, so it is not torn and the next save
  // appends rather than rewrites.
  ASSERT_FALSE(loaded.torn_tail);
  LogState s{loaded.commits, {loaded.commits.size()}};
  s.commits.push_back(make_commit("b"));
  ASSERT_TRUE(s.save(dir.path()));
  // Had b been written directly behind a, both would share one line, which does not parse as one
  // record.
  const CommitLogRead again = parse_commits_log(text_of(log));
  EXPECT_EQ(again.commits.size(), 2u);
  EXPECT_TRUE(again.unreadable_lines.empty());
  EXPECT_FALSE(again.torn_tail);
}

// A write that fails part-way is cut back, so no partial record is left for the next append to
// run into; the count stays and the same commits are written again by the next save.
TEST(CommitLog, FailedAppendLeavesTheLogAsItWas) {
  TempDir dir;
  const fs::path log = dir / "commits.log";
  const std::string before = line_of("a");
  write_all(log, before);
  // A count of 1 makes b and c the pending commits.
  LogState s{{make_commit("a"), make_commit("b"), make_commit("c")}, {1}};

  // Let the file grow by only a few bytes: the write stops part-way with EFBIG.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  // By default SIGXFSZ ends the process at the size limit; while it is ignored, the write returns
  // an error instead.
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  // Only the soft limit is lowered, so it can be raised again afterwards without privileges. Ten
  // spare bytes are too few for b's record.
  small.rlim_cur = before.size() + 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const Status failed = s.save(dir.path());
  // Limit and handler are put back before the first assertion, because a failing ASSERT returns at
  // once and would leave them in force for later tests.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(CoreError::IoAt));
  EXPECT_EQ(failed.error().path(), log);
  EXPECT_EQ(s.state.commits_on_disk, 1u);
  EXPECT_EQ(text_of(log), before);

  ASSERT_TRUE(s.save(dir.path()));
  EXPECT_EQ(text_of(log), line_of("a") + line_of("b") + line_of("c"));
  EXPECT_EQ(s.state.commits_on_disk, 3u);
}

TEST(CommitLog, AppendThatCannotOpenTheLogKeepsTheCount) {
  TempDir dir;
  // A folder in the log's place cannot be opened for writing, whatever rights the user has.
  fs::create_directory(dir / "commits.log");
  LogState s{{make_commit("a")}, {0}};
  const Status st = s.save(dir.path());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(CoreError::IoAt));
  EXPECT_EQ(s.state.commits_on_disk, 0u);
}

TEST(CommitLog, RewriteKeepsTheOldLogAsOneDatedCopyPerSecond) {
  // Two rewrites must fall within one second; try again if a second boundary came between.
  for (int attempt = 0; attempt < 5; ++attempt) {
    TempDir dir;
    const fs::path log = dir / "commits.log";
    const std::string original = line_of("a") + line_of("b") + "garbage\n";
    write_all(log, original);
    // Taken before the first rewrite and compared after the second: if it is unchanged, both fell
    // within the same second.
    const std::string stamp = file_stamp();
    // The count of 2 exceeds the single commit held. A rewrite does not rely on it and sets it to
    // 1 afterwards.
    LogState s{{make_commit("a")}, {2, true, true}};
    ASSERT_TRUE(s.save(dir.path()));
    EXPECT_FALSE(s.state.history_rewritten);
    EXPECT_FALSE(s.state.branches_first);
    EXPECT_EQ(s.state.commits_on_disk, 1u);
    EXPECT_EQ(text_of(log), line_of("a"));

    s.commits.clear();
    // A rewrite with no commits leaves an empty log behind rather than removing the file.
    s.state.history_rewritten = true;
    ASSERT_TRUE(s.save(dir.path()));
    EXPECT_EQ(text_of(log), "");
    if (file_stamp() != stamp) continue;

    const auto copies = dated_copies(dir.path());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].filename(), "commits.log." + stamp + ".bak");
    // The second rewrite must not replace the copy made by the first, which alone still holds b
    // and the unreadable line.
    EXPECT_EQ(text_of(copies[0]), original);
    return;
  }
  FAIL() << "no two rewrites within one second";
}

TEST(CommitLog, RewriteWithoutALogMakesNoCopyAndCreatesIt) {
  TempDir dir;
  LogState s{{make_commit("a")}, {0, true, true}};
  ASSERT_TRUE(s.save(dir.path()));
  EXPECT_EQ(text_of(dir / "commits.log"), line_of("a"));
  EXPECT_TRUE(dated_copies(dir.path()).empty());
}

TEST(CommitLog, FailedRewriteChangesNeitherLogNorFlags) {
  TempDir dir;
  const fs::path log = dir / "commits.log";
  write_all(log, line_of("a"));
  // The temporary file's name is taken by a folder, so the atomic write cannot start.
  fs::create_directory(dir / "commits.tmp");
  LogState s{{make_commit("b")}, {1, true, true}};
  ASSERT_FALSE(s.save(dir.path()));
  // The flags survive the failure, so the next save tries the rewrite again instead of appending
  // to the old history.
  EXPECT_TRUE(s.state.history_rewritten);
  EXPECT_TRUE(s.state.branches_first);
  EXPECT_EQ(s.state.commits_on_disk, 1u);
  EXPECT_EQ(text_of(log), line_of("a"));
}

TEST(CommitLog, TornTailIsDroppedByTheNextSaveWhichThenAppendsAgain) {
  TempDir dir;
  const fs::path log = dir / "commits.log";
  const std::string original = line_of("a") + "{bad\n" + line_of("b") + R"({"id":"c","hash)";
  write_all(log, original);
  const CommitLogRead loaded = parse_commits_log(text_of(log));
  ASSERT_TRUE(loaded.torn_tail);
  ASSERT_EQ(loaded.unreadable_lines, std::vector<uint64_t>{2});

  // The torn tail is passed on as the first flag, so the save replaces the file and d does not
  // land behind the fragment.
  LogState s{loaded.commits, {loaded.commits.size(), loaded.torn_tail}};
  s.commits.push_back(make_commit("d"));
  ASSERT_TRUE(s.save(dir.path()));
  EXPECT_EQ(text_of(log), line_of("a") + line_of("b") + line_of("d"));
  const auto copies = dated_copies(dir.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(text_of(copies[0]), original);

  s.commits.push_back(make_commit("e"));
  ASSERT_TRUE(s.save(dir.path()));
  EXPECT_EQ(text_of(log), line_of("a") + line_of("b") + line_of("d") + line_of("e"));
  // The first save cleared the flag, so e was appended and no further copy was made.
  EXPECT_EQ(dated_copies(dir.path()).size(), 1u);
}

}  // namespace
}  // namespace ptm

/*
 * Exercises a repository's life on disk: creating it, refusing to create it, loading it whole or
 * without history, and saving it. Tests create a repository for a copied document, damage or
 * replace single files in its folder, then open it afresh and check the handle or the error. The
 * presence of config.json decides whether a document is tracked, so creation has to write it last.
 * Paths come from repo_dir(), which is worked out on every call and so follows the store root in
 * force.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "records/commit_record.h"
#include "records/record_file.h"
#include "repo_test_support.h"
#include "support/repository_access.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;
using test::block_temp_of;
using test::make_commit;
using test::RepoTest;
using test::text_of;
using test::write_all;

// One log line as it stands on disk. commit_json appends the record without a line end, so the
// newline is added here; for n = 2 the id is "c2" and the message "v2".
std::string commit_line(int n) {
  std::string out;
  commit_json(make_commit("c" + std::to_string(n), "v" + std::to_string(n)), out);
  return out + "\n";
}

using RepositoryCreate = RepoTest;

TEST_F(RepositoryCreate, WritesTheNewRepositoryFilesExactly) {
  create();
  const fs::path dir = repo_dir();
  EXPECT_EQ(dir.parent_path(), work_ / ".ptm");
  EXPECT_TRUE(fs::exists(work_ / ".ptm" / "README.txt"));
  // The folders are made at creation and must be empty, so stray files left behind by the creation
  // would show up here.
  for (const char* folder : {"objects", "cache", "chains"}) {
    EXPECT_TRUE(fs::is_directory(dir / folder)) << folder;
    EXPECT_TRUE(fs::is_empty(dir / folder)) << folder;
  }
  EXPECT_EQ(text_of(dir / "config.json"),
            R"({"version":2,"deltaChainMax":20,"tileSize":64,"cacheMaxBytes":268435456,)"
            R"("tilePixelDeltas":false,"lowMemoryDiff":false})");
  EXPECT_EQ(text_of(dir / "index.json"), R"({"files":{}})");
  EXPECT_EQ(text_of(dir / "commits.log"), "");
  // An empty string as main's value means the branch has no commit yet; the load tests see this as
  // a missing current tip.
  EXPECT_EQ(text_of(dir / "branches.json"), R"({"current":"main","branches":{"main":""},"generation":0})");
  // createdAt depends on the clock, so only its form is checked, while the rest of the record must
  // match exactly.
  EXPECT_TRUE(std::regex_match(
      text_of(dir / "doc.json"),
      std::regex(R"(\{"relpath":"cat\.kra","displayName":"cat\.kra","createdAt":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\})")))
      << text_of(dir / "doc.json");
  // Nothing else: the set-aside list, the digest cache and the lock come later.
  size_t entries = static_cast<size_t>(std::distance(fs::directory_iterator(dir), {}));
  // Three folders and five files. README.txt is not among them, as it lies one level up in .ptm.
  EXPECT_EQ(entries, 8u);
}

// The name is judged first and without regard to case, which is why Sketch.KRA passes and
// Other-Autosave.KRA does not. After that the entry itself must be a regular file: a folder or a
// symbolic link is refused as NotTracked, even when the link leads to a valid document.
TEST_F(RepositoryCreate, AcceptsOnlyKraDocumentsThatAreFiles) {
  fs::create_directory(work_ / "folder.kra");
  fs::copy_file(art_, work_ / "Sketch.KRA");
  fs::copy_file(art_, work_ / "sketch-autosave.kra");
  fs::copy_file(art_, work_ / "sketch.kra.bak");
  fs::create_symlink(art_, work_ / "link.kra");
  struct Case {
    const char* name;
    std::optional<CoreError::Kind> error;
  };
  const Case cases[] = {
      {"Sketch.KRA", std::nullopt},
      {"sketch-autosave.kra", CoreError::NotKraDocument},
      {"sketch.kra.bak", CoreError::NotKraDocument},
      {"Other-Autosave.KRA", CoreError::NotKraDocument},  // refused by name before it is looked for
      {"folder.kra", CoreError::NotTracked},
      {"link.kra", CoreError::NotTracked},
      {"missing.kra", CoreError::NotTracked},
  };
  for (const auto& c : cases) {
    const Status st = create_repository(work_ / c.name);
    // An empty error marks a case that must succeed; it leaves the loop early because the checks
    // below read the error.
    if (!c.error) {
      EXPECT_TRUE(st) << c.name << ": " << core_error_message(st.error());
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().kind(), *c.error) << c.name;
    // A refusal must come before any folder is made for the document.
    EXPECT_FALSE(fs::exists(repo_dir_for(work_ / c.name))) << c.name;
  }
}

TEST_F(RepositoryCreate, ASecondCreationIsRefusedAndChangesNothing) {
  create();
  // A new log is empty, so without this line a second creation that overwrote the log would go
  // unnoticed.
  write_all(file("commits.log"), commit_line(1));
  const std::string before = text_of(file("commits.log"));
  const Status again = create_repository(art_);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(CoreError::AlreadyTracked));
  EXPECT_EQ(text_of(file("commits.log")), before);

  // Any kind of entry named config.json makes the folder taken.
  fs::copy_file(art_, work_ / "dog.kra");
  // Here config.json is a folder, not a file, and there is no other repository content, so only
  // the existence of the name can cause the refusal.
  fs::create_directories(repo_dir_for(work_ / "dog.kra") / "config.json");
  const Status taken = create_repository(work_ / "dog.kra");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().is(CoreError::AlreadyTracked));
}

// A creation cut off at any write leaves no repository, and a second attempt succeeds.
TEST_F(RepositoryCreate, ACreationCutOffPartWayCanBeRepeated) {
  // Each name is the temporary file behind one of the five files a creation writes. Blocking any
  // of the other four must still leave the document untracked, which holds only if config.json is
  // written after them.
  for (const char* temp : {"doc.tmp", "index.tmp", "commits.tmp", "branches.tmp", "config.tmp"}) {
    // Clears the repository made in the previous round, which would otherwise turn the next
    // attempt into AlreadyTracked.
    fs::remove_all(work_ / ".ptm");
    // This also creates the repository folder, so the creation has to cope with a folder that
    // already exists but holds no config.json.
    block_temp_of(file(temp));
    const Status st = create_repository(art_);
    ASSERT_FALSE(st) << temp;
    EXPECT_TRUE(st.error().is(CoreError::IoAt)) << temp << ": " << core_error_message(st.error());
    EXPECT_FALSE(is_tracked(art_)) << temp;
    fs::remove_all(file(temp));
    // Runs over whatever the failed attempt left behind; only the obstacle was removed, so the
    // files already written must be replaced or accepted.
    ASSERT_TRUE(create_repository(art_)) << temp;
    auto repo = load_repository(art_);
    // The message after << is evaluated only when the check fails, so error() is not called on a
    // repository that loaded.
    EXPECT_TRUE(repo) << temp << ": " << core_error_message(repo.error());
  }
}

TEST_F(RepositoryCreate, AFolderThatCannotBeMadeNamesTheRepositoryFolder) {
  fs::create_directories(repo_dir());
  write_all(file("cache"), "a file where the folder goes");
  const Status st = create_repository(art_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(CoreError::IoAt));
  // The obstacle is the file named cache, yet the error carries the repository folder's path, so
  // callers cannot learn from it which subfolder failed.
  EXPECT_EQ(st.error().path(), repo_dir());
  EXPECT_FALSE(is_tracked(art_));
}

TEST_F(RepositoryCreate, UnderAStoreRootOrRefusedWhenTheRootIsGone) {
  test::TempDir root;
  // From here on repo_dir() points below the root, because it is worked out from the saved setting
  // each time.
  ASSERT_TRUE(save_store_root(root.path()));
  create();
  EXPECT_EQ(repo_dir().parent_path(), root.path());
  EXPECT_FALSE(fs::exists(work_ / ".ptm"));
  EXPECT_TRUE(load_repository(art_));

  // Saving a root that does not exist succeeds; the fault shows up only when a repository is to be
  // created there.
  ASSERT_TRUE(save_store_root(root / "unplugged"));
  fs::copy_file(art_, work_ / "dog.kra");
  const Status st = create_repository(work_ / "dog.kra");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(CoreError::HistoryUnreachable));
  // The missing root must not be created: that would start a new, empty history where an
  // unreachable one may still exist on a detached drive.
  EXPECT_FALSE(fs::exists(root / "unplugged"));
}

using RepositoryLoad = RepoTest;

TEST_F(RepositoryLoad, ANewRepositoryLoadsEmpty) {
  create();
  Repository repo = load();
  EXPECT_EQ(repo.work_dir(), work_.path());
  EXPECT_EQ(repo.repo_dir(), repo_dir());
  EXPECT_EQ(repo.doc_meta().relpath, "cat.kra");
  EXPECT_TRUE(repo.commits().empty());
  EXPECT_FALSE(repo.note());
  EXPECT_EQ(repo.log_state().commits_on_disk, 0u);
  EXPECT_EQ(repo.branches(), default_branches());
  // The main branch exists but has no commit, so there is no current tip even though there is a
  // current branch.
  EXPECT_FALSE(current_tip(repo.branches()));
  EXPECT_TRUE(repo.stashes().stashes.empty());
  EXPECT_TRUE(repo.index().files.empty());
  EXPECT_EQ(repo.config(), default_config());
  // The conditions are joined with "or" inside EXPECT_FALSE, so each of the three flags has to be
  // off.
  EXPECT_FALSE(repo.log_state().history_rewritten || repo.log_state().branches_first ||
               repo.objects().verifies_reads());
  EXPECT_EQ(repo.objects().chains().chains_dir(), file("chains"));
}

// Two kinds of damage are told apart. A line that ends properly but cannot be parsed is skipped
// and named in the note. A last line without its newline is taken for an interrupted write and
// dropped silently, with history_rewritten set instead.
TEST_F(RepositoryLoad, UnreadableLogLinesGiveANoteAndATornTailDoesNot) {
  create();
  struct Case {
    std::vector<int> bad;  // 1-based lines written as garbage
    int lines;
    bool torn;             // the last line is cut short
    std::optional<std::string> note;
    size_t commits;
  };
  // Skipped lines do not count as commits: 10 lines with 3 and 7 unreadable leave 8. Line numbers
  // in the note start at 1 and count the unreadable lines too.
  const Case cases[] = {
      {{}, 3, false, std::nullopt, 3},
      {{3}, 4, false, "commits.log line 3 is unreadable", 3},
      {{3, 7}, 10, false, "commits.log lines 3, 7 are unreadable", 8},
      {{}, 3, true, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    std::string log;
    for (int i = 1; i <= c.lines; ++i) {
      // The garbage keeps its newline, which is what separates it from a torn tail.
      if (std::find(c.bad.begin(), c.bad.end(), i) != c.bad.end()) log += "{not a commit\n";
      else if (c.torn && i == c.lines) log += commit_line(i).substr(0, 20);
      else log += commit_line(i);
    }
    write_all(file("commits.log"), log);
    Repository repo = load();
    EXPECT_EQ(repo.note(), c.note) << log;
    EXPECT_EQ(repo.commits().size(), c.commits) << log;
    // commits_on_disk counts the commits that were read, not the lines in the file.
    EXPECT_EQ(repo.log_state().commits_on_disk, c.commits) << log;
    EXPECT_EQ(repo.log_state().history_rewritten, c.torn) << log;
  }

  // Blank lines only: an empty history, no note.
  write_all(file("commits.log"), "\n  \r\n\t\n");
  // Lines holding only spaces, tabs or a carriage return are passed over and are not reported as
  // unreadable.
  Repository blank = load();
  EXPECT_TRUE(blank.commits().empty());
  EXPECT_FALSE(blank.note());
}

// A version naming any file but the artwork comes from a forged or foreign history: its line counts
// as unreadable wherever it stands (the last line too, which was written whole), so the handle
// cannot change the working folder.
TEST_F(RepositoryLoad, AVersionNamingAnotherPathIsReadAsAnUnreadableLine) {
  create();
  const auto line_naming = [](int n, const std::optional<std::string>& other) {
    Commit commit = make_commit("c" + std::to_string(n), "v" + std::to_string(n));
    // Every such commit names the artwork as well, so it is the extra entry alone that makes the
    // line unacceptable.
    commit.files = {CommittedFile{"cat.kra", "A", std::string(64, 'c'), true, std::nullopt, 1}};
    if (other) commit.files.push_back(CommittedFile{*other, "D", std::nullopt, false, std::nullopt, 0});
    std::string out;
    commit_json(commit, out);
    return out + "\n";
  };
  // The last three are near misses for cat.kra: other letter case, a trailing slash, and a path
  // that leaves the folder but ends in the right name. The path must equal the document's name
  // exactly, with no case folding or tidying first.
  const char* const foreign[] = {"notes.txt", "keep/important.txt", "link\\x.txt", "CAT.kra", "cat.kra/",
                                 "../cat.kra"};
  for (const std::string path : foreign) {
    for (const int at : {2, 3}) {
      std::string log;
      for (int i = 1; i <= 3; ++i) log += i == at ? line_naming(i, path) : commit_line(i);
      write_all(file("commits.log"), log);
      Repository repo = load();
      EXPECT_EQ(repo.note(), "commits.log line " + std::to_string(at) + " is unreadable") << path;
      EXPECT_EQ(repo.commits().size(), 2u) << path;
      // The last line ends with its newline, so it must be reported in the note and not be dropped
      // like an interrupted write.
      EXPECT_FALSE(repo.log_state().history_rewritten) << path;
    }
  }
  // The counterpart: the same kind of line without the extra path loads, so the refusals above are
  // not caused by the file entry for the artwork.
  write_all(file("commits.log"), commit_line(1) + line_naming(2, std::nullopt));
  Repository tracked = load();
  EXPECT_FALSE(tracked.note());
  EXPECT_EQ(tracked.commits().size(), 2u);
}

// A missing log is an error for a full load and is not read as an empty history. The other opener
// still serves the remaining records, and its note tells the caller why there are no commits.
TEST_F(RepositoryLoad, WithoutItsLogOnlyTheHistoryFreeViewsOpen) {
  create();
  fs::remove(file("commits.log"));
  auto loaded = load_repository(art_);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().is(CoreError::IoAt));
  EXPECT_EQ(loaded.error().path(), file("commits.log"));

  auto opened = open_without_history(art_);
  ASSERT_TRUE(opened) << core_error_message(opened.error());
  EXPECT_EQ(opened->note(), std::string(kWithoutHistoryNote));
  EXPECT_TRUE(opened->commits().empty());
  EXPECT_EQ(opened->log_state().commits_on_disk, 0u);
  // Branches are still read from their own file; these equal the defaults because nothing has been
  // committed.
  EXPECT_EQ(opened->branches(), default_branches());
}

TEST_F(RepositoryLoad, FailsAtTheFirstMissingFileInReadingOrder) {
  const char* order[] = {"branches.json", "doc.json", "config.json", "index.json"};
  for (size_t missing = 0; missing < std::size(order); ++missing) {
    fs::remove_all(work_ / ".ptm");
    // Each round starts from a complete repository, since the previous one deleted several files.
    create();
    // The later files are gone too: the error must name the first in reading order.
    for (size_t k = missing; k < std::size(order); ++k)
      if (k == missing || std::string(order[k]) != "config.json") fs::remove(file(order[k]));
    if (std::string(order[missing]) == "config.json") {
      // Without config.json there is no repository at all.
      auto untracked = load_repository(art_);
      ASSERT_FALSE(untracked);
      EXPECT_TRUE(untracked.error().is(CoreError::NotTracked));
      continue;
    }
    // Both functions have the same signature, so one loop covers both: leaving out the history
    // does not relax the need for these files.
    for (auto opener : {&load_repository, &open_without_history}) {
      auto repo = opener(art_);
      ASSERT_FALSE(repo) << order[missing];
      EXPECT_TRUE(repo.error().is(CoreError::IoAt)) << order[missing];
      EXPECT_EQ(repo.error().path(), file(order[missing]));
    }
  }
}

TEST_F(RepositoryLoad, ACorruptRecordFailsWhileAMissingSetAsideListIsEmpty) {
  create();
  // Valid JSON that lacks version, so this tests a required field and not broken syntax. The error
  // text has to name the field.
  write_all(file("config.json"), R"({"deltaChainMax":20,"tileSize":64})");
  auto repo = load_repository(art_);
  ASSERT_FALSE(repo);
  EXPECT_TRUE(repo.error().is(CoreError::CorruptIndex));
  EXPECT_NE(repo.error().text().find("missing field `version`"), std::string::npos) << repo.error().text();

  fs::remove_all(work_ / ".ptm");
  create();
  // A new repository has no stashes.json. Its absence means an empty list, but a file that is
  // present and unreadable must fail the load and not be taken for an empty list, which would hide
  // the stashes it held.
  write_all(file("stashes.json"), "garbage");
  auto corrupt = load_repository(art_);
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(corrupt.error().is(CoreError::CorruptIndex));
  fs::remove(file("stashes.json"));
  EXPECT_TRUE(load_repository(art_));
}

TEST_F(RepositoryLoad, RecordsSurviveASaveAndALoad) {
  create();
  Repository repo = load();
  // The commit list is reached through the test access helper, while the other records have edit
  // functions. The quotes in the second message check that text is escaped on writing and restored
  // on reading.
  test::records(repo).commits = {make_commit("c1", "first"), make_commit("c2", "second \"quoted\"")};
  set_current_tip(repo.edit_branches(), "c2");
  repo.edit_branches().branches["side"] = "c1";
  repo.edit_index().files["cat.kra"] = TrackedFile{std::string(64, 'b'), true, 73820, 1714555800000000000, true};
  Stash stash;
  stash.id = "s1";
  stash.label = "aside";
  stash.branch = "main";
  repo.edit_stashes().stashes.push_back(stash);
  ASSERT_TRUE(save_repository(repo));

  Repository back = load();
  // Compared with the handle that was saved and not with literals, so any field lost on the way to
  // disk and back makes the two differ.
  EXPECT_EQ(back.commits(), repo.commits());
  EXPECT_EQ(back.log_state().commits_on_disk, 2u);
  EXPECT_EQ(back.branches(), repo.branches());
  // A new repository starts at generation 0. Two branch edits and one save bring it to 1, and
  // since the branches compare equal above, the saving handle holds the new number too.
  EXPECT_EQ(back.branches().generation, 1u);
  EXPECT_EQ(back.index(), repo.index());
  EXPECT_EQ(back.stashes(), repo.stashes());
  EXPECT_EQ(back.doc_meta(), repo.doc_meta());
  EXPECT_FALSE(back.note());
}

}  // namespace
}  // namespace ptm

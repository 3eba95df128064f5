/*
 * Exercises the three ways back in a history, undo_commit, rollback_to and revert_changes, against
 * a repository on disk. Tests save fixture documents as versions, load a fresh handle and run the
 * operation on the CPU pool, then largely read the records and the working file back from disk.
 * Undo moves the branch back and leaves the working file alone, rollback adds a version and
 * rewrites the file, and discard rewrites or removes the file without moving the history. Refusals
 * are also checked for leaving the disk as it was.
 */
#include "versions/undo.h"

#include <gtest/gtest.h>

#include "foundation/content_hash.h"
#include "support/repository_access.h"
#include "versions/worktree_write.h"
#include "versions_test_support.h"
#include "support/test_env.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;
using test::read_all;
using test::story;

using Statuses = std::vector<std::pair<std::string, std::string>>;

class Undo : public test::VersionsTest {
 protected:
  // The outcome has two levels: a failed Result is a refusal, while a successful one holds the new
  // tip, or nothing when the branch has no version left.
  Result<std::optional<Commit>> undo(Repository& repo) {
    return in_pool([&] { return undo_commit(repo); });
  }
};

TEST_F(Undo, ABranchWithoutVersionsWritesNothing) {
  const Bytes branches = read_all(file("branches.json"));
  Repository repo = load();
  auto undone = undo(repo);
  ASSERT_TRUE(undone);
  // Having nothing to undo is a success without a tip, not an error.
  EXPECT_FALSE(*undone);
  EXPECT_TRUE(read_all(file("branches.json")) == branches);
  EXPECT_FALSE(fs::exists(file("ops.log")));
}

TEST_F(Undo, TheOnlyVersionLeavesTheBranchEmpty) {
  const Commit only = save(story(1), "Sky");
  Repository repo = load();
  auto undone = undo(repo);
  ASSERT_TRUE(undone) << core_error_message(undone.error());
  EXPECT_FALSE(*undone);

  EXPECT_TRUE(log_on_disk().empty());
  // The branch keeps its entry in the table; an empty id stands for having no version.
  EXPECT_EQ(branches_on_disk().branches.at("main"), "");
  EXPECT_TRUE(index_on_disk().files.empty());
  // The emptied index no longer claims the file still lying in the folder, so it shows as "U",
  // like a document never saved.
  EXPECT_EQ(status(load()), (Statuses{{"cat.kra", "U"}}));
  const auto ops = ops_on_disk();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].op, "undo");
  EXPECT_EQ(ops[0].branch, "main");
  EXPECT_EQ(ops[0].tip_before, only.id);
  // The ops log records the missing tip as no value, unlike the branch table, which holds an empty
  // string.
  EXPECT_EQ(ops[0].tip_after, std::nullopt);
  EXPECT_EQ(ops[0].detail, "undid \"Sky\"");
  test::expect_same_document(art_, story(1));  // working files are never touched
}

TEST_F(Undo, ThePreviousVersionBecomesTheTip) {
  const Commit first = save(story(1), "v1");
  const Commit second = save(story(2), "v2");
  Repository repo = load();
  auto undone = undo(repo);
  ASSERT_TRUE(undone) << core_error_message(undone.error());
  ASSERT_TRUE(*undone);
  EXPECT_EQ(**undone, first);

  // The undone version leaves the log itself; it is not merely left without a branch pointing at
  // it.
  EXPECT_EQ(log_on_disk(), std::vector<Commit>{first});
  EXPECT_EQ(branches_on_disk().branches.at("main"), first.id);
  // The hash comes from v1's record, but size and time are 0 because the working file still holds
  // v2 and was not measured for this entry. The hash is left to decide: v2 on disk shows as "M",
  // and v1 put back shows as unchanged.
  EXPECT_EQ(index_on_disk().files.at("cat.kra"), (TrackedFile{*first.files[0].file_hash, true, 0, 0, false}));
  EXPECT_EQ(status(load()), (Statuses{{"cat.kra", "M"}}));
  const auto ops = ops_on_disk();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].tip_before, second.id);
  EXPECT_EQ(ops[0].tip_after, first.id);
  EXPECT_EQ(ops[0].detail, "undid \"v2\"");

  // The working file that happens to equal the previous version is found unchanged by its digest.
  put(story(1));
  EXPECT_TRUE(status(load()).empty());
}

TEST_F(Undo, WithoutARecordedFileHashTheDocumentIsRebuilt) {
  save(story(1), "v1");
  save(story(2), "v2");
  Repository repo = load();
  // commits[0] is v1, the version that undo returns to. Only this handle loses the hash, so undo
  // must run on the same handle for the gap to matter.
  test::records(repo).commits[0].files[0].file_hash.reset();
  auto undone = undo(repo);
  ASSERT_TRUE(undone) << core_error_message(undone.error());
  const TrackedFile tracked = repo.index().files.at("cat.kra");
  EXPECT_TRUE(is_content_hash_text(tracked.hash));
  // The working file still holds v2, so hashing it would give an index entry for the wrong
  // version. The new hash must be well formed and differ from that one.
  EXPECT_NE(tracked.hash, content_hash(read_all(art_)));
  EXPECT_EQ(tracked.size, 0u);
}

TEST_F(Undo, RefusesWhatOtherVersionsOrBranchesNeed) {
  const Commit first = save(story(1), "v1");
  struct Case {
    const char* name;
    bool branch_at_tip;
    bool version_on_tip;
    const char* message;
  };
  // When both reasons apply, the later version is the one reported, so the third row pins the
  // order of the two checks.
  const Case cases[] = {
      {"branch", true, false, "cannot undo: another branch points at this version"},
      {"later version", false, true, "cannot undo: later versions build on this one"},
      {"both", true, true, "cannot undo: later versions build on this one"},
  };
  for (const Case& c : cases) {
    // Each case edits a newly loaded handle that is never saved, so the cases do not add up and
    // the log on disk keeps its single version.
    Repository repo = load();
    if (c.branch_at_tip) repo.edit_branches().branches["sketch"] = first.id;
    if (c.version_on_tip) {
      Commit later = first;
      later.id = later.hash = "0123456789ab";
      // The tip is the second parent here, so a check that looked at first parents alone would
      // miss that this version builds on it.
      later.parents = {"ffffffffffff", first.id};
      // No branch table entry is made for this name: a record in the log is enough to block the
      // undo, whether or not a branch reaches it.
      later.branch = "elsewhere";
      repo.append_commit(later);
    }
    auto undone = undo(repo);
    ASSERT_FALSE(undone) << c.name;
    EXPECT_EQ(core_error_message(undone.error()), c.message) << c.name;
  }
  Repository lost = load();
  // The tip names a version that the log does not hold; undo reports the id instead of treating
  // the branch as empty.
  lost.edit_branches().branches["main"] = "aaaaaaaaaaaa";
  auto undone = undo(lost);
  ASSERT_FALSE(undone);
  EXPECT_EQ(core_error_message(undone.error()), "no such commit: aaaaaaaaaaaa");
  EXPECT_EQ(log_on_disk(), std::vector<Commit>{first});
  EXPECT_FALSE(fs::exists(file("ops.log")));
}

TEST_F(Undo, AHandleWithAHistoryNoteUndoesNothing) {
  save(story(1), "v1");
  save(story(2), "v2");
  const Bytes log = read_all(file("commits.log"));
  Repository repo = load();
  // The log on disk is intact and the note is set by hand, so the note alone must cause the
  // refusal.
  test::records(repo).note = "commits.log line 1 is unreadable";
  auto undone = undo(repo);
  ASSERT_FALSE(undone);
  EXPECT_TRUE(undone.error().is(CoreError::HistoryDamaged));
  EXPECT_TRUE(read_all(file("commits.log")) == log);
  EXPECT_FALSE(fs::exists(file("ops.log")));
}

class Rollback : public test::VersionsTest {
 protected:
  // Runs a rollback with an environment whose free space answer the test can choose, then puts the
  // default one back so that the handle does not keep the test's environment after the call.
  Result<Commit> roll_back(Repository& repo, std::string_view target, test::TestEnv::FreeSpaceStep free = nullptr) {
    test::TestEnv env;
    env.on_free_space = std::move(free);
    repo.set_env(env);
    auto made = in_pool([&] { return rollback_to(repo, target, "Bea"); });
    repo.set_env(default_env());
    return made;
  }
};

TEST_F(Rollback, AnOlderVersionBecomesANewVersion) {
  const Commit first = save(story(1), "v1");
  const Commit second = save(story(2), "v2");
  Repository repo = load();
  auto made = roll_back(repo, first.id);
  ASSERT_TRUE(made) << core_error_message(made.error());

  EXPECT_EQ(made->message, "Restored to Version 1");
  EXPECT_EQ(made->author, "Bea");
  // The new version builds on the tip it replaces, not on the version it restores; that one is
  // named in restored_from. The history therefore only grows: v1, v2, then the restored copy of
  // v1.
  EXPECT_EQ(made->parents, std::vector<std::string>{second.id});
  EXPECT_EQ(made->restored_from, first.id);
  // The restored content is already in the store from the first save, so nothing is added for it.
  EXPECT_EQ(made->stored_bytes, 0u);
  EXPECT_EQ(made->hash, made->id);
  EXPECT_EQ(made->id, version_id(made->timestamp, made->message, made->parents, made->files));
  // The hash is taken from the file as written, not from the fixture: a rebuilt archive has to
  // hold the same members and pixels, but its bytes may differ.
  const ContentHash written = content_hash(read_all(art_));
  EXPECT_EQ(made->files, (std::vector<CommittedFile>{
                             {"cat.kra", "M", first.files[0].content, true, written, fs::file_size(art_)}}));
  test::expect_same_document(art_, story(1));

  EXPECT_EQ(log_on_disk(), (std::vector<Commit>{first, second, *made}));
  EXPECT_EQ(branches_on_disk().branches.at("main"), made->id);
  // Unlike after an undo, the file on disk is the one the index describes, so its real size and
  // time are recorded.
  EXPECT_EQ(index_on_disk().files.at("cat.kra"),
            (TrackedFile{written, true, fs::file_size(art_), test::mtime_nanos(art_), false}));
  EXPECT_TRUE(status(load()).empty());
  // A rollback that makes a version leaves its trace in the commit log and adds no entry here.
  EXPECT_FALSE(fs::exists(file("ops.log")));
  expect_no_temp_files();
}

TEST_F(Rollback, TheTipItselfDiscardsUnsavedWork) {
  const Commit first = save(story(1), "v1");
  Repository clean = load();
  // With the tip as target and an unchanged working file there is neither a version to make nor
  // work to discard.
  auto nothing = roll_back(clean, first.id);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(core_error_message(nothing.error()), "nothing to commit");

  put(story(3));
  Repository repo = load();
  auto made = roll_back(repo, first.id);
  ASSERT_TRUE(made) << core_error_message(made.error());
  // The tip comes back as it was, with no new version; the call amounts to a discard and is logged
  // as one.
  EXPECT_EQ(*made, first);
  EXPECT_EQ(log_on_disk(), std::vector<Commit>{first});
  test::expect_same_document(art_, story(1));
  const auto ops = ops_on_disk();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].op, "discard");
}

TEST_F(Rollback, UnsavedWorkIsNeverPaintedOver) {
  const Commit first = save(story(1), "v1");
  save(story(2), "v2");
  put(story(3));
  const Bytes unsaved = read_all(art_);
  Repository repo = load();
  auto made = roll_back(repo, first.id);
  ASSERT_FALSE(made);
  EXPECT_EQ(core_error_message(made.error()), "unsaved changes: save or discard your work before switching branches");
  EXPECT_TRUE(read_all(art_) == unsaved);
  EXPECT_EQ(log_on_disk().size(), 2u);
  // Checked reads must not stay switched on in the handle after a refusal.
  EXPECT_FALSE(repo.objects().verifies_reads());

  // A document never saved at all is unsaved work too.
  save_deletion();
  put(story(3));
  Repository again = load();
  // The tip now records the deletion, so there is no saved version to compare with; the file still
  // has to block the rollback, which would otherwise overwrite the only copy of that work.
  ASSERT_EQ(status(again), (Statuses{{"cat.kra", "U"}}));
  auto refused = roll_back(again, first.id);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(CoreError::UnsavedChanges));
  EXPECT_TRUE(read_all(art_) == unsaved);
}

TEST_F(Rollback, AVersionWithoutTheDocumentRemovesIt) {
  const Commit first = save(story(1), "v1");
  const Commit removed = save_deletion();
  const Commit third = save(story(2), "v3");
  Repository repo = load();
  auto made = roll_back(repo, removed.id);
  ASSERT_TRUE(made) << core_error_message(made.error());
  EXPECT_EQ(made->message, "Restored to Version 2");
  // A deletion record carries no content, no file hash and a size of 0, and it counts as a version
  // of its own, hence "Version 2" above.
  EXPECT_EQ(made->files, (std::vector<CommittedFile>{{"cat.kra", "D", std::nullopt, true, std::nullopt, 0}}));
  EXPECT_FALSE(fs::exists(art_));
  EXPECT_TRUE(index_on_disk().files.empty());

  // Back again to the first: the path is new to the tip's state, so it is added.
  Repository next = load();
  auto added = roll_back(next, first.id);
  ASSERT_TRUE(added) << core_error_message(added.error());
  EXPECT_EQ(added->files[0].status, "A");
  test::expect_same_document(art_, story(1));
}

TEST_F(Rollback, AVersionOfAnotherLineIsNamedByItsId) {
  const Commit first = save(story(1), "v1");
  Repository repo = load();
  // A version on another branch, built on the first: the current line does not include it.
  repo.edit_branches().current = "side";
  // The new branch starts at v1 and is saved as current, so the next save lands on "side" while
  // main stays at v1.
  repo.edit_branches().branches["side"] = first.id;
  ASSERT_TRUE(save_repository(repo));
  const Commit side = save(story(3), "side work");
  // Back to main the way switching branches goes there.
  Repository back = load();
  // tip_state follows the current branch, so the side state must be taken before current is set
  // back to main; afterwards both arguments of the switch would describe main.
  const VersionState side_state = tip_state(back);
  back.edit_branches().current = "main";
  ASSERT_TRUE(in_pool([&] { return switch_worktree(back, side_state, tip_state(back), see_file(art_)); }));
  ASSERT_TRUE(save_repository(back));
  test::expect_same_document(art_, story(1));

  Repository main_repo = load();
  auto made = roll_back(main_repo, side.id);
  ASSERT_TRUE(made) << core_error_message(made.error());
  // A number would count versions on main's own line, which does not include this one, so the
  // message falls back to the id.
  EXPECT_EQ(made->message, "Restored to version " + side.id);
  EXPECT_EQ(made->branch, "main");
  test::expect_same_document(art_, story(3));
}

TEST_F(Rollback, Refusals) {
  const Commit first = save(story(1), "v1");
  save(story(2), "v2");
  // Its files equal v1's although its id differs, so rolling back to v1 from here would change
  // nothing.
  const Commit same = save(story(1), "v1 again");
  const Bytes before = read_all(art_);
  const Commit second = log_on_disk()[1];
  // The "no room" case offers one byte less than the document's original size, the closest amount
  // that must still be refused.
  const uint64_t needed = second.files[0].original_size;
  struct Case {
    const char* name;
    std::string target;
    std::optional<std::string> note;
    std::optional<uint64_t> free;
    const char* message;
  };
  const Case cases[] = {
      {"unknown", "bbbbbbbbbbbb", std::nullopt, std::nullopt, "no such commit: bbbbbbbbbbbb"},
      {"note", first.id, "commits.log line 3 is unreadable", std::nullopt,
       "version history is damaged: commits.log line 3 is unreadable. Run Check for problems (Settings \u2192 "
       "Storage) to see what's wrong"},
      {"same files", first.id, std::nullopt, std::nullopt, "nothing to commit"},
      {"no room", second.id, std::nullopt, needed - 1,
       nullptr},
  };
  for (const Case& c : cases) {
    Repository repo = load();
    test::records(repo).note = c.note;
    auto made = roll_back(repo, c.target, [&](const fs::path&) { return c.free; });
    ASSERT_FALSE(made) << c.name;
    // A row without a message is checked by its kind of error, so the wording for missing disk
    // space is not pinned.
    if (c.message) EXPECT_EQ(core_error_message(made.error()), c.message) << c.name;
    else EXPECT_TRUE(made.error().is(CoreError::InsufficientDiskSpace)) << core_error_message(made.error());
    EXPECT_TRUE(read_all(art_) == before) << c.name;
    EXPECT_EQ(log_on_disk().size(), 3u) << c.name;
  }
  EXPECT_EQ(same.files[0].content, first.files[0].content);
}

class Discard : public test::VersionsTest {
 protected:
  // No path list selects every change; a list limits the discard to the paths in it.
  Status discard(Repository& repo, std::string_view tip, std::optional<std::vector<std::string>> paths) {
    return in_pool([&] { return revert_changes(repo, tip, paths); });
  }
};

TEST_F(Discard, PutsTheTipBackOverEachKindOfChange) {
  struct Case {
    const char* name;
    bool tracked;  // the document has a saved version; otherwise it is new
    bool remove;   // the working file is gone
    bool file_after;
  };
  const Case cases[] = {
      {"changed", true, false, true},
      {"missing", true, true, true},
      {"never saved", false, false, false},
  };
  for (const Case& c : cases) {
    // Starting over for each case keeps ops.log to the single entry expected below.
    fs::remove_all(repo_dir());
    create();
    save(story(1), "v1");
    if (!c.tracked) {
      // The tip now lacks the document, so the file put next is new to it and a discard must
      // remove it.
      save_deletion();
      put(story(2));
    } else if (c.remove) {
      fs::remove(art_);
    } else {
      put(story(2));
    }
    const Index index_before = index_on_disk();
    Repository repo = load();
    const std::string tip = *current_tip(repo.branches());
    // Has to be in place before the discard, since it learns about checked reads from the rename
    // that the discard makes.
    const test::VerifyAtRename watch(repo);
    ASSERT_TRUE(in_pool([&] { return revert_changes(repo, tip, std::nullopt); })) << c.name;
    // Removing a new file puts no rebuilt file into place, so there is no rename to judge in that
    // case.
    if (c.file_after) {
      EXPECT_TRUE(watch.checked()) << c.name;
    }
    EXPECT_FALSE(repo.objects().verifies_reads()) << c.name;
    EXPECT_EQ(fs::exists(art_), c.file_after) << c.name;
    if (c.file_after) {
      test::expect_same_document(art_, story(1));
      EXPECT_EQ(index_on_disk().files.at("cat.kra"), (TrackedFile{content_hash(read_all(art_)), true,
                                                                  fs::file_size(art_), test::mtime_nanos(art_), false}));
    } else {
      // The new file was never in the index, so removing it leaves the index as it was.
      EXPECT_EQ(index_on_disk(), index_before) << c.name;
    }
    EXPECT_TRUE(status(load()).empty()) << c.name;
    const auto ops = ops_on_disk();
    ASSERT_EQ(ops.size(), 1u) << c.name;
    EXPECT_EQ(ops[0].op, "discard");
    // A discard does not move the branch, so both ends of the entry name the same tip.
    EXPECT_EQ(ops[0].tip_before, tip);
    EXPECT_EQ(ops[0].tip_after, tip);
    EXPECT_EQ(ops[0].detail, "1 file(s)");
    expect_no_temp_files();
  }
}

TEST_F(Discard, Refusals) {
  save(story(1), "v1");
  const Commit removed = save_deletion();
  put(story(2));
  struct Case {
    const char* name;
    std::string tip;
    std::optional<std::vector<std::string>> paths;
    bool note;
    bool fake_index;  // the index claims the document, the tip's state lacks it
    const char* message;
  };
  const Case cases[] = {
      {"unknown tip", "cccccccccccc", std::nullopt, false, false, "no such commit: cccccccccccc"},
      {"note", removed.id, std::nullopt, true, false, "version history is damaged: x. Run Check for problems (Settings "
                                                       "\u2192 Storage) to see what's wrong"},
      {"empty selection", removed.id, std::vector<std::string>{}, false, false, "nothing to commit"},
      {"other paths", removed.id, std::vector<std::string>{"dog.kra"}, false, false, "nothing to commit"},
      {"not in the tip", removed.id, std::nullopt, false, true, "file not tracked: cat.kra"},
  };
  const Bytes before = read_all(art_);
  for (const Case& c : cases) {
    Repository repo = load();
    if (c.note) test::records(repo).note = "x";
    // A file that the index does not claim is removed as new, as in the "never saved" case. Here
    // the index claims it but the tip has no content to put back, so the discard must refuse and
    // leave the file in place.
    if (c.fake_index) repo.edit_index().files["cat.kra"] = TrackedFile{std::string(64, '0'), true, 1, 1, false};
    const Status st = discard(repo, c.tip, c.paths);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(core_error_message(st.error()), c.message) << c.name;
    EXPECT_TRUE(read_all(art_) == before) << c.name;
  }
  EXPECT_FALSE(fs::exists(file("ops.log")));
}

}  // namespace
}  // namespace ptm

/*
 * Fixes the exact text that core_error_message gives for each kind of CoreError, and how
 * map_io_error sorts system errors into kinds. One table holds an error and its message for each
 * kind, in the order of the enum, and the first test walks it by position. The other tests cover
 * errno values and paths that aren't valid UTF-8.
 */
#include "foundation/core_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace ptm {
namespace {

// An error and the whole message expected for it, compared character for character.
struct MessageCase {
  CoreError error;
  const char* message;
};

// A row's position is the numeric value of its kind, so a new kind needs its row at the same place
// as in the enum. Depending on the kind, an error carries a path, a text, two numbers or nothing;
// the disk space and I/O errors are made by their own functions.
std::vector<MessageCase> message_cases() {
  using E = CoreError;
  return {
      {E(E::NotTracked, std::filesystem::path("/art/cat.kra")), "not tracked yet: /art/cat.kra"},
      {E(E::AlreadyTracked, std::filesystem::path("/art/cat.kra")), "already tracked: /art/cat.kra"},
      {E(E::NotKraDocument, std::filesystem::path("/a.png")), "only Krita documents (.kra) can be tracked: /a.png"},
      {E(E::HistoryUnreachable, std::filesystem::path("/mnt/x")),
       "history isn't reachable: the version history is kept in /mnt/x, which isn't available right now"},
      {E(E::CorruptKra, "bad zip"), "corrupted or unreadable .kra archive: bad zip"},
      {E(E::MalformedTileBlock, "t"), "malformed Krita tile block: t"},
      {E(E::ObjectMissing, "abc"), "stored object missing from objects/: abc"},
      {E(E::CorruptIndex, "x"), "corrupted repository index: x"},
      {E(E::CorruptObject, "x"), "corrupted stored object: x"},
      {E(E::PermissionDenied, std::filesystem::path("/p")), "permission denied accessing /p"},
      {E(E::FileNotTracked, "a.kra"), "file not tracked: a.kra"},
      {E(E::NothingToCommit), "nothing to commit"},
      {E(E::NoSuchCommit, "abc"), "no such commit: abc"},
      {E(E::UnsavedChanges), "unsaved changes: save or discard your work before switching branches"},
      {E(E::StashConflict, "a.kra"),
       "stash conflict: a.kra changed since you set this aside \u2014 save or discard first"},
      {E(E::NoSuchStash, "s"), "no such stash: s"},
      {E(E::StashMergeFailed, "x"), "couldn't merge set-aside work: x"},
      {E(E::LayerCommitFailed, "x"), "couldn't save just those layers: x"},
      {E(E::NoSuchBranch, "b"), "no such branch: b"},
      {E(E::BranchExists, "b"), "branch already exists: b"},
      {E(E::InvalidBranchName, "b"), "invalid branch name: b"},
      {E(E::NothingToMerge, "b"), "nothing to merge: b"},
      {E(E::CannotDeleteCurrentBranch), "cannot delete the branch you are working on"},
      {E(E::CannotDeleteMainBranch), "cannot delete the main branch"},
      {E(E::CannotUndo, "r"), "cannot undo: r"},
      {E(E::UnsafePath, ""), "unsafe path outside the repository: "},
      {E(E::RepositoryBusy, "cat.kra"), "repository is busy (locked by another process): cat.kra"},
      {E::insufficient_disk_space(900, 12), "not enough free disk space: this needs about 900 bytes, 12 available"},
      {E(E::HistoryDamaged, "x"),
       "version history is damaged: x. Run Check for problems (Settings \u2192 Storage) to see what's wrong"},
      {E::io_at("/p/f", IoError::other("boom")), "/p/f: boom"},
      {E::io(IoError::other("boom")), "boom"},
      {E(E::Message, "deflate failed"), "deflate failed"},
  };
}

TEST(CoreError, EveryVariantHasItsExactMessage) {
  const auto cases = message_cases();
  // A kind added without a row stops the test here, before the positions are compared.
  ASSERT_EQ(cases.size(), static_cast<size_t>(CoreError::kKindCount));
  for (size_t i = 0; i < cases.size(); ++i) {
    // Row i must hold kind i. With the count checked above, this shows that no kind is missing or
    // listed twice.
    EXPECT_EQ(cases[i].error.kind(), static_cast<CoreError::Kind>(i));
    EXPECT_EQ(core_error_message(cases[i].error), cases[i].message);
  }
}

TEST(CoreError, MapIoErrorSeparatesAccessDenialFromEverythingElse) {
  // Access denial gets a kind of its own, and its message leaves out the system's text and number.
  const auto denied = map_io_error("/art/cat.kra", IoError::from_errno(EACCES));
  EXPECT_EQ(denied.kind(), CoreError::PermissionDenied);
  EXPECT_EQ(core_error_message(denied), "permission denied accessing /art/cat.kra");

  const auto missing = map_io_error("/art/cat.kra", IoError::from_errno(ENOENT));
  EXPECT_EQ(missing.kind(), CoreError::IoAt);
  // Other errors keep the path, the system's description and the errno value, which is 2 for
  // ENOENT.
  EXPECT_EQ(core_error_message(missing), "/art/cat.kra: No such file or directory (os error 2)");

  const auto busy = map_io_error("/x", IoError::from_errno(EBUSY));
  EXPECT_EQ(busy.kind(), CoreError::IoAt);
  // Only the ending is compared, so the system's wording for EBUSY may differ; the number 16 is
  // the Linux value.
  EXPECT_TRUE(core_error_message(busy).ends_with("(os error 16)"));
}

TEST(CoreError, InvalidUtf8InPathsBecomesReplacementCharacter) {
  // The byte 0xFF never occurs in valid UTF-8. The literal is split in two because a hex escape
  // takes in all hex digits that follow, and the b of "b.kra" is one.
  const CoreError e(CoreError::NotTracked, std::filesystem::path(std::string("/a\xff" "b.kra")));
  // The one invalid byte becomes one U+FFFD, and the characters around it stay as they were.
  EXPECT_EQ(core_error_message(e), "not tracked yet: /a\uFFFDb.kra");
}

}  // namespace
}  // namespace ptm

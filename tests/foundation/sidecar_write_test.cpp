/*
 * Checks that write_via_sidecar swaps in new content as a whole or leaves the target as it was.
 * The tests hand it a callback that writes to a descriptor, then read the target back from disk.
 * Failures are forced at two points, in the callback and in the rename, and a link planted at the
 * temporary name must not be followed.
 */
#include "foundation/sidecar_write.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "foundation/core_error.h"
#include "support/test_support.h"
#include "support/test_env.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;
using test::read_all;

// Turns the I/O error into a CoreError, so a fill callback can return it as a Status.
Status write_text(int fd, std::string_view text) {
  if (auto st = write_all_fd(fd, as_bytes(text)); !st) return CoreError::io(std::move(st).error());
  return {};
}

TEST(SidecarWrite, ReplacesTheTargetAndReturnsTheHashOfWhatIsThere) {
  test::TempDir dir;
  const fs::path target = dir / "cat.kra";
  test::write_all(target, "old");
  auto hash = write_via_sidecar(target, [](int fd) { return write_text(fd, "new bytes"); });
  ASSERT_TRUE(hash) << core_error_message(hash.error());
  EXPECT_EQ(as_text(read_all(target)), "new bytes");
  EXPECT_EQ(*hash, content_hash(std::string_view("new bytes")));
  EXPECT_FALSE(fs::exists(dir / "cat.kra.ptmtmp"));
}

TEST(SidecarWrite, AFailureLeavesTheTargetAndNoTemporaryFile) {
  struct Case {
    const char* name;
    bool fill_fails;
    bool rename_fails;
  };
  const Case cases[] = {{"fill", true, false}, {"rename", false, true}};
  for (const Case& c : cases) {
    test::TempDir dir;
    const fs::path target = dir / "cat.kra";
    test::write_all(target, "old");
    test::TestEnv refusing;
    // Stands in for the real rename, so in this case the fill succeeds and only the last step
    // fails.
    refusing.on_rename = [](const fs::path&, const fs::path&) -> IoStatus { return IoError::other("in use"); };
    auto hash = write_via_sidecar(
        target,
        [&](int fd) -> Status {
          if (auto st = write_text(fd, "partial"); !st) return st;
          if (c.fill_fails) return CoreError(CoreError::CorruptKra, "cut short");
          return {};
        },
        c.rename_fails ? static_cast<const Env&>(refusing) : default_env());
    ASSERT_FALSE(hash) << c.name;
    // A fill error keeps its own text, while a rename error is prefixed with the target's path.
    EXPECT_EQ(core_error_message(hash.error()),
              c.fill_fails ? "corrupted or unreadable .kra archive: cut short" : target.string() + ": in use");
    EXPECT_EQ(as_text(read_all(target)), "old") << c.name;
    EXPECT_FALSE(fs::exists(dir / "cat.kra.ptmtmp")) << c.name;
  }
}

TEST(SidecarWrite, NeverWritesThroughALinkAtTheTemporaryPath) {
  test::TempDir dir;
  const fs::path target = dir / "cat.kra";
  const fs::path elsewhere = dir / "elsewhere.txt";
  test::write_all(elsewhere, "keep me");
  // The target does not exist yet. Following this link would put "doc" into elsewhere.txt.
  fs::create_symlink(elsewhere, dir / "cat.kra.ptmtmp");
  ASSERT_TRUE(write_via_sidecar(target, [](int fd) { return write_text(fd, "doc"); }));
  EXPECT_EQ(as_text(read_all(elsewhere)), "keep me");
  EXPECT_EQ(as_text(read_all(target)), "doc");
}

}  // namespace
}  // namespace ptm

// Every writing operation on a small tmpfs filled up to a chosen number of free bytes: the run
// either succeeds or fails with a clear message, leaves no torn or temporary file, records nothing
// that is not on disk, and succeeds once the space is there again.

#include <fcntl.h>
#include <sys/statvfs.h>

#include "foundation/unique_fd.h"
#include "reliability/operations.h"
#include "reliability/tmpfs_mount.h"

namespace ptm::test {
namespace {

constexpr uint64_t kDiskBytes = 32u << 20;

uint64_t free_bytes(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

// Takes space away until at most `left` bytes stay free (to the page).
void fill_disk(const std::filesystem::path& filler, uint64_t left) {
  const uint64_t now = free_bytes(filler.parent_path());
  if (now <= left) return;
  UniqueFd fd(::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(static_cast<bool>(fd));
  ASSERT_EQ(::posix_fallocate(fd.get(), 0, static_cast<off_t>(now - left)), 0);
}

// Temporary working files that a finished run, failed or not, must have removed. (A repository
// file's ".tmp" may stay after a failed write: the next write of that file truncates it, and storage
// cleanup removes it.)
std::vector<std::string> leftovers(const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (const auto& [path, kind] : digest_tree(root))
    if (path.ends_with(".ptmtmp")) out.push_back(path);
  return out;
}

class FullDiskTest : public ReliabilityTest, public ::testing::WithParamInterface<Operation> {};

TEST_P(FullDiskTest, FailsCleanlyAndRecovers) {
  const Operation& op = GetParam();
  if (!op.available()) GTEST_SKIP() << op.command << " is not in this build yet";
  TmpfsMount disk(kDiskBytes);
  if (!disk.mounted())
    GTEST_SKIP() << "cannot mount a tmpfs for the full-disk tests (" << disk.refusal()
                 << "); they need root or a user namespace that allows mounting";

  Scene base_scene(root_.path() / "base");
  Baseline base;
  op.prepare(base_scene, base);
  if (HasFatalFailure()) return;
  base.working = document_of(base_scene.art());

  // How much the operation needs: one run with room to spare.
  Scene ref(disk.path() / "ref");
  copy_tree(base_scene.work(), ref.work());
  const uint64_t before = free_bytes(disk.path());
  const ChildResult done = op.start(ref, base)->finish();
  ASSERT_TRUE(op.succeeded(done)) << done.describe();
  const uint64_t used = before > free_bytes(disk.path()) ? before - free_bytes(disk.path()) : 0;
  const Document after = document_of(ref.art());
  std::filesystem::remove_all(ref.work());
  const SoundState want = op.sound_state(base, after);

  // The space the run asks for: what it used, or what its free-space check demands, if more.
  Scene probe(disk.path() / "probe");
  copy_tree(base_scene.work(), probe.work());
  fill_disk(disk.path() / "filler", 0);
  const std::string refusal = op.failure(op.start(probe, base)->finish());
  std::filesystem::remove(disk.path() / "filler");
  std::filesystem::remove_all(probe.work());
  uint64_t need = used;
  // A run that writes the working file needs room for a whole copy of it beside the old one.
  if (op.command != "commit") need = std::max<uint64_t>(need, 2 * std::filesystem::file_size(base_scene.art()));
  const std::string about = "this needs about ";
  if (const size_t at = refusal.find(about); at != std::string::npos)
    need = std::max<uint64_t>(need, std::strtoull(refusal.c_str() + at + about.size(), nullptr, 10));

  // From a full disk to a little more than the run needs, spread out, and a few at random.
  std::vector<uint64_t> room = {0, 4096};
  for (int third = 1; third <= 4; ++third) room.push_back(need * third / 3);
  std::mt19937_64 random(seed());
  for (int i = 0; i < rounds(2) - 1; ++i) room.push_back(std::uniform_int_distribution<uint64_t>(0, need * 5 / 4)(random));

  int refused = 0, succeeded = 0;
  for (const uint64_t left : room) {
    Scene scene(disk.path() / "work");
    copy_tree(base_scene.work(), scene.work());
    const std::filesystem::path filler = disk.path() / "filler";
    fill_disk(filler, left);
    const std::string where = "with " + std::to_string(free_bytes(disk.path())) + " bytes free";
    const ChildResult run = op.start(scene, base)->finish();
    ASSERT_FALSE(run.killed || run.signal) << where << ": " << run.describe();
    if (op.succeeded(run)) {
      ++succeeded;
    } else {
      ++refused;
      const std::string message = op.failure(run);
      EXPECT_FALSE(message.empty()) << where << ": " << run.describe();
      EXPECT_EQ(message.find("internal error"), std::string::npos) << where << ": " << message;
    }
    EXPECT_EQ(leftovers(scene.work()), std::vector<std::string>{}) << where;
    std::filesystem::remove(filler);
    auto problems = soundness_problems(scene, want, /*run_ptm_check=*/false);
    for (auto& lost : op.lost_work(scene, base, after)) problems.push_back(lost);
    EXPECT_TRUE(problems.empty()) << where << ": " << ::testing::PrintToString(problems);

    // With the space back, the operation goes through (or finds its work done).
    const ChildResult again = op.start(scene, base)->finish();
    if (!op.succeeded(again)) {
      const std::string message = op.failure(again);
      bool expected = false;
      for (const std::string& text : op.done_already) expected |= message.rfind(text, 0) == 0;
      EXPECT_TRUE(expected) << where << ", then with space: " << again.describe();
    }
    EXPECT_TRUE(document_of(scene.art()) == (op.command == "commit" ? base.working : after)) << where;
    std::filesystem::remove_all(scene.work());
  }
  std::cout << "[ figures  ] " << op.name << ": " << room.size() << " full-disk cases, " << refused << " refused, "
            << succeeded << " succeeded\n";
}

INSTANTIATE_TEST_SUITE_P(Operations, FullDiskTest, ::testing::ValuesIn(operations()), operation_test_name);

// A backup (through the command driver, as the desktop makes it) onto a disk that fills up on the
// way: the error names the archive it was writing, the folder holds only what it held before, and
// the histories backed up are untouched.
class FullDiskBackupTest : public ReliabilityTest {};

TEST_F(FullDiskBackupTest, NamesTheArchiveItWasWritingAndLeavesNothing) {
  if (!driver_has_command("export_repositories_zip")) GTEST_SKIP() << "the command driver is not in this build";
  TmpfsMount disk(kDiskBytes);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs for the full-disk tests (" << disk.refusal() << ")";
  std::vector<Scene> scenes = {Scene(root_.path() / "alpha"), Scene(root_.path() / "beta")};
  std::string paths;
  for (Scene& scene : scenes) {
    scene.create(story(1));
    for (int n = 1; n <= 3; ++n) {
      scene.put(story(n));
      scene.commit("story " + std::to_string(n));
    }
    paths += (paths.empty() ? "" : ",") + json_string(scene.art_text());
  }
  const auto back_up = [&](const std::filesystem::path& dest) {
    return run_driver("export_repositories_zip", "{\"paths\":[" + paths + "],\"dest\":" + json_string(dest.string()) + "}");
  };
  const std::filesystem::path sized = root_.path() / "sized.zip";
  ASSERT_TRUE(driver_ok(back_up(sized)));
  const uint64_t need = std::filesystem::file_size(sized);
  const std::filesystem::path older = disk.path() / "older.zip";
  std::filesystem::copy_file(sized, older);
  const TreeDigest before = digest_tree(disk.path());
  std::vector<TreeDigest> histories;
  for (const Scene& scene : scenes) histories.push_back(scene.digest());

  const std::filesystem::path dest = disk.path() / "backup.zip";
  for (const uint64_t left : {uint64_t{0}, uint64_t{4096}, need / 4, need / 2, need * 3 / 4}) {
    fill_disk(disk.path() / "filler", left);
    const std::string where = "with " + std::to_string(free_bytes(disk.path())) + " bytes free for " + std::to_string(need);
    const ChildResult run = back_up(dest);
    EXPECT_EQ(driver_error(run), dest.string() + ".partial: No space left on device (os error 28)") << where;
    std::filesystem::remove(disk.path() / "filler");
    EXPECT_EQ(tree_difference(before, digest_tree(disk.path())), "") << where;
    for (size_t i = 0; i < scenes.size(); ++i) EXPECT_EQ(tree_difference(histories[i], scenes[i].digest()), "") << where;
  }
  EXPECT_TRUE(driver_ok(back_up(dest))) << "with room again";
}

}  // namespace
}  // namespace ptm::test

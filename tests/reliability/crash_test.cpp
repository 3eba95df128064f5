// Every writing operation is killed with SIGKILL at random moments on copies of one prepared
// repository. After each kill the history must load and check clean, every version recorded before
// must rebuild to its document, the working file must be wholly the old or wholly the new document,
// work set aside must not be lost, and the next run must not be kept out.

#include <chrono>

#include "reliability/operations.h"

namespace ptm::test {
namespace {

using std::chrono::microseconds;

class CrashTest : public ReliabilityTest, public ::testing::WithParamInterface<Operation> {};

TEST_P(CrashTest, KilledAtRandomMomentsLosesNothing) {
  const Operation& c = GetParam();
  if (!c.available())
    GTEST_SKIP() << c.command << " is not in this build yet";

  Scene base_scene(root_.path() / "base");
  Baseline base;
  c.prepare(base_scene, base);
  if (HasFatalFailure()) return;
  base.working = document_of(base_scene.art());

  // One uninterrupted run gives the new state and how long the operation takes.
  Scene ref(root_.path() / "ref");
  copy_tree(base_scene.work(), ref.work());
  const auto t0 = std::chrono::steady_clock::now();
  const ChildResult done = c.start(ref, base)->finish();
  const auto took = std::chrono::duration_cast<microseconds>(std::chrono::steady_clock::now() - t0);
  ASSERT_TRUE(c.succeeded(done)) << done.describe();
  const Document after = document_of(ref.art());
  ASSERT_TRUE(after.readable()) << after.fault;

  const SoundState want = c.sound_state(base, after);
  {
    const auto problems = soundness_problems(ref, want);
    ASSERT_TRUE(problems.empty()) << "after an uninterrupted run: " << ::testing::PrintToString(problems);
  }

  std::mt19937_64 random(seed());
  // Moments from the start of the process to a little past the usual end.
  std::uniform_int_distribution<int64_t> moment(0, took.count() * 11 / 10);
  const int count = rounds(5);
  const auto give_up = std::chrono::steady_clock::now() + loop_budget();
  int killed = 0, finished = 0;
  for (int round = 0; round < count && std::chrono::steady_clock::now() < give_up; ++round) {
    Scene scene(root_.path() / ("round-" + std::to_string(round)));
    copy_tree(base_scene.work(), scene.work());
    const microseconds delay(moment(random));
    const ChildResult run = c.start(scene, base)->kill_after(delay);
    const std::string where = "round " + std::to_string(round) + ", killed after " + std::to_string(delay.count()) + " us";
    if (run.killed) ++killed;
    else {
      ++finished;
      EXPECT_TRUE(c.succeeded(run)) << where << ": " << run.describe();
    }

    auto problems = soundness_problems(scene, want, /*run_ptm_check=*/round % 3 == 0);
    if (c.command == "commit" && !(read_all(scene.art()) == read_all(base_scene.art())))
      problems.push_back("saving a version changed the working file");
    for (auto& lost : c.lost_work(scene, base, after)) problems.push_back(lost);
    EXPECT_TRUE(problems.empty()) << where << ": " << ::testing::PrintToString(problems);

    // The dead run's lock is gone, and the operation can be run again.
    const ChildResult again = c.start(scene, base)->finish();
    if (!c.succeeded(again)) {
      const std::string message = c.failure(again);
      bool expected = false;
      for (const std::string& text : c.done_already) expected |= message.rfind(text, 0) == 0;
      EXPECT_TRUE(expected) << where << ", then run again: " << again.describe();
    }
    std::filesystem::remove_all(scene.work());
  }
  std::cout << "[ figures  ] " << c.name << ": " << killed << " killed, " << finished << " finished before the kill\n";
  RecordProperty("killed", killed);
}

INSTANTIATE_TEST_SUITE_P(Operations, CrashTest, ::testing::ValuesIn(operations()), operation_test_name);

}  // namespace
}  // namespace ptm::test

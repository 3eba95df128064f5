/*
 * Checks that the pool runs each submitted task, stays within its thread count, and finishes its
 * queue before its destructor returns. The counters are declared outside the pool's scope because
 * tasks may still touch them while the pool ends.
 */
#include "shell/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace ptm {
namespace {

TEST(TaskPool, RunsEveryTaskWithNoMoreThanItsThreadsAtOnce) {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  {
    TaskPool pool(4);
    EXPECT_EQ(pool.threads(), 4u);
    for (int i = 0; i < 300; ++i)
      pool.submit([&] {
        const int now = ++running;
        // Raises most to now unless another thread has stored more. A failed exchange reloads
        // seen, so with now at 3 and a fresh 4 stored, the loop ends and the 4 stays.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        --running;
        ++done;
      });
    while (done.load() < 300) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(pool.completed(), 300u);
    EXPECT_LE(pool.peak_busy(), 4u);
    EXPECT_GE(pool.peak_busy(), 2u);  // the tasks did overlap
  }
  EXPECT_LE(most.load(), 4);
}

TEST(TaskPool, EndingRunsWhatIsStillQueued) {
  std::atomic<int> done{0};
  {
    TaskPool pool(1);
    for (int i = 0; i < 20; ++i) pool.submit([&] { ++done; });
  }
  EXPECT_EQ(done.load(), 20);
}

}  // namespace
}  // namespace ptm

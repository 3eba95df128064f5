/*
 * Tests the CPU pool at three levels: how a budget in percent becomes a number of threads, how
 * CpuPoolState builds and replaces pools, and how CpuPool runs bodies on its workers. CpuPoolState
 * is given a builder function, so its tests can count builds and use tiny pools. Callers hold a
 * pool through a shared handle, which keeps it alive while a budget change puts another in its
 * place. The worker tests read thread ids, names and priorities from Linux.
 */
#include "foundation/cpu_pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <tbb/parallel_for.h>

namespace ptm {
namespace {

using namespace std::chrono_literals;

// The kernel's id for the calling thread, the one that /proc/self/task and getpriority understand;
// std::thread::id isn't that number.
pid_t this_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Runs the check on its own thread; one that hangs ends the test program with a failure instead of
// blocking the whole run.
void within_seconds(int seconds, const std::function<void()>& check) {
  // The thread refers to this local and to check, so the function can't return while the thread
  // still runs.
  std::atomic<bool> done = false;
  std::thread t([&] {
    check();
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  if (!done) {
    std::fprintf(stderr, "did not finish within %d s\n", seconds);
    // Ends the process without unwinding: a join would wait for the hung thread, and destroying a
    // joinable std::thread calls std::terminate.
    std::_Exit(1);
  }
  t.join();
}

// Name of a thread of this process as the kernel holds it; empty if the thread no longer exists.
std::string comm_of(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

TEST(CpuPool, ThreadCountPerBudgetAndMachine) {
  struct Case {
    size_t processors;
    uint8_t budgets[5];  // 10, 33, 50, 75, 100
    size_t threads[5];
  };
  // The share is rounded down but is never less than one thread: 6 processors at 75 percent are
  // 4.5, giving 4, and 4 at 10 percent are 0.4, giving 1. An unknown processor count of 0 also
  // gives 1.
  const Case machines[] = {
      {0, {10, 33, 50, 75, 100}, {1, 1, 1, 1, 1}},  {1, {10, 33, 50, 75, 100}, {1, 1, 1, 1, 1}},
      {4, {10, 33, 50, 75, 100}, {1, 1, 2, 3, 4}},  {6, {10, 33, 50, 75, 100}, {1, 1, 3, 4, 6}},
      {8, {10, 33, 50, 75, 100}, {1, 2, 4, 6, 8}},  {16, {10, 33, 50, 75, 100}, {1, 5, 8, 12, 16}},
      {256, {10, 33, 50, 75, 100}, {25, 84, 128, 192, 256}},
  };
  for (const auto& m : machines)
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(pool_thread_count(m.processors, m.budgets[i]), m.threads[i])
          << m.processors << " processors, budget " << int(m.budgets[i]);
}

TEST(CpuPool, BudgetIsClampedToTenToHundred) {
  const std::pair<int, int> cases[] = {{0, 10}, {5, 10}, {10, 10}, {11, 11}, {75, 75},
                                       {99, 99}, {100, 100}, {101, 100}, {255, 100}};
  for (auto [in, out] : cases) EXPECT_EQ(clamp_cpu_budget(static_cast<uint8_t>(in)), out) << in;
}

TEST(CpuPoolState, BuildsOnlyWhenTheBudgetChanges) {
  // Negative, so it can't be mistaken for a budget in the lists of calls.
  constexpr int kAsk = -1;  // cpu_pool() instead of a budget
  struct Case {
    const char* name;
    std::vector<int> calls;
    std::vector<int> built;
    int budget;
  };
  // Budgets are clamped before they are compared: 0, 5 and 10 all mean 10 and build one pool. A
  // first request without a budget builds at 75, so setting 75 afterwards builds nothing.
  const Case cases[] = {
      {"same budget twice", {40, 40}, {40}, 40},
      {"budget changed", {40, 41}, {40, 41}, 41},
      {"budget before first use", {20, kAsk, kAsk}, {20}, 20},
      {"default on first use", {kAsk, kAsk}, {75}, 75},
      {"default then default again", {kAsk, 75}, {75}, 75},
      {"default then another", {kAsk, 50, kAsk}, {75, 50}, 50},
      {"clamped below", {0, 5, 10}, {10}, 10},
      {"clamped above", {101, 255, 100}, {100}, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> built;
    // Records the percentage that reaches the builder; the pool itself has one thread whatever the
    // budget.
    CpuPoolState state([&](uint8_t percent) {
      built.push_back(percent);
      return std::make_shared<CpuPool>(1);
    });
    for (int call : c.calls) {
      if (call == kAsk) {
        EXPECT_NE(state.pool(), nullptr);
      } else {
        state.apply_budget(static_cast<uint8_t>(call));
      }
    }
    EXPECT_EQ(built, c.built);
    EXPECT_EQ(state.budget(), c.budget);
  }
}

TEST(CpuPoolState, FirstRequestsTogetherBuildOnePool) {
  std::atomic<int> builds = 0;
  CpuPoolState state([&](uint8_t) {
    ++builds;
    // Keeps the first build going long enough for the other threads to ask while it is still under
    // way.
    std::this_thread::sleep_for(5ms);
    return std::make_shared<CpuPool>(1);
  });
  std::vector<std::thread> threads;
  std::vector<CpuPoolHandle> got(8);
  // got has its full size before the threads start, so each can write its own element without a
  // lock. i is captured by value because the loop goes on changing it.
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = state.pool(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds, 1);
  for (const auto& p : got) EXPECT_EQ(p, got[0]);
}

TEST(CpuPoolState, WorkStartedBeforeABudgetChangeFinishesOnTheOldPool) {
  CpuPoolState state([](uint8_t) { return std::make_shared<CpuPool>(2); });
  // Watches the first pool without keeping it alive, so the test can tell when the last real
  // handle is gone.
  std::weak_ptr<CpuPool> old_pool = state.pool();
  std::atomic<bool> started = false, go = false;
  bool on_old = false;
  std::thread operation([&] {
    auto pool = state.pool();
    on_old = pool->run([&] {
      // Tells the main thread that the body is running, so the budget changes in the middle of the
      // work and not before it.
      started = true;
      while (!go) std::this_thread::sleep_for(1ms);
      return pool->contains_current_thread();
    });
  });
  while (!started) std::this_thread::sleep_for(1ms);

  state.apply_budget(30);
  const auto fresh = state.pool();
  // Locking still yields the old pool here, because the operation can't end until go is set.
  EXPECT_NE(fresh, old_pool.lock());
  EXPECT_FALSE(old_pool.expired());  // the running operation still holds it
  EXPECT_TRUE(fresh->run([&] { return fresh->contains_current_thread(); }));

  go = true;
  operation.join();
  EXPECT_TRUE(on_old);
  EXPECT_TRUE(old_pool.expired());  // the last handle went with the operation
}

TEST(CpuPool, RunsTheBodyOnAWorkerWhileTheCallerWaits) {
  const auto pool = std::make_shared<CpuPool>(2);
  const pid_t caller = this_tid();
  EXPECT_FALSE(on_cpu_pool_worker());
  EXPECT_FALSE(pool->contains_current_thread());

  pid_t body_thread = 0, nested_thread = 0;
  auto value = pool->run([&] {
    body_thread = this_tid();
    EXPECT_TRUE(on_cpu_pool_worker());
    EXPECT_TRUE(pool->contains_current_thread());
    // Already on the pool: the nested body runs right here.
    pool->run([&] { nested_thread = this_tid(); });
    return std::make_unique<int>(42);  // results need only be movable
  });
  // The body ran on another thread than the caller's, while the nested run stayed on the worker it
  // was called from.
  EXPECT_NE(body_thread, caller);
  EXPECT_EQ(nested_thread, body_thread);
  EXPECT_EQ(*value, 42);
  EXPECT_FALSE(on_cpu_pool_worker());

  // An exception thrown on the worker comes out of run() in the caller with its type kept.
  EXPECT_THROW(pool->run([]() -> int { throw std::logic_error("broken invariant"); }), std::logic_error);
  EXPECT_EQ(pool->run([] { return 7; }), 7);  // the pool survives a throwing body
}

TEST(CpuPool, ParallelStepsOfABodyStayOnItsPool) {
  const auto pool = std::make_shared<CpuPool>(2);
  const auto other = std::make_shared<CpuPool>(1);
  std::mutex m;
  std::set<pid_t> threads;
  std::atomic<int> off_pool = 0;
  // A body that waits on another pool could hang if the hand-over failed, so the whole check has a
  // time limit.
  within_seconds(10, [&] {
    pool->run([&] {
      tbb::parallel_for(0, 2000, [&](int) {
        if (!pool->contains_current_thread()) ++off_pool;
        std::lock_guard g(m);
        threads.insert(this_tid());
      });
      // A body that hands work to another pool once its own idle workers have gone to sleep (as
      // an operation begun before a budget change does) gets it done, and is back on its own pool.
      std::this_thread::sleep_for(20ms);
      EXPECT_TRUE(other->run([&] { return other->contains_current_thread() && !pool->contains_current_thread(); }));
      EXPECT_TRUE(pool->contains_current_thread());
    });
  });
  EXPECT_EQ(off_pool, 0);
  // At most two, not exactly two: one worker may take all the iterations before the other wakes
  // up.
  EXPECT_LE(threads.size(), 2u);
}

TEST(CpuPool, WorkersAreNamedByNumberAndRunBelowNormalPriority) {
  // A process that already runs lower than that (a niced CI runner) keeps its own value.
  const int caller_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(this_tid()));
  // A higher nice value means a lower priority. A caller at 0 expects workers at 10; a caller
  // already at 15 expects them at 15.
  const int worker_nice = std::max(caller_nice, 10);
  const auto pool = build_cpu_pool(100);
  const size_t n = pool->thread_count();
  ASSERT_EQ(n, logical_processor_count());

  // Every worker at once: each iteration holds its thread until all have arrived.
  std::atomic<size_t> arrived = 0;
  std::atomic<bool> all_came = true;
  std::atomic<size_t> came_in_time = 0;
  std::mutex m;
  std::vector<pid_t> tids;
  pool->run([&] {
    // The simple partitioner splits the range down to single iterations. If one thread were given
    // two of them in one piece, it would wait in the first for an arrival that only its second
    // could make.
    tbb::parallel_for(
        size_t{0}, n,
        [&](size_t) {
          {
            // The lock ends with this inner block, before the wait; held any longer, it would keep
            // the other workers from arriving.
            std::lock_guard g(m);
            tids.push_back(this_tid());
          }
          ++arrived;
          const auto deadline = std::chrono::steady_clock::now() + 10s;
          // Spins until all n have arrived or ten seconds have passed, so a missing worker fails
          // the test with a count instead of hanging it.
          while (arrived < n) {
            if (std::chrono::steady_clock::now() > deadline) {
              came_in_time = arrived.load();
              all_came = false;
              break;
            }
            std::this_thread::yield();
          }
        },
        tbb::simple_partitioner());
  });
  ASSERT_TRUE(all_came) << "only " << came_in_time << " of " << n << " workers came";

  std::set<std::string> names;
  // pool is still held here, so its workers are alive and their names and priorities can be read
  // by id.
  for (pid_t tid : tids) {
    names.insert(comm_of(tid));
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(tid)), worker_nice) << comm_of(tid);
  }
  std::set<std::string> expected;
  for (size_t i = 0; i < n; ++i) expected.insert(worker_thread_name(i));
  // n threads gave exactly the n names numbered 0 to n - 1, so no two workers share a name.
  EXPECT_EQ(names, expected);
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(this_tid())), caller_nice);  // the caller keeps its own
}

TEST(CpuPool, ProcessPoolFollowsTheBudget) {
  // Acts on the pool shared by the whole process, unlike the separate CpuPoolState objects above.
  apply_cpu_budget(50);
  const auto pool = cpu_pool();
  EXPECT_EQ(pool->thread_count(), pool_thread_count(logical_processor_count(), 50));
  EXPECT_EQ(cpu_pool(), pool);
  apply_cpu_budget(50);
  // Setting the budget it already has must keep the same pool, not build an equal one.
  EXPECT_EQ(cpu_pool(), pool);
  EXPECT_EQ(worker_thread_name(0), "ptm-worker-0");
  EXPECT_EQ(worker_thread_name(15), "ptm-worker-15");
}

}  // namespace
}  // namespace ptm

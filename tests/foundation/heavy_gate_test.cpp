/*
 * Checks that a gate with a fixed number of permits hands them to waiting threads in order of
 * arrival, and that each permit goes back once. Threads block in acquire() while the test thread
 * watches waiting() and atomic flags, then releases permits and looks at who got through.
 */
#include "foundation/heavy_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace ptm {
namespace {

using namespace std::chrono_literals;

// Gives up silently after ten seconds, so a caller has to check the condition itself afterwards.
void wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100us);
}

TEST(HeavyWorkGate, ServesWaitersInArrivalOrderTwoAtATime) {
  HeavyWorkGate gate(2);
  auto first = gate.acquire();
  auto second = gate.acquire();

  constexpr size_t kWaiters = 12;
  std::vector<std::atomic<bool>> holding(kWaiters), finish(kWaiters);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      // Held until this thread's finish flag is set, and given back when the lambda returns.
      auto permit = gate.acquire();
      holding[i] = true;
      while (!finish[i]) std::this_thread::sleep_for(100us);
    });
    // The next one arrives only once this one is waiting.
    wait_until([&] { return gate.waiting() == i + 1; });
    ASSERT_EQ(gate.waiting(), i + 1);
  }
  const auto holders = [&] {
    std::vector<size_t> out;
    for (size_t i = 0; i < kWaiters; ++i)
      if (holding[i]) out.push_back(i);
    return out;
  };
  // After each release exactly the earliest waiters hold the permits, and nobody else gets one.
  const auto expect_holders = [&](std::vector<size_t> expected) {
    wait_until([&] { return holders().size() >= expected.size(); });
    // Time for a waiter that was wrongly let through to show up in the list.
    std::this_thread::sleep_for(2ms);
    EXPECT_EQ(holders(), expected);
  };

  first.release();
  expect_holders({0});
  second.release();
  expect_holders({0, 1});
  for (size_t i = 0; i < kWaiters; ++i) {
    finish[i] = true;
    threads[i].join();
    holding[i] = false;
    std::vector<size_t> expected;
    // The next two in line, as far as there are any: after thread 0 ends they are 1 and 2, after
    // 10 only 11, after 11 nobody.
    for (size_t k = i + 1; k <= i + 2 && k < kWaiters; ++k) expected.push_back(k);
    expect_holders(expected);
  }
  EXPECT_EQ(gate.waiting(), 0u);
}

TEST(HeavyWorkGate, APermitIsGivenBackExactlyOnce) {
  HeavyWorkGate gate(1);
  auto held = gate.acquire();
  HeavyPermit moved = std::move(held);
  held.release();  // moved from: gives nothing back
  EXPECT_FALSE(held);
  EXPECT_TRUE(moved);

  std::atomic<bool> got = false;
  std::thread waiter([&] {
    auto p = gate.acquire();
    got = true;
  });
  wait_until([&] { return gate.waiting() == 1; });
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(got);
  moved = HeavyPermit();  // assigning over a permit gives it back
  waiter.join();
  EXPECT_TRUE(got);
}

TEST(HeavyWorkGate, ProcessGateHasTwoPermits) {
  auto a = acquire_heavy_permit();
  auto b = acquire_heavy_permit();
  std::atomic<bool> third = false;
  std::thread t([&] {
    auto c = acquire_heavy_permit();
    third = true;
  });
  // Long enough for the third thread to get through if the process-wide gate had more than two
  // permits.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(third);
  a.release();
  t.join();
  EXPECT_TRUE(third);
}

}  // namespace
}  // namespace ptm

#pragma once

// A counting gate that shows how many permits are out, standing in for the process's heavy-work
// gate in tests of the dispatcher and in the command driver.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "commands/command_frame.h"

namespace ptm::test {

class TestGate {
 public:
  explicit TestGate(size_t permits) : free_(permits) {}

  HeldPermit acquire() {
    std::unique_lock guard(mutex_);
    returned_.wait(guard, [&] { return free_ > 0; });
    --free_;
    ++held_;
    return HeldPermit(nullptr, [this](void*) { give_back(); });
  }

  HeavyPermitSource source() {
    return [this] { return acquire(); };
  }

  size_t held() const {
    std::lock_guard guard(mutex_);
    return held_;
  }

 private:
  void give_back() {
    std::lock_guard guard(mutex_);
    ++free_;
    --held_;
    returned_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable returned_;
  size_t free_;
  size_t held_ = 0;
};

}  // namespace ptm::test

#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace ptm {

class HeavyWorkGate;

// One permit of a HeavyWorkGate; handing it back happens at the end of its holder's scope.
class HeavyPermit {
 public:
  HeavyPermit() = default;
  HeavyPermit(HeavyPermit&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
  HeavyPermit& operator=(HeavyPermit&& other) noexcept;
  HeavyPermit(const HeavyPermit&) = delete;
  HeavyPermit& operator=(const HeavyPermit&) = delete;
  ~HeavyPermit() { release(); }

  explicit operator bool() const { return gate_ != nullptr; }
  void release();

 private:
  friend class HeavyWorkGate;
  explicit HeavyPermit(HeavyWorkGate* gate) : gate_(gate) {}
  HeavyWorkGate* gate_ = nullptr;
};

// A counting semaphore that serves waiters strictly in the order they asked: a later request never
// overtakes an earlier one, even when a permit is free at the moment it arrives.
class HeavyWorkGate {
 public:
  explicit HeavyWorkGate(size_t permits);
  HeavyWorkGate(const HeavyWorkGate&) = delete;
  HeavyWorkGate& operator=(const HeavyWorkGate&) = delete;

  // Blocks until this caller's turn has come and a permit is free.
  HeavyPermit acquire();
  // Callers that asked and do not hold their permit yet.
  size_t waiting() const;

 private:
  friend class HeavyPermit;
  void give_back();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  size_t free_;
  uint64_t next_ticket_ = 0;  // the ticket of the next caller to ask
  uint64_t serving_ = 0;      // the ticket whose turn it is
};

// The process's gate for heavy commands, with two permits; made on first use.
HeavyPermit acquire_heavy_permit();

}  // namespace ptm

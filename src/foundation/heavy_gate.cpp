/*
 * Hands out permits in the order callers ask: each draws a ticket, then sleeps until serving_
 * reaches it and free_ is above zero, with mutex_ guarding the counters.
 */
#include "foundation/heavy_gate.h"

namespace ptm {

HeavyPermit& HeavyPermit::operator=(HeavyPermit&& other) noexcept {
  if (this != &other) {
    // The permit already held goes back first, since overwriting gate_ would lose it for good.
    release();
    gate_ = other.gate_;
    other.gate_ = nullptr;
  }
  return *this;
}

void HeavyPermit::release() {
  if (gate_ != nullptr) {
    gate_->give_back();
    gate_ = nullptr;
  }
}

HeavyWorkGate::HeavyWorkGate(size_t permits) : free_(permits) {}

HeavyPermit HeavyWorkGate::acquire() {
  std::unique_lock guard(mutex_);
  const uint64_t ticket = next_ticket_++;
  changed_.wait(guard, [&] { return ticket == serving_ && free_ > 0; });
  ++serving_;
  --free_;
  // The next in line may find a permit free too.
  changed_.notify_all();
  return HeavyPermit(this);
}

size_t HeavyWorkGate::waiting() const {
  std::lock_guard guard(mutex_);
  return static_cast<size_t>(next_ticket_ - serving_);
}

void HeavyWorkGate::give_back() {
  std::lock_guard guard(mutex_);
  ++free_;
  // notify_one could wake a waiter whose turn has not come.
  changed_.notify_all();
}

HeavyPermit acquire_heavy_permit() {
  static HeavyWorkGate gate(2);
  return gate.acquire();
}

}  // namespace ptm

#pragma once

// Watches the sizes asked of operator new on the current thread, so a test can show that a parser
// never reserves more than its input warrants. The replacement operators live in allocation_probe.cpp
// and serve the whole test program.

#include <cstddef>

namespace ptm::test {

class AllocationProbe {
 public:
  AllocationProbe();
  ~AllocationProbe();
  AllocationProbe(const AllocationProbe&) = delete;
  AllocationProbe& operator=(const AllocationProbe&) = delete;

  // The largest single request made while this probe was the thread's innermost one.
  size_t largest() const { return largest_; }

 private:
  friend void note_allocation(size_t bytes);
  size_t largest_ = 0;
  AllocationProbe* outer_ = nullptr;
};

void note_allocation(size_t bytes);

}  // namespace ptm::test

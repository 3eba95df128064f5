#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <tbb/task_arena.h>

namespace ptm {

// The process's worker pool, sized by the CPU budget. Work started with tbb::parallel_* inside run()
// stays on this pool's threads.
class CpuPool {
 public:
  explicit CpuPool(size_t threads);
  ~CpuPool();
  CpuPool(const CpuPool&) = delete;
  CpuPool& operator=(const CpuPool&) = delete;

  size_t thread_count() const { return threads_; }

  // Runs the body inside the pool and waits for its result.
  template <class F>
  auto run(F&& body) -> std::invoke_result_t<F&> {
    return arena_.execute(std::forward<F>(body));
  }

 private:
  class Observer;
  size_t threads_;
  tbb::task_arena arena_;
  std::unique_ptr<Observer> observer_;
};

using CpuPoolHandle = std::shared_ptr<CpuPool>;

// Threads for a budget: max(1, processors x percent / 100).
size_t pool_thread_count(size_t processors, uint8_t percent);
uint8_t clamp_cpu_budget(uint8_t percent);
size_t logical_processor_count();

void apply_cpu_budget(uint8_t percent);
CpuPoolHandle cpu_pool();
CpuPoolHandle build_cpu_pool(uint8_t percent);

std::string worker_thread_name(size_t index);
void lower_thread_priority();

// True on a thread that currently works for a CPU-budget pool.
bool on_cpu_pool_worker();

}  // namespace ptm

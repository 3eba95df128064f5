#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>

#include <tbb/task_arena.h>

namespace ptm {

// A worker pool of a fixed number of threads, sized by the CPU budget. run() hands a body to one
// of the pool's threads and waits; the tbb::parallel_* work the body starts stays on this pool's
// threads, which are named "ptm-worker-{n}" and run at below-normal priority.
//
// The threads are oneTBB's: each one that joins the pool takes the name of its slot and lowers its
// own priority as it joins.
class CpuPool {
 public:
  explicit CpuPool(size_t threads);
  ~CpuPool();
  CpuPool(const CpuPool&) = delete;
  CpuPool& operator=(const CpuPool&) = delete;

  size_t thread_count() const { return threads_; }

  // Runs the body on one of the pool's threads and waits for its result; on a thread of this pool
  // the body runs directly, and a thread of another pool joins this one to run it. An exception
  // from the body (a broken invariant) reaches the caller. Not for use inside tbb work started
  // outside every pool: such a thread would block in oneTBB's own default arena.
  template <class F>
  auto run(F&& body) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (contains_current_thread()) return body();
    if constexpr (std::is_void_v<R>) {
      run_on_worker([&] { body(); });
    } else if constexpr (std::is_reference_v<R>) {
      std::remove_reference_t<R>* result = nullptr;
      run_on_worker([&] { result = &body(); });
      return static_cast<R>(*result);
    } else {
      std::optional<R> result;
      run_on_worker([&] { result.emplace(body()); });
      return std::move(*result);
    }
  }

  // True on a thread that currently works for this pool.
  bool contains_current_thread() const;

 private:
  class Observer;
  void run_on_worker(const std::function<void()>& body);

  size_t threads_;
  std::shared_ptr<const char> alive_;  // threads hold weak references to tell which pool they serve
  tbb::task_arena arena_;
  std::unique_ptr<Observer> observer_;
};

using CpuPoolHandle = std::shared_ptr<CpuPool>;

// Threads for a budget: max(1, processors x percent / 100); no processors counts as one.
size_t pool_thread_count(size_t processors, uint8_t percent);
// 10 or less becomes 10, 100 or more becomes 100.
uint8_t clamp_cpu_budget(uint8_t percent);
// The processors this process may run on.
size_t logical_processor_count();

constexpr uint8_t kDefaultCpuBudget = 75;

// The budget and the pool built for it, behind one reader-writer lock. The process has one (used by
// apply_cpu_budget and cpu_pool); tests make their own with a builder of their choice.
class CpuPoolState {
 public:
  using Builder = std::function<CpuPoolHandle(uint8_t percent)>;
  explicit CpuPoolState(Builder build);

  // Builds a pool for the clamped budget unless one for that budget exists. Work on the replaced
  // pool goes on there; that pool ends with the last handle to it.
  void apply_budget(uint8_t percent);
  // The current pool, built with the default budget on first use.
  CpuPoolHandle pool();
  uint8_t budget() const;

 private:
  Builder build_;
  mutable std::shared_mutex lock_;
  uint8_t budget_ = kDefaultCpuBudget;
  CpuPoolHandle pool_;
};

void apply_cpu_budget(uint8_t percent);
CpuPoolHandle cpu_pool();
// A new pool for the budget, sized for this machine's processors.
CpuPoolHandle build_cpu_pool(uint8_t percent);

std::string worker_thread_name(size_t index);
// Lowers the calling thread's own scheduling priority to below normal; failures are ignored.
void lower_thread_priority();

// True on a thread that currently works for a CPU-budget pool.
bool on_cpu_pool_worker();

}  // namespace ptm

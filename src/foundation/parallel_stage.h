#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "foundation/result.h"

namespace ptm {

// Runs job(i) for every i below count in parallel (call inside the CPU pool, so the jobs stay on its
// threads) and returns the results by position, whatever order they finish in. The first error
// recorded in time wins: it raises `stop`, which ends the jobs not yet started (and any job that
// watches it), and the results already made are dropped. job(i) returns Result<T>.
template <class T, class Job>
Result<std::vector<T>> run_parallel_stage(size_t count, Job&& job, std::atomic<bool>& stop) {
  std::vector<std::optional<T>> slots(count);
  std::mutex error_mutex;
  std::optional<CoreError> first_error;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, count, 1), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t i = range.begin(); i != range.end(); ++i) {
      if (stop.load(std::memory_order_relaxed)) return;
      Result<T> result = job(i);
      if (!result) {
        std::lock_guard lock(error_mutex);
        if (!first_error) first_error = std::move(result).error();
        stop.store(true, std::memory_order_relaxed);
        return;
      }
      slots[i].emplace(std::move(*result));
    }
  });
  if (first_error) return std::move(*first_error);
  std::vector<T> out;
  out.reserve(count);
  for (auto& slot : slots) out.push_back(std::move(*slot));
  return out;
}

template <class T, class Job>
Result<std::vector<T>> run_parallel_stage(size_t count, Job&& job) {
  std::atomic<bool> stop{false};
  return run_parallel_stage<T>(count, std::forward<Job>(job), stop);
}

}  // namespace ptm

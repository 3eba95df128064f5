/*
 * Runs submitted tasks on threads that loop in serve, sharing the queue and counters under mutex_.
 */
#include "shell/task_pool.h"

#include <algorithm>
#include <utility>

namespace ptm {

TaskPool::TaskPool(size_t threads) {
  threads_.reserve(threads);
  // At least one thread is started, even for a count of 0, or queued tasks would never run.
  for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) threads_.emplace_back([this] { serve(); });
}

TaskPool::~TaskPool() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

void TaskPool::submit(std::function<void()> task) {
  {
    std::lock_guard guard(mutex_);
    queue_.push_back(std::move(task));
  }
  ready_.notify_one();
}

size_t TaskPool::peak_busy() const {
  std::lock_guard guard(mutex_);
  return peak_busy_;
}

size_t TaskPool::completed() const {
  std::lock_guard guard(mutex_);
  return completed_;
}

void TaskPool::serve() {
  std::unique_lock guard(mutex_);
  for (;;) {
    ready_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
    // An empty queue here means stopping_ is set, so threads leave only once the queue is drained.
    if (queue_.empty()) return;
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    peak_busy_ = std::max(peak_busy_, ++busy_);
    guard.unlock();
    task();
    // Destroys the task's captures while the mutex is free, since their destructors may be slow or
    // call submit.
    task = nullptr;
    guard.lock();
    --busy_;
    ++completed_;
  }
}

}  // namespace ptm

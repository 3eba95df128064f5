#pragma once

// A fixed number of threads taking tasks in arrival order. However many tasks arrive at once,
// no more than that many run; the rest wait in the queue without a thread of their own.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ptm {

class TaskPool {
 public:
  explicit TaskPool(size_t threads);
  // Runs every task still queued, then ends the threads.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // A task must not throw.
  void submit(std::function<void()> task);

  size_t threads() const { return threads_.size(); }
  // The most tasks that ever ran at the same moment.
  size_t peak_busy() const;
  size_t completed() const;

 private:
  void serve();

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  size_t busy_ = 0;
  size_t peak_busy_ = 0;
  size_t completed_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace ptm

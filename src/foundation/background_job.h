#pragma once

#include <tbb/task_group.h>

#include <utility>

namespace ptm {

// One job run on the worker pool beside the caller's own work. The destructor waits for it, so
// nothing the job reads or writes can go away under it, whichever way the caller leaves.
class BackgroundJob {
 public:
  template <class Job>
  explicit BackgroundJob(Job&& job) {
    group_.run(std::forward<Job>(job));
  }
  ~BackgroundJob() { group_.wait(); }
  BackgroundJob(const BackgroundJob&) = delete;
  BackgroundJob& operator=(const BackgroundJob&) = delete;

  // Waits for the job to end (runs it here when no worker has taken it up yet).
  void wait() { group_.wait(); }

 private:
  tbb::task_group group_;
};

}  // namespace ptm

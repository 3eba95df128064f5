#include "foundation/cpu_pool.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/task_scheduler_observer.h>

#if defined(__SANITIZE_ADDRESS__)
// oneTBB frees its record of an arena's observer only when every worker that was notified through
// it walks that arena's observer list again, which never happens once the arena has ended. The
// 40 bytes per ended pool belong to oneTBB; the leak checker is told to leave exactly those alone.
extern "C" const char* __lsan_default_suppressions() { return "leak:tbb::detail::r1::observe\n"; }
#endif

namespace ptm {

namespace {

// Below normal. An unprivileged thread cannot raise its priority again, so a oneTBB thread that has
// once served a pool keeps this value.
constexpr int kWorkerNice = 10;

// What a oneTBB thread knows about the pools it works for. The threads are shared between arenas,
// so the pools it serves form a stack (a body on one pool may wait for another), and a pool that
// ends while a thread is still inside it leaves an expired entry.
struct WorkerThread {
  std::vector<std::weak_ptr<const char>> pools;
  long named_slot = -1;
  bool lowered = false;
};

thread_local WorkerThread tl_worker;

bool same_owner(const std::weak_ptr<const char>& a, const std::shared_ptr<const char>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

// oneTBB starts as many threads as the machine has processors, less one for the caller. A pool's
// bodies run on its workers only, a pool of the whole machine needs every processor as a worker,
// and after a budget change the old pool finishes beside the new one: allow twice the processors.
void allow_enough_workers() {
  static const tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                                         2 * logical_processor_count() + 1);
}

}  // namespace

class CpuPool::Observer : public tbb::task_scheduler_observer {
 public:
  Observer(tbb::task_arena& arena, std::shared_ptr<const char> alive)
      : tbb::task_scheduler_observer(arena), alive_(std::move(alive)) {
    observe(true);
  }
  ~Observer() override { observe(false); }

  void on_scheduler_entry(bool is_worker) override {
    if (!is_worker) return;
    WorkerThread& me = tl_worker;
    std::erase_if(me.pools, [](const auto& p) { return p.expired(); });
    me.pools.push_back(alive_);
    const long slot = std::max(0, tbb::this_task_arena::current_thread_index());
    if (me.named_slot != slot) {
      pthread_setname_np(pthread_self(), worker_thread_name(static_cast<size_t>(slot)).c_str());
      me.named_slot = slot;
    }
    if (!me.lowered) {
      lower_thread_priority();
      me.lowered = true;
    }
  }

  void on_scheduler_exit(bool is_worker) override {
    if (!is_worker) return;
    auto& pools = tl_worker.pools;
    for (auto it = pools.rbegin(); it != pools.rend(); ++it) {
      if (same_owner(*it, alive_)) {
        pools.erase(std::next(it).base());
        break;
      }
    }
  }

 private:
  std::shared_ptr<const char> alive_;
};

CpuPool::CpuPool(size_t threads)
    : threads_(std::max<size_t>(threads, 1)),
      alive_(std::make_shared<const char>(0)),
      // No slot is kept for the caller: bodies are handed over, the caller only waits.
      arena_(static_cast<int>(threads_), 0) {
  allow_enough_workers();
  observer_ = std::make_unique<Observer>(arena_, alive_);
  arena_.initialize();
}

CpuPool::~CpuPool() {
  observer_.reset();
  arena_.terminate();
}

bool CpuPool::contains_current_thread() const {
  const auto& pools = tl_worker.pools;
  return !pools.empty() && same_owner(pools.back(), alive_);
}

void CpuPool::run_on_worker(const std::function<void()>& body) {
  // Isolated: while a body waits for its own parallel steps, its thread takes no other body queued
  // on the pool, which could otherwise wait for a lock this one holds.
  if (on_cpu_pool_worker()) {
    // A worker of another pool (an operation that began before a budget change, say) joins this
    // pool instead of queueing the body and blocking: oneTBB does not always send a thread to a
    // one-worker arena for work queued from inside a busy arena, and the body would wait forever.
    arena_.execute([&] {
      auto& pools = tl_worker.pools;
      pools.push_back(alive_);
      struct Leave {
        std::vector<std::weak_ptr<const char>>& pools;
        ~Leave() { pools.pop_back(); }
      } leave{pools};
      tbb::this_task_arena::isolate([&] { body(); });
    });
    return;
  }
  struct Completion {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr fault;
  } completion;
  arena_.enqueue([&] {
    try {
      tbb::this_task_arena::isolate([&] { body(); });
    } catch (...) {
      completion.fault = std::current_exception();
    }
    std::lock_guard guard(completion.m);
    completion.done = true;
    completion.cv.notify_one();
  });
  std::unique_lock guard(completion.m);
  completion.cv.wait(guard, [&] { return completion.done; });
  if (completion.fault) std::rethrow_exception(completion.fault);
}

size_t pool_thread_count(size_t processors, uint8_t percent) {
  if (processors == 0) processors = 1;
  const uint64_t threads = static_cast<uint64_t>(processors) * percent / 100;
  return threads == 0 ? 1 : static_cast<size_t>(threads);
}

uint8_t clamp_cpu_budget(uint8_t percent) {
  if (percent <= 10) return 10;
  if (percent >= 100) return 100;
  return percent;
}

size_t logical_processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<size_t>(n) : 1;
}

CpuPoolState::CpuPoolState(Builder build) : build_(std::move(build)) {}

void CpuPoolState::apply_budget(uint8_t percent) {
  const uint8_t budget = clamp_cpu_budget(percent);
  std::unique_lock guard(lock_);
  if (pool_ && budget_ == budget) return;
  // Built while the lock is held, so requests during a rebuild wait for the new pool; a build that
  // throws leaves the budget and the pool as they were.
  CpuPoolHandle fresh = build_(budget);
  pool_ = std::move(fresh);
  budget_ = budget;
}

CpuPoolHandle CpuPoolState::pool() {
  {
    std::shared_lock guard(lock_);
    if (pool_) return pool_;
  }
  std::unique_lock guard(lock_);
  if (!pool_) {
    CpuPoolHandle fresh = build_(kDefaultCpuBudget);
    pool_ = std::move(fresh);
    budget_ = kDefaultCpuBudget;
  }
  return pool_;
}

uint8_t CpuPoolState::budget() const {
  std::shared_lock guard(lock_);
  return budget_;
}

namespace {

CpuPoolState& process_pool_state() {
  static CpuPoolState state(build_cpu_pool);
  return state;
}

}  // namespace

void apply_cpu_budget(uint8_t percent) { process_pool_state().apply_budget(percent); }

CpuPoolHandle cpu_pool() { return process_pool_state().pool(); }

CpuPoolHandle build_cpu_pool(uint8_t percent) {
  const size_t threads = pool_thread_count(logical_processor_count(), percent);
  try {
    return std::make_shared<CpuPool>(threads);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("couldn't start the worker pool: ") + e.what());
  }
}

std::string worker_thread_name(size_t index) { return "ptm-worker-" + std::to_string(index); }

void lower_thread_priority() {
  // On Linux the nice value belongs to the thread, so this leaves the rest of the process alone.
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, tid);
  if (errno == 0 && current < kWorkerNice) setpriority(PRIO_PROCESS, tid, kWorkerNice);
}

bool on_cpu_pool_worker() {
  const auto& pools = tl_worker.pools;
  return !pools.empty() && !pools.back().expired();
}

}  // namespace ptm

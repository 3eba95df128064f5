#include "foundation/cpu_pool.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <shared_mutex>
#include <thread>

#include <tbb/task_scheduler_observer.h>

namespace ptm {

namespace {

thread_local int tl_pool_depth = 0;

struct PoolState {
  std::shared_mutex lock;
  uint8_t budget = 75;
  CpuPoolHandle pool;
};

PoolState& pool_state() {
  static PoolState state;
  return state;
}

}  // namespace

class CpuPool::Observer : public tbb::task_scheduler_observer {
 public:
  explicit Observer(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) { observe(true); }
  ~Observer() override { observe(false); }
  void on_scheduler_entry(bool is_worker) override {
    ++tl_pool_depth;
    if (is_worker) {
      const int slot = tbb::this_task_arena::current_thread_index();
      pthread_setname_np(pthread_self(), worker_thread_name(static_cast<size_t>(slot < 0 ? 0 : slot)).c_str());
      lower_thread_priority();
    }
  }
  void on_scheduler_exit(bool) override { --tl_pool_depth; }
};

CpuPool::CpuPool(size_t threads)
    : threads_(threads), arena_(static_cast<int>(threads)), observer_(std::make_unique<Observer>(arena_)) {
  arena_.initialize();
}

CpuPool::~CpuPool() { observer_.reset(); }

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

CpuPoolHandle build_cpu_pool(uint8_t percent) {
  return std::make_shared<CpuPool>(pool_thread_count(logical_processor_count(), percent));
}

void apply_cpu_budget(uint8_t percent) {
  const uint8_t budget = clamp_cpu_budget(percent);
  PoolState& st = pool_state();
  std::unique_lock guard(st.lock);
  if (st.pool && st.budget == budget) return;
  st.pool = build_cpu_pool(budget);
  st.budget = budget;
}

CpuPoolHandle cpu_pool() {
  PoolState& st = pool_state();
  {
    std::shared_lock guard(st.lock);
    if (st.pool) return st.pool;
  }
  std::unique_lock guard(st.lock);
  if (!st.pool) {
    st.pool = build_cpu_pool(75);
    st.budget = 75;
  }
  return st.pool;
}

std::string worker_thread_name(size_t index) { return "ptm-worker-" + std::to_string(index); }

void lower_thread_priority() {
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  const int current = getpriority(PRIO_PROCESS, tid);
  if (current < 10) setpriority(PRIO_PROCESS, tid, 10);
}

bool on_cpu_pool_worker() { return tl_pool_depth > 0; }

}  // namespace ptm

/*
 * Times preparing new object versions, one at a time and in parallel, and reading versions back
 * from patch chains of a chosen depth. Each benchmark fills a temporary repository with earlier
 * versions first, then loops over calls that store nothing, so each iteration meets the same
 * chains. The malloc family is replaced by wrappers that keep a running total and a peak of heap
 * bytes, from which the preparation benchmark reports its peak memory.
 */
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <tbb/parallel_for.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/cpu_pool.h"
#include "patch_inputs.h"
#include "store/object_reader.h"
#include "store/object_store.h"

// Heap accounting for the peak-memory figures: every allocation of the process, the compression and
// suffix-sorting libraries' included, passes through these.
extern "C" {
// glibc's own entry points. The wrappers below call these because calling malloc or free by name
// would lead back into the wrappers.
void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {

// Both counters are constant-initialized, so allocations made before dynamic initialization starts
// can already use them.
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

// Raises the peak with a compare-and-swap loop. A failed exchange reloads `peak`, so with a peak
// of 100 and `now` at 120, another thread storing 130 first ends the loop and the higher value
// stays. Relaxed order is enough because no other data is published through these counters.
void grew(int64_t bytes) {
  const int64_t now = g_live.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
// Counts the usable size, not the requested one, since free receives just a pointer and must
// subtract the same amount that was added.
void* counted(void* p) {
  if (p) grew(static_cast<int64_t>(malloc_usable_size(p)));
  return p;
}
void uncount(void* p) {
  if (p) g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}

}  // namespace

extern "C" {
void* malloc(size_t n) { return counted(__libc_malloc(n)); }
void* calloc(size_t n, size_t size) { return counted(__libc_calloc(n, size)); }
void free(void* p) {
  // Must come before the release: the block's size cannot be read once it is freed.
  uncount(p);
  __libc_free(p);
}
void* realloc(void* p, size_t n) {
  // Taken before the call, because a successful realloc may already have freed p.
  const auto before = static_cast<int64_t>(p ? malloc_usable_size(p) : 0);
  void* q = __libc_realloc(p, n);
  if (q) {
    // The old size goes before the new one is added, so growing from 100 to 160 bytes raises the
    // total by 60 and the peak never includes both blocks at once.
    g_live.fetch_sub(before, std::memory_order_relaxed);
    grew(static_cast<int64_t>(malloc_usable_size(q)));
  } else if (n == 0) {
    // With size 0 glibc frees p and returns null. Null for another size means failure, which
    // leaves p allocated, so its bytes stay counted.
    g_live.fetch_sub(before, std::memory_order_relaxed);
  }
  return q;
}
void* memalign(size_t align, size_t n) { return counted(__libc_memalign(align, n)); }
void* aligned_alloc(size_t align, size_t n) { return counted(__libc_memalign(align, n)); }
int posix_memalign(void** out, size_t align, size_t n) {
  void* p = __libc_memalign(align, n);
  if (!p) return 12;  // ENOMEM
  *out = counted(p);
  return 0;
}
}

namespace {

using ptm::Bytes;
using namespace ptm::bench;
namespace fs = std::filesystem;

// Bytes above the level at the last reset that the heap reached since.
struct PeakMeter {
  // Initialized before the constructor body runs, which then lowers the shared peak to this level.
  // Since the peak is global, a second meter started inside another's lifetime would reset the
  // first one's reading.
  int64_t base = g_live.load();
  PeakMeter() { g_peak.store(base); }
  double mib() const { return static_cast<double>(g_peak.load() - base) / (1 << 20); }
};

// A repository with its store folders under a fresh temporary folder, removed afterwards.
class BenchRepo {
 public:
  BenchRepo() {
    std::string tmpl = (fs::temp_directory_path() / "ptm-bench-XXXXXX").string();
    // mkdtemp fills in the X characters in place, so the path is taken from `tmpl` after the call.
    if (!mkdtemp(tmpl.data())) std::abort();
    root_ = tmpl;
    repo_ = std::make_unique<ptm::Repository>(root_ / "repo");
    fs::create_directories(repo_->objects().objects_dir());
    fs::create_directories(repo_->objects().chains().chains_dir());
  }
  ~BenchRepo() {
    // Destroys the repository while its folder still exists; members would otherwise be destroyed
    // after this body. The error_code overload keeps a failed removal from throwing out of the
    // destructor.
    repo_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  ptm::Repository& operator*() { return *repo_; }

 private:
  fs::path root_;
  std::unique_ptr<ptm::Repository> repo_;
};

void store_version(ptm::Repository& repo, std::string_view key, ptm::ByteView data, uint64_t min_delta_size) {
  auto prepared = ptm::prepare_object(repo, key, data, min_delta_size, ptm::compression_level_for(key, data));
  if (!prepared || !ptm::write_prepared_object(repo, key, *prepared)) std::abort();
}

constexpr std::string_view kMemberKey = "kra:cat.kra:entry:layers/layer2.defaultpixel";
constexpr std::string_view kTileKey = "kra:cat.kra:tile:layers/layer2:64,128";

// range(0): kind; range(1): size in KiB; range(2): minimum patch size. The key's chain holds the old
// content; each iteration prepares the new one against it (hash, rebuild the base, build and check
// the patch, or compress a full copy).
void BM_PrepareObject(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  const auto min_delta_size = static_cast<uint64_t>(state.range(2));
  const auto [old_content, new_content] = inputs(kind, static_cast<size_t>(state.range(1)) << 10);
  // The 16 KiB tiles get the tile key, and contents above 64 KiB, such as the 1 MiB members, get
  // the member key.
  const std::string_view key = new_content.size() <= (64 << 10) ? kTileKey : kMemberKey;
  BenchRepo repo;
  store_version(*repo, key, old_content, min_delta_size);
  const int level = min_delta_size == 0 ? 3 : ptm::compression_level_for(key, new_content);
  size_t stored = 0;
  bool patched = false;
  double peak = 0;
  for (auto _ : state) {
    // Started anew in each iteration, after the previous result is gone, so the repository and the
    // inputs belong to the base level and are not counted.
    PeakMeter meter;
    auto prepared = ptm::prepare_object(*repo, key, new_content, min_delta_size, level);
    if (!prepared || !prepared->new_object()) {
      state.SkipWithError("prepare failed");
      break;
    }
    stored = prepared->new_object()->bytes.size();
    // A base marks a patch, so the label tells which storage form was measured.
    patched = prepared->new_object()->base.has_value();
    peak = std::max(peak, meter.mib());
  }
  state.SetLabel(std::string(kind_name(kind)) + (patched ? " patch" : " full"));
  state.counters["stored_bytes"] = static_cast<double>(stored);
  state.counters["peak_MiB"] = peak;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * new_content.size()));
}

// A snapshot's worth of changed tiles prepared on the pool at once: range(0) tiles, each a painted
// 16 KiB tile whose key holds the unpainted one; range(1): minimum patch size (0 as for decoded pixels).
void BM_PrepareTilesParallel(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  const auto min_delta_size = static_cast<uint64_t>(state.range(1));
  BenchRepo repo;
  std::vector<std::string> keys(count);
  std::vector<Bytes> painted(count);
  for (size_t i = 0; i < count; ++i) {
    keys[i] = "kra:cat.kra:tile:layers/layer2:" + std::to_string(i * 64) + ",0";
    // Old and painted tile share the shade i, so they differ just inside the 16 x 16 square. Each
    // tile has its own key and therefore its own chain.
    store_version(*repo, keys[i], gradient_tile(false, static_cast<int>(i)), min_delta_size);
    painted[i] = gradient_tile(true, static_cast<int>(i));
  }
  const int level = min_delta_size == 0 ? 3 : 1;
  for (auto _ : state) {
    ptm::cpu_pool()->run([&] {
      tbb::parallel_for(size_t{0}, count, [&](size_t i) {
        auto prepared = ptm::prepare_object(*repo, keys[i], painted[i], min_delta_size, level);
        benchmark::DoNotOptimize(prepared);
      });
    });
  }
  state.counters["threads"] = static_cast<double>(ptm::cpu_pool()->thread_count());
  state.counters["tiles_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * count), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * painted[0].size()));
}

// range(0): depth of the version read; range(1): content size in KiB; range(2): verified reads. The
// chain is one full copy and `depth` patches of small edits on top of it.
void BM_ReadObject(benchmark::State& state) {
  const auto depth = static_cast<size_t>(state.range(0));
  const auto size = static_cast<size_t>(state.range(1)) << 10;
  BenchRepo repo;
  // Declared after `repo`, so it ends before the repository is destroyed, and it covers the timed
  // reads.
  const ptm::VerifyScope verified((*repo).objects(), state.range(2) != 0);
  const uint64_t min_delta_size = size < (64 << 10) ? 0 : ptm::kMinDeltaSize;
  const std::string_view key = size < (64 << 10) ? kTileKey : kMemberKey;
  Bytes content = random_bytes(size, 1);
  store_version(*repo, key, content, min_delta_size);
  for (size_t d = 1; d <= depth; ++d) {
    // One edit per 64 KiB but at least one: 16 KiB gets 1, 1 MiB gets 16, 8 MiB gets 128. The seed
    // d varies them between versions.
    content = edited(content, std::max<size_t>(1, size >> 16), d);
    store_version(*repo, key, content, min_delta_size);
  }
  const auto chain = *(*repo).objects().chains().versions_of(key);
  // Rejects a chain whose newest version sits at another depth, for instance after a full copy was
  // stored in place of a patch; the figures would otherwise carry the wrong depth.
  if (chain.back().depth != depth) {
    state.SkipWithError("chain did not reach the depth");
    return;
  }
  const std::string hash = chain.back().hash;
  for (auto _ : state) {
    auto read = ptm::read_object(*repo, key, hash);
    if (!read) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(read->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
}

void prepare_tiles(benchmark::internal::Benchmark* b) {
  for (int64_t min : {int64_t{0}, int64_t{ptm::kMinDeltaSize}}) {
    b->Args({kPaintedTile, 16, min})->Args({kEdited, 16, min})->Args({kUnrelated, 16, min});
  }
}

void prepare_members(benchmark::internal::Benchmark* b) {
  // Sizes are passed in KiB: 50 MiB becomes 51200, which the benchmark shifts by 10 again to get
  // bytes.
  for (int kind : {kEdited, kZeroRuns, kRepeatedBlock, kByteRuns, kUnrelated})
    for (int mib : {1, 8, 50}) b->Args({kind, mib << 10, int64_t{ptm::kMinDeltaSize}});
}

void read_depths(benchmark::internal::Benchmark* b) {
  for (int64_t kib : {16, 1024, 8192})
    for (int64_t depth : {0, 1, 5, 10, 20})
      for (int64_t verify : {0, 1}) b->Args({depth, kib, verify});
}

}  // namespace

BENCHMARK(BM_PrepareObject)->Name("PrepareObject/tile")->Apply(prepare_tiles)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PrepareObject)->Name("PrepareObject/member")->Apply(prepare_members)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrepareTilesParallel)
    ->Args({1024, 0})
    ->Args({1024, int64_t{ptm::kMinDeltaSize}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadObject)->Name("ReadObject")->Apply(read_depths)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();

/*
 * Times content_hash over the same random data, once called directly and once from inside the CPU
 * pool, at sizes from 1 MiB to 1 GiB. The data is made before the loop in both cases.
 */
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "foundation/content_hash.h"
#include "foundation/cpu_pool.h"

namespace {

// Fills eight bytes per draw from a fixed seed. A tail of n % 8 bytes would keep its initial
// value; the sizes registered below are multiples of eight.
ptm::Bytes random_bytes(size_t n) {
  ptm::Bytes out(n);
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

void BM_ContentHashSingleThread(benchmark::State& state) {
  const auto data = random_bytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ptm::content_hash(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_ContentHashOnPool(benchmark::State& state) {
  const auto data = random_bytes(static_cast<size_t>(state.range(0)));
  auto pool = ptm::cpu_pool();
  for (auto _ : state) pool->run([&] { benchmark::DoNotOptimize(ptm::content_hash(data)); });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

// Wall-clock time: on the pool the calling thread only waits, so its CPU time says nothing.
BENCHMARK(BM_ContentHashSingleThread)
    ->RangeMultiplier(8)
    ->Range(1 << 20, 1 << 30)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The steps between the bounds are powers of 8, giving 1, 2, 16, 128 and 1024 MiB.
BENCHMARK(BM_ContentHashOnPool)
    ->RangeMultiplier(8)
    ->Range(1 << 20, 1 << 30)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_MAIN();

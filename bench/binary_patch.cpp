/*
 * Times building a binary patch between two contents and applying it to the old one. The
 * registered argument lists pick a kind of input and its size, and inputs() makes the pair before
 * the timed loop. Throughput is counted in bytes of the new content for both directions, so their
 * figures compare directly.
 */
#include <benchmark/benchmark.h>

#include "patch_inputs.h"
#include "store/binary_patch.h"

namespace {

using ptm::Bytes;
using namespace ptm::bench;

// range(0): kind; range(1): size in KiB.
void BM_BuildPatch(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  // The shift turns KiB into bytes: an argument of 64 gives 64 << 10 = 65536.
  const auto [old_content, new_content] = inputs(kind, static_cast<size_t>(state.range(1)) << 10);
  size_t patch_size = 0;
  for (auto _ : state) {
    auto patch = ptm::build_patch(old_content, new_content);
    if (!patch) state.SkipWithError("build failed");
    patch_size = patch->size();
    benchmark::DoNotOptimize(patch->data());
  }
  state.SetLabel(kind_name(kind));
  state.counters["patch_bytes"] = static_cast<double>(patch_size);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * new_content.size()));
}

void BM_ApplyPatch(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  const auto [old_content, new_content] = inputs(kind, static_cast<size_t>(state.range(1)) << 10);
  // The patch is built once outside the timed loop, so the figures cover applying alone. A failed
  // build returns before the loop dereferences it.
  const auto patch = ptm::build_patch(old_content, new_content);
  if (!patch) {
    state.SkipWithError("build failed");
    return;
  }
  for (auto _ : state) {
    auto out = ptm::apply_patch(old_content, *patch, new_content.size());
    if (!out) state.SkipWithError("apply failed");
    benchmark::DoNotOptimize(out->data());
  }
  state.SetLabel(kind_name(kind));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * new_content.size()));
}

}  // namespace

BENCHMARK(BM_BuildPatch)->Name("BuildPatch/tile")->Apply(tile_args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildPatch)->Name("BuildPatch/member")->Apply(member_args)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyPatch)->Name("ApplyPatch/tile")->Apply(tile_args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApplyPatch)->Name("ApplyPatch/member")->Apply(member_args)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

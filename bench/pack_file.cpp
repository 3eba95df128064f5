#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "store/pack_file.h"

namespace {

namespace fs = std::filesystem;
using namespace ptm;

constexpr int kEntries = 4096;
constexpr size_t kEntryBytes = 16 * 1024;  // a compressed tile is of this order

struct PackFixture {
  fs::path objects = fs::temp_directory_path() / "ptm-bench-pack";
  PackIndexCache cache;
  std::vector<std::string> names;
  std::shared_ptr<const PackIndex> index;

  PackFixture() {
    fs::remove_all(objects);
    std::vector<Bytes> bodies;
    std::vector<PackItem> items;
    std::mt19937 rng(7);
    for (int i = 0; i < kEntries; ++i) {
      Bytes b(kEntryBytes);
      for (auto& x : b) x = static_cast<uint8_t>(rng());
      bodies.push_back(std::move(b));
      names.push_back(std::to_string(i) + ".full");
    }
    for (int i = 0; i < kEntries; ++i) items.push_back({names[i], bodies[i]});
    if (write_pack(cache, objects, items).ok()) index = cache.pack_index(objects);
  }
  ~PackFixture() { fs::remove_all(objects); }
};

// Built on first use, which is thread-safe for a local static; removed at exit.
const PackFixture& pack() {
  static PackFixture fixture;
  return fixture;
}

// Positional reads of one open pack from many threads: reading a stored version's bytes.
void BM_ReadPackEntry(benchmark::State& state) {
  const PackFixture& p = pack();
  if (!p.index) {
    state.SkipWithError("pack not written");
    return;
  }
  std::mt19937 rng(static_cast<uint32_t>(state.thread_index()));
  for (auto _ : state) {
    auto bytes = read_pack_entry(p.index->at(p.names[rng() % kEntries]));
    if (!bytes) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kEntryBytes));
}
BENCHMARK(BM_ReadPackEntry)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

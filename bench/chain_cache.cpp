#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "records/chain_shard_file.h"
#include "store/chain_cache.h"
#include "store/object_key.h"

namespace {

namespace fs = std::filesystem;
using namespace ptm;

constexpr int kKeys = 10000;
constexpr int kMembers = 10;

std::string hash_of(int key, int version) {
  std::string h = std::to_string(key) + "-" + std::to_string(version);
  h.resize(64, '0');
  return h;
}

std::string tile_key(int i) {
  return "kra:art.kra:tile:layers/layer" + std::to_string(i % kMembers) + ":" + std::to_string(64 * (i / kMembers)) +
         ",0";
}

// Three versions per key: a full copy and two patches, as a tile that was painted on twice.
Chain chain_of(int key) {
  return {{hash_of(key, 0), std::nullopt, 0}, {hash_of(key, 1), hash_of(key, 0), 1}, {hash_of(key, 2), hash_of(key, 1), 2}};
}

class Folder {
 public:
  explicit Folder(const char* name) : path_(fs::temp_directory_path() / name) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~Folder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// One document file of the earlier layout: the manifest and 10 000 tile keys of ten members.
void BM_LoadAndSplitDocumentShard(benchmark::State& state) {
  Folder chains("ptm-bench-split");
  ChainShard old;
  old["kra:art.kra:manifest"] = chain_of(-1);
  for (int i = 0; i < kKeys; ++i) old[tile_key(i)] = chain_of(i);
  if (!write_shard(shard_file_path(chains.path(), "art.kra"), old).ok()) state.SkipWithError("write failed");
  for (auto _ : state) {
    ChainCache cache(chains.path());
    benchmark::DoNotOptimize(cache.versions_of("kra:art.kra:manifest"));
    if (cache.split_shard_keys().size() != 1) state.SkipWithError("no split");
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_LoadAndSplitDocumentShard)->Unit(benchmark::kMillisecond);

// The same 10 000 keys in one tile shard of the current layout: load only.
void BM_LoadTileShard(benchmark::State& state) {
  Folder chains("ptm-bench-load");
  ChainShard shard;
  for (int i = 0; i < kKeys; ++i) shard["kra:art.kra:tile:layers/layer0:" + std::to_string(64 * i) + ",0"] = chain_of(i);
  if (!write_shard(shard_file_path(chains.path(), "kra:art.kra:tile:layers/layer0"), shard).ok())
    state.SkipWithError("write failed");
  for (auto _ : state) {
    ChainCache cache(chains.path());
    benchmark::DoNotOptimize(cache.load_shard("kra:art.kra:tile:layers/layer0"));
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_LoadTileShard)->Unit(benchmark::kMillisecond);

// Lookups of loaded shards from many threads at once: the common path of preparing objects. One
// cache is shared by every run; it is built on first use, which is thread-safe for a local static.
ChainCache& loaded_cache() {
  static Folder folder("ptm-bench-versions");
  static ChainCache cache = [] {
    ChainCache c(folder.path());
    for (int i = 0; i < kKeys; ++i) c.record_version(tile_key(i), chain_of(i)[0]);
    return c;
  }();
  return cache;
}

void BM_VersionsOf(benchmark::State& state) {
  ChainCache& cache = loaded_cache();
  std::vector<std::string> keys;
  for (int i = 0; i < kKeys; ++i) keys.push_back(tile_key((i * 7919 + state.thread_index() * 31) % kKeys));
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.versions_of(keys[next]));
    if (++next == keys.size()) next = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VersionsOf)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

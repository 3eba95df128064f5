// Storage upkeep at scale: a dry-run cleanup over a history whose store holds 100 000 loose object
// files and 50 packs nobody references, and storage statistics on a history whose commits lack
// their recorded stored bytes, so every manifest is read and every object file sized.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "foundation/content_hash.h"
#include "foundation/cpu_pool.h"
#include "foundation/files.h"
#include "maintenance/storage_cleanup.h"
#include "maintenance/storage_stats.h"
#include "records/store_root.h"
#include "store/loose_objects.h"
#include "store/pack_file.h"
#include "store/repository.h"
#include "versions/commit.h"

namespace {

namespace fs = std::filesystem;
using namespace ptm;

constexpr int kLooseObjects = 100000;
constexpr int kPacks = 50;
// 50 packs of 200 entries add 10000 packed objects to the loose ones.
constexpr int kEntriesPerPack = 200;

// The story saves: $PTM_FIXTURES/sequence, else the shared fixtures beside this worktree.
fs::path sequence_dir() {
  if (const char* env = std::getenv("PTM_FIXTURES")) return fs::path(env) / "sequence";
  // Rests on the source path as it was at compile time, so a program run away from its source tree
  // needs PTM_FIXTURES.
  return fs::path(__FILE__).parent_path() / "../../shared/fixtures/sequence";
}

// Six saves of the story sequence, then the store filled with unreferenced files.
struct Store {
  fs::path folder;
  fs::path art;

  Store() {
    folder = fs::temp_directory_path() / ("ptm-bench-cleanup-" + std::to_string(::getpid()));
    fs::create_directories(folder / "app");
    ::setenv("LOCALAPPDATA", (folder / "app").c_str(), 1);
    art = folder / "story.kra";
    const fs::path seq = sequence_dir();
    fs::copy_file(seq / "story-v1.kra", art);
    if (!create_repository(art)) std::abort();
    for (int v = 1; v <= 6; ++v) {
      // The first round copies version 1 over itself, which lets all six versions take the same
      // path.
      fs::copy_file(seq / ("story-v" + std::to_string(v) + ".kra"), art, fs::copy_options::overwrite_existing);
      // Loaded again for each version, so that every commit starts from what the previous one left
      // on disk.
      Repository repo = load_repository(art).value();
      if (!cpu_pool()->run([&] { return commit_changes(repo, "v" + std::to_string(v), "bench", std::nullopt, std::nullopt); }))
        std::abort();
    }
    const fs::path objects = repo_dir_for(art) / "objects";
    const Bytes body(64, 1);
    for (int i = 0; i < kLooseObjects; ++i) {
      // The name is the hash of a label, not of the body, which gives 100000 different names for
      // equal 64-byte contents. The prefixes "loose" and "packed" keep the two groups of names
      // apart.
      const std::string name = content_hash(as_bytes("loose " + std::to_string(i))) + ".full";
      if (!write_loose_object(objects, name, body)) std::abort();
    }
    PackIndexCache cache;
    for (int p = 0; p < kPacks; ++p) {
      // names is filled completely before items is made from it, so its strings no longer move
      // while the pack is written.
      std::vector<std::string> names;
      std::vector<PackItem> items;
      for (int e = 0; e < kEntriesPerPack; ++e)
        names.push_back(content_hash(as_bytes("packed " + std::to_string(p) + " " + std::to_string(e))) + ".full");
      for (const std::string& n : names) items.push_back({n, body});
      if (!write_pack(cache, objects, items)) std::abort();
    }
  }
  ~Store() { fs::remove_all(folder); }
};

// Built at the first call, before that benchmark's loop, and shared by both benchmarks because
// filling it takes far more files than a round should create. It is removed when the program ends.
const Store& store() {
  static const Store made;
  return made;
}

void BM_CleanupDryRun(benchmark::State& state) {
  const Store& s = store();
  CleanupReport report;
  for (auto _ : state) {
    // Loading is part of the timed round.
    Repository repo = load_repository(s.art).value();
    // The true asks for a dry run. The rounds depend on it, since they all use the same store and
    // must find the same unreferenced files.
    auto ran = cleanup_storage(repo, true);
    if (!ran) {
      state.SkipWithError("the dry run failed");
      break;
    }
    // Keeps the last report for the label; the counts in it are of files a real cleanup would
    // delete.
    report = *ran;
  }
  state.SetLabel(std::to_string(report.objects_deleted) + " files unreferenced, " +
                 std::to_string(report.bytes_reclaimed) + " bytes");
}

void BM_StorageStatsWithoutStoredBytes(benchmark::State& state) {
  const Store& s = store();
  Repository repo = load_repository(s.art).value();
  // Clears the recorded sizes once, before timing, in the repository object that all rounds then
  // share.
  for (Commit& c : repo.rewrite_history()) c.stored_bytes.reset();
  StorageStats stats;
  for (auto _ : state) stats = cpu_pool()->run([&] { return storage_stats(repo); });
  state.SetLabel(std::to_string(stats.per_version.size()) + " versions, " + std::to_string(stats.actual_bytes) +
                 " bytes on disk");
}

}  // namespace

// Three rounds are fixed, as one pass over this many files is already long.
BENCHMARK(BM_CleanupDryRun)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_StorageStatsWithoutStoredBytes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_MAIN();

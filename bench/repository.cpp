/*
 * Measures two things a repository does often: loading a long commit log, and scanning a work
 * folder whose one large artwork has not changed. Each benchmark sets up a Workspace, writes an
 * artwork, creates a repository for it and then shapes the stored state by hand, by writing the
 * log directly or by editing the index and file times. Only after that does the timed loop start,
 * and it checks each result so that a failed or wrong answer is not reported as a time.
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/content_hash.h"
#include "foundation/files.h"
#include "foundation/time_text.h"
#include "records/commit_record.h"
#include "records/store_root.h"
#include "store/repository.h"
#include "store/working_scan.h"

namespace {

namespace fs = std::filesystem;
using namespace ptm;

// A work folder with one tracked artwork, its application-data folder beside it.
class Workspace {
 public:
  // The folder name is fixed, so what an interrupted run left behind is cleared first.
  // LOCALAPPDATA has to point into the folder before save_store_root is called, and it stays set
  // for the rest of the process.
  explicit Workspace(const char* name) : path_(fs::temp_directory_path() / name) {
    fs::remove_all(path_);
    fs::create_directories(path_ / "app");
    ::setenv("LOCALAPPDATA", (path_ / "app").c_str(), 1);
    (void)save_store_root(std::nullopt);
  }
  ~Workspace() { fs::remove_all(path_); }
  fs::path artwork() const { return path_ / "cat.kra"; }
  fs::path repo_dir() const { return repo_dir_for(artwork()); }

 private:
  fs::path path_;
};

// Repeats one patterned 1 MiB block and cuts the last write short. For 200000000 bytes that makes
// 190 full blocks and a final 770560 bytes.
void write_bytes(const fs::path& path, uint64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string block(1 << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (uint64_t left = size; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

void set_mtime(const fs::path& path, int64_t nanos) {
  // UTIME_OMIT leaves the access time alone. The other entry splits the nanoseconds: 1500000000
  // becomes 1 second and 500000000 nanoseconds.
  struct timespec times[2] = {{0, UTIME_OMIT}, {nanos / 1000000000, nanos % 1000000000}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// A history of 10 000 versions, each naming the artwork, as a long-used repository holds.
void BM_LoadRepositoryWith10000Commits(benchmark::State& state) {
  Workspace ws("ptm-bench-load");
  write_bytes(ws.artwork(), 1024);
  if (!create_repository(ws.artwork())) return state.SkipWithError("create failed");
  std::vector<Commit> commits;
  std::string parent;
  for (int i = 0; i < 10000; ++i) {
    Commit c;
    c.id = content_hash(std::to_string(i)).substr(0, 12);
    c.hash = content_hash("h" + std::to_string(i));
    c.message = "painted the sky, pass " + std::to_string(i);
    c.author = "Ada";
    c.timestamp = "2024-05-01T09:30:00Z";
    // Links the commits into one straight line; the first has no parent.
    if (!parent.empty()) c.parents = {parent};
    c.branch = "main";
    c.files = {{"cat.kra", "M", content_hash("m" + std::to_string(i)), true, content_hash("f" + std::to_string(i)),
                73820}};
    c.stored_bytes = 4096;
    parent = c.id;
    commits.push_back(std::move(c));
  }
  // The log is built in one go and replaces commits.log, which avoids making 10 000 real commits.
  auto log = commits_to_jsonl(commits);
  if (!log || !write_atomic(ws.repo_dir() / "commits.log", as_bytes(*log)))
    return state.SkipWithError("log write failed");
  for (auto _ : state) {
    auto repo = load_repository(ws.artwork());
    // The count check makes sure a partly read log is not timed as a full load.
    if (!repo || repo->commits().size() != 10000) return state.SkipWithError("load failed");
    benchmark::DoNotOptimize(repo->commits().data());
  }
  state.SetItemsProcessed(state.iterations() * 10000);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(log->size()));
}
BENCHMARK(BM_LoadRepositoryWith10000Commits)->Unit(benchmark::kMillisecond);

// A tracked, unchanged 200 MB artwork, found so by each of the scan's roads.
enum ScanRoad { kQuickMatch, kDigestCache, kFullHash, kFullRead };

void BM_ScanWorkingTree(benchmark::State& state, ScanRoad road) {
  constexpr uint64_t kSize = 200000000;
  Workspace ws("ptm-bench-scan");
  write_bytes(ws.artwork(), kSize);
  if (!create_repository(ws.artwork())) return state.SkipWithError("create failed");
  auto loaded = load_repository(ws.artwork());
  if (!loaded) return state.SkipWithError("load failed");
  Repository& repo = *loaded;
  auto digest = file_content_hash(ws.artwork());
  if (!digest) return state.SkipWithError("hash failed");
  // Dating the artwork an hour back puts it clearly before the index.json just created, which
  // kQuickMatch leaves as it is.
  const int64_t hour_ago = unix_nanos_now() - int64_t{3600} * 1000000000;
  set_mtime(ws.artwork(), hour_ago);
  // Digest, size and time must equal those of the file, or the scan would have a change to report
  // and the loop would stop with an error.
  repo.edit_index().files["cat.kra"] = TrackedFile{*digest, true, kSize, static_cast<uint64_t>(hour_ago), false};
  if (road != kQuickMatch) set_mtime(ws.repo_dir() / "index.json", hour_ago - 1000000000);  // the index is older
  if (road == kDigestCache) (void)scan_working_tree(repo, false);                         // writes the cache
  for (auto _ : state) {
    // A scan may leave the cache behind, so it is removed before every round. Removing a file that
    // does not exist is no error.
    if (road == kFullHash) fs::remove(ws.repo_dir() / "worktree.json");
    auto changes = scan_working_tree(repo, road == kFullRead);
    if (!changes || !changes->empty()) return state.SkipWithError("unexpected scan result");
  }
  // Relies on the order of ScanRoad: only the last two roads go through the whole file, so only
  // they get a byte rate.
  if (road >= kFullHash) state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSize));
}
BENCHMARK_CAPTURE(BM_ScanWorkingTree, quick_match, kQuickMatch)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScanWorkingTree, digest_cache, kDigestCache)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScanWorkingTree, full_hash, kFullHash)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScanWorkingTree, read_with_contents, kFullRead)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

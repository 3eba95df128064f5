// Writing documents from stored versions, rewriting a working document between two versions, and
// opening working documents, on a real small document and on a large synthetic one.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>

#include "documents/kra_rebuild.h"
#include "documents/kra_update.h"
#include "documents/manifest_cache.h"
#include "documents/snapshot.h"
#include "documents/working_kra.h"
#include "foundation/cpu_pool.h"
#include "foundation/unique_fd.h"
#include "kra/composite_png.h"
#include "kra/tile_block.h"
#include "kra/tile_codec.h"
#include "kra/zip_writer.h"
#include "store/repository.h"

// The replacements below pair operator new with free() by design.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Bytes held through operator new, and the most held at once since the last reset: the memory an
// open costs. Containers allocate through it; the figures leave out what libraries allocate with malloc.
namespace {
std::atomic<int64_t> g_held{0};
std::atomic<int64_t> g_peak{0};

void note_alloc(void* p) {
  if (!p) return;
  const int64_t now = g_held.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                      static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
void note_free(void* p) {
  if (p) g_held.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
}
}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  note_free(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace {

namespace fs = std::filesystem;
using ptm::Bytes;

constexpr std::string_view kDoc = "art/painting.kra";
constexpr int kLayers = 4;
constexpr int kTilesPerSide = 32;  // 2048 x 2048 pixels a layer
constexpr uint32_t kImageSide = 2048;

// A scratch folder removed when the program ends.
struct Scratch {
  fs::path root;
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "ptm-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

const fs::path& scratch_root() {
  static const Scratch scratch;
  return scratch.root;
}

// One tile of a painted layer: broad gradients with a little grain, as Krita stores it (planar BGRA, LZF).
Bytes painted_tile(int layer, int tx, int ty, uint32_t seed) {
  constexpr size_t e = 64 * 64;
  Bytes planes(e * 4);
  std::mt19937 rng(seed);
  for (size_t k = 0; k < e; ++k) {
    const int x = tx * 64 + static_cast<int>(k % 64), y = ty * 64 + static_cast<int>(k / 64);
    const uint8_t grain = static_cast<uint8_t>(rng() & 3);
    planes[k] = static_cast<uint8_t>((x >> 3) + layer * 40 + grain);
    planes[e + k] = static_cast<uint8_t>((y >> 3) + grain);
    planes[2 * e + k] = static_cast<uint8_t>(128 + 100 * std::sin(x * 0.01 + y * 0.007 + layer));
    planes[3 * e + k] = 255;
  }
  return ptm::encode_tile_payload(planes);
}

Bytes layer_block(int layer, std::optional<std::pair<int, int>> repainted) {
  ptm::TileBlock block;
  block.header = "VERSION 2\nTILEWIDTH 64\nTILEHEIGHT 64\nPIXELSIZE 4\nDATA " +
                 std::to_string(kTilesPerSide * kTilesPerSide) + "\n";
  for (int ty = 0; ty < kTilesPerSide; ++ty) {
    for (int tx = 0; tx < kTilesPerSide; ++tx) {
      const bool changed = repainted && repainted->first == tx && repainted->second == ty;
      const uint32_t seed = static_cast<uint32_t>(layer * 100000 + ty * kTilesPerSide + tx) + (changed ? 7777777u : 0u);
      block.tiles.push_back({tx * 64, ty * 64, "LZF", painted_tile(layer, tx, ty, seed)});
    }
  }
  return ptm::write_tile_block(block);
}

Bytes composite_png(bool repainted) {
  Bytes pixels(uint64_t{kImageSide} * kImageSide * 4);
  for (uint32_t y = 0; y < kImageSide; ++y) {
    for (uint32_t x = 0; x < kImageSide; ++x) {
      uint8_t* p = pixels.data() + (uint64_t{y} * kImageSide + x) * 4;
      const bool dab = repainted && x >= 640 && x < 704 && y >= 640 && y < 704;
      p[0] = static_cast<uint8_t>(x >> 3);
      p[1] = static_cast<uint8_t>(dab ? 255 : y >> 3);
      p[2] = static_cast<uint8_t>(128 + 100 * std::sin(x * 0.01 + y * 0.007));
      p[3] = 255;
    }
  }
  return *ptm::encode_png_composite(pixels, kImageSide, kImageSide, true, std::nullopt);
}

// A large painting: four layers of 1024 tiles each and its flattened image. The second version repaints
// one tile of one layer (and, with it, the flattened image).
Bytes synthetic_painting(bool repainted) {
  ptm::MemoryZipSink sink;
  ptm::ZipWriter zip(sink);
  (void)zip.add_member("mimetype", ptm::as_bytes("application/x-krita"), true, 1);
  (void)zip.add_member("maindoc.xml", ptm::as_bytes("<DOC><IMAGE name='painting'/></DOC>"), false, 1);
  for (int l = 0; l < kLayers; ++l) {
    const std::string member = "painting/layers/layer" + std::to_string(l + 2);
    const auto repaint = repainted && l == 1 ? std::optional<std::pair<int, int>>({10, 10}) : std::nullopt;
    (void)zip.add_member(member, layer_block(l, repaint), false, 1);
    const uint8_t transparent[4] = {0, 0, 0, 0};
    (void)zip.add_member(member + ".defaultpixel", ptm::ByteView(transparent, 4), false, 1);
  }
  (void)zip.add_member("mergedimage.png", composite_png(repainted), true, 1);
  (void)zip.finish();
  return sink.take();
}

Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Two versions of one document stored in a scratch repository, and the bytes of each.
struct StoredPair {
  std::unique_ptr<ptm::Repository> repo;
  Bytes first, second;
  ptm::ContentHash first_id, second_id;
};

StoredPair store_pair(const std::string& name, Bytes first, Bytes second) {
  StoredPair pair;
  const fs::path dir = scratch_root() / name;
  pair.repo = std::make_unique<ptm::Repository>(dir);
  fs::create_directories(pair.repo->objects().objects_dir());
  fs::create_directories(pair.repo->objects().chains().chains_dir());
  pair.first = std::move(first);
  pair.second = std::move(second);
  ptm::cpu_pool()->run([&] {
    pair.first_id = *ptm::snapshot_kra(*pair.repo, kDoc, pair.first, nullptr);
    auto manifest = ptm::load_manifest(*pair.repo, kDoc, pair.first_id);
    pair.second_id = *ptm::snapshot_kra(*pair.repo, kDoc, pair.second, manifest->get());
  });
  return pair;
}

// The shared test documents: $PTM_FIXTURES, else beside the checkout (worktrees sit one folder deeper).
fs::path fixtures_dir() {
  if (const char* env = std::getenv("PTM_FIXTURES")) return env;
  const fs::path source_dir = fs::path(__FILE__).parent_path();
  for (const char* up : {"../../shared/fixtures", "../../../shared/fixtures"}) {
    if (fs::exists(source_dir / up)) return source_dir / up;
  }
  return "fixtures";
}

StoredPair& pair_for(int which) {
  static std::map<int, StoredPair> pairs;
  auto it = pairs.find(which);
  if (it != pairs.end()) return it->second;
  if (which == 0) {
    const fs::path seq = fixtures_dir() / "sequence";
    it = pairs.emplace(0, store_pair("story", read_bytes(seq / "story-v1.kra"), read_bytes(seq / "story-v2.kra"))).first;
  } else {
    it = pairs.emplace(1, store_pair("painting", synthetic_painting(false), synthetic_painting(true))).first;
  }
  return it->second;
}

const char* pair_name(int which) { return which == 0 ? "story-v2 (258 KB)" : "synthetic painting"; }

ptm::UniqueFd fresh_file(const fs::path& path) { return ptm::UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644)); }

// The whole second version written into a file.
void BM_WriteStoredKra(benchmark::State& state) {
  StoredPair& pair = pair_for(static_cast<int>(state.range(0)));
  const fs::path out = scratch_root() / "whole.kra";
  auto pool = ptm::cpu_pool();
  for (auto _ : state) {
    ptm::UniqueFd fd = fresh_file(out);
    ptm::FileZipSink sink(fd.get());
    auto st = pool->run([&] { return ptm::write_stored_kra(*pair.repo, kDoc, pair.second_id, sink); });
    if (!st) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fs::file_size(out)));
  state.SetLabel(pair_name(static_cast<int>(state.range(0))));
}

// What the same bytes cost when the file is only copied.
void BM_PlainCopy(benchmark::State& state) {
  StoredPair& pair = pair_for(static_cast<int>(state.range(0)));
  const fs::path source = scratch_root() / "source.kra";
  {
    ptm::UniqueFd fd = fresh_file(source);
    (void)ptm::write_all_fd(fd.get(), pair.second);
  }
  const fs::path out = scratch_root() / "copy.kra";
  for (auto _ : state) fs::copy_file(source, out, fs::copy_options::overwrite_existing);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(pair.second.size()));
  state.SetLabel(pair_name(static_cast<int>(state.range(0))));
}

// The working file holds the first version; the second differs by one repainted tile (and its
// flattened image).
void BM_UpdateKraOneTile(benchmark::State& state) {
  StoredPair& pair = pair_for(static_cast<int>(state.range(0)));
  const fs::path out = scratch_root() / "updated.kra";
  auto pool = ptm::cpu_pool();
  for (auto _ : state) {
    ptm::UniqueFd fd = fresh_file(out);
    ptm::FileZipSink sink(fd.get());
    auto st = pool->run([&] {
      return ptm::update_kra_between_versions(*pair.repo, kDoc, pair.second_id, pair.first_id, pair.first, sink);
    });
    if (!st) state.SkipWithError("update failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fs::file_size(out)));
  state.SetLabel(pair_name(static_cast<int>(state.range(0))));
}

// Opening the working file for comparison; counters give the most memory held during the open and what
// the opened document keeps, beyond the file's own bytes.
void BM_OpenWorkingKra(benchmark::State& state) {
  StoredPair& pair = pair_for(1);
  const bool low_memory = state.range(0) != 0;
  auto pool = ptm::cpu_pool();
  int64_t peak = 0, kept = 0;
  for (auto _ : state) {
    const int64_t before = g_held.load();
    g_peak.store(before);
    auto parsed = pool->run([&] { return ptm::open_working_kra(pair.second, low_memory); });
    if (!parsed) state.SkipWithError("open failed");
    peak = g_peak.load() - before;
    kept = g_held.load() - before;
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(pair.second.size()));
  state.counters["file_MiB"] = static_cast<double>(pair.second.size()) / (1 << 20);
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["kept_MiB"] = static_cast<double>(kept) / (1 << 20);
  state.SetLabel(low_memory ? "low memory" : "normal");
}

BENCHMARK(BM_WriteStoredKra)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainCopy)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UpdateKraOneTile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenWorkingKra)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

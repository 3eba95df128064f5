/*
 * Measures storing versions of a layered painting and working with the manifests that describe
 * them. A synthetic document is built in memory in two forms, a base and one with a single tile
 * changed in each layer, and both are kept for the whole process. A benchmark passes one of them
 * to snapshot, which stores it in a ScratchRepo and returns the id under which stored_manifest can
 * read the manifest back. That manifest serves as the previous version for a second snapshot, or
 * as input for the JSON, cache and composite measurements. Preparation stays outside the timed
 * part, either before the loop or between PauseTiming and ResumeTiming.
 */
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "documents/composite_rebuild.h"
#include "documents/document_objects.h"
#include "documents/manifest_cache.h"
#include "documents/snapshot.h"
#include "foundation/cpu_pool.h"
#include "kra/composite_png.h"
#include "kra/tile_block.h"
#include "kra/tile_codec.h"
#include "kra/zip_writer.h"
#include "records/kra_manifest.h"
#include "store/object_reader.h"
#include "store/repository.h"

namespace {

using namespace ptm;

constexpr uint32_t kSide = 4096;
constexpr int kLayers = 10;
constexpr int kTilesPerRow = kSide / 64;
// Index 2080 is column 32 of row 32, so the tile's pixels begin at 2048, 2048. The square that
// composite_png repaints has to stay in step with this.
constexpr int kChangedTile = kTilesPerRow * 32 + 32;  // one tile in the middle of every layer
constexpr std::string_view kDoc = "paintings/harbour.kra";

// Planar BGRA pixels of one painted 64 x 64 tile: soft gradients that differ per layer and tile, with
// sparse grain, so LZF shrinks them somewhat, as it does real strokes.
Bytes tile_pixels(int layer, int tile, uint64_t seed) {
  // The factors keep the seeds apart: 4099 exceeds the 4096 tiles of a layer, and 1000003 exceeds
  // anything that layer and tile add up to. No two tiles of the document share a random sequence.
  std::mt19937_64 rng(seed * 1000003 + static_cast<uint64_t>(layer) * 4099 + static_cast<uint64_t>(tile));
  Bytes planes(64 * 64 * 4);
  const int tx = tile % kTilesPerRow, ty = tile / kTilesPerRow;
  for (int k = 0; k < 64 * 64; ++k) {
    const int x = tx * 64 + k % 64, y = ty * 64 + k / 64;
    for (int p = 0; p < 3; ++p) {
      // About one sample in eight gets grain of 0 to 3. The cast below keeps the low eight bits,
      // so steep gradients wrap: for layer 1, plane 0, x 4000 and y 0 the value is 500 without
      // grain and is stored as 244.
      const int value = (x * (p + 1 + layer) + y * (3 - p)) / 16 + (rng() % 8 == 0 ? static_cast<int>(rng() & 3) : 0);
      // Each plane takes 4096 bytes in a row, so pixel 5 of plane 1 is at 4101.
      planes[static_cast<size_t>(p * 4096 + k)] = static_cast<uint8_t>(value);
    }
    planes[static_cast<size_t>(3 * 4096 + k)] = 255;
  }
  return planes;
}

Bytes layer_block(int layer, bool changed) {
  TileBlock block;
  block.header = "VERSION 2\nTILEWIDTH 64\nTILEHEIGHT 64\nPIXELSIZE 4\nDATA " +
                 std::to_string(kTilesPerRow * kTilesPerRow) + "\n";
  for (int t = 0; t < kTilesPerRow * kTilesPerRow; ++t) {
    // A new seed alters only the grain; the gradient depends on layer and position alone. The
    // changed tile therefore differs from its old form in scattered samples, not throughout.
    const uint64_t seed = changed && t == kChangedTile ? 2 : 1;
    // Tile positions are in pixels, not in tiles: tile 65 is at 64, 64.
    block.tiles.push_back({(t % kTilesPerRow) * 64, (t / kTilesPerRow) * 64, "LZF",
                           encode_tile_payload(tile_pixels(layer, t, seed))});
  }
  return write_tile_block(block);
}

Bytes composite_png(bool changed) {
  Bytes pixels(uint64_t{kSide} * kSide * 4);
  for (uint32_t y = 0; y < kSide; ++y) {
    for (uint32_t x = 0; x < kSide; ++x) {
      uint8_t* p = pixels.data() + (uint64_t{y} * kSide + x) * 4;
      // The three gradients reach 255 at most, for example 8190 / 32, so none of them wraps.
      p[0] = static_cast<uint8_t>((x + y) / 32);
      p[1] = static_cast<uint8_t>(x / 16);
      p[2] = static_cast<uint8_t>(y / 16);
      p[3] = 255;
      // Inside this square the gradient gives 128 to 131, so 200 changes each of its pixels.
      if (changed && x >= 2048 && x < 2112 && y >= 2048 && y < 2112) p[0] = 200;
    }
  }
  return *encode_png_composite(pixels, kSide, kSide, true, std::nullopt);
}

Bytes make_document(bool changed) {
  MemoryZipSink sink;
  ZipWriter zip(sink);
  // Turns a failed write into an exception, so that an incomplete document is never measured.
  auto check = [](const Status& st) {
    if (!st) throw std::runtime_error(core_error_message(st.error()));
  };
  // The mimetype goes in first, where programs that recognise a file by its leading bytes look for
  // it.
  check(zip.add_member("mimetype", as_bytes("application/x-krita"), true, 0));
  std::string maindoc = "<?xml version=\"1.0\"?><DOC><IMAGE name=\"harbour\" width=\"4096\" height=\"4096\"><layers>";
  // The file names run from layer2 to layer11 and must match the member names written below.
  for (int l = 0; l < kLayers; ++l) maindoc += "<layer filename=\"layer" + std::to_string(l + 2) + "\"/>";
  maindoc += "</layers></IMAGE></DOC>";
  check(zip.add_member("maindoc.xml", as_bytes(maindoc), false, 1));
  for (int l = 0; l < kLayers; ++l) {
    const std::string name = "harbour/layers/layer" + std::to_string(l + 2);
    check(zip.add_member(name, layer_block(l, changed), false, 1));
    const uint8_t transparent[4] = {0, 0, 0, 0};
    check(zip.add_member(name + ".defaultpixel", ByteView(transparent, 4), false, 1));
  }
  check(zip.add_member("mergedimage.png", composite_png(changed), false, 0));
  // Finishing writes the archive's central directory, so it has to come before the bytes are
  // taken.
  check(zip.finish());
  return sink.take();
}

// The first call builds both documents, whichever is asked for. Callers fetch one before the loop
// or while the clock is paused, so the building is not timed.
const Bytes& document(bool changed) {
  static const Bytes base = make_document(false);
  static const Bytes edited = make_document(true);
  return changed ? edited : base;
}

// A repository over a fresh temporary folder, removed with everything in it.
class ScratchRepo {
 public:
  ScratchRepo() {
    // mkdtemp replaces the X characters in place, so the string must be writable and afterwards
    // holds the real folder name.
    std::string tmpl = (std::filesystem::temp_directory_path() / "ptm-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    repo_ = std::make_unique<Repository>(root_ / "repo");
    std::filesystem::create_directories(repo_->objects().objects_dir());
    std::filesystem::create_directories(repo_->objects().chains().chains_dir());
  }
  ~ScratchRepo() {
    // The repository goes before its folder, so that it no longer exists when its files are
    // deleted. The error code keeps remove_all from throwing out of the destructor.
    repo_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  Repository& repo() { return *repo_; }

 private:
  std::filesystem::path root_;
  std::unique_ptr<Repository> repo_;
};

// Runs on the pool, and throws on failure so that no benchmark goes on with a missing id. A null
// previous stands for a first version.
ContentHash snapshot(Repository& repo, const Bytes& doc, const KraManifest* previous) {
  auto id = cpu_pool()->run([&] { return snapshot_kra(repo, kDoc, doc, previous); });
  if (!id) throw std::runtime_error(core_error_message(id.error()));
  return *id;
}

KraManifest stored_manifest(Repository& repo, const ContentHash& id) {
  auto bytes = read_object(repo, manifest_key(kDoc), id);
  if (!bytes) throw std::runtime_error(core_error_message(bytes.error()));
  return *parse_kra_manifest(as_text(*bytes));
}

// stored_before is subtracted to show growth only. The counters are assigned, not summed, so where
// this is called in a loop the last round's figures remain.
void set_counters(benchmark::State& state, const Repository& repo, uint64_t stored_before) {
  state.counters["doc_MiB"] = static_cast<double>(document(false).size()) / (1 << 20);
  state.counters["stored_KiB"] = static_cast<double>(repo.stored_bytes() - stored_before) / 1024;
}

void BM_SnapshotCold(benchmark::State& state) {
  const Bytes& doc = document(false);
  for (auto _ : state) {
    state.PauseTiming();
    // A used repository would already hold the document's contents, so each round gets a new one;
    // making and deleting it is not timed.
    auto scratch = std::make_unique<ScratchRepo>();
    state.ResumeTiming();
    snapshot(scratch->repo(), doc, nullptr);
    state.PauseTiming();
    set_counters(state, scratch->repo(), 0);
    scratch.reset();
    state.ResumeTiming();
  }
}

void BM_SnapshotUnchanged(benchmark::State& state) {
  const Bytes& doc = document(false);
  ScratchRepo scratch;
  const KraManifest first = stored_manifest(scratch.repo(), snapshot(scratch.repo(), doc, nullptr));
  const uint64_t before = scratch.repo().stored_bytes();
  // All rounds go into the same repository with the same previous manifest, so stored_KiB covers
  // what they added together.
  for (auto _ : state) snapshot(scratch.repo(), doc, &first);
  set_counters(state, scratch.repo(), before);
}

void BM_SnapshotOneChangedTilePerLayer(benchmark::State& state) {
  const Bytes& edited = document(true);
  for (auto _ : state) {
    state.PauseTiming();
    // The base version is stored anew for every round, because after one timed snapshot the
    // changed tiles would already be in the store.
    auto scratch = std::make_unique<ScratchRepo>();
    const KraManifest first = stored_manifest(scratch->repo(), snapshot(scratch->repo(), document(false), nullptr));
    const uint64_t before = scratch->repo().stored_bytes();
    state.ResumeTiming();
    snapshot(scratch->repo(), edited, &first);
    state.PauseTiming();
    set_counters(state, scratch->repo(), before);
    scratch.reset();
    state.ResumeTiming();
  }
}

// Made once and shared by both JSON benchmarks. The scratch repository is gone by the time they
// use it, so the manifest must not depend on it.
const KraManifest& big_manifest() {
  static const KraManifest manifest = [] {
    ScratchRepo scratch;
    return stored_manifest(scratch.repo(), snapshot(scratch.repo(), document(false), nullptr));
  }();
  return manifest;
}

// Right as long as manifest_weight counts every entry once in addition to the tiles.
uint64_t tile_count(const KraManifest& m) { return manifest_weight(m) - m.entries.size(); }

void BM_ManifestJsonWrite(benchmark::State& state) {
  const KraManifest& m = big_manifest();
  size_t bytes = 0;
  for (auto _ : state) {
    const Bytes text = kra_manifest_json(m);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["tiles"] = static_cast<double>(tile_count(m));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_ManifestJsonParse(benchmark::State& state) {
  const KraManifest& m = big_manifest();
  const Bytes text = kra_manifest_json(m);
  for (auto _ : state) benchmark::DoNotOptimize(parse_kra_manifest(as_text(text)));
  state.counters["tiles"] = static_cast<double>(tile_count(m));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Loading the manifest of a version: the read and parse on a miss, the shared copy on a hit.
void BM_LoadManifest(benchmark::State& state) {
  const bool cached = state.range(0) != 0;
  ScratchRepo scratch;
  const ContentHash id = snapshot(scratch.repo(), document(false), nullptr);
  auto cache = std::make_unique<ManifestCache>();
  for (auto _ : state) {
    // A miss needs an empty cache in every round. For hits the cache stays, and the first round
    // fills it.
    if (!cached) {
      state.PauseTiming();
      cache = std::make_unique<ManifestCache>();
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(load_manifest(*cache, scratch.repo(), kDoc, id));
  }
  state.SetLabel(cached ? "hit" : "miss");
}

// The composite of a version, fetched tile by tile and encoded again, as writing a document back does.
void BM_RebuildCompositePng(benchmark::State& state) {
  ScratchRepo scratch;
  const KraManifest m = stored_manifest(scratch.repo(), snapshot(scratch.repo(), document(false), nullptr));
  // Points into m.entries, so m has to outlive it unchanged. make_document always adds
  // mergedimage.png, which the search below relies on.
  const KraEntry* composite = nullptr;
  for (const auto& e : m.entries)
    if (e.path() == "mergedimage.png") composite = &e;
  size_t png_bytes = 0;
  for (auto _ : state) {
    auto png = cpu_pool()->run([&] { return rebuild_composite_png(scratch.repo(), kDoc, *composite); });
    if (!png) state.SkipWithError("rebuild failed");
    png_bytes = png ? png->size() : 0;
  }
  state.counters["png_MiB"] = static_cast<double>(png_bytes) / (1 << 20);
}

}  // namespace

// The library picks its round count from the timed part alone. Three fixed rounds limit how often
// the costly untimed preparation is repeated.
BENCHMARK(BM_SnapshotCold)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SnapshotUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SnapshotOneChangedTilePerLayer)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ManifestJsonWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManifestJsonParse)->Unit(benchmark::kMillisecond);
// Argument 0 measures a miss and 1 a hit.
BENCHMARK(BM_LoadManifest)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RebuildCompositePng)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_MAIN();

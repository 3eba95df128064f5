/*
 * Measures the picture work on made-up images: box scaling, layer blending, PNG coding, a whole
 * layer render, its cache key and the diff mask. Seeded generators build the inputs, so that each
 * run sees the same bytes, and the larger pictures are kept in static variables and shared by the
 * benchmarks that ask for them. A benchmark prepares its input first and then repeats just the
 * call under test, inside a task on the CPU pool; only the key benchmark runs wholly on the
 * calling thread. DoNotOptimize keeps the compiler from dropping results that nothing reads.
 */
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "dense_layer.h"
#include "foundation/cpu_pool.h"
#include "render/cache_key.h"
#include "render/diff_mask.h"
#include "render/layer_render.h"
#include "render/pixel_ops.h"
#include "render/rgba_image.h"

namespace {

using ptm::Bytes;

// Each 64-bit draw supplies eight bytes, lowest first. The inner bound check matters when w * h is
// odd: the size is then a multiple of 4 but not of 8, and the last draw fills four bytes only.
// Widening w first keeps the size from overflowing 32 bits.
Bytes noisy_pixels(uint32_t w, uint32_t h, uint64_t seed) {
  Bytes px(uint64_t{w} * h * 4);
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i < px.size(); i += 8) {
    const uint64_t v = rng();
    for (size_t k = 0; k < 8 && i + k < px.size(); ++k) px[i + k] = static_cast<uint8_t>(v >> (8 * k));
  }
  return px;
}

// The picture is built at the first call and kept, so side counts only then. Callers must agree on
// one value; here it is 3000.
const Bytes& painted(uint32_t side) {
  static const Bytes pixels = ptm::bench::dense_pixels(side);
  return pixels;
}

void BM_DownscaleBox(benchmark::State& state) {
  const Bytes src = noisy_pixels(4096, 4096, 1);
  auto pool = ptm::cpu_pool();
  for (auto _ : state) {
    pool->run([&] { benchmark::DoNotOptimize(ptm::downscale_box(src, 4096, 4096, 2048, 2048)); });
  }
  // One round reads 4096 * 4096 * 4 = 67108864 source bytes, and the reported rate refers to
  // these, not to the smaller output.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}

void BM_CompositeLayers(benchmark::State& state) {
  constexpr uint32_t w = 2048, h = 1536;
  static const char* kModes[] = {"normal", "multiply", "screen", "overlay", "add"};
  std::vector<ptm::CompositeLayer> layers;
  auto pool = ptm::cpu_pool();
  // Twenty layers with seeds 10 to 29 take the five modes in turn, four layers to a mode. Encoding
  // them happens here, so the timed call starts from PNG bytes.
  for (int i = 0; i < 20; ++i) {
    Bytes px = noisy_pixels(w, h, 10 + i);
    auto png = pool->run([&] { return ptm::encode_png(px, w, h); });
    layers.push_back({std::move(*png), kModes[i % 5], 0.8f});
  }
  for (auto _ : state) {
    pool->run([&] { benchmark::DoNotOptimize(ptm::composite_layers(layers)); });
  }
}

const Bytes& painted_2048x1536() {
  static const Bytes px = [] {
    const Bytes& big = painted(3000);
    Bytes out(2048ull * 1536 * 4);
    // Crops the top left corner row by row, because the two strides differ: row 1 is read at byte
    // 12000 and written at byte 8192, 8192 bytes long.
    for (uint32_t y = 0; y < 1536; ++y) std::copy_n(big.begin() + y * 3000ull * 4, 2048 * 4, out.begin() + y * 2048ull * 4);
    return out;
  }();
  return px;
}

// Encodes the picture on the pool each round; the PNG's size is reported beside the time.
void encode_rounds(benchmark::State& state, const Bytes& px, uint32_t w, uint32_t h) {
  auto pool = ptm::cpu_pool();
  size_t size = 0;
  for (auto _ : state) {
    pool->run([&] {
      auto png = ptm::encode_png(px, w, h);
      size = png->size();
      benchmark::DoNotOptimize(png);
    });
  }
  state.counters["png_bytes"] = static_cast<double>(size);
}

void BM_EncodePng(benchmark::State& state) { encode_rounds(state, painted_2048x1536(), 2048, 1536); }

// A 2048 x 2048 picture of grainy paint: a gradient under noise of six bits in every sample.
const Bytes& grainy_2048() {
  static const Bytes px = [] {
    Bytes out = noisy_pixels(2048, 2048, 3);
    // i / 4 % 2048 is the column, so the gradient runs from 0 to 127 and the noise adds up to 63.
    // The largest sum is 190, which fits a byte without wrapping. Alpha gets the same treatment as
    // the colours.
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>((i / 4 % 2048) / 16 + (out[i] & 63));
    return out;
  }();
  return px;
}

void BM_EncodeNoisyPng(benchmark::State& state) { encode_rounds(state, grainy_2048(), 2048, 2048); }

// The PNG is made once before the loop, so the rounds time decoding alone.
void decode_rounds(benchmark::State& state, const Bytes& px, uint32_t w, uint32_t h) {
  auto pool = ptm::cpu_pool();
  const Bytes png = *pool->run([&] { return ptm::encode_png(px, w, h); });
  for (auto _ : state) {
    pool->run([&] { benchmark::DoNotOptimize(ptm::decode_png_rgba(png)); });
  }
}

void BM_DecodePngRgba(benchmark::State& state) { decode_rounds(state, painted_2048x1536(), 2048, 1536); }
void BM_DecodeNoisyPng(benchmark::State& state) { decode_rounds(state, grainy_2048(), 2048, 2048); }

// One dense 3000 x 3000 layer from its stored tiles to the cached 2048 PNG and thumbnail: no memo,
// no cache files.
void BM_ColdLayerRender(benchmark::State& state) {
  // The process id keeps runs going on at the same time out of each other's folders.
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("ptm-bench-render-" + std::to_string(getpid()));
  std::filesystem::remove_all(folder);
  const auto stored = ptm::bench::store_dense_layer(folder, ptm::bench::dense_kra(painted(3000), 3000));
  auto pool = ptm::cpu_pool();
  for (auto _ : state) {
    state.PauseTiming();
    // Both things that could spare work are renewed while the clock stands: the cache folder on
    // disk and the memo in memory. Leaving either in place would turn later rounds into warm ones.
    std::filesystem::remove_all(stored.repo->repo_dir() / "cache");
    ptm::ObjectMemo memo;
    state.ResumeTiming();
    auto render = pool->run([&] {
      return ptm::render_stored_layer(*stored.repo, ptm::bench::kDocPath, stored.manifest.entries,
                                      ptm::bench::kImageName, ptm::bench::kLayerFile, 3000, 3000, {}, memo);
    });
    if (!render || !*render || !(*render)->png) state.SkipWithError("no render");
  }
  std::filesystem::remove_all(folder);
}

void BM_LayerRenderKey(benchmark::State& state) {
  std::vector<std::string> hashes;
  std::vector<ptm::KeyTile> tiles;
  for (int i = 0; i < 50000; ++i) hashes.push_back(ptm::content_hash(std::to_string(i)));
  // The tiles form a grid of 250 columns and 200 rows, which matches the 16000 x 12800 size passed
  // below. Tile 251, for example, lies at 64, 64.
  for (int i = 0; i < 50000; ++i) tiles.push_back({(i % 250) * 64, (i / 250) * 64, hashes[i]});
  // Hands the tiles over out of grid order, with a fixed seed so that the order repeats between
  // runs.
  std::shuffle(tiles.begin(), tiles.end(), std::mt19937(3));
  for (auto _ : state) {
    benchmark::DoNotOptimize(ptm::layer_render_key("img/layers/layer1", 16000, 12800, {}, tiles, std::nullopt));
  }
}

void BM_DiffMaskAndOutline(benchmark::State& state) {
  auto pool = ptm::cpu_pool();
  Bytes a = noisy_pixels(2048, 2048, 7);
  Bytes b = a;
  // A few changed strokes.
  for (uint32_t y = 300; y < 900; ++y)
    for (uint32_t x = 200 + y / 3; x < 260 + y / 3; ++x) b[(uint64_t{y} * 2048 + x) * 4] ^= 0x80;
  const Bytes pa = *pool->run([&] { return ptm::encode_png(a, 2048, 2048); });
  const Bytes pb = *pool->run([&] { return ptm::encode_png(b, 2048, 2048); });
  for (auto _ : state) {
    pool->run([&] { benchmark::DoNotOptimize(ptm::make_diff_mask(pa, pb, 16)); });
  }
}

// The highlight of two previews already decoded, as the changes screen makes it.
void BM_DiffMaskOfPixels(benchmark::State& state) {
  auto pool = ptm::cpu_pool();
  const ptm::RgbaImage a{noisy_pixels(2048, 2048, 7), 2048, 2048};
  ptm::RgbaImage b = a;
  // The same slanted strip as in BM_DiffMaskAndOutline: 600 rows of 60 pixels, moving one pixel
  // right every three rows, from column 300 in row 300 to column 499 in row 899. Flipping the top
  // bit shifts the first sample by exactly 128, whatever its value. With equal pictures, the two
  // benchmarks differ in passing PNG bytes or pixels.
  for (uint32_t y = 300; y < 900; ++y)
    for (uint32_t x = 200 + y / 3; x < 260 + y / 3; ++x) b.pixels[(uint64_t{y} * 2048 + x) * 4] ^= 0x80;
  for (auto _ : state) {
    pool->run([&] { benchmark::DoNotOptimize(ptm::make_diff_mask(a, b, 16)); });
  }
}

}  // namespace

// Wall time is reported because work on pool threads does not show in the CPU time of the
// benchmark's own thread.
BENCHMARK(BM_DownscaleBox)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CompositeLayers)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodePng)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodeNoisyPng)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodePngRgba)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeNoisyPng)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ColdLayerRender)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LayerRenderKey)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DiffMaskAndOutline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DiffMaskOfPixels)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();

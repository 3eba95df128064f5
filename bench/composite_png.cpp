/*
 * Times decoding, encoding, cutting and reassembling the flattened image of a document at 3000 x
 * 3000 pixels. Two generated pictures, one smooth and one random, are each built once on first use
 * and shared by the benchmarks as raw pixels together with their PNG. The decode, encode and
 * assemble work runs inside the CPU pool, while tile cutting runs on the calling thread.
 * Throughput is counted in raw pixel bytes throughout, however small the PNG is.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "foundation/cpu_pool.h"
#include "kra/composite_png.h"

namespace {

// The size of a large artwork; not a multiple of the tile size, so the edge tiles are short.
constexpr uint32_t kSide = 3000;

// Room for 3000 * 3000 * 4 = 36,000,000 bytes of RGBA; the callers then fill every sample.
ptm::DecodedComposite blank_composite() {
  ptm::DecodedComposite image;
  image.width = kSide;
  image.height = kSide;
  image.alpha = true;
  image.pixels.resize(uint64_t{kSide} * kSide * 4);
  return image;
}

// Something like a painting: broad gradients, a few soft shapes, a little grain, partly transparent.
ptm::DecodedComposite painted_composite() {
  ptm::DecodedComposite image = blank_composite();
  // The fixed seed makes the same picture in every run, so timings and PNG sizes stay comparable.
  std::mt19937 rng(7);
  for (uint32_t y = 0; y < kSide; ++y) {
    for (uint32_t x = 0; x < kSide; ++x) {
      uint8_t* p = image.pixels.data() + (uint64_t{y} * kSide + x) * 4;
      const double dx = double(x) - 1100, dy = double(y) - 1600;
      // A disc of radius 700 around (1100, 1600), compared by squared distance to avoid a square
      // root.
      const bool blob = dx * dx + dy * dy < 700.0 * 700.0;
      const uint8_t grain = static_cast<uint8_t>(rng() & 3);
      p[0] = static_cast<uint8_t>((x >> 4) + grain);
      p[1] = static_cast<uint8_t>(blob ? 200 + grain : (y >> 4));
      // The sine swings the value between 28 and 228, which stays inside a byte.
      p[2] = static_cast<uint8_t>(128 + 100 * std::sin(x * 0.003 + y * 0.002));
      p[3] = x < 256 ? 0 : 255;
    }
  }
  return image;
}

// The worst case for deflate: every sample random, so the image data is stored rather than compressed.
ptm::DecodedComposite noise_composite() {
  ptm::DecodedComposite image = blank_composite();
  std::mt19937 rng(11);
  for (auto& b : image.pixels) b = static_cast<uint8_t>(rng());
  return image;
}

// The decoded pixels next to the PNG made from them, so both directions work on the same picture.
struct Sample {
  ptm::DecodedComposite image;
  ptm::Bytes png;
};

Sample sample_of(ptm::DecodedComposite image) {
  // The encoding has to come before the move, which takes the pixels out of image.
  auto png = *ptm::encode_png_composite(image.pixels, kSide, kSide, true, std::nullopt);
  return Sample{std::move(image), std::move(png)};
}

const Sample& painted() {
  static const Sample sample = sample_of(painted_composite());
  return sample;
}

const Sample& noise() {
  static const Sample sample = sample_of(noise_composite());
  return sample;
}

void set_bytes(benchmark::State& state, const Sample& sample) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(sample.image.pixels.size()));
  state.counters["png_bytes"] = static_cast<double>(sample.png.size());
}

// Inside the pool, as the snapshot calls it.
void BM_DecodeCompositePng(benchmark::State& state, const Sample& (*sample)()) {
  // Fetching the sample before the loop keeps its generation and encoding out of the timing.
  const auto& png = sample().png;
  auto pool = ptm::cpu_pool();
  for (auto _ : state) {
    pool->run([&] { benchmark::DoNotOptimize(ptm::decode_composite_png(png)); });
  }
  set_bytes(state, sample());
}

void BM_EncodePngComposite(benchmark::State& state, const Sample& (*sample)()) {
  const auto& image = sample().image;
  auto pool = ptm::cpu_pool();
  for (auto _ : state) {
    pool->run([&] {
      benchmark::DoNotOptimize(ptm::encode_png_composite(image.pixels, kSide, kSide, true, std::nullopt));
    });
  }
  set_bytes(state, sample());
}

void BM_CutCompositeTiles(benchmark::State& state) {
  const auto& image = painted().image;
  const auto origins = ptm::composite_tile_origins(kSide, kSide);
  for (auto _ : state) {
    // One iteration cuts the complete set of tiles, which matches the full pixel size reported
    // below.
    for (const auto& origin : origins) benchmark::DoNotOptimize(ptm::cut_composite_tile(image, origin));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(image.pixels.size()));
}

// Tiles already in memory: what the rebuild costs on top of the store's reads.
void BM_AssembleCompositePng(benchmark::State& state, const Sample& (*sample)()) {
  const auto& image = sample().image;
  std::vector<ptm::CompositeTileSource> tiles;
  for (const auto& origin : ptm::composite_tile_origins(kSide, kSide)) {
    // Each source owns its tile and returns a copy, so the same list can be read again in every
    // iteration.
    tiles.push_back({origin.x, origin.y, [tile = ptm::cut_composite_tile(image, origin)]() -> ptm::Result<ptm::Bytes> {
                       return tile;
                     }});
  }
  const ptm::CompositeGeometry geometry{kSide, kSide, "rgba", std::nullopt};
  auto pool = ptm::cpu_pool();
  for (auto _ : state) {
    pool->run([&] { benchmark::DoNotOptimize(ptm::assemble_composite_png(geometry, tiles)); });
  }
  set_bytes(state, sample());
}

}  // namespace

// The first painted is the label in the benchmark's name, the second the function passed as
// sample. Wall-clock time is used because the work is handed to the pool.
BENCHMARK_CAPTURE(BM_DecodeCompositePng, painted, painted)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_DecodeCompositePng, noise, noise)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_EncodePngComposite, painted, painted)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_EncodePngComposite, noise, noise)->Unit(benchmark::kMillisecond)->UseRealTime();
// The cutting runs on the calling thread, so the default CPU time measures it.
BENCHMARK(BM_CutCompositeTiles)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AssembleCompositePng, painted, painted)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_AssembleCompositePng, noise, noise)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();

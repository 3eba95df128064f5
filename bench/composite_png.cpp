#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "foundation/cpu_pool.h"
#include "kra/composite_png.h"

namespace {

constexpr uint32_t kSide = 4096;

// Something like a painting: broad gradients, a few soft shapes, a little grain, partly transparent.
ptm::DecodedComposite painted_composite() {
  ptm::DecodedComposite image;
  image.width = kSide;
  image.height = kSide;
  image.alpha = true;
  image.pixels.resize(uint64_t{kSide} * kSide * 4);
  std::mt19937 rng(7);
  for (uint32_t y = 0; y < kSide; ++y) {
    for (uint32_t x = 0; x < kSide; ++x) {
      uint8_t* p = image.pixels.data() + (uint64_t{y} * kSide + x) * 4;
      const double dx = double(x) - 1500, dy = double(y) - 2200;
      const bool blob = dx * dx + dy * dy < 900.0 * 900.0;
      const uint8_t grain = static_cast<uint8_t>(rng() & 3);
      p[0] = static_cast<uint8_t>((x >> 4) + grain);
      p[1] = static_cast<uint8_t>(blob ? 200 + grain : (y >> 4));
      p[2] = static_cast<uint8_t>(128 + 100 * std::sin(x * 0.003 + y * 0.002));
      p[3] = x < 256 ? 0 : 255;
    }
  }
  return image;
}

const ptm::DecodedComposite& composite() {
  static const ptm::DecodedComposite image = painted_composite();
  return image;
}

const ptm::Bytes& composite_png() {
  static const ptm::Bytes png = *ptm::encode_png_composite(composite().pixels, kSide, kSide, true, std::nullopt);
  return png;
}

void BM_DecodeCompositePng(benchmark::State& state) {
  const auto& png = composite_png();
  for (auto _ : state) benchmark::DoNotOptimize(ptm::decode_composite_png(png));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(composite().pixels.size()));
  state.counters["png_bytes"] = static_cast<double>(png.size());
}

void BM_EncodePngComposite(benchmark::State& state) {
  const auto& image = composite();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ptm::encode_png_composite(image.pixels, kSide, kSide, true, std::nullopt));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(image.pixels.size()));
}

void BM_CutCompositeTiles(benchmark::State& state) {
  const auto& image = composite();
  const auto origins = ptm::composite_tile_origins(kSide, kSide);
  for (auto _ : state) {
    for (const auto& origin : origins) benchmark::DoNotOptimize(ptm::cut_composite_tile(image, origin));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(image.pixels.size()));
}

// Tiles already in memory: what the rebuild costs on top of the store's reads.
void BM_AssembleCompositePng(benchmark::State& state) {
  const auto& image = composite();
  std::vector<ptm::CompositeTileSource> tiles;
  for (const auto& origin : ptm::composite_tile_origins(kSide, kSide)) {
    tiles.push_back({origin.x, origin.y, [tile = ptm::cut_composite_tile(image, origin)]() -> ptm::Result<ptm::Bytes> {
                       return tile;
                     }});
  }
  const ptm::CompositeGeometry geometry{kSide, kSide, "rgba", std::nullopt};
  auto pool = ptm::cpu_pool();
  for (auto _ : state) {
    pool->run([&] { benchmark::DoNotOptimize(ptm::assemble_composite_png(geometry, tiles)); });
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(image.pixels.size()));
}

}  // namespace

BENCHMARK(BM_DecodeCompositePng)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodePngComposite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CutCompositeTiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AssembleCompositePng)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

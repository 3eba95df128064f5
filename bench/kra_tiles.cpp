/*
 * Times LZF compression and decompression, the decoding of one tile payload, and the parsing and
 * writing of a whole tile block. Each benchmark builds its input before the timed loop, from a
 * generator with a fixed seed, so repeated runs work on the same bytes. Results go through
 * DoNotOptimize so that the calls are not optimized away. The codec benchmarks run once with
 * painted pixels and once with noise, while the block benchmarks use painted tiles alone.
 */
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "kra/tile_block.h"
#include "kra/tile_codec.h"

namespace {

constexpr int kSide = 64;
constexpr size_t kPixelBytes = kSide * kSide * 4;

// Planar BGRA pixel bytes of one 64 x 64 tile: a soft gradient with a little noise, like painted strokes
// (range 0), or plain noise that LZF cannot shrink (range 1).
ptm::Bytes tile_pixels(int kind) {
  ptm::Bytes planes(kPixelBytes);
  std::mt19937 rng(11);
  // Bytes per plane, 4096: the four channels of pixel k lie at k, 4096 + k, 8192 + k and 12288 +
  // k.
  const size_t e = kSide * kSide;
  for (size_t k = 0; k < e; ++k) {
    const size_t x = k % kSide, y = k / kSide;
    for (size_t p = 0; p < 3; ++p) {
      // For x = 30, y = 10 in plane 1 the gradient gives (60 + 20) / 3 = 26, and about one sample
      // in eight gets 1 more. The largest result is (189 + 126) / 3 + 1 = 106, so the cast to a
      // byte never wraps.
      planes[p * e + k] = kind == 0 ? static_cast<uint8_t>((x * (p + 1) + y * 2) / 3 + (rng() % 8 == 0 ? 1 : 0))
                                    : static_cast<uint8_t>(rng());
    }
    planes[3 * e + k] = kind == 0 ? 255 : static_cast<uint8_t>(rng());
  }
  return planes;
}

const char* kind_label(int kind) { return kind == 0 ? "painted" : "noise"; }

void BM_LzfCompress(benchmark::State& state) {
  const auto pixels = tile_pixels(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ptm::lzf_compress(pixels));
  // Counts uncompressed bytes, as the decompression benchmark does, so the two rates compare
  // directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pixels.size()));
  state.SetLabel(kind_label(static_cast<int>(state.range(0))));
}

void BM_LzfDecompress(benchmark::State& state) {
  const auto pixels = tile_pixels(static_cast<int>(state.range(0)));
  const auto stream = ptm::lzf_compress(pixels);
  for (auto _ : state) benchmark::DoNotOptimize(ptm::lzf_decompress(stream, pixels.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pixels.size()));
  state.SetLabel(std::string(kind_label(static_cast<int>(state.range(0)))) + ", stream " +
                 std::to_string(stream.size()) + " bytes");
}

void BM_DecodeTileRgba(benchmark::State& state) {
  const auto payload = ptm::encode_tile_payload(tile_pixels(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(ptm::decode_tile_rgba(payload, kSide, kSide, 4));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPixelBytes));
  state.SetLabel(kind_label(static_cast<int>(state.range(0))));
}

// A 1024 x 1024 layer: 256 tiles of painted pixels.
ptm::Bytes layer_block() {
  ptm::TileBlock block;
  // The tile size and count are plain text here, so a change to kSide or to the 16 x 16 loops must
  // be repeated in it.
  block.header = "VERSION 2\nTILEWIDTH 64\nTILEHEIGHT 64\nPIXELSIZE 4\nDATA 256\n";
  const auto payload = ptm::encode_tile_payload(tile_pixels(0));
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) block.tiles.push_back(ptm::TileData{x * kSide, y * kSide, "LZF", payload});
  }
  return ptm::write_tile_block(block);
}

void BM_ParseTileBlock(benchmark::State& state) {
  const auto bytes = layer_block();
  for (auto _ : state) benchmark::DoNotOptimize(ptm::parse_tile_block(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 256));
  state.SetLabel("256 tiles, " + std::to_string(bytes.size()) + " bytes");
}

void BM_WriteTileBlock(benchmark::State& state) {
  const auto block = ptm::parse_tile_block(layer_block()).value();
  for (auto _ : state) benchmark::DoNotOptimize(ptm::write_tile_block(block));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 256));
}

}  // namespace

BENCHMARK(BM_LzfCompress)->Arg(0)->Arg(1);
BENCHMARK(BM_LzfDecompress)->Arg(0)->Arg(1);
BENCHMARK(BM_DecodeTileRgba)->Arg(0)->Arg(1);
BENCHMARK(BM_ParseTileBlock);
BENCHMARK(BM_WriteTileBlock);
BENCHMARK_MAIN();

/*
 * Times parsing and writing a manifest of 100 000 tile records, and parsing a log of 10 000
 * commits. One generator with a fixed seed supplies the manifest, and its JSON text is made once
 * and shared. Variants isolate two costs: entries whose type tag comes last, and writing into a
 * buffer that is already large enough. The item counts are written out in the benchmarks and have
 * to follow the generators' loops.
 */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>

#include "records/commit_log.h"
#include "records/kra_manifest.h"

namespace {

using namespace ptm;

std::string hex64(std::mt19937_64& rng) {
  char buf[65];
  // Each call writes 16 digits and a terminator that the next call overwrites; the last terminator
  // lands in buf[64], which is why the buffer has 65 bytes.
  for (int i = 0; i < 4; ++i) std::snprintf(buf + 16 * i, 17, "%016llx", static_cast<unsigned long long>(rng()));
  return std::string(buf, 64);
}

// A document of 50 layers of 2000 tiles each: 100 000 tile records.
KraManifest big_manifest() {
  std::mt19937_64 rng(7);
  KraManifest m;
  m.entries.push_back({KraEntry::Raw{"mimetype", hex64(rng), true, 0x12345678, 31}});
  m.entries.push_back({KraEntry::Raw{"maindoc.xml", hex64(rng), false, 0x9abcdef0, 48213}});
  for (int layer = 0; layer < 50; ++layer) {
    KraEntry::Tiled t;
    t.path = "Untitled/layers/layer" + std::to_string(layer + 2);
    // The count after DATA has to match the loop below. Tiles lie in rows of 50 starting at x =
    // -128, so negative positions occur too: tile 123 is at x = 23 * 64 - 128 = 1344, y = 2 * 64 =
    // 128.
    t.header = "VERSION 2\nTILEWIDTH 64\nTILEHEIGHT 64\nPIXELSIZE 4\nDATA 2000\n";
    for (int i = 0; i < 2000; ++i)
      t.tiles.push_back({static_cast<int64_t>(i % 50) * 64 - 128, static_cast<int64_t>(i / 50) * 64, "LZF", hex64(rng),
                         i % 7 == 0});
    t.crc32 = static_cast<uint32_t>(rng());
    t.size = 4000000 + static_cast<uint64_t>(layer);
    m.entries.push_back({std::move(t)});
  }
  return m;
}

const std::string& manifest_text() {
  static const std::string text = to_json(big_manifest());
  return text;
}

void BM_ParseManifest100kTiles(benchmark::State& state) {
  const std::string& text = manifest_text();
  for (auto _ : state) {
    auto m = parse_kra_manifest(text);
    if (!m) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 100000);
}

// The slow road: an entry whose tag comes last is read twice.
void BM_ParseManifest100kTilesTagLast(benchmark::State& state) {
  std::string text = manifest_text();
  // Move each `"type":"tiled",` to the end of its entry.
  std::string moved;
  // Moving the tag swaps a trailing comma for a leading one, so the result is exactly as long as
  // the original.
  moved.reserve(text.size());
  const std::string tag = R"("type":"tiled",)";
  size_t pos = 0;
  for (;;) {
    const size_t at = text.find(tag, pos);
    if (at == std::string::npos) break;
    // Looking for the closing brace only after the size field passes over the braces of the tile
    // records. This relies on the writer putting size after the tiles.
    const size_t end = text.find("\"size\":", at);
    const size_t close = text.find('}', end);
    moved.append(text, pos, at - pos);
    // Copies the rest of the entry without its tag and stops before the brace. Since pos is then
    // set to the brace, the next append writes it after the moved tag.
    moved.append(text, at + tag.size(), close - at - tag.size());
    moved += R"(,"type":"tiled")";
    pos = close;
  }
  moved.append(text, pos, std::string::npos);
  // Checked once before the timing, so that the loop does not measure a parse that gives up early.
  if (!parse_kra_manifest(moved)) state.SkipWithError("rewritten manifest does not parse");
  for (auto _ : state) benchmark::DoNotOptimize(parse_kra_manifest(moved));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * moved.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 100000);
}

void BM_WriteManifest100kTiles(benchmark::State& state) {
  const KraManifest m = big_manifest();
  size_t bytes = 0;
  for (auto _ : state) {
    // A new string is built each time, so the growth of the output is part of this figure.
    std::string out = to_json(m);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 100000);
}

// The writer alone: the output buffer is kept at its size between runs.
void BM_WriteManifest100kTilesReusedBuffer(benchmark::State& state) {
  const KraManifest m = big_manifest();
  std::string out;
  // The shared text comes from the same seed and so has the length this manifest needs.
  out.reserve(manifest_text().size());
  for (auto _ : state) {
    // The writer appends to out, so it is emptied first; clearing keeps the capacity.
    out.clear();
    JsonWriter w(out);
    JsonCodec<KraManifest>::write(w, m);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 100000);
}

void BM_ParseCommitsLog10k(benchmark::State& state) {
  std::mt19937_64 rng(3);
  std::vector<Commit> commits(10000);
  for (size_t i = 0; i < commits.size(); ++i) {
    Commit& c = commits[i];
    c.id = hex64(rng).substr(0, 12);
    c.hash = c.id;
    c.message = "Painted the sky, version " + std::to_string(i);
    c.author = "Ann";
    c.timestamp = "2024-05-01T09:30:00Z";
    // Each commit names the one before it as its parent, making a single line of history; the
    // first has none.
    if (i) c.parents = {commits[i - 1].id};
    c.branch = "main";
    c.files = {{"cat.kra", "M", hex64(rng), true, hex64(rng), 12345678}};
    c.stored_bytes = 65536;
  }
  // The log is written once outside the loop, so only parsing is timed.
  const std::string log = *commits_to_jsonl(commits);
  for (auto _ : state) benchmark::DoNotOptimize(parse_commits_log(log));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 10000);
}

}  // namespace

BENCHMARK(BM_ParseManifest100kTiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseManifest100kTilesTagLast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteManifest100kTiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteManifest100kTilesReusedBuffer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseCommitsLog10k)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

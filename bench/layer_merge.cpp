// Chosen-layer staging and the layer-wise merge on a document held in memory: eight layers of
// 1 MiB tile data each, one of them changed on the other side. Both only copy members, so the
// figures should stay close to one pass over the archive bytes.

#include <benchmark/benchmark.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "kra/zip_writer.h"
#include "versions/layer_merge.h"
#include "versions/staged_document.h"

namespace {

using namespace ptm;

constexpr int kLayers = 8;
constexpr size_t kLayerBytes = size_t{1} << 20;

std::string layer_markup(int i) {
  const std::string n = std::to_string(i + 2);
  return "\n   <layer name=\"Paint " + n + "\" uuid=\"{u" + n + "}\" filename=\"layer" + n +
         "\" opacity=\"255\" compositeop=\"normal\" visible=\"1\" nodetype=\"paintlayer\"/>";
}

// The document; `changed` names the layer whose pixels differ from the base.
Bytes document(int changed) {
  std::string layers;
  for (int i = 0; i < kLayers; ++i) layers += layer_markup(i);
  const std::string maindoc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DOC>\n <IMAGE name=\"big\" "
                              "colorspacename=\"RGBA\">\n  <layers>" +
                              layers + "\n  </layers>\n </IMAGE>\n</DOC>\n";
  MemoryZipSink sink;
  ZipWriter zip(sink);
  (void)zip.add_member("mimetype", as_bytes("application/x-krita"), true, 0);
  (void)zip.add_member("maindoc.xml", as_bytes(maindoc), false, 1);
  for (int i = 0; i < kLayers; ++i) {
    std::mt19937 rng(static_cast<uint32_t>(i * 7919 + (i == changed ? 1 : 0)));
    Bytes pixels(kLayerBytes);
    for (uint8_t& b : pixels) b = static_cast<uint8_t>(rng());
    const std::string name = "big/layers/layer" + std::to_string(i + 2);
    (void)zip.add_member(name, pixels, true, 0);
    (void)zip.add_member(name + ".defaultpixel", as_bytes(std::string(4, '\0')), true, 0);
  }
  (void)zip.finish();
  return sink.take();
}

void BM_CombineLayers(benchmark::State& state) {
  const Bytes working = document(0);
  const Bytes saved = document(-1);
  const std::set<std::string> chosen{"{u2}"};
  for (auto _ : state) {
    auto staged = combine_layers(working, saved, chosen);
    if (!staged) state.SkipWithError("combine failed");
    benchmark::DoNotOptimize(staged);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(working.size()));
}
BENCHMARK(BM_CombineLayers)->Unit(benchmark::kMillisecond);

void BM_MergeSetAsideLayers(benchmark::State& state) {
  const Bytes base = document(-1);
  const Bytes aside = document(3);
  const Bytes ancestor = document(-1);
  for (auto _ : state) {
    auto merged = build_merged_maindoc(base, aside, ancestor);
    if (!merged) {
      state.SkipWithError("merge failed");
      break;
    }
    MemoryZipSink sink;
    if (!write_merged_kra(base, aside, *merged, sink)) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(sink.bytes().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(base.size()));
}
BENCHMARK(BM_MergeSetAsideLayers)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

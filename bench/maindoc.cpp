/*
 * Times the parsing of a maindoc.xml text and the summary of layer changes between two such texts.
 * One generator makes the inputs before the timed loops, and the group count sets their size: 10
 * groups give 100 layers, 1000 give 10000. The compared pair differs in opacity alone.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "kra/layer_summary.h"
#include "kra/maindoc.h"

namespace {

// A maindoc.xml in Krita's layout with `groups` group layers of 9 paint layers each.
std::string generated_maindoc(int groups, int opacity) {
  std::string layers;
  // Shared by all calls of the lambda, so groups and paint layers draw from one sequence: group 0
  // gets 2, its children 3 to 11, group 1 gets 12. Equal group counts therefore yield equal file
  // names and uuids in separate documents.
  int n = 2;
  // Leaves the start tag unfinished; `extra` either closes the element at once or opens a nested
  // list, which the caller must end after the children.
  auto layer = [&](const std::string& name, const std::string& extra) {
    const std::string number = std::to_string(n++);
    return "<layer visible=\"1\" filename=\"layer" + number + "\" collapsed=\"0\" opacity=\"" +
           std::to_string(opacity) + "\" uuid=\"{" + number +
           "-7e12-48ed-a7b4-23d393772c6e}\" compositeop=\"normal\" intimeline=\"0\" name=\"" + name +
           "\" nodetype=\"paintlayer\" x=\"0\" channelflags=\"\" colorlabel=\"0\" onionskin=\"0\" y=\"0\" "
           "colorspacename=\"RGBA\" channellockflags=\"\" locked=\"0\"" + extra;
  };
  for (int g = 0; g < groups; ++g) {
    layers += layer("Group " + std::to_string(g), ">\n<layers>\n");
    for (int k = 0; k < 9; ++k) layers += layer("Paint " + std::to_string(k), "/>\n");
    layers += "</layers>\n</layer>\n";
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE DOC PUBLIC '-//KDE//DTD krita 2.0//EN' 'http://www.calligra.org/DTD/krita-2.0.dtd'>\n"
         "<DOC xmlns=\"http://www.calligra.org/DTD/krita\" kritaVersion=\"5.1.5\" syntaxVersion=\"2.0\">\n"
         "<IMAGE name=\"bench\" width=\"4096\" height=\"4096\" x-res=\"300\" colorspacename=\"RGBA\">\n<layers>\n" +
         layers + "</layers>\n</IMAGE>\n</DOC>\n";
}

void BM_ParseMaindocInfo(benchmark::State& state) {
  const std::string text = generated_maindoc(static_cast<int>(state.range(0)), 255);
  for (auto _ : state) benchmark::DoNotOptimize(ptm::parse_maindoc_info(ptm::as_bytes(text)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["layers"] = static_cast<double>(state.range(0) * 10);
}
BENCHMARK(BM_ParseMaindocInfo)->Arg(10)->Arg(1000);

void BM_SummarizeLayerChanges(benchmark::State& state) {
  const std::string earlier = generated_maindoc(static_cast<int>(state.range(0)), 255);
  // 128 has as many digits as 255, so both texts are equally long and each layer differs in that
  // one attribute.
  const std::string later = generated_maindoc(static_cast<int>(state.range(0)), 128);
  for (auto _ : state)
    benchmark::DoNotOptimize(ptm::summarize_layer_changes(ptm::as_bytes(earlier), ptm::as_bytes(later)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (earlier.size() + later.size())));
}
BENCHMARK(BM_SummarizeLayerChanges)->Arg(10)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();

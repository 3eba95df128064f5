// Writing the reply of a diff command for a large document: one art record of 500 layers, each
// with its pictures as image URLs, thumbnails, a change mask and outline, a region and bounds.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "commands/change_payloads.h"
#include "render/image_ref.h"

namespace ptm {
namespace {

// Gives a key of exactly 64 characters: 56 letters and an eight-digit number. Only the first
// letter of what enters it: layer 2 with "diff" gives 10000000 + 20 + 3 = 10000023. Names with the
// same first letter therefore share a key within a layer.
std::string fragment(int layer, const char* what) {
  const std::string key = std::string(56, 'a') + std::to_string(10000000 + layer * 10 + (what[0] - 'a') % 10);
  return *svg_image_fragment(3000, 2000, image_url("/home/artist/Pictures/.ptm/poster-1a2b3c", key.substr(0, 64)));
}

FileDiff large_document(int layers) {
  FileDiff diff;
  diff.path = "poster.kra";
  diff.status = "M";
  diff.width = 3000;
  diff.height = 2000;
  diff.dpi = 300;
  diff.color_model = "RGBA";
  diff.color_profile = "sRGB-elle-V2-srgbtrc.icc";
  for (int i = 0; i < layers; ++i) {
    LayerChange r;
    // Pads the last group to 12 digits, so every id has the same length: layer 37 gets ten zeros
    // before its number.
    r.id = "{00000000-0000-0000-0000-" + std::string(12 - std::to_string(i).size(), '0') + std::to_string(i) + "}";
    r.top_level_id = r.id;
    r.name = "Layer " + std::to_string(i + 1);
    r.opacity = 100;
    r.blend_mode = "normal";
    r.blend_op = "normal";
    r.change = "modified";
    r.changes = {"pixels"};
    r.layer_type = "paintlayer";
    // Spreads the layers over a grid of 64-pixel steps: layer 41 lands at x = 64 * 1, y = 64 * 16
    // = 1024.
    r.bounds = Bounds{64 * (i % 40), 64 * (i % 25), 512, 384};
    r.before = fragment(i, "before");
    r.after = fragment(i, "after");
    r.before_thumb = fragment(i, "beforeThumb");
    r.after_thumb = fragment(i, "afterThumb");
    r.diff_image = fragment(i, "diff");
    r.diff_outline = "M0.1234 0.2345L0.3456 0.2345L0.3456 0.4567L0.1234 0.4567Z";
    r.regions = {Region{0.1234 + i * 1e-4, 0.2345, 0.2222, 0.2222, {}}};
    diff.layers.push_back(std::move(r));
  }
  return diff;
}

void BM_FileDiffsJson(benchmark::State& state) {
  // Built before the loop, so only the JSON writing is timed.
  const std::vector<FileDiff> diffs = {large_document(static_cast<int>(state.range(0)))};
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = file_diffs_json(diffs);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  // Each iteration writes the same diffs, so the last reply's length stands for all of them.
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FileDiffsJson)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ptm

BENCHMARK_MAIN();

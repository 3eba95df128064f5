// Makes a dense 3000 x 3000 layer, stores it in a fresh repository under the folder given, writes the
// same pixels as "{folder}/layer.png" and prints the milliseconds of cold renders of the stored layer
// to its 2048 PNG and thumbnail, one line per run.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "../dense_layer.h"
#include "foundation/files.h"
#include "kra/composite_png.h"
#include "render/layer_render.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: render_compare FOLDER RUNS\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  const int runs = std::atoi(argv[2]);
  constexpr uint32_t kSide = 3000;
  const ptm::Bytes pixels = ptm::bench::dense_pixels(kSide);
  auto pool = ptm::cpu_pool();
  auto png = pool->run([&] { return ptm::encode_png_composite(pixels, kSide, kSide, true, std::nullopt); });
  if (!png || !ptm::write_file_synced(folder / "layer.png", *png).ok()) return 1;
  const auto stored = ptm::bench::store_dense_layer(folder, ptm::bench::dense_kra(pixels, kSide));
  for (int i = 0; i < runs; ++i) {
    std::filesystem::remove_all(stored.repo->repo_dir() / "cache");
    ptm::ObjectMemo memo;
    const auto start = std::chrono::steady_clock::now();
    auto render = pool->run([&] {
      return ptm::render_stored_layer(*stored.repo, ptm::bench::kDocPath, stored.manifest.entries,
                                      ptm::bench::kImageName, ptm::bench::kLayerFile, kSide, kSide, {}, memo);
    });
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!render || !*render || !(*render)->png || !(*render)->thumbnail) return 1;
    std::printf("%.1f\n", ms);
  }
  return 0;
}

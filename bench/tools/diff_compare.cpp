// Times the document comparison of an artwork's one-stroke save against its saved first version,
// for bench/compare_diff.
//
//   diff_compare WORK_DIR EARLIER_KRA LATER_KRA RUNS
//   diff_compare WORK_DIR EARLIER_KRA LATER_KRA -
//
// Saves EARLIER_KRA as the first version of WORK_DIR/art.kra (through the ordinary commit), puts
// LATER_KRA in its place as the working file and compares the two RUNS times in each mode. Prints
// one line per measurement, "name milliseconds", each the median of the runs. "cold" runs start
// from an empty image cache, "warm" runs find the previous run's pictures. With "-" it makes one
// round of every mode for each line read from standard input and prints that round's figures and
// then "end", so that a caller can alternate rounds with another program on a shared machine.
//
// Pictures are referred to by URL, as in the desktop program, which is the only caller of the
// comparison with pictures; PTM_BENCH_INLINE=1 sends them inline instead. PTM_BENCH_ONLY=MODE
// (images, noimages, images_lowmem or noimages_lowmem) runs one mode only, for profiling.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/manifest_cache.h"
#include "documents/working_kra.h"
#include "foundation/cpu_pool.h"
#include "foundation/files.h"
#include "render/image_cache.h"
#include "render/image_ref.h"
#include "store/repository.h"
#include "versions/commit.h"
#include "views/document_diff.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int fail(const ptm::CoreError& e) {
  std::fprintf(stderr, "diff_compare: %s\n", ptm::core_error_message(e).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: diff_compare WORK_DIR EARLIER_KRA LATER_KRA RUNS\n");
    return 2;
  }
  const std::filesystem::path work = argv[1];
  const bool rounds_on_request = std::string_view(argv[4]) == "-";
  const int runs = rounds_on_request ? 1 : std::max(1, std::atoi(argv[4]));
  ::setenv("LOCALAPPDATA", (work / "app").c_str(), 1);
  std::filesystem::create_directories(work / "app");
  const std::filesystem::path art = work / "art.kra";
  std::filesystem::copy_file(argv[2], art, std::filesystem::copy_options::overwrite_existing);
  if (auto st = ptm::create_repository(art); !st) return fail(st.error());
  auto repo = ptm::load_repository(art);
  if (!repo) return fail(repo.error());
  auto commit = ptm::cpu_pool()->run([&] { return ptm::commit_changes(*repo, "first", "bench", std::nullopt, std::nullopt); });
  if (!commit) return fail(commit.error());
  const ptm::CommittedFile file = commit->files.at(0);
  auto manifest = ptm::load_manifest(*repo, file.path, *file.content);
  if (!manifest) return fail(manifest.error());
  std::filesystem::copy_file(argv[3], art, std::filesystem::copy_options::overwrite_existing);
  auto bytes = ptm::read_file(art);
  if (!bytes) return fail(bytes.error());

  const std::filesystem::path cache = ptm::image_cache_folder(repo->repo_dir());
  if (!std::getenv("PTM_BENCH_INLINE")) ptm::enable_image_urls();
  std::vector<ptm::ParsedKra> opened;
  for (const bool low_memory : {false, true}) {
    auto kra = ptm::cpu_pool()->run([&] { return ptm::open_working_kra(*bytes, low_memory); });
    if (!kra) return fail(kra.error());
    opened.push_back(std::move(*kra));
  }

  const char* only = std::getenv("PTM_BENCH_ONLY");
  // One cold and one warm comparison in every mode; figures by name.
  std::map<std::string, std::vector<double>> figures;
  const auto round = [&]() -> std::optional<ptm::CoreError> {
    for (size_t m = 0; m < opened.size(); ++m) {
      const ptm::DocumentSource later = ptm::DocumentSource::working(opened[m]);
      for (const bool images : {true, false}) {
        const std::string mode = std::string(images ? "images" : "noimages") + (m == 1 ? "_lowmem" : "");
        if (only && mode != only) continue;
        std::filesystem::remove_all(cache);
        for (const bool is_cold : {true, false}) {
          std::once_flag once;
          double first_ms = 0;
          const auto start = Clock::now();
          auto diff = ptm::cpu_pool()->run([&] {
            return ptm::diff_document(*repo, file.path, "M", later, &**manifest, images, [&](ptm::LayerChange) {
              std::call_once(once, [&] { first_ms = ms_since(start); });
            });
          });
          const double total = ms_since(start);
          if (!diff) return diff.error();
          figures[(is_cold ? "cold_" : "warm_") + mode].push_back(total);
          if (is_cold) figures["first_" + mode].push_back(first_ms);
        }
      }
    }
    return std::nullopt;
  };

  if (rounds_on_request) {
    std::string line;
    while (std::getline(std::cin, line)) {
      figures.clear();
      if (auto e = round()) return fail(*e);
      for (const auto& [name, values] : figures) std::printf("%s %.1f\n", name.c_str(), values.at(0));
      std::printf("end\n");
      std::fflush(stdout);
    }
    return 0;
  }
  for (int r = 0; r < runs; ++r)
    if (auto e = round()) return fail(*e);
  for (const auto& [name, values] : figures) std::printf("%s %.1f\n", name.c_str(), median(values));
  return 0;
}

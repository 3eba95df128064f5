// Checking a long history: verify_history with and without a scrub on a repository that holds 50
// versions of a generated document of about 30 MB, each a few tiles repainted since the one before.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/cpu_pool.h"
#include "foundation/unique_fd.h"
#include "kra/tile_block.h"
#include "kra/tile_codec.h"
#include "kra/zip_writer.h"
#include "store/repository.h"
#include "versions/commit.h"
#include "versions/history_verify.h"

namespace {

namespace fs = std::filesystem;
using namespace ptm;

constexpr int kTileSide = 64;
constexpr int kTilesAcross = 32;  // 2048 pixels a side
constexpr int kTileCount = kTilesAcross * kTilesAcross;
// Two layers of 1024 tiles at 64 * 64 * 4 = 16384 bytes hold 33,554,432 bytes of pixels before
// compression.
constexpr int kLayerCount = 2;
constexpr int kVersionCount = 50;
constexpr int kTilesPerEdit = 3;

// Planar BGRA pixels: a ramp under dense noise, so LZF keeps almost every byte and no two tiles agree.
Bytes noisy_tile(uint32_t seed) {
  const size_t n = kTileSide * kTileSide;
  Bytes planes(n * 4);
  // The added 1 keeps seed 0 from giving a zero state, from which the xorshift steps below would
  // never leave zero.
  uint32_t state = seed * 2654435761u + 1;
  for (size_t k = 0; k < n; ++k) {
    for (size_t p = 0; p < 3; ++p) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      // The row, the plane's offset and six bits of noise add up to at most 63 + 80 + 63 = 206, so
      // the byte does not wrap.
      planes[p * n + k] = static_cast<uint8_t>((k / kTileSide + p * 40) + (state & 0x3f));
    }
    planes[3 * n + k] = 255;
  }
  return planes;
}

// Must match the image name and the layer filenames in maindoc_text: layer 0 is gen/layers/layer1
// here and layer1 there.
std::string layer_member(int layer) { return "gen/layers/layer" + std::to_string(layer + 1); }

std::string maindoc_text() {
  std::string layers;
  for (int i = 0; i < kLayerCount; ++i) {
    const std::string n = std::to_string(i + 1);
    // The layer number supplies the first digit of the uuid's eight-digit group, so this form
    // holds for up to nine layers. The 2048 below is likewise written out and has to follow
    // kTileSide * kTilesAcross.
    layers += "<layer name=\"Layer " + n + "\" filename=\"layer" + n + "\" nodetype=\"paintlayer\" uuid=\"{" + n +
              "0000000-0000-0000-0000-000000000000}\" visible=\"1\" opacity=\"255\" x=\"0\" y=\"0\"/>";
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DOC syntaxVersion=\"2.0\"><IMAGE name=\"gen\" width=\"2048\" "
         "height=\"2048\" colorspacename=\"RGBA\" mime=\"application/x-kra\"><layers>" +
         layers + "</layers></IMAGE></DOC>";
}

// The generated artwork: its tile payloads per layer, repainted a few tiles at a time.
class Artwork {
 public:
  Artwork() : payloads_(kLayerCount) {
    for (int layer = 0; layer < kLayerCount; ++layer) {
      for (int t = 0; t < kTileCount; ++t) {
        // Seeds run from 0 to 2047 across both layers, one for each tile. Payloads are kept
        // encoded, so writing a version does not compress untouched tiles again.
        payloads_[layer].push_back(encode_tile_payload(noisy_tile(static_cast<uint32_t>(layer * kTileCount + t))));
      }
    }
  }

  // Edits alternate between the two layers. Edit 1 repaints tiles 97, 110 and 123 of the second
  // layer with seeds 2000006 to 2000008, far above the initial seeds, so the new content differs
  // from what was there.
  void repaint(int edit) {
    for (int k = 0; k < kTilesPerEdit; ++k) {
      const int t = (edit * 97 + k * 13) % kTileCount;
      payloads_[edit % kLayerCount][t] = encode_tile_payload(noisy_tile(static_cast<uint32_t>(1000003 * (edit + 1) + k)));
    }
  }

  // Writes the document, every member stored as it is, and returns its size.
  uint64_t write(const fs::path& path) const {
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) std::abort();
    FileZipSink sink(fd.get());
    ZipWriter zip(sink);
    bool ok = zip.add_member("mimetype", as_bytes(std::string_view("application/x-krita")), true, 0).ok() &&
              zip.add_member("maindoc.xml", as_bytes(maindoc_text()), false, 1).ok();
    // Testing ok in the condition stops at the first member that fails; the abort below then ends
    // the program.
    for (int layer = 0; ok && layer < kLayerCount; ++layer) {
      TileBlock block;
      block.header = "VERSION 2\nTILEWIDTH 64\nTILEHEIGHT 64\nPIXELSIZE 4\nDATA " + std::to_string(kTileCount) + "\n";
      for (int t = 0; t < kTileCount; ++t) {
        // Tiles are numbered row by row: tile 33 is column 1, row 1, at pixel (64, 64).
        block.tiles.push_back(TileData{(t % kTilesAcross) * kTileSide, (t / kTilesAcross) * kTileSide, "LZF",
                                       payloads_[layer][t]});
      }
      ok = zip.add_member(layer_member(layer), write_tile_block(block), true, 0).ok();
    }
    // The size is read after finish, when the archive is complete.
    if (!ok || !zip.finish()) std::abort();
    return fs::file_size(path);
  }

 private:
  std::vector<std::vector<Bytes>> payloads_;
};

// The repository with its 50 versions, made once for every benchmark and removed at exit.
struct History {
  fs::path folder;
  fs::path art;
  uint64_t document_bytes = 0;

  History() {
    std::string tmpl = (fs::temp_directory_path() / "ptm-bench-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, hence the mutable string.
    if (!mkdtemp(tmpl.data())) std::abort();
    folder = tmpl;
    // The variable is set before the repository is created, so whatever is placed under it goes
    // away with the scratch folder.
    fs::create_directories(folder / "app");
    ::setenv("LOCALAPPDATA", (folder / "app").c_str(), 1);
    art = folder / "gen.kra";
    Artwork artwork;
    document_bytes = artwork.write(art);
    if (!create_repository(art)) std::abort();
    // Version 0 commits the document as first written; the other 49 each follow a repaint and a
    // rewrite of the same file.
    for (int v = 0; v < kVersionCount; ++v) {
      if (v > 0) {
        artwork.repaint(v);
        artwork.write(art);
      }
      Repository repo = load_repository(art).value();
      const auto made = cpu_pool()->run(
          [&] { return commit_changes(repo, "v" + std::to_string(v), "bench", std::nullopt, std::nullopt); });
      if (!made) std::abort();
    }
  }
  ~History() { fs::remove_all(folder); }
};

// The first call pays for making all the versions, so it belongs ahead of the timed loop.
const History& history() {
  static const History made;
  return made;
}

void BM_VerifyHistory(benchmark::State& state) {
  const bool scrub = state.range(0) != 0;
  const History& h = history();
  CheckReport report;
  for (auto _ : state) {
    // Loading is part of each timed iteration, so every check starts from a newly loaded
    // repository.
    Repository repo = load_repository(h.art).value();
    auto checked = cpu_pool()->run([&] { return verify_history(repo, scrub); });
    // The history is generated, so a reported problem counts as a failure just like an error does.
    if (!checked || !checked->problems.empty()) {
      state.SkipWithError("the check failed or found damage");
      break;
    }
    report = std::move(*checked);
  }
  state.SetLabel(std::to_string(h.document_bytes / 1000000) + " MB document, " + std::to_string(report.commits_checked) +
                 " versions, " + std::to_string(report.objects_checked) + " stored versions checked, " +
                 std::to_string(report.versions_scrubbed) + " rebuilt");
}

// The scrub runs first, then the plain check. The iteration count is fixed at three instead of
// being chosen by the library.
BENCHMARK(BM_VerifyHistory)->ArgName("scrub")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

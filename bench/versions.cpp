// Saving a one-stroke edit of a large document, and moving the working file between two versions
// of it, on a repository in a temporary folder.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "foundation/cpu_pool.h"
#include "foundation/files.h"
#include "kra/composite_png.h"
#include "kra/tile_block.h"
#include "kra/tile_codec.h"
#include "kra/zip_writer.h"
#include "store/repository.h"
#include "versions/commit.h"
#include "versions/version_identity.h"
#include "versions/worktree_write.h"

namespace {

namespace fs = std::filesystem;
using namespace ptm;

// Builds a synthetic layered Krita document in memory and times two operations on it: committing
// the file after one tile has changed, and switching the working file between two commits. Tile
// pixels go into layer blocks, and these, the XML and the flattened picture become the zip members
// that Document keeps encoded. Each benchmark writes such an archive into its own Scratch, creates
// the repository, and only then commits, since a commit loads the repository through the file's
// path. Setup failures end the process, while a failed switch is reported through the benchmark
// state.
constexpr int kTile = 64;
constexpr int kSide = 2048;                 // pixels per layer side
constexpr int kTilesPerSide = kSide / kTile;  // 32
constexpr int kLayers = 3;

// Planar BGRA pixels of one tile: a gradient under fine grain, different in every tile, so neither
// LZF nor deflate can make the document small and no two tiles share an object.
Bytes tile_pixels(int layer, int tx, int ty, uint32_t stroke) {
  Bytes planes(kTile * kTile * 4);
  // The seed depends only on the tile's position and the stroke, so rebuilding a tile gives the
  // same bytes. A stroke of 0 leaves the seed as it is, which makes 0 the value for an unpainted
  // tile.
  std::mt19937 rng(static_cast<uint32_t>((layer * 131 + tx) * 977 + ty) ^ stroke);
  const size_t n = kTile * kTile;
  for (size_t k = 0; k < n; ++k) {
    const size_t x = k % kTile, y = k / kTile;
    for (size_t p = 0; p < 3; ++p) {
      // The sum may pass 255 and wraps: in plane 2 of tile (31, 31), the last pixel gives 625 / 2
      // = 312 before grain, stored as 56.
      planes[p * n + k] = static_cast<uint8_t>((x * (p + 1) + y * 2 + tx * 7 + ty * 3) / 2 + (rng() & 0x1f));
    }
    planes[3 * n + k] = 255;
  }
  return planes;
}

std::string layer_name(int layer) { return "big/layers/layer" + std::to_string(layer + 2); }

Bytes layer_block(int layer, std::optional<std::pair<int, uint32_t>> stroke) {
  TileBlock block;
  // The DATA count, 32 * 32 = 1024, has to agree with the number of tiles the loops below push.
  block.header = "VERSION 2\nTILEWIDTH 64\nTILEHEIGHT 64\nPIXELSIZE 4\nDATA " +
                 std::to_string(kTilesPerSide * kTilesPerSide) + "\n";
  for (int ty = 0; ty < kTilesPerSide; ++ty) {
    for (int tx = 0; tx < kTilesPerSide; ++tx) {
      // Tiles are numbered row by row: 500 is row 15, column 20, because 15 * 32 + 20 = 500.
      // composite() splits the number the same way, so both change the same area.
      const bool stroked = stroke && stroke->first == ty * kTilesPerSide + tx;
      const Bytes pixels = tile_pixels(layer, tx, ty, stroked ? stroke->second : 0);
      block.tiles.push_back(TileData{tx * kTile, ty * kTile, "LZF", encode_tile_payload(pixels)});
    }
  }
  return write_tile_block(block);
}

std::string maindoc() {
  std::string layers;
  for (int i = 0; i < kLayers; ++i) {
    layers += "   <layer filename=\"layer" + std::to_string(i + 2) + "\" name=\"Paint " + std::to_string(i) +
              "\" nodetype=\"paintlayer\" uuid=\"{0000000" + std::to_string(i) +
              "-0000-0000-0000-000000000000}\" visible=\"1\" opacity=\"255\" compositeop=\"normal\" x=\"0\" y=\"0\" "
              "colorspacename=\"RGBA\"/>\n";
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DOC syntaxVersion=\"2.0\">\n <IMAGE name=\"big\" width=\"" +
         std::to_string(kSide) + "\" height=\"" + std::to_string(kSide) +
         "\" colorspacename=\"RGBA\" mime=\"application/x-kra\">\n  <layers>\n" + layers +
         "  </layers>\n </IMAGE>\n</DOC>\n";
}

// The flattened image: the stroke shows in it too.
Bytes composite(std::optional<std::pair<int, uint32_t>> stroke) {
  Bytes rgba(static_cast<size_t>(kSide) * kSide * 4);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      uint8_t* px = &rgba[(static_cast<size_t>(y) * kSide + x) * 4];
      // The divisors keep each channel within a byte at this side length: 2047 / 8 and 4094 / 16
      // are both 255.
      px[0] = static_cast<uint8_t>(x / 8);
      px[1] = static_cast<uint8_t>(y / 8);
      px[2] = static_cast<uint8_t>((x + y) / 16);
      px[3] = 255;
    }
  }
  if (stroke) {
    const int tx = stroke->first % kTilesPerSide, ty = stroke->first / kTilesPerSide;
    for (int y = 0; y < kTile; ++y) {
      for (int x = 0; x < kTile; ++x) {
        // Only the first channel changes, to the low byte of the seed, so the repainted square is
        // flat there.
        rgba[(static_cast<size_t>(ty * kTile + y) * kSide + tx * kTile + x) * 4] = static_cast<uint8_t>(stroke->second);
      }
    }
  }
  return encode_png_composite(rgba, kSide, kSide, true, 0).value();
}

// The members of the generated document, encoded once; a stroke re-encodes only what it changes.
class Document {
 public:
  // The order of the add calls is the order of the members in every archive. The PNG is stored as
  // it is because its data is already deflated.
  Document() {
    add("mimetype", as_bytes(std::string_view("application/x-krita")), true);
    add("maindoc.xml", as_bytes(maindoc()), false);
    for (int i = 0; i < kLayers; ++i) add(layer_name(i), layer_block(i, std::nullopt), false);
    add("mergedimage.png", composite(std::nullopt), true);
  }

  // The document with one tile of the first layer repainted.
  Bytes with_stroke(int tile, uint32_t seed) const {
    // The keys must equal the names given to add(), since archive() looks replacements up by name
    // and ignores a key that matches no member.
    std::map<std::string, EncodedZipMember> changed;
    // The whole layer is built and encoded again, all 1024 tiles, though only one differs. That
    // cost is why callers keep this out of the timed part.
    changed[layer_name(0)] = encode(layer_block(0, std::pair(tile, seed)), false);
    changed["mergedimage.png"] = encode(composite(std::pair(tile, seed)), true);
    return archive(changed);
  }
  Bytes plain() const { return archive({}); }

 private:
  static EncodedZipMember encode(ByteView bytes, bool stored) { return encode_zip_member(bytes, stored, 1).value(); }
  void add(std::string name, ByteView bytes, bool stored) { members_.emplace_back(std::move(name), encode(bytes, stored)); }
  Bytes archive(const std::map<std::string, EncodedZipMember>& changed) const {
    MemoryZipSink sink;
    ZipWriter zip(sink);
    // One time is used for all members, but it is read anew per archive, so two archives of the
    // same content may differ in their bytes.
    const DosTime time = dos_time_now();
    for (const auto& [name, member] : members_) {
      const auto replaced = changed.find(name);
      const EncodedZipMember& use = replaced == changed.end() ? member : replaced->second;
      if (!zip.add_encoded(name, use.data(time))) std::abort();
    }
    if (!zip.finish()) std::abort();
    return sink.take();
  }

  std::vector<std::pair<std::string, EncodedZipMember>> members_;
};

// Built on the first call, which both benchmarks make before their timing loop, and then shared by
// them.
const Document& document() {
  static const Document doc;
  return doc;
}

// A repository in a fresh temporary folder, removed at the end.
class Scratch {
 public:
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "ptm-bench-XXXXXX").string();
    // mkdtemp replaces the X's inside the string itself, so dir_ can be set only after it.
    if (!mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
    // LOCALAPPDATA is pointed at this folder for the whole process, so a second Scratch alive at
    // the same time would redirect the first one too.
    fs::create_directories(dir_ / "app");
    ::setenv("LOCALAPPDATA", (dir_ / "app").c_str(), 1);
    art_ = dir_ / "big.kra";
  }
  ~Scratch() { fs::remove_all(dir_); }

  const fs::path& art() const { return art_; }
  void put(ByteView bytes) const {
    if (!write_atomic(art_, bytes)) std::abort();
  }
  Repository load() const { return load_repository(art_).value(); }
  // Loads the repository afresh and runs the commit as a pool task. The task captures locals by
  // reference, so it has to finish before this returns.
  Commit commit(const char* message) const {
    Repository repo = load();
    return cpu_pool()
        ->run([&] { return commit_changes(repo, message, "bench", std::nullopt, std::nullopt); })
        .value();
  }

 private:
  fs::path dir_;
  fs::path art_;
};

void BM_SaveOneStrokeEdit(benchmark::State& state) {
  Scratch scratch;
  const Bytes base = document().plain();
  scratch.put(base);
  if (!create_repository(scratch.art())) std::abort();
  // With the full document already committed, the timed saves measure an edit and not the first
  // import.
  scratch.commit("base");
  int n = 0;
  uint64_t stored = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Successive tiles are 0, 37, 74 and so on, with seeds from 1 up, never the unpainted 0. Each
    // file starts from the plain document, so from the second save on the previous tile also
    // reverts.
    scratch.put(document().with_stroke((n * 37) % (kTilesPerSide * kTilesPerSide), static_cast<uint32_t>(n + 1)));
    ++n;
    state.ResumeTiming();
    // The time includes loading the repository. The label shows the figure of the last save, not
    // an average.
    stored = *scratch.commit("stroke").stored_bytes;
  }
  state.SetLabel(std::to_string(base.size() / 1000000) + " MB document, " + std::to_string(stored) +
                 " bytes stored per save");
}

void BM_SwitchBetweenTwoVersions(benchmark::State& state) {
  const bool whole = state.range(0) != 0;
  Scratch scratch;
  scratch.put(document().plain());
  if (!create_repository(scratch.art())) std::abort();
  const Commit a = scratch.commit("base");
  scratch.put(document().with_stroke(500, 9));
  const Commit b = scratch.commit("stroke");
  const CommittedFile entry_a = a.files.at(0), entry_b = b.files.at(0);
  // The stroke version was put and committed last, so the working file starts out as b.
  bool at_b = true;
  for (auto _ : state) {
    Repository repo = scratch.load();
    const CommittedFile& from = at_b ? entry_b : entry_a;
    const CommittedFile& to = at_b ? entry_a : entry_b;
    const Status st = cpu_pool()->run([&]() -> Status {
      // The file's state is taken just before the write, inside the timed part, and handed to
      // whichever path runs.
      const SeenFile seen = see_file(scratch.art());
      if (whole) {
        auto hash = write_version_file(repo, to, scratch.art(), seen);
        if (!hash) return std::move(hash).error();
        return {};
      }
      return switch_worktree(repo, VersionState{{from.path, from}}, VersionState{{to.path, to}}, seen);
    });
    // SkipWithError does not leave the loop by itself, hence the break.
    if (!st) {
      state.SkipWithError(core_error_message(st.error()).c_str());
      break;
    }
    at_b = !at_b;
  }
  state.SetLabel(whole ? "whole write from the store" : "update from the working file");
}

// Real time is measured because the work runs on pool threads, which the calling thread's CPU time
// would miss.
BENCHMARK(BM_SaveOneStrokeEdit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_SwitchBetweenTwoVersions)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

}  // namespace

BENCHMARK_MAIN();

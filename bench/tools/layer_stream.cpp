// How soon the layers of a large document reach the page: a document of LAYERS paint layers
// (default 200) on a 1024 x 1024 canvas is saved, every layer is repainted in the working file, and
// working_layers runs through the command driver. Prints, per run, the time from sending the call
// to the first layer message, to the last, and from the last to the reply; the first run has an
// empty image cache, the WARM_RUNS runs after it (default 1) find it filled, and with more than one
// of them their medians follow.
//
//   layer_stream DRIVER [LAYERS [WARM_RUNS]]

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/cpu_pool.h"
#include "foundation/files.h"
#include "kra/composite_png.h"
#include "kra/tile_block.h"
#include "kra/tile_codec.h"
#include "kra/zip_writer.h"

// Builds two generated documents from the same layer positions, commits the first, overwrites the
// working file with the second and times how its layers stream back. The document functions
// produce a complete zip in memory, and main writes it to a temporary folder. A Driver then owns
// the child process and exchanges newline-ended JSON with it over two pipes. Setup calls wait for
// their single reply line, while the timed loop reads lines itself to tell channel messages from
// the reply. The Driver must be gone before the folder is removed.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ptm::Bytes;
using ptm::ByteView;

constexpr int kSide = 1024;
constexpr int kTile = 64;

// Ends the process with std::exit, so callers need no error path; destructors of local objects do
// not run.
void fail(const std::string& what) {
  std::fprintf(stderr, "layer_stream: %s\n", what.c_str());
  std::exit(1);
}

// Layer i holds three tiles of soft noise whose place and colour depend on i; `save` changes them.
Bytes layer_block(int layer, int save) {
  std::mt19937 rng(static_cast<uint32_t>(layer * 7919 + save));
  ptm::TileBlock block;
  const int tiles_across = kSide / kTile;
  for (int t = 0; t < 3; ++t) {
    ptm::TileData tile;
    // The place depends on the layer and t but not on save, so both documents fill the same tiles.
    // Layer 0 gets slots 0, 37 and 74; slot 37 lies in column 5, row 2, which gives x = 320 and y
    // = 128.
    const int slot = (layer * 5 + t * 37) % (tiles_across * tiles_across);
    tile.x = (slot % tiles_across) * kTile;
    tile.y = (slot / tiles_across) * kTile;
    tile.compression = "LZF";
    // Planar BGRA, as Krita stores it.
    Bytes pixels(kTile * kTile * 4);
    const uint8_t base = static_cast<uint8_t>(rng());
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(base + (rng() & 15));
    // The loop above also put noise in the fourth plane, bytes 12288 to 16383. Setting it to 255
    // afterwards makes the tile opaque.
    for (size_t i = 3 * kTile * kTile; i < pixels.size(); ++i) pixels[i] = 255;
    tile.data = ptm::encode_tile_payload(pixels);
    block.tiles.push_back(std::move(tile));
  }
  // The count after DATA must equal the number of tiles pushed by the loop.
  block.header = "VERSION 2\nTILEWIDTH 64\nTILEHEIGHT 64\nPIXELSIZE 4\nDATA 3\n";
  return ptm::write_tile_block(block);
}

std::string maindoc(int layers) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<DOC xmlns=\"http://www.calligra.org/DTD/krita\" kritaVersion=\"5.1.5\" editor=\"Krita\" syntaxVersion=\"2.0\">\n"
      " <IMAGE name=\"art\" mime=\"application/x-kra\" width=\"1024\" height=\"1024\" x-res=\"300\" y-res=\"300\" "
      "colorspacename=\"RGBA\" profile=\"sRGB-elle-V2-srgbtrc.icc\">\n  <layers>\n";
  // Counts down so that the highest layer number is listed first. The file names must match the
  // members that document() writes, and the uuid tail is padded to 12 digits, so layer 200 ends in
  // 000000000200.
  for (int i = layers - 1; i >= 0; --i) {
    const std::string n = std::to_string(i + 1);
    xml += "   <layer name=\"Layer " + n + "\" filename=\"layer" + n + "\" uuid=\"{00000000-0000-0000-0000-" +
           std::string(12 - n.size(), '0') + n +
           "}\" nodetype=\"paintlayer\" compositeop=\"normal\" opacity=\"255\" visible=\"1\" x=\"0\" y=\"0\" "
           "colorspacename=\"RGBA\"/>\n";
  }
  return xml + "  </layers>\n </IMAGE>\n</DOC>\n";
}

Bytes document(int layers, int save) {
  ptm::MemoryZipSink sink;
  ptm::ZipWriter zip(sink);
  auto add = [&](const std::string& name, ByteView bytes, bool stored) {
    if (!zip.add_member(name, bytes, stored, 1)) fail("zip " + name);
  };
  add("mimetype", ptm::as_bytes("application/x-krita"), true);
  add("maindoc.xml", ptm::as_bytes(maindoc(layers)), false);
  const uint8_t transparent[4] = {0, 0, 0, 0};
  for (int i = 0; i < layers; ++i) {
    const std::string base = "art/layers/layer" + std::to_string(i + 1);
    add(base, layer_block(i, save), false);
    add(base + ".defaultpixel", ByteView(transparent, 4), false);
  }
  // The composite is one flat value, 41 for save 1 and 42 for save 2. It is not built from the
  // layers, but it still differs between the two saves.
  Bytes canvas(static_cast<size_t>(kSide) * kSide * 4, static_cast<uint8_t>(40 + save));
  auto merged = ptm::cpu_pool()->run([&] { return ptm::encode_png_composite(canvas, kSide, kSide, true, std::nullopt); });
  if (!merged) fail("composite");
  add("mergedimage.png", *merged, false);
  if (!zip.finish()) fail("zip finish");
  return sink.take();
}

class Driver {
 public:
  Driver(const std::string& program, const fs::path& app_data) {
    int in[2], out[2];
    // With O_CLOEXEC the child keeps only the duplicates made on descriptors 0 and 1. If it
    // inherited the write end of its own input pipe, closing to_ would never give it an end of
    // input.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("LOCALAPPDATA=" + app_data.string());
    env.push_back("XDG_DATA_HOME=" + app_data.string());
    std::vector<char*> envp;
    // The pointers refer to the strings inside env, so env must be complete first: a later
    // push_back could move them.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string prog = program;
    char* argv[] = {prog.data(), nullptr};
    if (posix_spawn(&pid_, prog.c_str(), &actions, nullptr, argv, envp.data()) != 0) fail("cannot start " + program);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    // The parent must drop its copy of the write end, or line() would never see the end of the
    // output after the child exits.
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Driver() {
    // The order matters: closing the input tells the child to finish, draining the output keeps it
    // from blocking on a full pipe, and only then does waitpid wait for it.
    close(to_);
    std::string rest;
    while (line(rest)) {
    }
    waitpid(pid_, nullptr, 0);
    close(from_);
  }
  // The newline ends the request, so text must not contain one itself. A short write counts as a
  // failure.
  void send(const std::string& text) {
    const std::string l = text + "\n";
    if (write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) fail("write");
  }
  // One read may bring several lines or part of one, so whatever follows the newline stays in
  // buffer_ for the next call. Returns false on end of input or a read error, and an unfinished
  // last line is not delivered.
  bool line(std::string& out) {
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        out = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return true;
      }
      char buf[1 << 16];
      const ssize_t n = read(from_, buf, sizeof buf);
      if (n <= 0) return false;
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }
  // Sends the call and waits for its reply line, which must be a success.
  void call(const std::string& text) {
    send(text);
    std::string l;
    if (!line(l) || l.find("\"ok\":") == std::string::npos) fail("call failed: " + l.substr(0, 300));
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts its own copy and needs at least one value. With an even count it takes the upper middle
// one: of four values, the third smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: layer_stream DRIVER [LAYERS [WARM_RUNS]]");
  const int layers = argc > 2 ? std::atoi(argv[2]) : 200;
  const int warm_runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  const fs::path dir = fs::temp_directory_path() / ("layer_stream." + std::to_string(getpid()));
  fs::create_directories(dir / "app");
  const fs::path art = dir / "art.kra";
  if (!ptm::write_file_synced(art, document(layers, 1))) fail("write v1");
  {
    Driver driver(argv[1], dir / "app");
    const std::string path = json_text(art.string());
    driver.call(R"({"id":1,"command":"init_repository","args":{"path":)" + path + "}}");
    driver.call(R"({"id":2,"command":"commit_snapshot","args":{"path":)" + path + R"(,"message":"v1","author":"a"}})");
    if (!ptm::write_file_synced(art, document(layers, 2))) fail("write v2");
    // Puts the file time clearly past that of v1, even where file times are coarse.
    fs::last_write_time(art, fs::file_time_type::clock::now() + std::chrono::seconds(5));
    std::vector<double> warm_first, warm_whole, warm_share;
    // Run 0 is the cold one, so the loop makes warm_runs + 1 calls.
    for (int r = 0; r <= warm_runs; ++r) {
      const char* run = r == 0 ? "cold" : "warm";
      const auto start = Clock::now();
      driver.send(R"({"id":3,"command":"working_layers","args":{"path":)" + path +
                  R"(,"file":"art.kra","onLayer":"__CHANNEL__:1"}})");
      Clock::time_point first{}, last{}, reply{};
      int messages = 0;
      std::string l;
      while (driver.line(l)) {
        // A line without a channel is taken as the reply and ends the run. The first message
        // shares its time stamp with last, so with a single message the two are equal.
        if (l.find("\"channel\":") != std::string::npos) {
          last = Clock::now();
          if (messages++ == 0) first = last;
          continue;
        }
        reply = Clock::now();
        if (l.find("\"ok\":null") == std::string::npos) fail("working_layers: " + l.substr(0, 300));
        break;
      }
      const double whole = ms(reply - start);
      std::printf("%s: %d messages; first %.1f ms (%.1f %% of %.1f ms), last %.1f ms, reply %.1f ms after the last\n",
                  run, messages, ms(first - start), 100.0 * ms(first - start) / whole, whole, ms(last - start),
                  ms(reply - last));
      if (r > 0) {
        warm_first.push_back(ms(first - start));
        warm_whole.push_back(whole);
        warm_share.push_back(100.0 * ms(first - start) / whole);
      }
    }
    // The three medians are taken separately, so the share need not equal the first median divided
    // by the second.
    if (warm_runs > 1)
      std::printf("warm medians of %d runs: first %.1f ms, whole %.1f ms, first as share of whole %.1f %%\n", warm_runs,
                  median(warm_first), median(warm_whole), median(warm_share));
  }
  fs::remove_all(dir);
  return 0;
}

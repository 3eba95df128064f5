// Writes a large artwork and the saves an artist would make of it, as Krita documents, for the
// comparison with other ways of keeping versions (bench/compare).
//
//   make_artwork OUT_DIR PROFILE_SOURCE_KRA [SERIES_SAVES]
//
// OUT_DIR/plain/art-v1.kra .. art-v4.kra: a 3000 x 3000 document of three layers of incompressible
// noise, then one small stroke, a new small layer, a hidden layer. Its composite and preview are
// 8-bit RGBA PNGs with a pHYs chunk and no colour profile. OUT_DIR/profiled/ holds the same saves
// whose composite also carries an iCCP chunk. The colour profile is taken from
// PROFILE_SOURCE_KRA's "story/annotations/icc" (any document of the fixture sequence).
// With SERIES_SAVES, OUT_DIR/series/ holds the four plain saves followed by that many more, each
// with one more small stroke, to show how the stored bytes grow over a longer working session.

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tbb/parallel_for.h>

#include "documents/kra_rebuild.h"
#include "foundation/bytes.h"
#include "foundation/files.h"
#include "kra/composite_png.h"
#include "kra/tile_block.h"
#include "kra/tile_codec.h"
#include "kra/zip_writer.h"

namespace {

using ptm::Bytes;
using ptm::ByteView;

// Generates layered noise documents in memory and writes them as a sequence of saves that differ
// by small, known edits. Pixels depend only on a layer's seed, the tile position and the strokes,
// so an untouched tile has identical bytes in later saves. main copies the layer list after each
// edit; write_document turns one such list into tile blocks, paints the visible layers onto a
// shared canvas from the bottom up, derives the composite and preview from it and packs the zip.
// Lists run top first, so code that paints must walk them backwards.
constexpr int kSide = 3000;
constexpr int kTile = 64;
constexpr int kPreviewSide = 256;
constexpr int kDeflateLevel = 1;

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  // The right and bottom edges are outside: x = 900 with w = 48 covers 900 to 947.
  bool contains(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};

struct Stroke {
  Rect area;
  uint8_t r = 0, g = 0, b = 0;
};

// A paint layer: opaque noise over a tile-aligned area, with solid strokes on top.
struct Layer {
  std::string name;
  std::string file;  // member name under "art/layers/"
  std::string uuid;
  // Must start and end on multiples of 64, since layer_block steps through it in whole tiles. It
  // may reach past the canvas, as the background's 3008 does.
  Rect area;
  // Two layers with the same seed would get the same noise wherever their tiles coincide.
  uint64_t seed = 0;
  // A hidden layer is still stored in full; it is only left out of the canvas.
  bool visible = true;
  std::vector<Stroke> strokes;
};

// One step of the SplitMix64 generator. It advances the caller's state, so repeated calls give a
// sequence fixed by the starting value; the unsigned arithmetic wraps by design.
uint64_t splitmix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The planar BGRA pixels of the layer's tile at (tx, ty) in pixels.
Bytes tile_pixels(const Layer& layer, int tx, int ty) {
  constexpr size_t kPlane = kTile * kTile;
  Bytes px(kPlane * 4);
  // Seed, tx and ty occupy separate bits for the small values used here, so each tile starts its
  // own sequence. No save number enters, which keeps the noise the same from save to save.
  uint64_t state = layer.seed ^ (static_cast<uint64_t>(tx) << 40) ^ (static_cast<uint64_t>(ty) << 16);
  // Fills the three colour planes, 12288 bytes, in exactly 1536 steps of 8, so the last copy ends
  // at the alpha plane.
  for (size_t i = 0; i < kPlane * 3; i += 8) {
    const uint64_t v = splitmix(state);
    std::memcpy(px.data() + i, &v, 8);
  }
  std::memset(px.data() + kPlane * 3, 255, kPlane);
  for (const Stroke& s : layer.strokes) {
    for (int y = 0; y < kTile; ++y)
      for (int x = 0; x < kTile; ++x) {
        // Strokes are in document coordinates, hence the tile origin is added. The stroke at 900,
        // 1400 of 48 x 6 falls wholly in the tile at 896, 1344, in columns 4 to 51 and rows 56 to
        // 61, so it changes one tile. Where strokes overlap, the later one wins.
        if (!s.area.contains(tx + x, ty + y)) continue;
        const size_t at = static_cast<size_t>(y * kTile + x);
        px[at] = s.b;
        px[kPlane + at] = s.g;
        px[2 * kPlane + at] = s.r;
      }
  }
  return px;
}

// The layer's tile-data block; paints its visible pixels over `canvas` (RGBA, kSide x kSide).
Bytes layer_block(const Layer& layer, Bytes& canvas) {
  std::vector<std::pair<int, int>> origins;
  for (int ty = layer.area.y; ty < layer.area.y + layer.area.h; ty += kTile)
    for (int tx = layer.area.x; tx < layer.area.x + layer.area.w; tx += kTile) origins.emplace_back(tx, ty);
  ptm::TileBlock block;
  block.header = "VERSION 2\nTILEWIDTH 64\nTILEHEIGHT 64\nPIXELSIZE 4\nDATA " + std::to_string(origins.size()) + "\n";
  // Sized before the parallel loop so that each task writes its own slot. Tiles do not overlap, so
  // the tasks touch different canvas pixels as well and need no lock.
  block.tiles.resize(origins.size());
  tbb::parallel_for(size_t{0}, origins.size(), [&](size_t i) {
    const auto [tx, ty] = origins[i];
    const Bytes px = tile_pixels(layer, tx, ty);
    block.tiles[i] = ptm::TileData{tx, ty, "LZF", ptm::encode_tile_payload(px)};
    // Leaves only this tile's task, after its data has been stored.
    if (!layer.visible) return;
    constexpr size_t kPlane = kTile * kTile;
    // Clips the painting, not the stored tile. The background's last column starts at 2944, so 56
    // of its 64 pixels per row reach the canvas.
    for (int y = 0; y < kTile && ty + y < kSide; ++y)
      for (int x = 0; x < kTile && tx + x < kSide; ++x) {
        const size_t at = static_cast<size_t>(y * kTile + x);
        uint8_t* out = &canvas[(static_cast<size_t>(ty + y) * kSide + static_cast<size_t>(tx + x)) * 4];
        // Turns planar BGR into interleaved RGBA. Layers are opaque, so a plain overwrite is the
        // right blend as long as lower layers are painted first.
        out[0] = px[2 * kPlane + at];
        out[1] = px[kPlane + at];
        out[2] = px[at];
        out[3] = 255;
      }
  });
  return ptm::write_tile_block(block);
}

void put_be32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// The length counts only the data, while the checksum covers type and data. The result is 12 bytes
// longer than data, and type must have at least four characters.
Bytes png_chunk(const char* type, ByteView data) {
  Bytes out;
  put_be32(out, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
  crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
  put_be32(out, static_cast<uint32_t>(crc));
  return out;
}

// The PNG as Krita writes it: IHDR, an optional iCCP, pHYs at `dpi`, then the image data.
Bytes krita_png(const Bytes& rgba, int width, int height, uint32_t dpi, const std::optional<Bytes>& profile) {
  auto png = ptm::encode_png_composite(rgba, static_cast<uint32_t>(width), static_cast<uint32_t>(height), true,
                                       std::nullopt);
  if (!png) {
    std::fprintf(stderr, "make_artwork: %s\n", ptm::core_error_message(png.error()).c_str());
    std::exit(1);
  }
  // The new chunks go in at byte 33, which relies on the encoder starting with the signature and a
  // 13-byte IHDR. PNG requires both iCCP and pHYs to come before the image data.
  constexpr size_t kAfterHeader = 8 + 12 + 13;  // signature, IHDR chunk
  Bytes extra;
  if (profile) {
    // The profile name "icc", its terminating zero and compression method 0, which is zlib's
    // deflate; the compressed profile must follow directly.
    Bytes data = {'i', 'c', 'c', 0, 0};
    // compressBound gives the worst case for the buffer. compress2 then sets size to the real
    // length, and only that many bytes are appended.
    uLongf size = compressBound(static_cast<uLong>(profile->size()));
    Bytes packed(size);
    compress2(packed.data(), &size, profile->data(), static_cast<uLong>(profile->size()), 9);
    data.insert(data.end(), packed.begin(), packed.begin() + static_cast<ptrdiff_t>(size));
    const Bytes chunk = png_chunk("iCCP", data);
    extra.insert(extra.end(), chunk.begin(), chunk.end());
  }
  Bytes phys;
  // Converts dots per inch to pixels per metre, rounded: 300 gives 11811 and 100 gives 3937. The
  // unit byte 1 pushed below means metres.
  const auto ppm = static_cast<uint32_t>(dpi / 0.0254 + 0.5);
  put_be32(phys, ppm);
  put_be32(phys, ppm);
  phys.push_back(1);
  const Bytes chunk = png_chunk("pHYs", phys);
  extra.insert(extra.end(), chunk.begin(), chunk.end());
  png->insert(png->begin() + kAfterHeader, extra.begin(), extra.end());
  return std::move(*png);
}

Bytes preview_of(const Bytes& canvas) {
  Bytes out(static_cast<size_t>(kPreviewSide) * kPreviewSide * 4);
  for (int y = 0; y < kPreviewSide; ++y)
    for (int x = 0; x < kPreviewSide; ++x) {
      // Takes the nearest source pixel without averaging: column 1 reads source column 11, and
      // column 255 reads 2988.
      const size_t from = (static_cast<size_t>(y * kSide / kPreviewSide) * kSide + x * kSide / kPreviewSide) * 4;
      std::memcpy(&out[static_cast<size_t>(y * kPreviewSide + x) * 4], &canvas[from], 4);
    }
  return out;
}

// Puts names, files and uuids into the XML unescaped, so they must hold no markup characters. The
// width and height are written as literals and must agree with kSide.
std::string maindoc(const std::vector<Layer>& top_first) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE DOC PUBLIC '-//KDE//DTD krita 2.0//EN' 'http://www.calligra.org/DTD/krita-2.0.dtd'>\n"
      "<DOC xmlns=\"http://www.calligra.org/DTD/krita\" kritaVersion=\"5.1.5\" editor=\"Krita\" "
      "syntaxVersion=\"2.0\">\n"
      " <IMAGE description=\"\" height=\"3000\" profile=\"sRGB-elle-V2-srgbtrc.icc\" name=\"art\" "
      "mime=\"application/x-kra\" width=\"3000\" y-res=\"300\" colorspacename=\"RGBA\" x-res=\"300\">\n"
      "  <layers>\n";
  for (const Layer& l : top_first) {
    xml += "   <layer visible=\"" + std::string(l.visible ? "1" : "0") + "\" filename=\"" + l.file +
           "\" collapsed=\"0\" opacity=\"255\" uuid=\"" + l.uuid +
           "\" compositeop=\"normal\" intimeline=\"0\" name=\"" + l.name +
           "\" nodetype=\"paintlayer\" x=\"0\" channelflags=\"\" colorlabel=\"0\" onionskin=\"0\" y=\"0\" "
           "colorspacename=\"RGBA\" channellockflags=\"\" locked=\"0\"/>\n";
  }
  xml +=
      "  </layers>\n"
      "  <ProjectionBackgroundColor ColorData=\"AAAAAA==\"/>\n"
      "  <GlobalAssistantsColor SimpleColorData=\"176,176,176,255\"/>\n"
      "  <Palettes/>\n"
      "  <resources/>\n"
      " </IMAGE>\n"
      "</DOC>\n";
  return xml;
}

std::string documentinfo(int save) {
  char date[32];
  // The save number becomes minutes after 22:00, so save 5 gives 22:05 and save 61 gives 23:01.
  std::snprintf(date, sizeof date, "2026-12-15T%02d:%02d:00", 22 + save / 60, save % 60);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE document-info PUBLIC '-//KDE//DTD document-info 1.1//EN' "
         "'http://www.calligra.org/DTD/document-info-1.1.dtd'>\n"
         "<document-info xmlns=\"http://www.calligra.org/DTD/document-info\">\n"
         " <about>\n  <title>art</title>\n  <editing-cycles>" +
         std::to_string(save) + "</editing-cycles>\n  <date>" + date +
         "</date>\n  <creation-date>2026-12-15T22:00:00</creation-date>\n </about>\n</document-info>\n";
}

// Returns on success and otherwise ends the process, so write_document can run its steps without
// handling errors.
void check(const ptm::Status& st, const char* what) {
  if (st) return;
  std::fprintf(stderr, "make_artwork: %s: %s\n", what, ptm::core_error_message(st.error()).c_str());
  std::exit(1);
}

// Writes one save of the document; the composite carries `profile` when given.
void write_document(const std::filesystem::path& target, const std::vector<Layer>& top_first, int save,
                    const Bytes& icc, bool profiled) {
  Bytes canvas(static_cast<size_t>(kSide) * kSide * 4, 0);
  std::vector<std::pair<std::string, Bytes>> blocks;
  // Walks from the bottom layer up, because each one overwrites the canvas beneath it. The
  // composite and preview can be made only after this loop.
  for (auto it = top_first.rbegin(); it != top_first.rend(); ++it) blocks.emplace_back(it->file, layer_block(*it, canvas));
  const Bytes merged = krita_png(canvas, kSide, kSide, 300, profiled ? std::optional<Bytes>(icc) : std::nullopt);
  const Bytes preview = krita_png(preview_of(canvas), kPreviewSide, kPreviewSide, 100, std::nullopt);

  ptm::MemoryZipSink sink;
  ptm::ZipWriter zip(sink);
  // Members share one time, a minute later for each save, taken from the save number rather than
  // the clock, so a rerun gives the same times.
  const ptm::DosTime time = ptm::dos_time_from_unix(1797372000 + save * 60);
  auto add = [&](const std::string& name, ByteView bytes, bool stored) {
    check(zip.add_member(name, bytes, stored, kDeflateLevel, time), name.c_str());
  };
  add("mimetype", ptm::as_bytes("application/x-krita"), true);
  add("maindoc.xml", ptm::as_bytes(maindoc(top_first)), false);
  add("documentinfo.xml", ptm::as_bytes(documentinfo(save)), false);
  add("preview.png", preview, false);
  const uint8_t transparent[4] = {0, 0, 0, 0};
  // blocks was filled bottom first; going backwards restores the document's top-first order.
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    const std::string base = "art/layers/" + it->first;
    add(base, it->second, false);
    add(base + ".defaultpixel", ByteView(transparent, 4), false);
    // The profile is stored beside the layers in plain saves too; profiled affects only the
    // composite.
    add(base + ".icc", icc, false);
  }
  add("art/annotations/icc", icc, false);
  add("mergedimage.png", merged, false);
  check(zip.finish(), "finish");
  check(ptm::write_file_synced(target, sink.bytes()), target.c_str());
  std::printf("%s %zu\n", target.c_str(), sink.bytes().size());
  std::fflush(stdout);  // a reader may store each save as soon as it is written
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: make_artwork OUT_DIR PROFILE_SOURCE_KRA [SERIES_SAVES]\n");
    return 2;
  }
  // Zero, a negative number or text that is no number leaves the series off, and the plain and
  // profiled folders are written instead.
  const int series = argc == 4 ? std::atoi(argv[3]) : 0;
  const std::filesystem::path out = argv[1];
  auto source = ptm::read_file(argv[2]);
  if (!source) {
    std::fprintf(stderr, "make_artwork: %s\n", ptm::core_error_message(source.error()).c_str());
    return 1;
  }
  auto icc = ptm::read_kra_member(*source, "story/annotations/icc");
  if (!icc) {
    std::fprintf(stderr, "make_artwork: %s\n", ptm::core_error_message(icc.error()).c_str());
    return 1;
  }

  // Top first, as the document lists them.
  std::vector<Layer> layers = {
      {"Ink", "layer4", "{5b1f0c3e-8a2d-4f6b-9c1e-3d7a2b4c6e01}", {1792, 256, 1024, 1024}, 3, true, {}},
      {"Paint", "layer3", "{5b1f0c3e-8a2d-4f6b-9c1e-3d7a2b4c6e02}", {512, 1024, 1536, 1536}, 2, true, {}},
      {"Background", "layer2", "{5b1f0c3e-8a2d-4f6b-9c1e-3d7a2b4c6e03}", {0, 0, 3008, 3008}, 1, true, {}},
  };
  std::vector<std::vector<Layer>> saves;
  // Stores a copy, so the edits that follow do not change saves already recorded.
  saves.push_back(layers);
  layers[1].strokes.push_back({{900, 1400, 48, 6}, 200, 40, 40});  // one small stroke on "Paint"
  saves.push_back(layers);
  // Inserting at the front shifts the others: from here on "Ink" is index 1 and "Paint" is index
  // 2.
  layers.insert(layers.begin(),
                {"Glint", "layer5", "{5b1f0c3e-8a2d-4f6b-9c1e-3d7a2b4c6e04}", {2304, 2304, 128, 128}, 4, true, {}});
  saves.push_back(layers);  // a new small layer
  layers[1].visible = false;  // "Ink" hidden
  saves.push_back(layers);

  if (series > 0) {
    const std::filesystem::path dir = out / "series";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::vector<Layer> more = layers;
    for (int i = 0; i < 4 + series; ++i) {
      // Adds to the strokes already in more, so later saves keep the earlier ones. Strokes go 24
      // to a row: i = 4 starts at 792, 1100 and i = 24 at 600, 1140. Some cross a tile edge, as i
      // = 6 does, running from 888 to 927 over the edge at 896.
      if (i >= 4) more[2].strokes.push_back({{600 + 48 * (i % 24), 1100 + 40 * (i / 24), 40, 6}, 40, 200, 40});
      const std::vector<Layer>& save = i < 4 ? saves[static_cast<size_t>(i)] : more;
      char name[32];
      // Three digits keep the names in save order when sorted as text, up to 999.
      std::snprintf(name, sizeof name, "art-v%03d.kra", i + 1);
      write_document(dir / name, save, i + 1, *icc, false);
    }
    // A series run stops here and writes neither of the other two folders.
    return 0;
  }

  for (const char* variant : {"plain", "profiled"}) {
    const std::filesystem::path dir = out / variant;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    for (size_t i = 0; i < saves.size(); ++i) {
      // Both folders get the same layer lists and save numbers, so their files differ only through
      // the composite's profile. The string_view compares the text, not the pointers.
      write_document(dir / ("art-v" + std::to_string(i + 1) + ".kra"), saves[i], static_cast<int>(i + 1), *icc,
                     std::string_view(variant) == "profiled");
    }
  }
  return 0;
}

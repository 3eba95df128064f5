// How close the compositor comes to Krita's own picture: small documents of two layers, the upper
// one in each blend mode the page knows, flattened by Krita's exporter and by composite_layers over
// our layer renders; and a moved layer drawn where Krita draws it. Needs Krita and xvfb-run;
// skipped without them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "documents/rebuild_test_support.h"
#include "documents/working_kra.h"
#include "kra/maindoc.h"
#include "kra/tile_block.h"
#include "kra/tile_codec.h"
#include "render/image_cache.h"
#include "render/layer_render.h"
#include "render/pixel_ops.h"
#include "render/render_test_support.h"
#include "support/test_support.h"

namespace ptm::test {
namespace {

namespace fs = std::filesystem;

// Four by three tiles of 64 pixels, so no tile is cut at an edge. The paint functions count on
// these ranges: x fits a byte exactly, and y * 4 / 3 ends at 254.
constexpr int64_t kWidth = 256, kHeight = 192;
constexpr const char* kModes[] = {"normal", "multiply", "screen", "overlay", "add"};
// Out of 255, so about 0.78: the layer's own opacity takes part in each mode's comparison beside
// the alpha of its pixels.
constexpr int kTopOpacity = 200;

// True when the shell finds the program; the name goes into the command line unquoted, so it has
// to be a plain word.
bool on_path(const char* program) {
  return std::system((std::string("command -v ") + program + " > /dev/null 2>&1").c_str()) == 0;
}

constexpr const char* kNoKrita = "Krita or xvfb-run is not installed, so there is no picture of Krita's to compare with";

bool krita_available() { return on_path("krita") && on_path("xvfb-run"); }

// Krita's export of each document to its PNG, all under one X server.
void export_with_krita(const std::vector<std::pair<fs::path, fs::path>>& documents_and_pictures) {
  std::string script;
  for (const auto& [doc, png] : documents_and_pictures) {
    // Each export runs in the background. The paths stand in single quotes inside the
    // double-quoted script below, so they must hold no quote or dollar sign.
    script += "krita --export --export-filename '" + png.string() + "' '" + doc.string() + "' > /dev/null 2>&1 & ";
  }
  // Keeps the X server up until the last export ends. A bare wait gives status 0 even if an export
  // failed, so callers have to check that each picture was written.
  script += "wait";
  const std::string command = "xvfb-run -a sh -c \"" + script + "\" > /dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
}

// The members of a fixture, each rewritten by `change` (name, bytes) before the document is made again.
template <class Change>
Bytes rewritten_fixture(const std::string& name, Change change) {
  const Bytes source = read_all(fixture(name));
  auto parsed = cpu_pool()->run([&] { return open_working_kra(source, false); });
  EXPECT_TRUE(parsed.ok());
  std::vector<CraftedMember> members;
  if (!parsed.ok()) return {};
  for (const auto& entry : parsed->entries()) {
    if (const auto* plain = std::get_if<WorkingEntry::Plain>(&entry.value)) {
      members.push_back({plain->name, change(plain->name, plain->bytes), plain->name == "mimetype"});
    } else {
      // Parsed tile members are put back into block form first, so that change gets bytes for
      // either kind of member and unchanged ones are written out again.
      const auto& tiled = std::get<WorkingEntry::Tiled>(entry.value);
      members.push_back({tiled.name, change(tiled.name, write_tile_block({tiled.header, tiled.tiles}))});
    }
  }
  return craft_kra(members);
}

// A layer of 64-pixel tiles covering the canvas, each pixel from `paint`(x, y).
template <class Paint>
Bytes layer_block(Paint paint) {
  TileBlock block;
  int count = 0;
  for (int64_t ty = 0; ty < kHeight; ty += 64) {
    for (int64_t tx = 0; tx < kWidth; tx += 64) {
      // Four planes of 4096 bytes, one per channel, in the order blue, green, red, alpha, while a
      // Pixel runs red to alpha. The pixel at row 1, column 0 has k = 64, so its red goes to 8192
      // + 64 = 8256.
      Bytes planes(64 * 64 * 4);
      for (int r = 0; r < 64; ++r) {
        for (int c = 0; c < 64; ++c) {
          const Pixel p = paint(tx + c, ty + r);
          const int k = r * 64 + c;
          planes[k] = p[2];
          planes[4096 + k] = p[1];
          planes[8192 + k] = p[0];
          planes[12288 + k] = p[3];
        }
      }
      block.tiles.push_back({tx, ty, "LZF", encode_tile_payload(planes)});
      ++count;
    }
  }
  // Built last because DATA carries the number of tiles, 12 for this canvas.
  block.header = "VERSION 2\nTILEWIDTH 64\nTILEHEIGHT 64\nPIXELSIZE 4\nDATA " + std::to_string(count) + "\n";
  return write_tile_block(block);
}

Pixel lower(int64_t x, int64_t y) {
  return {static_cast<uint8_t>(x), static_cast<uint8_t>(y * 4 / 3), static_cast<uint8_t>(255 - x), 255};
}

// Alpha equals x, so each row runs from clear to opaque and a mode is compared at 256 alpha steps.
// Only green wraps: at x 255, y 191 the sum is 2358 and becomes 54; red stays within 64 to 255 and
// blue within 40 to 231.
Pixel upper(int64_t x, int64_t y) {
  return {static_cast<uint8_t>(255 - y), static_cast<uint8_t>((x * 7 + y * 3) & 255), static_cast<uint8_t>(y + 40),
          static_cast<uint8_t>(x)};
}

// basic-rgba8.kra with its two layers repainted and the upper one in the given mode.
Bytes mode_document(std::string_view mode) {
  return rewritten_fixture("basic-rgba8.kra", [&](const std::string& name, Bytes bytes) {
    if (name == "basic/layers/layer2") return layer_block(upper);
    if (name == "basic/layers/layer3") return layer_block(lower);
    if (name != "maindoc.xml") return bytes;
    std::string text(bytes.begin(), bytes.end());
    // The uuid picks the upper layer, and opacity and mode stand on either side of it, so one
    // replacement sets both. The text must match the fixture letter for letter.
    const std::string from = "opacity=\"255\" uuid=\"{1aa3cced-5513-44b6-b83c-461fa568a210}\" compositeop=\"normal\"";
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos);
    text.replace(at, from.size(), "opacity=\"" + std::to_string(kTopOpacity) +
                                      "\" uuid=\"{1aa3cced-5513-44b6-b83c-461fa568a210}\" compositeop=\"" +
                                      std::string(mode) + "\"");
    return to_bytes(text);
  });
}

// Our picture of the document: each layer rendered, then the stack composited.
RgbaImage our_picture(ByteView kra, const fs::path& repo) {
  auto parsed = cpu_pool()->run([&] { return open_working_kra(kra, false); });
  EXPECT_TRUE(parsed.ok());
  const auto maindoc = find_working_member(*parsed, "maindoc.xml");
  auto info = parse_maindoc_info(maindoc->bytes());
  EXPECT_TRUE(info.ok());
  std::vector<CompositeLayer> stack;
  // The layer list runs from the top; painting starts at the bottom.
  for (auto it = info->layers.rbegin(); it != info->layers.rend(); ++it) {
    const std::string member = info->name + "/layers/" + it->filename;
    for (const auto& entry : parsed->entries()) {
      const auto* tiled = std::get_if<WorkingEntry::Tiled>(&entry.value);
      if (!tiled || tiled->name != member) continue;
      auto render = cpu_pool()->run([&] {
        return render_working_layer(member, tiled->header, tiled->tiles, tiled->tile_hashes, info->width,
                                    info->height, it->offset, repo / "cache", repo, std::nullopt);
      });
      EXPECT_TRUE(render.ok() && render->has_value());
      // A render found in the cache carries only its key, so its bytes are read back from there.
      auto png = (*render)->png ? *(*render)->png : *read_cached_png(repo / "cache", (*render)->key);
      stack.push_back({std::move(png), std::string(view_blend_mode(it->compositeop)),
                       static_cast<float>(it->opacity) / 255.0f});
    }
  }
  auto flat = cpu_pool()->run([&] { return composite_layers(stack); });
  EXPECT_TRUE(flat);
  return decoded(*flat);
}

TEST(KritaComparison, CompositeComesCloseToKritasPicturePerBlendMode) {
  if (!krita_available()) GTEST_SKIP() << kNoKrita;
  TempDir dir;
  std::vector<std::pair<fs::path, fs::path>> exports;
  for (const char* mode : kModes) {
    const fs::path doc = dir / (std::string(mode) + ".kra");
    write_all(doc, mode_document(mode));
    exports.push_back({doc, dir / (std::string(mode) + ".png")});
  }
  // A fatal failure inside the helper only leaves the helper; this wrapper stops the test as well.
  ASSERT_NO_FATAL_FAILURE(export_with_krita(exports));

  for (const char* mode : kModes) {
    const Bytes theirs_png = read_all(dir / (std::string(mode) + ".png"));
    ASSERT_FALSE(theirs_png.empty()) << mode << ": Krita wrote no picture";
    const RgbaImage theirs = decoded(theirs_png);
    // Each mode gets its own repo folder and with it an empty cache, so no render comes from
    // another mode's run.
    const RgbaImage ours = our_picture(read_all(dir / (std::string(mode) + ".kra")), dir / mode);
    // The loop below indexes both pictures by one counter, so the sizes have to agree before it
    // runs.
    ASSERT_EQ(ours.width, theirs.width) << mode;
    ASSERT_EQ(ours.height, theirs.height) << mode;
    int largest = 0;
    // Bytes widen to int before the subtraction, so differences can be negative until abs; alpha
    // is one of the channels compared.
    for (size_t i = 0; i < ours.pixels.size(); ++i) largest = std::max(largest, std::abs(ours.pixels[i] - theirs.pixels[i]));
    std::cout << "largest channel difference from Krita, " << mode << ": " << largest << "\n";
    RecordProperty(std::string("largest_difference_") + mode, largest);
    EXPECT_LE(largest, 3) << mode;
  }
}

// edges.kra with every layer but the moved "Stroke" hidden: Krita's picture is that layer alone,
// transparent where it holds nothing, and ours must match it pixel for pixel, alpha included.
TEST(KritaComparison, AMovedLayerStandsWhereKritaDrawsIt) {
  if (!krita_available()) GTEST_SKIP() << kNoKrita;
  TempDir dir;
  const Bytes stroke_only = rewritten_fixture("edges.kra", [](const std::string& name, Bytes bytes) {
    if (name != "maindoc.xml") return bytes;
    std::string text(bytes.begin(), bytes.end());
    for (const char* hidden : {"name=\"Corner\"", "name=\"Background\""}) {
      // The search starts at the layer's name, so the flag found is the first one after it; this
      // needs name to come before visible in the element.
      const size_t visible = text.find("visible=\"1\"", text.find(hidden));
      EXPECT_NE(visible, std::string::npos) << hidden;
      if (visible != std::string::npos) text.replace(visible, 11, "visible=\"0\"");
    }
    return to_bytes(text);
  });
  write_all(dir / "stroke.kra", stroke_only);
  ASSERT_NO_FATAL_FAILURE(export_with_krita({{dir / "stroke.kra", dir / "stroke.png"}}));
  const Bytes theirs_png = read_all(dir / "stroke.png");
  ASSERT_FALSE(theirs_png.empty()) << "Krita wrote no picture";
  const RgbaImage theirs = decoded(theirs_png);

  auto parsed = cpu_pool()->run([&] { return open_working_kra(stroke_only, false); });
  ASSERT_TRUE(parsed.ok());
  auto info = parse_maindoc_info(find_working_member(*parsed, "maindoc.xml")->bytes());
  ASSERT_TRUE(info.ok());
  // Counted from the top of the stack; the name and offset checks below guard the index against a
  // changed fixture.
  const MaindocLayer& stroke = info->layers[1];
  ASSERT_EQ(stroke.name, "Stroke");
  ASSERT_EQ(stroke.offset, (LayerOffset{-70, -40}));
  const std::string member = info->name + "/layers/" + stroke.filename;
  // Points into parsed, which has to stay alive and unchanged while the render uses it.
  const WorkingEntry::Tiled* tiled = nullptr;
  for (const auto& entry : parsed->entries()) {
    const auto* t = std::get_if<WorkingEntry::Tiled>(&entry.value);
    if (t && t->name == member) tiled = t;
  }
  ASSERT_TRUE(tiled);
  auto render = cpu_pool()->run([&] {
    return render_working_layer(member, tiled->header, tiled->tiles, tiled->tile_hashes, info->width, info->height,
                                stroke.offset, dir / "cache", dir.path(), std::nullopt);
  });
  ASSERT_TRUE(render.ok() && render->has_value() && (*render)->png);
  const RgbaImage ours = decoded(*(*render)->png);
  ASSERT_EQ(ours.width, theirs.width);
  ASSERT_EQ(ours.height, theirs.height);
  size_t painted = 0, differing = 0;
  for (size_t i = 0; i < size_t{ours.width} * ours.height; ++i) {
    // Counts what Krita painted, so that two empty pictures cannot pass as equal: over 1000 are
    // required below.
    if (theirs.pixels[i * 4 + 3] != 0) ++painted;
    if (pixel_at(ours.pixels, i) != pixel_at(theirs.pixels, i)) ++differing;
  }
  EXPECT_GT(painted, 1000u);
  EXPECT_EQ(differing, 0u) << "of " << painted << " pixels Krita painted";
}

}  // namespace
}  // namespace ptm::test

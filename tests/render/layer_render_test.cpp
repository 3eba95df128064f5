#include "render/layer_render.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "documents/rebuild_test_support.h"
#include "documents/snapshot_test_support.h"
#include "documents/working_kra.h"
#include "kra/maindoc.h"
#include "kra/tile_codec.h"
#include "render/image_cache.h"
#include "render/pixel_ops.h"
#include "render/render_test_support.h"
#include "support/test_support.h"

namespace ptm::test {
namespace {

namespace fs = std::filesystem;

// A layer of synthetic tiles of one side, kept as RGBA.
struct Layer {
  Layer(int64_t w, int64_t h) : width(w), height(h) {}
  int64_t width = 0, height = 0, side = 64;
  std::optional<Rgba> default_pixel;
  LayerOffset offset;
  std::vector<TilePosition> positions;
  std::vector<std::optional<Bytes>> tiles;

  void add(int64_t x, int64_t y, std::optional<Bytes> rgba) {
    positions.push_back({x, y});
    tiles.push_back(std::move(rgba));
  }
  LayerPixelsSource source() const {
    LayerPixelsSource s;
    s.width = width;
    s.height = height;
    s.tile_width = side;
    s.tile_height = side;
    s.default_pixel = default_pixel;
    s.offset = offset;
    s.positions = positions;
    s.decode = [this](size_t i) -> Result<std::optional<Bytes>> { return tiles[i]; };
    return s;
  }
  RgbaImage render(std::optional<RenderPath> path = std::nullopt) const {
    auto image = on_pool([&] { return render_layer_pixels(source(), path); });
    EXPECT_TRUE(image.ok());
    EXPECT_TRUE(image.ok() && image->has_value());
    return image.ok() && *image ? **image : RgbaImage{};
  }
};

Bytes solid_tile(int64_t side, Rgba c) {
  Bytes out(static_cast<size_t>(side * side * 4));
  for (size_t i = 0; i < out.size(); i += 4) std::copy(c.begin(), c.end(), out.begin() + i);
  return out;
}

Bytes noisy_tile(int64_t side, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out(static_cast<size_t>(side * side * 4));
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  for (size_t i = 3; i < out.size(); i += 4) out[i] = (rng() % 4 == 0) ? 0 : out[i];
  return out;
}

TEST(RenderLayerPixels, FillsUncoveredPixelsAndClipsTiles) {
  Layer empty(100, 50);
  EXPECT_EQ(empty.render().pixels, Bytes(100 * 50 * 4, 0));
  empty.default_pixel = Rgba{1, 2, 3, 4};
  EXPECT_EQ(pixel_at(empty.render().pixels, 4999), (Pixel{1, 2, 3, 4}));

  Layer clipped(100, 100);
  clipped.add(-32, 0, solid_tile(64, {200, 0, 0, 255}));   // only its right half shows
  clipped.add(80, 80, solid_tile(64, {0, 200, 0, 255}));   // cut at the right and bottom edges
  clipped.add(0, 64, std::nullopt);                         // does not decode: a hole
  const RgbaImage image = clipped.render();
  ASSERT_EQ(image.width, 100u);
  const auto at = [&](size_t x, size_t y) { return pixel_at(image.pixels, y * 100 + x); };
  EXPECT_EQ(at(0, 0), (Pixel{200, 0, 0, 255}));
  EXPECT_EQ(at(31, 63), (Pixel{200, 0, 0, 255}));
  EXPECT_EQ(at(32, 0), (Pixel{0, 0, 0, 0}));
  EXPECT_EQ(at(99, 99), (Pixel{0, 200, 0, 255}));
  EXPECT_EQ(at(79, 99), (Pixel{0, 0, 0, 0}));
  EXPECT_EQ(at(10, 70), (Pixel{0, 0, 0, 0}));
}

TEST(RenderLayerPixels, TheLaterOfTwoTilesAtOnePositionShows) {
  Layer twice(4000, 100);
  twice.add(0, 0, solid_tile(64, {10, 10, 10, 255}));
  twice.add(0, 0, solid_tile(64, {250, 250, 250, 255}));
  EXPECT_EQ(choose_render_path(twice.source()), RenderPath::Canvas);
  const RgbaImage image = twice.render();
  EXPECT_EQ(image.width, 2048u);
  EXPECT_EQ(pixel_at(image.pixels, 0), (Pixel{250, 250, 250, 255}));
}

TEST(RenderLayerPixels, PathsAreChosenByGridAndSize) {
  struct Case {
    const char* what;
    int64_t w, h;
    std::vector<TilePosition> at;
    std::optional<RenderPath> want;
  };
  const Case cases[] = {
      {"fits: canvas", 2048, 2048, {{0, 0}, {0, 0}, {3, 5}}, RenderPath::Canvas},
      {"grid: streaming", 2049, 100, {{0, 0}, {-64, 64}}, RenderPath::Streaming},
      {"off the grid", 4000, 3000, {{0, 0}, {3, 0}}, RenderPath::Canvas},
      {"repeated", 4000, 3000, {{0, 0}, {0, 0}}, RenderPath::Canvas},
      // Beyond the canvas cap: repeated grid positions are summed with the later tile winning,
      // tiles off the grid give no picture.
      {"huge, repeated", 20000, 20000, {{0, 0}, {0, 0}}, RenderPath::Streaming},
      {"huge, off the grid", 20000, 20000, {{0, 0}, {1, 0}}, std::nullopt},
      {"no size", 0, 10, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    Layer layer(c.w, c.h);
    for (const auto& p : c.at) layer.add(p.x, p.y, std::nullopt);
    EXPECT_EQ(choose_render_path(layer.source()), c.want) << c.what;
  }
  Layer huge(20000, 20000);
  huge.add(0, 0, std::nullopt);
  huge.add(1, 0, std::nullopt);
  auto none = on_pool([&] { return render_layer_pixels(huge.source(), RenderPath::Canvas); });
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());  // never a canvas over the cap, even when asked for
}

// Sums are kept only for the part of the picture that tiles touch; the rest must still come out as
// the canvas gives it: the default pixel, or transparent black (also for a default pixel that is
// transparent but coloured).
TEST(RenderLayerPixels, StreamingEqualsTheCanvasReducedBitForBit) {
  struct Case {
    const char* what;
    int64_t x0, x1, y0, y1;  // where tiles may lie, in canvas pixels
    bool by_column = false;  // the file lists the tiles column by column rather than row by row
  };
  const Case cases[] = {
      {"over the whole canvas", -64, 2200, -64, 1100},
      {"over the whole canvas, listed column by column", -64, 2200, -64, 1100, true},
      {"a patch inside", 640, 1280, 320, 576},
      {"a patch at the bottom right", 1984, 2200, 960, 1100},
  };
  const std::optional<Rgba> defaults[] = {std::nullopt, Rgba{30, 60, 90, 120}, Rgba{30, 60, 90, 0}};
  for (const Case& c : cases) {
    for (const std::optional<Rgba>& fill : defaults) {
      Layer layer(2150, 1030);
      layer.default_pixel = fill;
      uint64_t seed = 1;
      const auto add = [&](int64_t x, int64_t y) {
        if (++seed % 7 == 0) return;  // some positions have no tile
        layer.add(x, y, seed % 11 == 0 ? std::nullopt : std::optional<Bytes>(noisy_tile(64, seed)));
      };
      for (int64_t outer = c.by_column ? c.x0 : c.y0; outer < (c.by_column ? c.x1 : c.y1); outer += 64) {
        for (int64_t inner = c.by_column ? c.y0 : c.x0; inner < (c.by_column ? c.y1 : c.x1); inner += 64)
          c.by_column ? add(outer, inner) : add(inner, outer);
      }
      const RgbaImage streamed = layer.render(RenderPath::Streaming);
      const RgbaImage drawn = layer.render(RenderPath::Canvas);
      EXPECT_EQ(streamed.width, 2048u);
      EXPECT_EQ(streamed.height, 981u);
      EXPECT_EQ(streamed.width, drawn.width);
      EXPECT_TRUE(streamed.pixels == drawn.pixels) << c.what << ", default alpha " << (fill ? int{(*fill)[3]} : -1);
    }
  }
}

// A tile at (tx, ty) of the layer's grid shows at (tx + x, ty + y): both paths give the picture of
// the same tiles placed there with no offset, whether the offset keeps them on the canvas's tile
// grid or not, and the offset alone never takes a layer off the streaming path.
TEST(RenderLayerPixels, TheOffsetMovesEveryTileOnBothPaths) {
  struct Case {
    const char* what;
    int64_t w, h;
    LayerOffset offset;
    bool with_default;
  };
  const Case cases[] = {
      {"none", 4100, 300, {0, 0}, false},
      {"a whole tile", 4100, 300, {128, -64}, false},
      {"positive, off the grid", 4100, 300, {37, 5}, true},
      {"negative, off the grid", 4100, 300, {-70, -40}, false},
      {"negative, off the grid, default pixel", 4100, 300, {-70, -40}, true},
      {"unreduced, negative", 300, 200, {-70, -40}, false},
      {"unreduced, positive", 300, 200, {3, 150}, true},
      {"past the canvas", 4100, 300, {4200, 0}, true},
  };
  for (const Case& c : cases) {
    Layer moved(c.w, c.h), placed(c.w, c.h);
    if (c.with_default) moved.default_pixel = placed.default_pixel = Rgba{30, 60, 90, 120};
    moved.offset = c.offset;
    uint64_t seed = 1;
    for (int64_t y = -128; y < c.h + 64; y += 64) {
      for (int64_t x = -128; x < c.w + 64; x += 64) {
        if (++seed % 7 == 0) continue;
        const auto tile = seed % 11 == 0 ? std::nullopt : std::optional<Bytes>(noisy_tile(64, seed));
        moved.add(x, y, tile);
        placed.add(x + c.offset.x, y + c.offset.y, tile);
      }
    }
    if (c.w > 2048) {
      EXPECT_EQ(choose_render_path(moved.source()), RenderPath::Streaming) << c.what;
    }
    const RgbaImage want = placed.render(RenderPath::Canvas);
    const RgbaImage streamed = moved.render(RenderPath::Streaming);
    const RgbaImage drawn = moved.render(RenderPath::Canvas);
    EXPECT_EQ(drawn.width, want.width) << c.what;
    EXPECT_EQ(drawn.height, want.height) << c.what;
    EXPECT_TRUE(drawn.pixels == want.pixels) << c.what;
    EXPECT_TRUE(streamed.pixels == want.pixels) << c.what;
  }
}

// Positions and offsets are any 64-bit numbers a document holds; their sums neither wrap nor stop
// the render.
TEST(RenderLayerPixels, ExtremeOffsetsPutTilesOffTheCanvas) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  for (const LayerOffset offset : {LayerOffset{kMax, kMin}, LayerOffset{kMin, kMax}}) {
    Layer layer(4100, 300);
    layer.offset = offset;
    layer.add(0, 0, solid_tile(64, {200, 0, 0, 255}));
    layer.add(kMax - 63, kMax - 63, solid_tile(64, {200, 0, 0, 255}));
    layer.add(kMin, kMin, solid_tile(64, {200, 0, 0, 255}));
    for (const RenderPath path : {RenderPath::Canvas, RenderPath::Streaming}) {
      const RgbaImage image = layer.render(path);
      EXPECT_EQ(image.width, 2048u);
      EXPECT_TRUE(image.pixels == Bytes(image.pixels.size(), 0)) << offset.x;
    }
  }
  // The sum comes back into the canvas: the tile at the most negative column moved by the largest
  // offset starts one pixel left of it.
  Layer back(100, 64);
  back.offset = {kMax, 0};
  back.add(kMin, 0, solid_tile(64, {0, 0, 200, 255}));
  const RgbaImage image = back.render();
  EXPECT_EQ(pixel_at(image.pixels, 0), (Pixel{0, 0, 200, 255}));
  EXPECT_EQ(pixel_at(image.pixels, 62), (Pixel{0, 0, 200, 255}));
  EXPECT_EQ(pixel_at(image.pixels, 63), (Pixel{0, 0, 0, 0}));
}

TEST(LayerTileBounds, CoversTheTilesInsideTheDocument) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::vector<std::pair<int64_t, int64_t>> at;
    LayerOffset offset;
    std::optional<LayerBounds> want;
  };
  const Case cases[] = {
      {{{-64, 0}, {64, 64}}, {}, LayerBounds{0, 0, 100, 100}},
      {{{10, 20}}, {}, LayerBounds{10, 20, 64, 64}},
      {{{100, 0}, {100, 64}}, {}, std::nullopt},
      {{{-64, -64}}, {}, std::nullopt},
      {{}, {}, std::nullopt},
      // Moved layers: the tiles' rectangles move by the offset before they are cut.
      {{{0, 0}, {64, 0}}, {-70, -40}, LayerBounds{0, 0, 58, 24}},
      {{{10, 20}}, {30, -30}, LayerBounds{40, 0, 60, 54}},
      {{{100, 0}}, {-64, 0}, LayerBounds{36, 0, 64, 64}},
      {{{0, 0}}, {100, 0}, std::nullopt},
      {{{0, 0}}, {kMax, kMin}, std::nullopt},
      {{{kMin, 0}}, {kMax, 0}, LayerBounds{0, 0, 63, 64}},
  };
  for (const Case& c : cases) {
    TileIndex index;
    TileTable& table = index["m"];
    table.tile_width = table.tile_height = 64;
    for (const auto& [x, y] : c.at) table.tiles.push_back({x, y, "h"});
    EXPECT_EQ(layer_tile_bounds(index, "m", 100, 100, c.offset), c.want) << c.offset.x << "," << c.offset.y;
  }
  EXPECT_FALSE(layer_tile_bounds({}, "m", 100, 100, {}));
}

// A working layer of 64-pixel tiles, as parsed from a document.
struct WorkingLayer {
  std::string header = std::string(kTileHeader4) + "0\n";
  std::vector<TileData> tiles;
  std::vector<ContentHash> hashes;

  void add(int64_t x, int64_t y, Bytes payload) {
    hashes.push_back(content_hash(payload));
    tiles.push_back({x, y, "LZF", std::move(payload)});
  }
};

Bytes planes_of(const Bytes& rgba) {
  const size_t n = rgba.size() / 4;
  Bytes out(rgba.size());
  for (size_t k = 0; k < n; ++k) {
    out[k] = rgba[k * 4 + 2];
    out[n + k] = rgba[k * 4 + 1];
    out[2 * n + k] = rgba[k * 4];
    out[3 * n + k] = rgba[k * 4 + 3];
  }
  return out;
}

Result<std::optional<LayerRender>> render_working(const WorkingLayer& l, const fs::path& repo, int64_t w = 100,
                                                  int64_t h = 80, std::string_view header = {}) {
  return on_pool([&] {
    return render_working_layer("img/layers/l", header.empty() ? std::string_view(l.header) : header, l.tiles,
                                l.hashes, w, h, {}, repo / "cache", repo, std::nullopt);
  });
}

TEST(RenderWorkingLayer, RendersOnceThenFindsTheCache) {
  TempDir dir;
  WorkingLayer layer;
  layer.add(0, 0, encode_tile_payload(planes_of(solid_tile(64, {9, 8, 7, 255}))));
  auto first = render_working(layer, dir.path());
  ASSERT_TRUE(first.ok() && first->has_value());
  const LayerRender& made = **first;
  ASSERT_TRUE(made.png);
  EXPECT_TRUE(fs::exists(dir / "cache" / (made.key + ".png")));
  const fs::path thumb = dir / "cache" / (thumb_key(made.key) + ".png");
  EXPECT_TRUE(fs::exists(thumb));
  EXPECT_EQ(pixel_at(decoded(*made.png).pixels, 0), (Pixel{9, 8, 7, 255}));

  auto second = render_working(layer, dir.path());
  ASSERT_TRUE(second.ok() && second->has_value());
  EXPECT_EQ((*second)->key, made.key);
  EXPECT_FALSE((*second)->png);  // a hit carries no bytes
  EXPECT_TRUE((*second)->thumbnail);

  fs::remove(thumb);
  auto third = render_working(layer, dir.path());
  ASSERT_TRUE(third.ok() && third->has_value());
  EXPECT_TRUE((*third)->thumbnail);
  EXPECT_TRUE(fs::exists(thumb));  // made again from the cached render
}

TEST(RenderWorkingLayer, HeadersItCannotDrawGiveNoRender) {
  TempDir dir;
  WorkingLayer layer;
  for (const char* header : {"VERSION 2\nTILEWIDTH 64\nTILEHEIGHT 64\nPIXELSIZE 8\nDATA 0\n",
                             "VERSION 2\nTILEWIDTH 0\nTILEHEIGHT 64\nPIXELSIZE 4\nDATA 0\n"}) {
    auto render = render_working(layer, dir.path(), 100, 80, header);
    ASSERT_TRUE(render.ok()) << header;
    EXPECT_FALSE(render->has_value()) << header;
  }
  auto no_size = render_working(layer, dir.path(), 0, 80);
  ASSERT_TRUE(no_size.ok());
  EXPECT_FALSE(no_size->has_value());
}

TEST(RenderStoredLayer, AMissingTileObjectFailsAndABadPayloadLeavesAHole) {
  const Bytes kra = craft_kra({{"mimetype", to_bytes("application/x-krita"), true},
                               {"img/layers/l", tile_block_of({{0, 0}, {64, 0}}, 3)}});
  RepoDir dir;
  const KraManifest manifest = manifest_of(dir.repo(), snapshot_id(dir.repo(), kra));
  ObjectMemo memo;
  auto ok = on_pool([&] { return render_stored_layer(dir.repo(), kDoc, manifest.entries, "img", "l", 128, 64, {}, memo); });
  ASSERT_TRUE(ok.ok()) << core_error_message(ok.error());
  ASSERT_TRUE(ok->has_value());
  for (const auto& [image, file] : std::vector<std::pair<std::string, std::string>>{{"img", ""}, {"other", "l"}}) {
    auto none = on_pool([&] { return render_stored_layer(dir.repo(), kDoc, manifest.entries, image, file, 128, 64, {}, memo); });
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value()) << image << "/" << file;
  }

  // The same layer with one tile pointing at content the store does not have.
  KraManifest broken = manifest;
  auto& tiled = std::get<KraEntry::Tiled>(find_entry(broken, "img/layers/l")->value);
  tiled.tiles[1].hash = std::string(64, 'a');
  ObjectMemo fresh;
  auto failed = on_pool([&] { return render_stored_layer(dir.repo(), kDoc, broken.entries, "img", "l", 128, 64, {}, fresh); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), CoreError::ObjectMissing) << core_error_message(failed.error());
}

// The document's own members: its maindoc and every tile-data member, opened as for comparison.
struct FixtureDoc {
  Bytes bytes;
  ParsedKra kra;
  MaindocInfo info;

  explicit FixtureDoc(const std::string& name) : bytes(read_all(fixture(name))) {
    auto parsed = on_pool([&] { return open_working_kra(bytes, false); });
    EXPECT_TRUE(parsed.ok());
    if (parsed.ok()) kra = std::move(*parsed);
    auto maindoc = find_working_member(kra, "maindoc.xml");
    EXPECT_TRUE(maindoc);
    if (!maindoc) return;
    auto parsed_info = parse_maindoc_info(maindoc->bytes());
    EXPECT_TRUE(parsed_info.ok());
    if (parsed_info.ok()) info = std::move(*parsed_info);
  }
  const WorkingEntry::Tiled* layer(std::string_view layer_name) const {
    for (const auto& l : info.layers) {
      if (l.name != layer_name) continue;
      const std::string member = info.name + "/layers/" + l.filename;
      for (const auto& e : kra.entries())
        if (const auto* t = std::get_if<WorkingEntry::Tiled>(&e.value); t && t->name == member) return t;
    }
    ADD_FAILURE() << "no layer " << layer_name;
    return nullptr;
  }
  // The maindoc offset of the layer whose pixels are that member.
  LayerOffset offset(const WorkingEntry::Tiled& layer) const {
    for (const auto& l : info.layers)
      if (info.name + "/layers/" + l.filename == layer.name) return l.offset;
    ADD_FAILURE() << "no layer element for " << layer.name;
    return {};
  }
  std::optional<Rgba> default_pixel(const WorkingEntry::Tiled& layer) const {
    auto bytes = find_working_member(kra, layer.name + ".defaultpixel");
    if (!bytes || bytes->bytes().size() != 4) return std::nullopt;
    const ByteView b = bytes->bytes();
    return Rgba{b[2], b[1], b[0], b[3]};
  }
  RgbaImage render(const WorkingEntry::Tiled& layer, const fs::path& repo) const {
    auto r = on_pool([&] {
      return render_working_layer(layer.name, layer.header, layer.tiles, layer.tile_hashes, info.width, info.height,
                                  offset(layer), repo / "cache", repo, default_pixel(layer));
    });
    EXPECT_TRUE(r.ok() && r->has_value() && (*r)->png);
    if (!r.ok() || !r->has_value() || !(*r)->png) return {};
    return decoded(*(*r)->png);
  }
};

// The layer's render beside the document's own composite: how many of its pixels are opaque, and
// how many of those the composite shows otherwise.
struct CompositeMatch {
  size_t pixels = 0, opaque = 0, mismatched = 0;
};

CompositeMatch match_composite(const FixtureDoc& doc, std::string_view layer_name) {
  TempDir dir;
  const auto* layer = doc.layer(layer_name);
  if (!layer) return {};
  const RgbaImage render = doc.render(*layer, dir.path());
  const auto merged = find_working_member(doc.kra, "mergedimage.png");
  EXPECT_TRUE(merged);
  if (!merged) return {};
  const RgbaImage composite = decoded(merged->bytes());
  EXPECT_EQ(render.width, composite.width);
  EXPECT_EQ(render.height, composite.height);
  if (render.pixels.size() != composite.pixels.size()) return {};
  CompositeMatch m;
  m.pixels = size_t{render.width} * render.height;
  for (size_t i = 0; i < m.pixels; ++i) {
    if (render.pixels[i * 4 + 3] != 255) continue;
    ++m.opaque;
    if (pixel_at(render.pixels, i) != pixel_at(composite.pixels, i)) ++m.mismatched;
  }
  return m;
}

TEST(LayerRenderFixtures, AnOpaquePaintLayerMatchesTheDocumentsComposite) {
  const CompositeMatch m = match_composite(FixtureDoc("basic-rgba8.kra"), "Paint 1");
  EXPECT_GT(m.opaque, m.pixels / 4);
  EXPECT_EQ(m.mismatched, 0u) << "of " << m.opaque << " opaque pixels";
}

// "Corner" runs past the right and bottom edges; "Stroke" was moved to x -70, y -40, which Krita
// keeps in maindoc.xml while its tiles stay at non-negative positions of the layer's own grid.
TEST(LayerRenderFixtures, TilesPastTheEdgesAreCutNotWrapped) {
  TempDir dir;
  FixtureDoc doc("edges.kra");
  for (const char* name : {"Corner", "Stroke"}) {
    const auto* layer = doc.layer(name);
    ASSERT_TRUE(layer);
    const RgbaImage render = doc.render(*layer, dir.path());
    ASSERT_EQ(render.width, 300u);
    ASSERT_EQ(render.height, 200u);
    const int64_t side = header_value(layer->header, "TILEWIDTH ");
    const LayerOffset offset = doc.offset(*layer);
    bool past = false, before = false;
    Bytes expected(300 * 200 * 4, 0);
    for (const auto& t : layer->tiles) {
      const auto rgba = decode_tile_rgba(t.data, side, side, 4);
      ASSERT_TRUE(rgba);
      ASSERT_GE(t.x, 0);
      ASSERT_GE(t.y, 0);
      past |= t.x + offset.x + side > 300 || t.y + offset.y + side > 200;
      before |= t.x + offset.x < 0 || t.y + offset.y < 0;
      for (int64_t r = 0; r < side; ++r) {
        for (int64_t c = 0; c < side; ++c) {
          const int64_t x = t.x + offset.x + c, y = t.y + offset.y + r;
          if (x < 0 || y < 0 || x >= 300 || y >= 200) continue;
          std::copy_n(rgba->begin() + (r * side + c) * 4, 4, expected.begin() + (y * 300 + x) * 4);
        }
      }
    }
    EXPECT_TRUE(std::string_view(name) == "Corner" ? past : before) << name;
    EXPECT_TRUE(render.pixels == expected) << name;
  }
}

// Krita's own picture of edges.kra: "Stroke" is the only paint left of "Corner" (whose tiles start
// at x 256) over the opaque white "Background", so wherever the render of "Stroke" is opaque the
// document's composite shows exactly that pixel. Drawn at its tile positions, without the offset,
// the stroke would stand 70 pixels right and 40 down of where Krita shows it.
TEST(LayerRenderFixtures, AMovedLayerStandsWhereKritaShowsIt) {
  const FixtureDoc doc("edges.kra");
  const auto* stroke = doc.layer("Stroke");
  ASSERT_TRUE(stroke);
  ASSERT_EQ(doc.offset(*stroke), (LayerOffset{-70, -40}));
  const CompositeMatch m = match_composite(doc, "Stroke");
  EXPECT_GT(m.opaque, 1000u);
  EXPECT_EQ(m.mismatched, 0u) << "of " << m.opaque << " opaque pixels";
}

TEST(LayerRenderFixtures, ALargeSparseLayerStreamsToTheCanvasPicture) {
  FixtureDoc doc("sparse-4000x3000.kra");
  ASSERT_EQ(doc.info.width, 4000);
  size_t checked = 0;
  for (const auto& l : doc.info.layers) {
    if (l.nodetype != "paintlayer") continue;
    const auto* layer = doc.layer(l.name);
    ASSERT_TRUE(layer);
    const int64_t side = header_value(layer->header, "TILEWIDTH ");
    std::vector<TilePosition> positions;
    for (const auto& t : layer->tiles) positions.push_back({t.x, t.y});
    LayerPixelsSource source;
    source.width = doc.info.width;
    source.height = doc.info.height;
    source.tile_width = side;
    source.tile_height = header_value(layer->header, "TILEHEIGHT ");
    source.default_pixel = doc.default_pixel(*layer);
    source.positions = positions;
    source.decode = [&](size_t i) -> Result<std::optional<Bytes>> {
      return decode_tile_rgba(layer->tiles[i].data, side, source.tile_height, 4);
    };
    EXPECT_EQ(choose_render_path(source), RenderPath::Streaming) << l.name;
    auto streamed = on_pool([&] { return render_layer_pixels(source); });
    auto drawn = on_pool([&] { return render_layer_pixels(source, RenderPath::Canvas); });
    ASSERT_TRUE(streamed.ok() && streamed->has_value() && drawn.ok() && drawn->has_value());
    EXPECT_EQ((*streamed)->width, 2048u);
    EXPECT_EQ((*streamed)->height, 1536u);
    EXPECT_TRUE((*streamed)->pixels == (*drawn)->pixels) << l.name;
    ++checked;
  }
  EXPECT_GE(checked, 1u);
}

// A stored version and the working file give one key and one picture, the moved layer included.
TEST(LayerRenderFixtures, StoredAndWorkingRendersShareTheirKey) {
  for (const auto& [fixture_name, layer_name] :
       std::vector<std::pair<std::string, std::string>>{{"basic-rgba8.kra", "Paint 1"}, {"edges.kra", "Stroke"}}) {
    FixtureDoc doc(fixture_name);
    RepoDir dir;
    const KraManifest manifest = manifest_of(dir.repo(), snapshot_id(dir.repo(), doc.bytes));
    const auto* paint = doc.layer(layer_name);
    ASSERT_TRUE(paint);
    const std::string file = paint->name.substr(paint->name.rfind('/') + 1);
    ObjectMemo memo;
    auto stored = on_pool([&] {
      return render_stored_layer(dir.repo(), kDoc, manifest.entries, doc.info.name, file, doc.info.width,
                                 doc.info.height, doc.offset(*paint), memo);
    });
    ASSERT_TRUE(stored.ok()) << core_error_message(stored.error());
    ASSERT_TRUE(stored->has_value() && (*stored)->png);
    TempDir elsewhere;
    const RgbaImage working = doc.render(*paint, elsewhere.path());
    EXPECT_EQ(decoded(*(*stored)->png).pixels, working.pixels) << fixture_name;
    // The working render found the stored one's files: equal tiles, equal key.
    auto again = on_pool([&] {
      return render_working_layer(paint->name, paint->header, paint->tiles, paint->tile_hashes, doc.info.width,
                                  doc.info.height, doc.offset(*paint), dir.repo().repo_dir() / "cache",
                                  dir.repo().repo_dir(), doc.default_pixel(*paint));
    });
    ASSERT_TRUE(again.ok() && again->has_value());
    EXPECT_EQ((*again)->key, (*stored)->key) << fixture_name;
    EXPECT_FALSE((*again)->png) << fixture_name;
  }
}

}  // namespace
}  // namespace ptm::test

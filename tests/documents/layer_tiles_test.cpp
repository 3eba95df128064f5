/*
 * Checks how the tiles of one layer are looked up, decoded and compared, and that the origin of
 * the layer makes no difference. Sources takes one crafted document and prepares its layers from a
 * parsed file, from a low memory parse, and from two repositories, one of them storing decoded
 * pixels; the tests loop over these and expect equal answers. The table for tile_pixels_job sets
 * two such layers side by side and names the boxes in which their pixels differ. The last tests
 * compare member lists and tile tables of fixture files with those of their stored manifests.
 */
#include "documents/layer_tiles.h"

#include <gtest/gtest.h>

#include "documents/rebuild_test_support.h"
#include "documents/working_kra.h"
#include "kra/kra_test_support.h"
#include "kra/tile_codec.h"
#include "support/repository_access.h"

namespace ptm::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLayer = "img/layers/l";
constexpr size_t kSide = 64;

// One 64 x 64 tile as RGBA pixels, row-major.
struct Image {
  // The pixels start out as zeros, so a plain Image() is a tile of transparent black, the same as
  // what a missing tile without a default colour looks like.
  std::vector<Rgba> px = std::vector<Rgba>(kSide * kSide);
  Image& fill(Rgba c) {
    std::fill(px.begin(), px.end(), c);
    return *this;
  }
  // Column comes before row: set(3, 5, c) writes index 5 * 64 + 3 = 323. Both must be below 64, as
  // nothing checks them. Returning the image allows calls to be chained.
  Image& set(size_t col, size_t row, Rgba c) {
    px[row * kSide + col] = c;
    return *this;
  }
  Bytes rgba() const {
    Bytes out;
    for (const auto& p : px) out.insert(out.end(), p.begin(), p.end());
    return out;
  }
  // Krita's decoded form: planes of blue, green, red, alpha.
  Bytes planes() const {
    // With 4096 pixels the planes start at 0, 4096, 8192 and 12288. The first pixel of a kRed tile
    // thus puts 0 at 0 and 4096, 200 at 8192 and 255 at 12288.
    Bytes out(px.size() * 4);
    for (size_t k = 0; k < px.size(); ++k) {
      out[k] = px[k][2];
      out[px.size() + k] = px[k][1];
      out[2 * px.size() + k] = px[k][0];
      out[3 * px.size() + k] = px[k][3];
    }
    return out;
  }
};

constexpr Rgba kRed{200, 0, 0, 255};
constexpr Rgba kBlue{0, 0, 200, 255};

// Carries a payload that can really be decoded, which the pixel comparisons need.
TileData pixel_tile(int64_t x, int64_t y, const Image& image) { return {x, y, "LZF", encode_tile_payload(image.planes())}; }

struct LayerSpec {
  std::string member;
  std::vector<TileData> tiles;
  // Written to the member as it is, so blue comes first. Without a value the document gets no
  // .defaultpixel member at all, which differs from one of a wrong length.
  std::optional<Bytes> default_bgra;
};

std::vector<CraftedMember> layers_doc(const std::vector<LayerSpec>& layers) {
  std::vector<CraftedMember> members = {{"mimetype", to_bytes("application/x-krita"), true},
                                        {"notes.txt", to_bytes("plain")}};
  for (const auto& l : layers) {
    members.push_back({l.member, tile_block_bytes(l.tiles)});
    if (l.default_bgra) members.push_back({l.member + ".defaultpixel", *l.default_bgra});
  }
  return members;
}

std::vector<CraftedMember> layer_doc(const std::vector<TileData>& tiles, std::optional<Bytes> default_bgra = {}) {
  return layers_doc({{std::string(kLayer), tiles, std::move(default_bgra)}});
}

// Callers keep the archive bytes alive next to the result, since low memory mode reads blocks from
// them again. EXPECT is used because ASSERT cannot stand in a function that returns a value; after
// a failure the tests go on with an empty document.
ParsedKra open_parsed(ByteView kra, bool low_memory) {
  auto parsed = cpu_pool()->run([&] { return open_working_kra(kra, low_memory); });
  EXPECT_TRUE(parsed.ok()) << core_error_message(parsed.error());
  return parsed.ok() ? std::move(*parsed) : ParsedKra{};
}

// One layer of one document, prepared from every kind of source there is.
struct Sources {
  RepoDir dir;
  RepoDir pixel_dir;  // tiles stored as decoded pixels
  // Declared before `normal` and `low` because members are initialised in the order of declaration
  // and both are parsed from these bytes.
  Bytes kra;
  ParsedKra normal;
  ParsedKra low;
  KraManifest stored;
  KraManifest stored_pixels;

  explicit Sources(const std::vector<CraftedMember>& members)
      : kra(craft_kra(members)), normal(open_parsed(kra, false)), low(open_parsed(kra, true)) {
    stored = manifest_of(dir.repo(), snapshot_id(dir.repo(), kra));
    // Has to be set before the snapshot below, as the choice between encoded and decoded tiles is
    // made while the version is stored.
    test::records(pixel_dir.repo()).config.tile_pixel_deltas = true;
    stored_pixels = manifest_of(pixel_dir.repo(), snapshot_id(pixel_dir.repo(), kra));
  }

  // The four sources come in the same order on each call, so index k of two Sources objects means
  // the same kind. An empty optional says that the member is no tile layer or does not exist.
  std::vector<std::pair<std::string, std::optional<LayerTiles>>> layers(std::string_view member) {
    return {{"working", prepare_layer_tiles(normal, member)},
            {"working, low memory", prepare_layer_tiles(low, member)},
            {"stored", prepare_layer_tiles(stored, dir.repo(), kDoc, member)},
            {"stored as pixels", prepare_layer_tiles(stored_pixels, pixel_dir.repo(), kDoc, member)}};
  }
};

TEST(PrepareLayerTiles, ReadsTheDefaultPixelAsBlueGreenRedAlpha) {
  struct Case {
    std::optional<Bytes> member;
    Rgba want;
  };
  // Just four bytes count as a default pixel: 10, 20, 30, 255 is read as red 30, green 20, blue
  // 10, alpha 255. Three bytes, eight bytes or no member all give transparent black.
  const Case cases[] = {
      {Bytes{10, 20, 30, 255}, {30, 20, 10, 255}},
      {Bytes{10, 20, 30}, {0, 0, 0, 0}},
      {Bytes{10, 20, 30, 255, 1, 2, 3, 4}, {0, 0, 0, 0}},
      {std::nullopt, {0, 0, 0, 0}},
  };
  std::vector<LayerSpec> layers;
  for (size_t i = 0; i < std::size(cases); ++i) layers.push_back({"img/layers/case" + std::to_string(i), {}, cases[i].member});
  Sources sources(layers_doc(layers));
  for (size_t i = 0; i < std::size(cases); ++i) {
    for (const auto& [kind, layer] : sources.layers(layers[i].member)) {
      ASSERT_TRUE(layer) << kind;
      const auto& c = cases[i];
      EXPECT_EQ(layer->default_pixel, c.want) << kind << ", " << (c.member ? c.member->size() : 0) << " bytes";
      // These layers have no tiles, so width and pixel size must be known from the block's header
      // alone.
      EXPECT_EQ(layer->tile_width, 64) << kind;
      EXPECT_EQ(layer->pixel_size, 4) << kind;
    }
  }
}

TEST(PrepareLayerTiles, GivesNothingForAPlainOrAbsentMember) {
  Sources sources(layer_doc({}));
  // Two of the names exist as plain members and one does not exist; the caller gets the same empty
  // answer for both situations.
  for (const char* member : {"notes.txt", "img/layers/none", "mimetype"}) {
    for (const auto& [kind, layer] : sources.layers(member)) EXPECT_FALSE(layer) << kind << " " << member;
  }
}

TEST(LoadTilePixels, EverySourceGivesTheSamePixels) {
  Image painted;
  painted.fill(kRed).set(3, 5, kBlue);
  Sources sources(layer_doc({pixel_tile(0, 0, painted), pixel_tile(-64, 64, Image().fill(kBlue)),
                             {64, 0, "LZF", to_bytes("not a payload")}}));
  // Makes sure the second repository did store decoded pixels; otherwise the fourth source would
  // repeat the third.
  ASSERT_TRUE(std::get<KraEntry::Tiled>(find_entry(sources.stored_pixels, kLayer)->value).tiles[0].raw);
  for (const auto& [kind, layer] : sources.layers(kLayer)) {
    SCOPED_TRACE(kind);
    ASSERT_TRUE(layer);
    // A fresh memo for each source, so that nothing loaded for one can answer for the next.
    ObjectMemo memo;
    const TilePixels at_origin = load_tile_pixels(*layer, {0, 0}, memo);
    ASSERT_EQ(at_origin.kind, TilePixels::Pixels);
    EXPECT_TRUE(at_origin.rgba == painted.rgba());
    const TilePixels negative = load_tile_pixels(*layer, {-64, 64}, memo);
    ASSERT_EQ(negative.kind, TilePixels::Pixels);
    EXPECT_TRUE(negative.rgba == Image().fill(kBlue).rgba());
    // A tile that is on record but cannot be decoded is Failed, while a position without a record
    // is Absent. They must stay apart, because an absent tile may be filled with the default pixel
    // and a failed one has unknown content.
    EXPECT_EQ(load_tile_pixels(*layer, {64, 0}, memo).kind, TilePixels::Failed);
    EXPECT_EQ(load_tile_pixels(*layer, {128, 0}, memo).kind, TilePixels::Absent);
  }
}

TEST(PrepareLayerTiles, LowMemoryModeReadsAgainTheBlockItFirstRead) {
  Image blue;
  blue.fill(kBlue);
  // Two members share one name and only the second is a tile block. Reading again by name could
  // end up at the plain one, so the pixels show that the block seen while opening is the one used.
  const Bytes kra = crafted_zip({{"shared", to_bytes("plain bytes")}, {"shared", tile_block_bytes({pixel_tile(0, 0, blue)})}});
  const ParsedKra low = open_parsed(kra, true);
  const auto layer = prepare_layer_tiles(low, "shared");
  ASSERT_TRUE(layer);
  ObjectMemo memo;
  const TilePixels pixels = load_tile_pixels(*layer, {0, 0}, memo);
  ASSERT_EQ(pixels.kind, TilePixels::Pixels);
  EXPECT_TRUE(pixels.rgba == blue.rgba());
}

TEST(LoadTilePixels, AStoredPixelTileOfTheWrongSizeFails) {
  RepoDir dir;
  Bytes short_planes = Image().fill(kRed).planes();
  // Leaves 16383 of the 16384 bytes a 64 x 64 tile of four planes needs.
  short_planes.pop_back();
  auto hash = put_object(dir.repo(), tile_key(kDoc, kLayer, 0, 0), short_planes);
  ASSERT_TRUE(hash.ok());
  KraManifest manifest;
  // The manifest is made by hand with the raw flag set, so the short object is taken for decoded
  // pixels and no decoder gets to reject it first.
  manifest.entries.push_back({KraEntry::Tiled{std::string(kLayer), tile_header(64, 1), {{0, 0, "LZF", *hash, true}}, 1, 1}});
  auto layer = prepare_layer_tiles(manifest, dir.repo(), kDoc, kLayer);
  ASSERT_TRUE(layer);
  ObjectMemo memo;
  EXPECT_EQ(load_tile_pixels(*layer, {0, 0}, memo).kind, TilePixels::Failed);

  // And its position counts as changed over the whole tile inside the document.
  const TilePosition at[] = {{0, 0}};
  // The same layer stands on both sides, so equal pixels would give no box. As the tile cannot be
  // loaded, equality is unproven and the position is reported.
  const TilePixelsRequest request{at, 100, 50, 64, 64, true, &*layer, &*layer, LayerOffset{}, LayerOffset{}};
  auto boxes = cpu_pool()->run([&] { return tile_pixels_job(request, memo); });
  // The tile is 64 x 64 and the document 100 x 50, so the width stays 64 and the height is cut to
  // 50.
  EXPECT_EQ(boxes, (std::vector<ChangedBox>{{0, 0, 64, 50}}));
}

struct JobCase {
  const char* what;
  std::vector<TileData> first_tiles;
  // Goes to the first document only; second layers are stored without a default pixel and so fall
  // back to transparent black.
  std::optional<Bytes> first_default;
  std::vector<TileData> second_tiles;
  // When false the job gets a null pointer for the second layer, whatever second_tiles holds.
  bool second_exists;
  std::vector<TilePosition> positions;
  int64_t doc_width, doc_height;
  // Used as both width and height of the grid. With 0 or 2048 the position is reported although
  // both sides are empty and therefore equal.
  int64_t grid;
  // When false the tile cut to the document is expected as the box, without regard to the pixels.
  // At x = 128 in a document 100 wide that gives a width of 100 - 128 = -28.
  bool exact;
  // Boxes follow the order of `positions`, and a position without a difference leaves no entry, so
  // this list can be shorter.
  std::vector<ChangedBox> want;
};

std::vector<JobCase> job_cases() {
  // The bytes of kRed in file order, blue first, so that the default pixel reads back as the
  // colour of the painted tile.
  const Bytes red_bgra = {kRed[2], kRed[1], kRed[0], kRed[3]};
  Image red;
  red.fill(kRed);
  Image red_dot = red;
  // In a tile at x = 64 this dot lands on 64 + 40 = 104, past the right edge of a document 100
  // wide, and so must not count.
  red_dot.set(40, 0, kBlue);
  Image outside_and_in = red;
  // In a tile at x = -32 column 40 is document column 8 and column 10 is -22, which leaves a
  // single pixel at (8, 0) as the difference.
  outside_and_in.set(10, 0, kBlue).set(40, 0, kBlue);  // column 10 lies left of the document
  Image two_dots;
  // Placed at (64, 64) the dots lie at (74, 67) and (114, 84). Both ends count, so the box is 114
  // - 74 + 1 = 41 wide and 84 - 67 + 1 = 18 high.
  two_dots.set(10, 3, kRed).set(50, 20, kRed);
  return {
      {"a tile of the default colour against no tile", {}, red_bgra, {pixel_tile(0, 0, red)}, true, {{0, 0}}, 100, 100,
       64, true, {}},
      {"the default colour differs from the tile", {}, std::nullopt, {pixel_tile(0, 0, red)}, true, {{0, 0}}, 100, 100,
       64, true, {{0, 0, 64, 64}}},
      {"a tile left of the document compares its columns inside", {pixel_tile(-32, 0, red)}, {},
       {pixel_tile(-32, 0, outside_and_in)}, true, {{-32, 0}}, 100, 100, 64, true, {{8, 0, 1, 1}}},
      {"a change past the right edge is not seen", {pixel_tile(64, 0, red)}, {}, {pixel_tile(64, 0, red_dot)}, true,
       {{64, 0}}, 100, 100, 64, true, {}},
      {"the box spans every differing pixel", {}, {}, {pixel_tile(64, 64, two_dots)}, true, {{64, 64}}, 200, 200, 64,
       true, {{74, 67, 41, 18}}},
      {"without exact comparison the clipped tile is the box", {}, {}, {}, true, {{0, 0}}, 100, 50, 64, false,
       {{0, 0, 64, 50}}},
      {"without exact comparison even an empty box is given", {}, {}, {}, true, {{128, 0}}, 100, 50, 64, false,
       {{128, 0, -28, 50}}},
      {"a tile wholly outside the document yields nothing", {pixel_tile(128, 0, red)}, {}, {}, true, {{128, 0}}, 100,
       50, 64, true, {}},
      {"a layer missing on one side is transparent black", {}, {}, {pixel_tile(0, 0, Image())}, false, {{0, 0}}, 64, 64,
       64, true, {}},
      {"a layer missing on one side against paint", {pixel_tile(0, 0, red_dot)}, {}, {}, false, {{0, 0}, {64, 0}}, 128,
       64, 64, true, {{0, 0, 64, 64}}},
      {"a grid beyond 1024 pixels is never filled or compared", {}, {}, {}, true, {{0, 0}}, 3000, 3000, 2048, true,
       {{0, 0, 2048, 2048}}},
      {"a grid of zero pixels is never filled or compared", {}, {}, {}, true, {{0, 0}}, 100, 100, 0, true,
       {{0, 0, 0, 0}}},
      {"boxes keep the order of the positions", {pixel_tile(64, 0, red), pixel_tile(0, 0, red)}, {}, {}, true,
       {{64, 0}, {128, 0}, {0, 0}}, 200, 64, 64, true, {{64, 0, 64, 64}, {0, 0, 64, 64}}},
  };
}

TEST(TilePixelsJob, FindsTheBoxesOfPixelsThatReallyDiffer) {
  // Every case is one layer of the same two documents, so each document is stored once.
  const auto cases = job_cases();
  std::vector<LayerSpec> first_layers, second_layers;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string member = "img/layers/case" + std::to_string(i);
    first_layers.push_back({member, cases[i].first_tiles, cases[i].first_default});
    second_layers.push_back({member, cases[i].second_tiles, {}});
  }
  Sources first(layers_doc(first_layers));
  Sources second(layers_doc(second_layers));
  for (size_t i = 0; i < cases.size(); ++i) {
    const JobCase& c = cases[i];
    SCOPED_TRACE(c.what);
    auto firsts = first.layers(first_layers[i].member);
    auto seconds = second.layers(first_layers[i].member);
    // Compares like with like: index k picks the same kind of source on both sides.
    for (size_t k = 0; k < firsts.size(); ++k) {
      SCOPED_TRACE(firsts[k].first);
      ObjectMemo memo;
      const TilePixelsRequest request{c.positions, c.doc_width, c.doc_height, c.grid, c.grid, c.exact,
                                      &*firsts[k].second, c.second_exists ? &*seconds[k].second : nullptr,
                                      LayerOffset{}, LayerOffset{}};
      auto boxes = cpu_pool()->run([&] { return tile_pixels_job(request, memo); });
      EXPECT_EQ(boxes, c.want);
    }
  }
}

TEST(ListStoredMembers, ListsOnlyMembersKeptWhole) {
  RepoDir dir;
  const Bytes kra = read_all(fixture("basic-rgba8.kra"));
  const KraManifest manifest = manifest_of(dir.repo(), snapshot_id(dir.repo(), kra));
  const auto names = list_stored_members(manifest);
  EXPECT_EQ(names.front(), "mimetype");
  EXPECT_EQ(std::count(names.begin(), names.end(), "mergedimage.png"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "basic/layers/layer2"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "basic/layers/layer2.defaultpixel"), 1);
  auto working = list_working_members(open_parsed(kra, false));
  // The stored list leaves out mergedimage.png while the working list has it, so it is taken out
  // before the two are compared, order included.
  std::erase(working, "mergedimage.png");
  EXPECT_EQ(names, working);
}

class TablesOfEveryFixture : public ::testing::TestWithParam<fs::path> {};

TEST_P(TablesOfEveryFixture, WorkingAndStoredTablesAgree) {
  RepoDir dir;
  const Bytes kra = read_all(GetParam());
  const KraManifest manifest = manifest_of(dir.repo(), snapshot_id(dir.repo(), kra));
  // Low memory mode is used on purpose here: the tile table has to be complete even when blocks
  // are read again later.
  const ParsedKra parsed = open_parsed(kra, true);
  const TileIndex stored = stored_tile_index(manifest);
  // Two empty tables would be equal as well, so the fixture must have at least one entry for the
  // comparison below to mean anything.
  EXPECT_FALSE(stored.empty());
  EXPECT_EQ(working_tile_index(parsed), stored);
}

// Creates one test for each fixture path. The names derived from the paths have to be unique and
// valid as test names, or the suite does not register properly.
INSTANTIATE_TEST_SUITE_P(TileTables, TablesOfEveryFixture, ::testing::ValuesIn(fixture_documents()),
                         [](const auto& info) { return fixture_test_name(info.param); });

}  // namespace
}  // namespace ptm::test

/*
 * Checks the small calculations behind comparing two versions of a layered document: the padded
 * box around a change, opacity as a percentage, which layers moved, and which layer files belong
 * together. The layer tests build both versions in memory with one helper and match layers by
 * identity, which is the name here because the helper sets no uuid.
 */
#include <gtest/gtest.h>

#include <set>

#include "views/document_diff.h"
#include "views/layer_change.h"
#include "views/tile_comparison.h"

namespace ptm {
namespace {

// The expected values are fractions of the document size. In the first case the 4-pixel box at 100
// grows to 15 pixels starting at 95, giving 95/1000 = 0.095 and 15/1000 = 0.015 across, and 95/800
// = 0.11875 down. In the 100x50 document the box grows to 8 pixels, 0.08 by 0.16. Near an edge the
// box is shifted inside and keeps its size.
TEST(PaddedRegion, GrowsSmallBoxesAndKeepsThemInside) {
  struct Case {
    int64_t x, y, w, h, W, H;
    Region want;
  };
  const Case cases[] = {
      {100, 100, 4, 4, 1000, 800, {0.095, 0.11875, 0.015, 0.01875, {}}},
      {10, 20, 1, 1, 1000, 800, {0.003, 0.01625, 0.015, 0.01875, {}}},
      {2, 2, 1, 1, 1000, 800, {0.0, 0.0, 0.015, 0.01875, {}}},
      {0, 0, 1, 1, 100, 50, {0.0, 0.0, 0.08, 0.16, {}}},
      {0, 0, 1000, 800, 1000, 800, {0.0, 0.0, 1.0, 1.0, {}}},
      {999, 799, 1, 1, 1000, 800, {0.985, 0.98125, 0.015, 0.01875, {}}},  // clamped at the far corner
      {0, 0, 1, 1, 4, 4, {0.0, 0.0, 1.0, 1.0, {}}},                       // the pad never exceeds the document
  };
  for (const Case& c : cases) {
    const Region r = padded_region(c.x, c.y, c.w, c.h, c.W, c.H);
    EXPECT_DOUBLE_EQ(r.x, c.want.x) << c.x << "," << c.y << " in " << c.W << "x" << c.H;
    EXPECT_DOUBLE_EQ(r.y, c.want.y);
    EXPECT_DOUBLE_EQ(r.w, c.want.w);
    EXPECT_DOUBLE_EQ(r.h, c.want.h);
    EXPECT_FALSE(r.label);
  }
}

// The scale is value * 100 / 255: 2 gives 0.78 and so 1, 127 gives 49.8 and so 50. Values outside
// 0 to 255 are not clamped, as 300 gives 118.
TEST(OpacityPercent, RoundsHalfAwayFromZero) {
  const std::pair<int64_t, int64_t> cases[] = {{0, 0},    {1, 0},     {2, 1},     {127, 50}, {128, 50},
                                               {191, 75}, {254, 100}, {255, 100}, {300, 118}, {-2, -1}};
  for (const auto& [in, want] : cases) EXPECT_EQ(opacity_percent(in), want) << in;
}

// Each pair is a layer name and the index of its parent in the same list, empty at the top level.
// The parent's index also becomes the top-level index, so groups can be only one level deep.
MaindocInfo layers(std::vector<std::pair<std::string, std::optional<size_t>>> named) {
  MaindocInfo info;
  info.name = "doc";
  for (size_t i = 0; i < named.size(); ++i) {
    MaindocLayer l;
    l.name = named[i].first;
    l.filename = "f" + named[i].first;
    l.parent_index = named[i].second;
    l.top_level_index = named[i].second ? *named[i].second : i;
    info.layers.push_back(l);
  }
  return info;
}

// In "rotate", B and C keep their order and form the longest run, so only A has moved. A swap has
// two runs of equal length, and the expected result keeps A and reports B. A new parent counts as
// a move even when the order is unchanged, while an added layer such as X does not.
TEST(MovedLayers, OnlyLayersOutsideTheLongestKeptRunMove) {
  struct Case {
    const char* what;
    MaindocInfo earlier, later;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {"swap", layers({{"A", {}}, {"B", {}}}), layers({{"B", {}}, {"A", {}}}), {"B"}},
      {"rotate", layers({{"A", {}}, {"B", {}}, {"C", {}}}), layers({{"B", {}}, {"C", {}}, {"A", {}}}), {"A"}},
      {"same order", layers({{"A", {}}, {"B", {}}}), layers({{"A", {}}, {"X", {}}, {"B", {}}}), {}},
      {"into a group", layers({{"G", {}}, {"A", {}}}), layers({{"G", {}}, {"A", 0}}), {"A"}},
      {"inside one group", layers({{"G", {}}, {"A", 0}, {"B", 0}}), layers({{"G", {}}, {"B", 0}, {"A", 0}}), {"B"}},
  };
  for (const Case& c : cases) {
    const auto moved = moved_layers(c.later, c.earlier);
    EXPECT_EQ(std::set<std::string>(moved.begin(), moved.end()), c.want) << c.what;
  }
}

TEST(NextLayerPath, PairsByIdentityAndSkipsLayersWithoutFiles) {
  MaindocInfo earlier = layers({{"A", {}}, {"B", {}}});
  earlier.name = "old";
  MaindocInfo later = layers({{"G", {}}, {"B", {}}, {"N", {}}});
  later.layers[0].filename.clear();
  // The cursor is carried from call to call, and the loop ends when no pair is left. N has no
  // earlier partner and gets an empty second path; A, found only in the earlier version, is not
  // listed.
  size_t at = 0;
  std::vector<std::pair<std::string, std::string>> got;
  while (auto p = next_layer_path(later, earlier, at)) got.push_back(*p);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"doc/layers/fB", "old/layers/fB"},
                                                                   {"doc/layers/fN", ""}}));
}

TEST(LayerIdentity, UuidFirstThenName) {
  MaindocLayer l;
  l.name = "Ink";
  EXPECT_EQ(layer_identity(l), "Ink");
  l.uuid = "{1}";
  EXPECT_EQ(layer_identity(l), "{1}");
}

}  // namespace
}  // namespace ptm

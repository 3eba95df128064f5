#include "render/cache_key.h"

#include <gtest/gtest.h>

#include <vector>

namespace ptm {
namespace {

// The digests of descriptors written out by hand (fields joined by zero bytes) and hashed by an
// independent BLAKE3 tool: these keys are file names in existing caches.
TEST(CacheKey, DescriptorsHashToTheirPinnedKeys) {
  EXPECT_EQ(thumb_key("abc"), "b664220357033e3bca1b6a354213bd3880f7bbea293534f8fd015c54caf29568");
  EXPECT_EQ(composite_key("h"), "2e63e5c48fcf470fbcaccf4fa85f77d9a022afa3ed1fb5b3ec94eb4f5faa07f7");
  EXPECT_EQ(diffmask_key("a", "b"), "93d78bb0e378d7930f0056408fdbf967eea4fdf0039848948fa066411d07859c");
  EXPECT_EQ(stack_key("f"), "07a642db4dce1b2e3961d74d4b8a932920c419b0c68ad45917776f76f1a50071");
  EXPECT_EQ(layerdiff_key("k1", "k2"), "b3adcb79ac7ed5f890b46acd520445aaa02cdd0ee715a4b6ea5ce0604b95c449");
  // "layer", member, "300x200", "2048", "box1", then pixel bytes 1 2 3 4 and the sorted tiles.
  const std::vector<KeyTile> tiles = {{64, 0, "bb"}, {0, 0, "aa"}, {-64, 0, "cc"}, {0, 0, "a"}};
  EXPECT_EQ(layer_render_key("img/layers/layer2", 300, 200, tiles, std::array<uint8_t, 4>{1, 2, 3, 4}),
            "39097d3cdded0b72635caf8c24cad1f8a01d9062279b6b31bb8d8d0a503e2a4d");
  // No tiles and no default pixel: the descriptor ends with four zero bytes.
  EXPECT_EQ(layer_render_key("m", 1, 1, {}, std::nullopt),
            "0367d74212c1bc17e523f537ed091d6c83ad663f75c81c11d5e49dfa784702ba");
}

TEST(CacheKey, LayerKeysIgnoreTileOrderButNotContent) {
  const std::vector<KeyTile> a = {{0, 0, "x"}, {64, 0, "y"}, {0, 64, "z"}};
  const std::vector<KeyTile> b = {{0, 64, "z"}, {0, 0, "x"}, {64, 0, "y"}};
  const std::vector<KeyTile> c = {{0, 0, "x"}, {64, 0, "y"}, {0, 64, "w"}};
  const auto key = [](const std::vector<KeyTile>& t) { return layer_render_key("m", 10, 10, t, std::nullopt); };
  EXPECT_EQ(key(a), key(b));
  EXPECT_NE(key(a), key(c));
  // A transparent default pixel and none are the same picture.
  EXPECT_EQ(layer_render_key("m", 10, 10, a, std::array<uint8_t, 4>{0, 0, 0, 0}), key(a));
  EXPECT_NE(layer_render_key("m", 10, -10, a, std::nullopt), key(a));
  EXPECT_NE(diffmask_key("a", "b"), diffmask_key("b", "a"));
  EXPECT_NE(layerdiff_key("a", "b"), layerdiff_key("b", "a"));
}

}  // namespace
}  // namespace ptm

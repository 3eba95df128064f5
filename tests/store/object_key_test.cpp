#include "store/object_key.h"

#include <gtest/gtest.h>

namespace ptm {
namespace {

struct KeyCase {
  const char* key;
  const char* shard;   // shard_key_of
  const char* legacy;  // legacy_shard_key_of
};

const KeyCase kKeys[] = {
    {"kra:art.kra:tile:layers/layer2:64,-128", "kra:art.kra:tile:layers/layer2", "art.kra"},
    {"kra:art.kra:entry:maindoc.xml", "art.kra", "art.kra"},
    {"kra:art.kra:manifest", "art.kra", "art.kra"},
    {"kra:sub/dir/art.kra:manifest", "sub/dir/art.kra", "sub/dir/art.kra"},
    // ':' inside the member name: the tile shard keeps the whole name; the document is cut at the first marker.
    {"kra:a.kra:tile:odd:name:0,0", "kra:a.kra:tile:odd:name", "a.kra"},
    // A whole-stored member whose name holds ":tile:" counts as a tile key.
    {"kra:a.kra:entry:x:tile:y", "kra:a.kra:entry:x:tile", "a.kra:entry:x"},
    {"kra::manifest", "", ""},
    {"kra:manifest", "manifest", "manifest"},
    {"kra:", "", ""},
    {"kra:plain", "plain", "plain"},
    {"kra:a.kra:manifest:manifest", "a.kra:manifest", "a.kra:manifest"},
    // Without the exact "kra:" prefix a key is its own shard key, markers or not.
    {"KRA:a.kra:tile:l:0,0", "KRA:a.kra:tile:l:0,0", "KRA:a.kra:tile:l:0,0"},
    {"x:tile:y:1,2", "x:tile:y:1,2", "x:tile:y:1,2"},
    {"kr", "kr", "kr"},
    {"", "", ""},
};

TEST(ObjectKey, MapsKeysToShardKeys) {
  for (const auto& c : kKeys) {
    EXPECT_EQ(shard_key_of(c.key), c.shard) << c.key;
    EXPECT_EQ(legacy_shard_key_of(c.key), c.legacy) << c.key;
  }
}

TEST(ObjectKey, TellsDocumentShardsFromTileShards) {
  const Chain one = {{"h", std::nullopt, 0}};
  struct Case {
    const char* shard_key;
    ChainShard shard;
    bool document;
  };
  const Case cases[] = {
      {"art.kra", {{"kra:art.kra:entry:maindoc.xml", one}}, true},
      {"art.kra", {{"kra:art.kra:entry:maindoc.xml", one}, {"kra:art.kra:manifest", one}}, true},
      {"kra:art.kra:tile:layers/layer2", {{"kra:art.kra:tile:layers/layer2:0,0", one}}, false},
      {"loose-key", {{"loose-key", one}}, true},
      {"art.kra", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_document_shard(c.shard_key, c.shard), c.document) << c.shard_key;
}

}  // namespace
}  // namespace ptm

/*
 * Looks up and records versions through a ChainCache over a temporary folder of shard files, then
 * examines what the cache has loaded and which shards it reports as dirty or split. Most tests
 * write files first, let a lookup load them on demand, and compare the result with chains written
 * out by hand. Both file layouts appear: one file per document, and separate files for the tiles
 * of each layer. The last test drives the fixture's cache from many threads while old files are
 * still being split.
 */
#include "store/chain_cache.h"

#include <gtest/gtest.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <string>

#include "foundation/cpu_pool.h"
#include "records/chain_shard_file.h"
#include "support/test_support.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;

// The keys map to three shards. The manifest and maindoc.xml belong to "art.kra", while a tile
// belongs to the shard named by its key without the coordinates, so kTile1 and kTile1b share
// kLayer1.
const std::string kManifest = "kra:art.kra:manifest";
const std::string kMaindoc = "kra:art.kra:entry:maindoc.xml";
const std::string kTile1 = "kra:art.kra:tile:layers/layer1:0,0";
const std::string kTile1b = "kra:art.kra:tile:layers/layer1:64,0";
const std::string kTile2 = "kra:art.kra:tile:layers/layer2:0,-64";
const std::string kLayer1 = "kra:art.kra:tile:layers/layer1";
const std::string kLayer2 = "kra:art.kra:tile:layers/layer2";

// Hashes of 64 equal letters let a chain be read as a short word: the tests below can speak of
// versions a, b and c.
std::string h(char c) { return std::string(64, c); }
ObjectVersion full(char c) { return {h(c), std::nullopt, 0}; }
// Unlike a full version it names the version it builds on and its depth, and both take part when
// chains are compared.
ObjectVersion patch(char c, char base, uint64_t depth) { return {h(c), h(base), depth}; }

// Ordered sets make comparisons independent of the order in which the cache returns its keys. A
// set hides duplicates, so tests that care about numbers look at a count as well.
std::set<std::string> sorted(const std::vector<ShardKey>& keys) { return {keys.begin(), keys.end()}; }
std::set<std::string> sorted(const ShardKeySet& keys) { return {keys.begin(), keys.end()}; }

// Copies the keys inside the callback, so nothing refers to the shards once it has returned.
// Unlike versions_of, it is used here to see what is loaded without asking for a particular key.
std::set<std::string> loaded_keys(const ChainCache& cache) {
  std::set<std::string> keys;
  (void)cache.with_loaded_shards([&](const LoadedShards& shards) {
    for (const auto& entry : shards) keys.insert(entry.first);
    return Status{};
  });
  return keys;
}

class ChainCacheTest : public ::testing::Test {
 protected:
  // The folder is created only after cache_ has been given its path, so constructing a cache does
  // not need the folder to exist.
  ChainCacheTest() : chains_(dir_ / "chains"), cache_(chains_) { fs::create_directory(chains_); }

  void write(std::string_view shard_key, const ChainShard& shard) {
    // A failing ASSERT here leaves only this helper, and the calling test goes on.
    ASSERT_TRUE(write_shard(shard_file_path(chains_, shard_key), shard).ok());
  }
  // A default-constructed directory iterator marks the end, so the distance is the number of
  // entries in the folder.
  size_t files() const { return static_cast<size_t>(std::distance(fs::directory_iterator(chains_), {})); }

  // Members are constructed in this order, and each of the next two takes its argument from the
  // one before. Moving cache_ up would hand it a path that is not yet constructed.
  test::TempDir dir_;
  fs::path chains_;
  ChainCache cache_;
};

TEST_F(ChainCacheTest, StartsEmptyAndDirtiesOnlyTheRecordedShard) {
  EXPECT_FALSE(cache_.versions_of(kTile1).has_value());
  // A lookup of one tile loads two shards: the layer's own and the document's, where the older
  // layout would have kept the same chain. Neither file exists, and both count as loaded all the
  // same.
  EXPECT_EQ(loaded_keys(cache_), (std::set<std::string>{"art.kra", kLayer1}));
  EXPECT_EQ(cache_.dirty_shard_count(), 0u);

  EXPECT_EQ(cache_.record_version(kTile1, full('a')), h('a'));
  EXPECT_EQ(cache_.versions_of(kTile1), (Chain{full('a')}));
  // Recording touches the layer's shard alone. The document shard is loaded too but has not
  // changed, so it needs no rewriting.
  EXPECT_EQ(sorted(cache_.dirty_shard_keys()), (std::set<std::string>{kLayer1}));
  EXPECT_TRUE(cache_.split_shard_keys().empty());
  EXPECT_TRUE(cache_.load_problems().empty());
  EXPECT_EQ(files(), 0u) << "the cache never writes";
}

TEST_F(ChainCacheTest, MovesChainsOutOfAnOldDocumentFile) {
  // The one-file-per-document layout: manifest, members and tiles of one document in "art.kra".
  write("art.kra", {{kManifest, {full('m')}},
                    {kMaindoc, {full('d')}},
                    {kTile1, {full('a'), patch('b', 'a', 1), full('a'), full('c')}},
                    {kTile1b, {full('e')}},
                    {kTile2, {full('f')}}});
  // An earlier move was cut off: layer1's own file already holds part of the chain.
  write(kLayer1, {{kTile1, {full('c'), full('a')}}});

  // Enters once through the document shard and once through a tile, as the result must not depend
  // on which lookup starts the split. Each pass has its own cache and finds the same files, since
  // caches do not write. For kTile1 the tile file gives c, a, and the document file's a, b, a, c
  // adds only b.
  for (const std::string& first : {kManifest, kTile2}) {
    ChainCache cache(chains_);
    (void)cache.versions_of(first);
    EXPECT_EQ(cache.versions_of(kManifest), (Chain{full('m')})) << first;
    EXPECT_EQ(cache.versions_of(kMaindoc), (Chain{full('d')})) << first;
    // The tile file's versions first, in its order; then those only the document file held, once.
    EXPECT_EQ(cache.versions_of(kTile1), (Chain{full('c'), full('a'), patch('b', 'a', 1)})) << first;
    EXPECT_EQ(cache.versions_of(kTile1b), (Chain{full('e')})) << first;
    EXPECT_EQ(cache.versions_of(kTile2), (Chain{full('f')})) << first;

    const auto doc = cache.load_shard("art.kra");
    EXPECT_EQ(doc->size(), 2u) << "only the manifest and the member stay";
    // All three files differ from memory now: the document shard has lost its tiles and both layer
    // shards have gained some. Only the document shard counts as split.
    EXPECT_EQ(sorted(cache.dirty_shard_keys()), (std::set<std::string>{"art.kra", kLayer1, kLayer2})) << first;
    EXPECT_EQ(sorted(cache.split_shard_keys()), (std::set<std::string>{"art.kra"})) << first;
    EXPECT_TRUE(cache.load_problems().empty());
  }
}

// The counterpart of the split: the document shard holds no tiles, so nothing moves and nothing
// has to be written back.
TEST_F(ChainCacheTest, LoadsACurrentLayoutShardWithoutDirtyingIt) {
  write(kLayer1, {{kTile1, {full('a')}}});
  write("art.kra", {{kManifest, {full('m')}}});
  EXPECT_EQ(cache_.versions_of(kTile1), (Chain{full('a')}));
  EXPECT_EQ(cache_.versions_of(kManifest), (Chain{full('m')}));
  EXPECT_EQ(cache_.dirty_shard_count(), 0u);
  EXPECT_TRUE(cache_.split_shard_keys().empty());
}

TEST_F(ChainCacheTest, RecordsEachUnloadableFileOnce) {
  fs::create_directory(shard_file_path(chains_, kLayer1));  // exists, cannot be read as a file
  // This one can be read but not decoded, whereas the directory above cannot even be read. The
  // flag in each expected problem tells the two apart: true for bad content, false for a failed
  // read.
  test::write_all(shard_file_path(chains_, "art.kra"), "PTMC2 garbage");
  EXPECT_FALSE(cache_.versions_of(kTile1).has_value());
  EXPECT_FALSE(cache_.versions_of(kTile1b).has_value());
  EXPECT_FALSE(cache_.versions_of(kManifest).has_value());
  // Three lookups touch these two paths repeatedly, and kTile1b shares its shard with kTile1.
  // Comparing whole vectors fixes both the order and the absence of repeats.
  const std::vector<ChainLoadProblem> expected = {{shard_file_path(chains_, "art.kra"), true},
                                                  {shard_file_path(chains_, kLayer1), false}};
  EXPECT_EQ(cache_.load_problems(), expected);
}

TEST_F(ChainCacheTest, NamesTheStoredFileOfAVersion) {
  cache_.record_version(kTile1, full('a'));
  cache_.record_version(kTile1, patch('b', 'a', 1));
  struct Case {
    std::string key;
    std::string hash;
    std::optional<std::string> name;
  };
  // A patch's file name carries its own hash and then its base's. The last case asks for a hash
  // that exists, but under another key, so the lookup must not search across chains.
  const Case cases[] = {
      {kTile1, h('a'), h('a') + ".full"},
      {kTile1, h('b'), h('b') + "." + h('a') + ".patch"},
      {kTile1, h('z'), std::nullopt},
      {kTile2, h('a'), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cache_.object_file_name_of(c.key, c.hash), c.name) << c.key;
}

TEST_F(ChainCacheTest, KeepsSnapshotsAndRecordsRepeatsAsGiven) {
  cache_.record_version(kManifest, full('a'));
  // Taken between two records of the same version. If recording changed the shard in place, this
  // snapshot would show two entries afterwards.
  const auto before = cache_.load_shard("art.kra");
  cache_.record_version(kManifest, full('a'));
  EXPECT_EQ(before->at(kManifest), (Chain{full('a')})) << "a held snapshot does not change";
  // The cache appends a repeated version without merging it, unlike the merge of two files.
  EXPECT_EQ(cache_.versions_of(kManifest), (Chain{full('a'), full('a')}));
}

TEST_F(ChainCacheTest, ReplacesItsShardsButKeepsProblems) {
  test::write_all(shard_file_path(chains_, "other.kra"), "bad");
  (void)cache_.versions_of("kra:other.kra:manifest");
  // A document file with a tile in it, so that the lookup below causes a split and leaves state
  // for the replacement to clear.
  write("art.kra", {{kManifest, {full('m')}}, {kTile1, {full('a')}}});
  (void)cache_.versions_of(kManifest);
  ASSERT_EQ(cache_.split_shard_keys().size(), 1u);

  // The new set takes the place of everything loaded: kLayer1 disappears, and the dirty and split
  // marks go with the old shards. The problem with other.kra stays, as it describes a file and not
  // a loaded shard.
  cache_.replace_shards({{"art.kra", {{kManifest, {full('n')}}}}});
  EXPECT_EQ(loaded_keys(cache_), (std::set<std::string>{"art.kra"}));
  EXPECT_EQ(cache_.versions_of(kManifest), (Chain{full('n')}));
  EXPECT_EQ(cache_.dirty_shard_count(), 0u);
  EXPECT_TRUE(cache_.split_shard_keys().empty());
  EXPECT_EQ(cache_.load_problems().size(), 1u);
}

TEST(ExtendUniqueByKey, AppendsOnlyNewHashesInSourceOrder) {
  Chain target = {full('a'), full('b')};
  // The b here is a patch while the target's b is full, and it still counts as present: only
  // hashes are compared. The second c is skipped because the first has just been added.
  extend_unique_by_key(target, {patch('b', 'a', 1), full('c'), full('c'), full('d'), full('a')});
  EXPECT_EQ(target, (Chain{full('a'), full('b'), full('c'), full('d')}));

  // Long chains: versions 0..99 meet 50..149 given twice over.
  const auto run = [](int from, int to) {
    Chain c;
    for (int i = from; i < to; ++i) c.push_back({std::to_string(i), std::nullopt, 0});
    return c;
  };
  Chain long_target = run(0, 100);
  Chain source = run(50, 150);
  const Chain again = run(50, 150);
  source.insert(source.end(), again.begin(), again.end());
  // Of the 200 source entries only 100 to 149 are new, each once, so the target ends with 150 in
  // counting order.
  extend_unique_by_key(long_target, source);
  EXPECT_EQ(long_target, run(0, 150));
}

// Pool threads look up and record versions at once, across shards that are still being loaded and
// split. Every reader must see whole chains, and no version may be lost.
TEST_F(ChainCacheTest, StaysConsistentUnderConcurrentUse) {
  // With 4 * 8 = 32 tiles and 64 writers, every tile has exactly two writers, so appends to one
  // chain really compete.
  constexpr int kDocs = 4, kTilesPerDoc = 8, kWriters = 64, kVersionsEach = 12;
  for (int d = 0; d < kDocs; ++d) {
    ChainShard old;
    const std::string doc = "d" + std::to_string(d) + ".kra";
    old["kra:" + doc + ":manifest"] = {full('m')};
    for (int t = 0; t < kTilesPerDoc; ++t)
      old["kra:" + doc + ":tile:layers/l" + std::to_string(t % 2) + ":" + std::to_string(t) + ",0"] = {full('o')};
    write(doc, old);
  }
  // Writers 32 apart share a key: 5 and 37 both give document 1 and tile 1, which lies in layer
  // l1.
  const auto key_of = [](int writer) {
    const int d = writer % kDocs, t = (writer / kDocs) % kTilesPerDoc;
    return "kra:d" + std::to_string(d) + ".kra:tile:layers/l" + std::to_string(t % 2) + ":" + std::to_string(t) + ",0";
  };
  // The writer's number is part of the hash, so no two recorded versions are equal and each can be
  // traced to its writer.
  const auto version_of = [](int writer, int i) {
    return ObjectVersion{std::to_string(writer) + "/" + std::to_string(i), std::nullopt, 0};
  };
  std::atomic<int> torn{0};
  cpu_pool()->run([&] {
    tbb::parallel_for(0, kWriters, [&](int w) {
      const std::string key = key_of(w);
      for (int i = 0; i < kVersionsEach; ++i) {
        cache_.record_version(key, version_of(w, i));
        const auto chain = cache_.versions_of(key);
        // This writer's own versions must all be there, in order, after the migrated one.
        if (!chain || chain->front() != full('o')) {
          ++torn;
          continue;
        }
        // Counts how many of this writer's versions appear in order and steps over the other
        // writer's, which may lie between them. After round i = 2 the count must be 3.
        int next = 0;
        for (const auto& v : *chain)
          if (next <= i && v == version_of(w, next)) ++next;
        if (next != i + 1) ++torn;
        (void)cache_.versions_of("kra:d" + std::to_string(w % kDocs) + ".kra:manifest");
      }
    });
  });
  EXPECT_EQ(torn.load(), 0);
  for (int w = 0; w < kWriters; ++w) {
    const auto chain = cache_.versions_of(key_of(w));
    ASSERT_TRUE(chain.has_value());
    // Two writers per tile, so each chain ends with 1 + 2 * 12 = 25 versions including the one
    // from the file.
    const auto sharing = kWriters / (kDocs * kTilesPerDoc);
    EXPECT_EQ(chain->size(), 1u + sharing * kVersionsEach) << key_of(w);
    for (int i = 0; i < kVersionsEach; ++i)
      EXPECT_EQ(std::count(chain->begin(), chain->end(), version_of(w, i)), 1) << key_of(w);
  }
  for (int d = 0; d < kDocs; ++d)
    EXPECT_EQ(cache_.versions_of("kra:d" + std::to_string(d) + ".kra:manifest"), (Chain{full('m')}));
  EXPECT_EQ(cache_.split_shard_keys().size(), static_cast<size_t>(kDocs));
  // Three shards per document: its own, which lost its tiles, and the layers l0 and l1, which
  // received them.
  EXPECT_EQ(cache_.dirty_shard_count(), static_cast<size_t>(kDocs * 3));
  EXPECT_TRUE(cache_.load_problems().empty());
}

}  // namespace
}  // namespace ptm

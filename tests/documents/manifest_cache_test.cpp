/*
 * Tests the cache of parsed manifests, which keeps shared pointers under a repository folder and a
 * content id, and the loads that go through it. The first tests feed the cache directly with
 * made-up weights, so eviction and order can be checked without a store. The later ones put
 * manifests into scratch repositories and call load_manifest, which answers from the cache, or
 * reads, parses and inserts on a miss. Comparing the shared pointers, rather than the manifests
 * behind them, shows whether a load was answered from the cache or parsed anew.
 */
#include "documents/manifest_cache.h"

#include <gtest/gtest.h>

#include <thread>

#include "snapshot_test_support.h"
#include "store/object_store.h"

namespace ptm {
namespace {

using test::kDoc;

// Each count in tiled adds one tiled entry with that many default tile references.
// manifest_with(2, {0, 5}) gives r0, r1 and two tiled entries, both with the path "t", one without
// tiles and one with five.
KraManifest manifest_with(size_t raw_entries, std::vector<size_t> tiled) {
  KraManifest m;
  for (size_t i = 0; i < raw_entries; ++i) m.entries.push_back({KraEntry::Raw{"r" + std::to_string(i), "", false, 0, 0}});
  for (size_t tiles : tiled) {
    KraEntry::Tiled t{"t", "h", std::vector<TileRef>(tiles), 0, 0};
    m.entries.push_back({std::move(t)});
  }
  return m;
}

// Stores a manifest under the document's manifest key; its content id.
ContentHash store_manifest(Repository& repo, const KraManifest& m) {
  auto id = put_object(repo, manifest_key(kDoc), kra_manifest_json(m));
  EXPECT_TRUE(id);
  return *id;
}

// Keeps the cache's own order, least recently used first, so one comparison checks both what is
// left and what would go next.
std::vector<std::string> hashes_of(const ManifestCache& cache) {
  std::vector<std::string> out;
  for (const auto& e : cache.entries()) out.push_back(e.hash);
  return out;
}

std::vector<uint64_t> weights_of(const ManifestCache& cache) {
  std::vector<uint64_t> out;
  for (const auto& e : cache.entries()) out.push_back(e.weight);
  return out;
}

// An entry weighs 1, plus 1 for each of its tiles. Two raw entries with tiled ones of 0 and 5
// tiles make 2 + 1 + 6 = 9.
TEST(ManifestWeight, CountsEntriesAndTiles) {
  EXPECT_EQ(manifest_weight({}), 0u);
  EXPECT_EQ(manifest_weight(manifest_with(3, {})), 3u);
  EXPECT_EQ(manifest_weight(manifest_with(2, {0, 5})), 2u + 1u + 6u);
  KraManifest composite;
  composite.entries.push_back({KraEntry::CompositePng{"m", 1, 1, "rgb", {}, "", std::vector<TileRef>(4), 0, 0}});
  EXPECT_EQ(manifest_weight(composite), 5u);
}

TEST(ManifestCache, EvictsTheLeastRecentlyUsedBeyondTheWeightLimit) {
  // The weight is handed to insert and not worked out from the manifest, so one empty manifest can
  // stand for a load of any weight.
  const auto shared = std::make_shared<const KraManifest>();
  struct Step {
    std::string hash;
    uint64_t weight;
  };
  struct Case {
    const char* what;
    std::vector<Step> inserts;
    std::vector<std::string> left;
  };
  // A sum of 400000 is kept whole, while 300000 + 50000 + 80000 = 430000 drops "a". Eviction goes
  // on from the front until the rest fits but spares the entry just inserted, so 500000 alone
  // stays. In the last case 690000 falls to 590000, 490000 and then 390000, which leaves "d".
  const Case cases[] = {
      {"within the limit", {{"a", 300000}, {"b", 100000}}, {"a", "b"}},
      {"over the limit", {{"a", 300000}, {"b", 50000}, {"c", 80000}}, {"b", "c"}},
      {"one heavy manifest stays alone", {{"a", 500000}}, {"a"}},
      {"and goes at the next insertion", {{"a", 500000}, {"b", 450000}}, {"b"}},
      {"a light one evicts it too", {{"a", 500000}, {"b", 1}}, {"b"}},
      {"weight 0 never evicts", {{"a", 400000}, {"b", 0}, {"c", 0}}, {"a", "b", "c"}},
      {"several go at once", {{"a", 100000}, {"b", 100000}, {"c", 100000}, {"d", 390000}}, {"d"}},
  };
  for (const auto& c : cases) {
    ManifestCache cache;
    for (const auto& s : c.inserts) cache.insert("/repo", s.hash, shared, s.weight);
    EXPECT_EQ(hashes_of(cache), c.left) << c.what;
  }
  ManifestCache cache;
  cache.insert("/repo", "a", shared, 300000);
  cache.insert("/repo", "b", shared, 50000);
  cache.insert("/repo", "c", shared, 80000);
  EXPECT_EQ(weights_of(cache), (std::vector<uint64_t>{50000, 80000}));
}

TEST(ManifestCache, AHitMovesToTheBackAndALateInsertChangesNothing) {
  ManifestCache cache;
  const auto a = std::make_shared<const KraManifest>();
  const auto b = std::make_shared<const KraManifest>();
  cache.insert("/repo", "a", a, 1);
  cache.insert("/repo", "b", b, 1);
  // A hit returns the very pointer that was inserted and moves its entry to the back, furthest
  // from eviction.
  EXPECT_EQ(cache.find("/repo", "a"), a);
  EXPECT_EQ(hashes_of(cache), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(cache.find("/repo", "c"), nullptr);
  EXPECT_EQ(cache.find("/other", "a"), nullptr);

  // Another thread loaded "b" meanwhile: its entry keeps its place and its manifest.
  cache.insert("/repo", "b", std::make_shared<const KraManifest>(), 7);
  EXPECT_EQ(hashes_of(cache), (std::vector<std::string>{"b", "a"}));
  // The weight stays 1 as well: the late insert's 7 belongs to the manifest that was dropped.
  EXPECT_EQ(weights_of(cache), (std::vector<uint64_t>{1, 1}));
  EXPECT_EQ(cache.find("/repo", "b"), b);
}

TEST(ManifestCache, ComparesRepositoryFoldersAsPaths) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Slash direction, doubled slashes and a trailing slash make no difference. Letter case, a
  // missing leading slash and a longer last name, such as "ab" for "a", do.
  const Case cases[] = {
      {"/home/ann/.ptm", "/home/ann/.ptm", true},   {"/home/ann/.ptm", "/home/ann/.ptm/", true},
      {"/home/ann/.ptm", "\\home\\ann\\.ptm", true}, {"/home//ann/.ptm", "/home/ann/.ptm", true},
      {"/home/ann/.ptm", "/home/Ann/.ptm", false},  {"/home/ann/.ptm", "home/ann/.ptm", false},
      {"/home/ann/.ptm", "/home/ann", false},       {"/home/ann/a", "/home/ann/ab", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_repo_folder(c.a, c.b), c.same) << c.a << " | " << c.b;
}

TEST(LoadManifest, SharesOneParsedManifestPerRepositoryAndId) {
  test::RepoDir one, two;
  const KraManifest m = manifest_with(2, {3});
  const ContentHash id = store_manifest(one.repo(), m);
  // Ids depend on content alone, so both repositories give the same one and only the folder can
  // keep their cache entries apart.
  ASSERT_EQ(store_manifest(two.repo(), m), id);
  const ContentHash other = store_manifest(one.repo(), manifest_with(1, {}));

  ManifestCache cache;
  auto first = load_manifest(cache, one.repo(), kDoc, id);
  ASSERT_TRUE(first) << core_error_message(first.error());
  EXPECT_EQ(**first, m);
  // Puts another entry behind the first, so the next load of id has a place to move from.
  ASSERT_TRUE(load_manifest(cache, one.repo(), kDoc, other));
  auto again = load_manifest(cache, one.repo(), kDoc, id);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(hashes_of(cache), (std::vector<std::string>{other, id}));
  // Two raw entries, and a tiled one with 3 tiles that counts 4.
  EXPECT_EQ(cache.entries().back().weight, 2u + 4u);

  // The same id in another repository is another entry.
  auto elsewhere = load_manifest(cache, two.repo(), kDoc, id);
  ASSERT_TRUE(elsewhere);
  EXPECT_NE(*elsewhere, *first);
  EXPECT_EQ(cache.entries().size(), 3u);
}

TEST(LoadManifest, VerifiedReadsBypassTheCacheButFillIt) {
  test::RepoDir dir;
  Repository& repo = dir.repo();
  const ContentHash id = store_manifest(repo, manifest_with(1, {2}));
  ManifestCache cache;
  // Held in an optional so that the test can end the verified scope midway with reset().
  std::optional<VerifyScope> checked;
  checked.emplace(repo.objects(), true);
  auto verified = load_manifest(cache, repo, kDoc, id);
  ASSERT_TRUE(verified);
  auto verified_again = load_manifest(cache, repo, kDoc, id);
  ASSERT_TRUE(verified_again);
  EXPECT_NE(*verified_again, *verified);  // read and parsed again
  EXPECT_EQ(cache.entries().size(), 1u);

  // Damage the stored object: verified loads see it, unverified ones are answered from the cache.
  const auto file = dir.loose(id + ".full");
  ASSERT_TRUE(std::filesystem::exists(file));
  test::write_all(file, std::string_view("damaged"));
  EXPECT_FALSE(load_manifest(cache, repo, kDoc, id));
  checked.reset();
  auto cached = load_manifest(cache, repo, kDoc, id);
  ASSERT_TRUE(cached);
  // The entry still holds the first load's manifest: the second verified load did not replace it,
  // and the failed one did not remove it.
  EXPECT_EQ(*cached, *verified);
}

TEST(LoadManifest, FailuresLeaveTheCacheAsItWas) {
  test::RepoDir dir;
  Repository& repo = dir.repo();
  // In the second line the brace, "type", the colon and "raw" fill columns 1 to 13, so the stray
  // bracket is met at column 14, as the expected message says.
  auto bad = put_object(repo, manifest_key(kDoc), to_bytes("{\"entries\":[\n{\"type\":\"raw\"]}"));
  ASSERT_TRUE(bad);
  const ContentHash good = store_manifest(repo, {});
  ManifestCache cache;
  ASSERT_TRUE(load_manifest(cache, repo, kDoc, good));

  struct Case {
    const char* what;
    std::string doc;
    std::string id;
    std::string message;
  };
  const std::string unknown(64, 'c');
  const Case cases[] = {
      {"not a manifest", std::string(kDoc), *bad,
       "corrupted repository index: expected `,` or `}` at line 2 column 14"},
      {"an id the key does not hold", std::string(kDoc), unknown,
       "stored object missing from objects/: kra:art/cat.kra:manifest@" + unknown},
      {"a document without history", "other.kra", unknown, "file not tracked: kra:other.kra:manifest"},
  };
  for (const auto& c : cases) {
    auto loaded = load_manifest(cache, repo, c.doc, c.id);
    ASSERT_FALSE(loaded) << c.what;
    EXPECT_EQ(core_error_message(loaded.error()), c.message) << c.what;
    EXPECT_EQ(hashes_of(cache), (std::vector<std::string>{good})) << c.what;
  }
}

TEST(LoadManifest, ThreadsMissingTogetherEachGetAManifestAndOneIsCached) {
  test::RepoDir dir;
  const KraManifest m = manifest_with(3, {200, 200});
  const ContentHash id = store_manifest(dir.repo(), m);
  for (int round = 0; round < 5; ++round) {
    // A new cache for each round, so the threads can all meet a miss again.
    ManifestCache cache;
    constexpr int kThreads = 8;
    std::vector<SharedManifest> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        auto loaded = load_manifest(cache, dir.repo(), kDoc, id);
        // Each thread writes its own slot and the vector is not resized meanwhile, so no lock is
        // needed.
        if (loaded) got[t] = *loaded;
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(cache.entries().size(), 1u);
    const SharedManifest cached = cache.find(dir.repo().repo_dir(), id);
    for (const auto& g : got) {
      ASSERT_NE(g, nullptr);
      EXPECT_EQ(*g, m);
    }
    // Threads that lost the race may hold equal manifests of their own, but the cached one must be
    // among those handed out.
    EXPECT_NE(std::find(got.begin(), got.end(), cached), got.end());
  }
}

TEST(LoadManifest, TheProcessCacheServesTheDefaultLoad) {
  test::RepoDir dir;
  const ContentHash id = store_manifest(dir.repo(), manifest_with(1, {}));
  auto first = load_manifest(dir.repo(), kDoc, id);
  ASSERT_TRUE(first);
  auto second = load_manifest(dir.repo(), kDoc, id);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  // This cache outlives the test and may hold other entries, so the test looks up its own key
  // instead of counting.
  EXPECT_EQ(manifest_cache().find(dir.repo().repo_dir(), id), *first);
}

}  // namespace
}  // namespace ptm

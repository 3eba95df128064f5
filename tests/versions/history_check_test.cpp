/*
 * Checks which versions and objects check_history counts as live, starting from the branch tips
 * and set-aside work and following parents, manifests and patch bases. A strict walk stops with an
 * error at damage, while a lenient one goes on and lists the manifests it could not load. Some
 * tests damage only the loaded handle, others change the files and load again. The last two tests
 * cover the manifest loading and key listing that the expected results rest on.
 */
#include "versions/history_check.h"

#include <gtest/gtest.h>

#include "branch_test_support.h"
#include "documents/document_objects.h"
#include "store/loose_objects.h"
#include "store/object_store.h"
#include "support/repository_access.h"
#include "versions/stash.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;
using test::fixture;

// Two documents with different content, so saving one after the other always leaves something to
// commit.
const fs::path kA = fixture("basic-rgba8.kra");
const fs::path kB = fixture("graya8.kra");

class HistoryWalkTest : public test::Branching {
 protected:
  Result<HistoryWalk> walk(Repository& repo, bool lenient) {
    return in_pool([&] { return check_history(repo, lenient); });
  }
  // On failure the test is marked failed and an empty walk is returned, so the caller's later
  // checks can run without touching a missing value.
  HistoryWalk walk_ok(Repository& repo, bool lenient) {
    auto got = walk(repo, lenient);
    EXPECT_TRUE(got) << core_error_message(got.error());
    return got ? std::move(*got) : HistoryWalk{};
  }
  static bool has(const HistoryWalk& w, const std::string& key, const std::string& hash) {
    return w.live_objects.contains(ObjectRef{key, hash});
  }
  // The loose file the manifest of a version's document is stored in.
  fs::path manifest_file(Repository& repo, const Commit& version) {
    // The name of the stored file is looked up by key and content hash, so the handle must have
    // been loaded after the version was saved. The version's first file must have content, which
    // rules out a deletion.
    const auto name = repo.objects().chains().object_file_name_of(manifest_key("cat.kra"), *version.files[0].content);
    EXPECT_TRUE(name);
    const fs::path path = loose_object_path(repo.objects().objects_dir(), name.value_or(""));
    EXPECT_TRUE(fs::exists(path));
    return path;
  }
};

TEST_F(HistoryWalkTest, NoVersionsNothingLive) {
  Repository repo = load();
  for (const bool lenient : {false, true}) {
    const HistoryWalk w = walk_ok(repo, lenient);
    EXPECT_TRUE(w.live_commits.empty());
    EXPECT_TRUE(w.live_objects.empty());
    EXPECT_TRUE(w.manifest_problems.empty());
  }
}

TEST_F(HistoryWalkTest, LiveIsWhatTheTipsAndSetAsideWorkReach) {
  const Commit first = save(kA, "v1");
  branch("side");
  // Starting a branch also switches to it, so this version belongs to "side" alone.
  const Commit lost = save(kB, "only on a branch deleted later");
  switch_to("main");
  branch("twin");  // a second branch on the same line
  switch_to("main");
  Repository deleting = load();
  ASSERT_TRUE(remove_branch(deleting, "side"));
  // The same document is put back as an unsaved change, so the stash holds exactly the content of
  // the lost version.
  test::write_all(art_, test::read_all(kB));
  Repository aside = load();
  auto stash = in_pool([&] { return save_stash(aside, "aside", "Ada", std::nullopt); });
  ASSERT_TRUE(stash) << core_error_message(stash.error());
  ASSERT_EQ(stash->files.size(), 1u);

  Repository repo = load();
  const HistoryWalk w = walk_ok(repo, false);
  // "main" and "twin" share a tip, which is counted once. The lost version is not live even though
  // its content is, because a stash keeps objects alive and not the version that first stored
  // them.
  EXPECT_EQ(w.live_commits, (std::unordered_set<std::string>{first.id}));
  EXPECT_TRUE(has(w, manifest_key("cat.kra"), *first.files[0].content));
  // The set-aside document holds what the deleted branch saved: live again through the stash only.
  EXPECT_EQ(stash->files[0].content, lost.files[0].content);
  EXPECT_TRUE(has(w, manifest_key("cat.kra"), *stash->files[0].content));

  // Every pair a live manifest names is live, and nothing else besides the manifests.
  RebuiltCache cache;
  std::set<ObjectRef> want;
  for (const std::string& content : {*first.files[0].content, *stash->files[0].content}) {
    want.emplace(manifest_key("cat.kra"), content);
    auto manifest = load_kra_manifest(repo, "cat.kra", content, cache);
    ASSERT_TRUE(manifest) << core_error_message(manifest.error());
    for (const ObjectRef& ref : manifest_object_keys("cat.kra", *manifest)) want.insert(ref);
  }
  // Comparing whole sets also catches objects wrongly counted as live, which checking single
  // members would miss.
  EXPECT_EQ(w.live_objects, want);
  EXPECT_FALSE(w.chains.empty());
  for (const ObjectRef& ref : w.live_objects) EXPECT_TRUE(w.chains.contains(ref.first)) << ref.first;
}

TEST_F(HistoryWalkTest, StrictRefusesDamageThatLenientWalksPast) {
  const Commit first = save(kA, "v1");
  struct Case {
    const char* name;
    std::function<void(Repository&)> damage;
    const char* strict_text;
    const char* reached;  // an id the lenient walk still counts as live
  };
  // Each change is made in memory on a fresh handle, so the cases don't add up. A version id that
  // a branch or parent names is live for the lenient walk even if no such version exists:
  // "aaaaaaaaaaaa" is counted although the log has no entry for it.
  const Case cases[] = {
      {"note", [](Repository& r) { test::records(r).note = "commits.log line 1 is unreadable"; },
       "commits.log line 1 is unreadable", nullptr},
      {"no current branch", [](Repository& r) { r.edit_branches().current = "gone"; },
       "the current branch 'gone' doesn't exist", nullptr},
      {"unknown tip", [](Repository& r) { r.edit_branches().branches["lost"] = "aaaaaaaaaaaa"; },
       "branch 'lost' leads back to version aaaaaaaaaaaa, which the history doesn't have", "aaaaaaaaaaaa"},
      {"missing parent", [](Repository& r) { test::records(r).commits[0].parents = {"bbbbbbbbbbbb"}; },
       "branch 'main' leads back to version bbbbbbbbbbbb, which the history doesn't have", "bbbbbbbbbbbb"},
  };
  for (const Case& c : cases) {
    Repository repo = load();
    c.damage(repo);
    auto strict = walk(repo, false);
    ASSERT_FALSE(strict) << c.name;
    EXPECT_TRUE(strict.error().is(CoreError::HistoryDamaged)) << c.name;
    EXPECT_EQ(strict.error().text(), c.strict_text) << c.name;
    // The same handle is walked again after the strict refusal. The saved version stays live in
    // all four cases because "main" still points to it.
    const HistoryWalk lenient = walk_ok(repo, true);
    EXPECT_TRUE(lenient.live_commits.contains(first.id)) << c.name;
    if (c.reached) {
      EXPECT_TRUE(lenient.live_commits.contains(c.reached)) << c.name;
    }
    // Damage to branches, parents or the log is not reported here; this list is for manifests that
    // fail to load.
    EXPECT_TRUE(lenient.manifest_problems.empty()) << c.name;
  }
}

TEST_F(HistoryWalkTest, AManifestThatDoesNotLoadIsOneProblemPerVersionNamingIt) {
  const Commit first = save(kA, "v1");
  save(kB, "v2");
  // Versions one and three have the same content and so share one stored manifest. Removing that
  // single file breaks both of them but not v2.
  const Commit third = save(kA, "v1 again");
  ASSERT_EQ(third.files[0].content, first.files[0].content);
  Repository repo = load();
  const fs::path gone = manifest_file(repo, first);
  fs::remove(gone);

  // A new handle is loaded once the file is gone, so nothing read earlier can hide the loss.
  Repository damaged = load();
  auto strict = walk(damaged, false);
  ASSERT_FALSE(strict);
  EXPECT_TRUE(strict.error().is(CoreError::ObjectMissing));
  const HistoryWalk w = walk_ok(damaged, true);
  const std::string message = core_error_message(strict.error());
  // There are two equal entries because problems are counted per version, not per missing object.
  EXPECT_EQ(w.manifest_problems, (std::vector<std::pair<std::string, std::string>>{{"cat.kra", message},
                                                                                  {"cat.kra", message}}));
  EXPECT_EQ(w.live_commits.size(), 3u);
  // The manifest's own reference stays live although it can't be read, but the objects it would
  // name can't be listed.
  EXPECT_TRUE(has(w, manifest_key("cat.kra"), *first.files[0].content));
}

TEST_F(HistoryWalkTest, EveryBaseOfALivePatchIsLive) {
  // A manifest big enough to be stored as a patch on its predecessor, three levels deep.
  KraManifest manifest;
  KraEntry::Tiled tiled{"cat/layers/layer1", "VERSION 2\n", {}, 0, 0};
  // Tiles are placed 64 apart so that each has its own position, and each hash comes from its
  // number.
  for (int i = 0; i < 1500; ++i) tiled.tiles.push_back(TileRef{i * 64, 0, "LZF", content_hash(std::to_string(i)), false});
  manifest.entries.push_back(KraEntry{tiled});
  Repository repo = load();
  std::vector<ContentHash> stored;
  for (int v = 0; v < 3; ++v) {
    // The changes build up: the first manifest changes tile 0, the second also tile 1 and the
    // third also tile 2. Neighbouring versions thus differ in one hash out of 1500, which suits a
    // patch.
    std::get<KraEntry::Tiled>(manifest.entries[0].value).tiles[v].hash = content_hash("changed " + std::to_string(v));
    auto hash = in_pool([&] { return put_object(repo, manifest_key("cat.kra"), kra_manifest_json(manifest)); });
    ASSERT_TRUE(hash) << core_error_message(hash.error());
    stored.push_back(*hash);
  }
  const auto chain = repo.objects().chains().versions_of(manifest_key("cat.kra"));
  ASSERT_TRUE(chain && chain->size() == 3);
  ASSERT_EQ((*chain)[2].base, stored[1]);  // really a patch, on a patch
  ASSERT_EQ((*chain)[1].base, stored[0]);

  // The handmade version names only the third manifest. The other two can be live only through the
  // bases: stored[2] needs stored[1], which needs stored[0].
  Commit version = test::make_commit("cccccccccccc", "big");
  version.files = {CommittedFile{"cat.kra", "A", stored[2], true, std::nullopt, 1}};
  test::records(repo).commits = {version};
  repo.edit_branches().branches["main"] = version.id;
  ASSERT_TRUE(save_repository(repo));
  Repository loaded = load();
  // The tile objects were never stored, yet the strict walk succeeds: it lists what a manifest
  // names without requiring those objects to exist.
  const HistoryWalk w = walk_ok(loaded, false);
  for (const ContentHash& hash : stored) EXPECT_TRUE(has(w, manifest_key("cat.kra"), hash)) << hash;
}

TEST_F(HistoryWalkTest, BytesThatAreNoManifestAreACorruptIndex) {
  Repository repo = load();
  auto hash = in_pool([&] { return put_object(repo, manifest_key("cat.kra"), as_bytes(std::string_view("{\n\"entries\": 7}"))); });
  ASSERT_TRUE(hash);
  RebuiltCache cache;
  auto manifest = load_kra_manifest(repo, "cat.kra", *hash, cache);
  ASSERT_FALSE(manifest);
  EXPECT_TRUE(manifest.error().is(CoreError::CorruptIndex));
  EXPECT_NE(manifest.error().text().find(" at line 2 column "), std::string::npos) << manifest.error().text();
  // The hash exists, but under the key of cat.kra. Objects are found by key and hash together, so
  // another path doesn't find it, even with the same cache.
  auto missing = load_kra_manifest(repo, "dog.kra", *hash, cache);
  ASSERT_FALSE(missing);
  EXPECT_EQ(core_error_message(missing.error()), "file not tracked: kra:dog.kra:manifest");
}

TEST(ManifestObjectKeys, OnePairPerWholeMemberAndPerTile) {
  const ContentHash h1 = content_hash("1"), h2 = content_hash("2"), h3 = content_hash("3"), h4 = content_hash("4");
  KraManifest manifest;
  manifest.entries.push_back(KraEntry{KraEntry::Raw{"maindoc.xml", h1, false, 0, 0}});
  manifest.entries.push_back(KraEntry{KraEntry::Tiled{
      "cat/layers/layer1", "VERSION 2\n", {TileRef{-64, 0, "LZF", h2, false}, TileRef{0, 128, "LZF", h2, false}}, 0, 0}});
  manifest.entries.push_back(
      KraEntry{KraEntry::CompositePng{"mergedimage.png", 64, 64, "rgba", std::nullopt, h3, {TileRef{0, 0, "raw", h4, true}}, 0, 0}});
  // Both tiles of the layer have hash h2 but give two pairs, because the position is part of the
  // key. The composite image contributes its tile h4 only; h3 has no pair. The order follows the
  // manifest.
  EXPECT_EQ(manifest_object_keys("art/cat.kra", manifest),
            (std::vector<ObjectRef>{{"kra:art/cat.kra:entry:maindoc.xml", h1},
                                    {"kra:art/cat.kra:tile:cat/layers/layer1:-64,0", h2},
                                    {"kra:art/cat.kra:tile:cat/layers/layer1:0,128", h2},
                                    {"kra:art/cat.kra:tile:mergedimage.png:0,0", h4}}));
  EXPECT_TRUE(manifest_object_keys("cat.kra", KraManifest{}).empty());
}

}  // namespace
}  // namespace ptm

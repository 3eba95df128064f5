/*
 * Exercises the way from content to stored version. prepare_object compares the content with the
 * key's chain and yields an existing hash, a patch on the last version or a compressed full copy;
 * write_prepared_object or store_objects_batch then writes the file and records the version.
 * put_object covers the whole way for one content. The record comes after the file, so a failed
 * write leaves the chain as it was. A batch also checks the free space first and chooses between
 * loose files and one pack by the number of new files.
 */
#include "store/object_store.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <tbb/parallel_for.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/cpu_pool.h"
#include "foundation/zstd_frame.h"
#include "object_test_support.h"
#include "store/binary_patch.h"
#include "store/loose_objects.h"
#include "store/object_reader.h"
#include "support/repository_access.h"
#include "support/test_env.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEntry = "kra:cat.kra:entry:mergedimage.png";
constexpr std::string_view kManifest = "kra:cat.kra:manifest";

// Overwrites the first bytes and keeps the length, so rest must be at least as long as the prefix.
// It is taken by value, which leaves the caller's data unchanged.
Bytes with_prefix(std::initializer_list<uint8_t> prefix, Bytes rest) {
  std::copy(prefix.begin(), prefix.end(), rest.begin());
  return rest;
}

TEST(CompressionLevel, AlreadyCompressedContentAndTilesGetTheFastLevel) {
  const Bytes plain = test::random_bytes(100, 1);
  struct Case {
    std::string_view key;
    Bytes data;
    int level;
  };
  // Level 1 follows from the tile marker in the key, even without the "kra:" prefix, or from the
  // first four bytes of a PNG, ZIP or zstd file. Everything else, empty content included, gets
  // level 3.
  const Case cases[] = {
      {kEntry, plain, 3},
      {kManifest, plain, 3},
      {"kra:cat.kra:tile:layers/layer2:0,-64", plain, 1},
      {"anything:tile:", plain, 1},
      {kEntry, with_prefix({0x89, 0x50, 0x4E, 0x47}, plain), 1},
      {kEntry, with_prefix({0x50, 0x4B, 0x03, 0x04}, plain), 1},
      {kEntry, with_prefix({0x28, 0xB5, 0x2F, 0xFD}, plain), 1},
      {kEntry, {0x89, 0x50, 0x4E}, 3},  // too short to carry a prefix
      {kEntry, {}, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(compression_level_for(c.key, c.data), c.level) << c.key << " " << c.data.size();
}

class ObjectStoreTest : public ::testing::Test {
 protected:
  test::RepoDir dir_;
  Repository& repo() { return dir_.repo(); }

  // Stops before anything is written: the chain stays as it is until the result is handed to
  // write_prepared_object or a batch.
  PreparedObject prepare(std::string_view key, ByteView data, uint64_t min = kMinDeltaSize) {
    auto p = prepare_object(repo(), key, data, min, compression_level_for(key, data));
    EXPECT_TRUE(p.ok()) << core_error_message(p.error());
    return std::move(*p);
  }
  // A key without a chain gives an empty one here. Tests that must tell "no chain" from "empty
  // chain" ask versions_of directly.
  Chain chain(std::string_view key) { return repo().objects().chains().versions_of(key).value_or(Chain{}); }
  Result<std::vector<ContentHash>> store(const std::vector<StoreItem>& items,
                                         test::TestEnv::FreeSpaceStep free_space = nullptr) {
    test::TestEnv env;
    // Lets a test decide what the batch is told about free space.
    env.on_free_space = std::move(free_space);
    repo().set_env(env);
    auto stored = cpu_pool()->run([&] { return store_objects_batch(repo(), items); });
    // env ends with this call, so the default one goes back in before the return.
    repo().set_env(default_env());
    return stored;
  }
};

struct DepthCase {
  const char* name;
  std::string_view key;
  uint64_t chain_max;
  // The expected depth of each version in the order stored: 0 is a full copy, and any other number
  // is how many patches lie on top of one.
  std::vector<uint64_t> depths;
};

// 23 versions in all: depths 0 to 20, then a new full copy and one patch on it.
std::vector<uint64_t> zero_to_twenty_then_zero_one() {
  std::vector<uint64_t> depths;
  for (uint64_t d = 0; d <= 20; ++d) depths.push_back(d);
  depths.insert(depths.end(), {0, 1});
  return depths;
}

// The limit counts patches, not versions: with 3, four versions have depths 0 to 3 and the fifth
// starts again at 0. A manifest stops at 5 even where the setting allows 20, but a lower setting
// still holds.
const DepthCase kDepthCases[] = {
    {"Entry", "kra:cat.kra:entry:maindoc.xml", 20, zero_to_twenty_then_zero_one()},
    {"ManifestCappedAtFive", "kra:cat.kra:manifest", 20, {0, 1, 2, 3, 4, 5, 0, 1}},
    {"ManifestUnderALowerLimit", "kra:dog.kra:manifest", 3, {0, 1, 2, 3, 0}},
    {"NoPatchesAtLimitZero", "kra:cat.kra:entry:preview.png.xml", 0, {0, 0, 0}},
};

// One case each, so that the long chains run side by side.
class ChainDepthTest : public ObjectStoreTest, public ::testing::WithParamInterface<DepthCase> {};

TEST_P(ChainDepthTest, ChainsGrowToTheirLimitThenStartAFullCopyAndEveryVersionReadsBack) {
  const DepthCase& c = GetParam();
  // Set before the first put, because the limit decides for each new version whether it may still
  // be a patch.
  test::records(repo()).config.delta_chain_max = c.chain_max;
  std::vector<Bytes> contents{test::random_bytes(kMinDeltaSize, c.chain_max)};
  for (size_t i = 0; i < c.depths.size(); ++i) {
    // The remainder keeps the changed place inside the content, however many versions a case has.
    if (i > 0) contents.push_back(test::touched(contents.back(), (i * 3001) % kMinDeltaSize, i));
    ASSERT_TRUE(put_object(repo(), c.key, contents.back()).ok()) << i;
  }
  const Chain got = chain(c.key);
  ASSERT_EQ(got.size(), c.depths.size());
  const VerifyScope verified(repo().objects(), true);
  // Reading from oldest to newest with this cache needs one patch at most for each version, which
  // keeps the long chain cheap to check.
  RebuiltCache walk;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].depth, c.depths[i]) << "version " << i;
    EXPECT_EQ(got[i].base.has_value(), c.depths[i] > 0) << "version " << i;
    EXPECT_TRUE(fs::exists(dir_.loose(stored_file_name(got[i])))) << "version " << i;
    const auto read = read_object_cached(repo(), c.key, got[i].hash, walk);
    ASSERT_TRUE(read.ok()) << "version " << i << ": " << core_error_message(read.error());
    EXPECT_EQ(**read, contents[i]) << "version " << i;
  }
  // The deepest version once more without a cache: every patch of its run applied in turn.
  const auto deepest = static_cast<size_t>(std::max_element(c.depths.begin(), c.depths.end()) - c.depths.begin());
  // Of equal depths the first one found is taken: version 5 for {0, 1, 2, 3, 4, 5, 0, 1}, and
  // version 0, a plain full copy, where the limit is zero.
  const auto read = read_object(repo(), c.key, got[deepest].hash);
  ASSERT_TRUE(read.ok()) << core_error_message(read.error());
  EXPECT_EQ(*read, contents[deepest]);
}

// The case names become part of the test names, so they must be unique and hold nothing but
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Depths, ChainDepthTest, ::testing::ValuesIn(kDepthCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ObjectStoreTest, ContentTheChainHoldsAnywhereIsExistingAndWritesNothing) {
  const Bytes first = test::random_bytes(kMinDeltaSize, 1);
  ASSERT_TRUE(put_object(repo(), kEntry, first).ok());
  ASSERT_TRUE(put_object(repo(), kEntry, test::touched(first, 50, 2)).ok());
  const uint64_t stored = repo().stored_bytes();

  // The content is now the older of two versions, so comparing it with the last one alone would
  // miss it and store it again.
  const auto again = prepare(kEntry, first);
  ASSERT_FALSE(again.new_object());
  EXPECT_EQ(again.hash(), content_hash(first));
  ASSERT_TRUE(put_object(repo(), kEntry, first).ok());
  EXPECT_EQ(chain(kEntry).size(), 2u);
  EXPECT_EQ(repo().stored_bytes(), stored);
  EXPECT_EQ(dir_.loose_count(), 2u);
}

TEST_F(ObjectStoreTest, WhatIsPatchedAndWhatIsStoredFull) {
  const Bytes big = test::random_bytes(kMinDeltaSize + 100, 3);
  auto sized = [&](size_t n) { return Bytes(big.begin(), big.begin() + static_cast<ptrdiff_t>(n)); };
  struct Case {
    const char* what;
    Bytes before, after;
    uint64_t min;
    bool patched;
  };
  // The minimum size itself is already enough for a patch. A known signature rules a patch out
  // whatever the size, but it takes four bytes to recognise one, so the three-byte content is
  // patched once the minimum is 0.
  const Case cases[] = {
      {"one byte under the minimum", sized(kMinDeltaSize - 1), test::touched(sized(kMinDeltaSize - 1), 9, 1),
       kMinDeltaSize, false},
      {"exactly the minimum", sized(kMinDeltaSize), test::touched(sized(kMinDeltaSize), 9, 1), kMinDeltaSize, true},
      {"PNG", with_prefix({0x89, 0x50, 0x4E, 0x47}, big), with_prefix({0x89, 0x50, 0x4E, 0x47}, test::touched(big, 9, 1)),
       kMinDeltaSize, false},
      {"ZIP", with_prefix({0x50, 0x4B, 0x03, 0x04}, big), with_prefix({0x50, 0x4B, 0x03, 0x04}, test::touched(big, 9, 1)),
       kMinDeltaSize, false},
      {"zstd", with_prefix({0x28, 0xB5, 0x2F, 0xFD}, big), with_prefix({0x28, 0xB5, 0x2F, 0xFD}, test::touched(big, 9, 1)),
       kMinDeltaSize, false},
      {"three bytes of a PNG signature, no minimum", {0x89, 0x50, 0x4E}, {0x89, 0x50, 0x4F}, 0, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string key = "kra:cat.kra:entry:" + std::to_string(n++);
    // The earlier content has to be written and recorded, not just prepared, because the base of
    // the next version is taken from the chain.
    ASSERT_TRUE(write_prepared_object(repo(), key, prepare(key, c.before, c.min)).ok()) << c.what;
    const auto p = prepare(key, c.after, c.min);
    const auto* object = p.new_object();
    ASSERT_TRUE(object) << c.what;
    EXPECT_EQ(object->base.has_value(), c.patched) << c.what;
    EXPECT_EQ(object->depth, c.patched ? 1u : 0u) << c.what;
    if (c.patched) {
      EXPECT_EQ(object->file_name, object->hash + "." + content_hash(c.before) + ".patch") << c.what;
      // Applying the patch to the earlier content proves that it was built against the right base,
      // which the file name alone does not.
      EXPECT_EQ(*apply_patch(c.before, object->bytes, c.after.size()), c.after) << c.what;
    } else {
      EXPECT_EQ(object->file_name, object->hash + ".full") << c.what;
      EXPECT_EQ(*zstd_decompress(object->bytes, kMaxObjectBytes), c.after) << c.what;
    }
  }
}

TEST_F(ObjectStoreTest, PutObjectCompressesAlreadyCompressedContentAtTheFastLevel) {
  const Bytes png = with_prefix({0x89, 0x50, 0x4E, 0x47}, Bytes(200000, 7));
  const auto h = put_object(repo(), kEntry, png);
  ASSERT_TRUE(h.ok());
  // Comparing whole files shows the level used, since the frame must equal a direct compression at
  // level 1. stored_bytes counts the compressed size, not that of the content.
  EXPECT_EQ(test::read_all(dir_.loose(*h + ".full")), *zstd_compress(png, 1));
  EXPECT_EQ(repo().stored_bytes(), zstd_compress(png, 1)->size());
}

TEST_F(ObjectStoreTest, ABaseThatCannotBeRebuiltGivesAFullCopyWithoutError) {
  const Bytes first = test::random_bytes(kMinDeltaSize, 4);
  const auto h = put_object(repo(), kEntry, first);
  ASSERT_TRUE(h.ok());
  // The chain still lists this version, and the new content is large enough for a patch. Only the
  // missing file stands in the way, and it costs a patch, not the save.
  fs::remove(dir_.loose(*h + ".full"));
  const auto p = prepare(kEntry, test::touched(first, 7, 5));
  ASSERT_TRUE(p.new_object());
  EXPECT_FALSE(p.new_object()->base);
}

TEST_F(ObjectStoreTest, ABaseIndexedAheadGivesTheSamePatchWhileItIsTheChainsLastVersion) {
  const Bytes first = test::random_bytes(kMinDeltaSize + 500, 6);
  const Bytes second = test::touched(first, 40, 7);
  const Bytes third = test::touched(second, 40, 8);
  // Large enough that size does not rule out the base in the calls that use it.
  const uint64_t any_size = kMaxPatchBaseSize;
  EXPECT_FALSE(index_next_base(repo(), kManifest, any_size)) << "an empty chain has no base";
  ASSERT_TRUE(put_object(repo(), kManifest, first).ok());

  auto ahead = index_next_base(repo(), kManifest, any_size);
  ASSERT_TRUE(ahead);
  EXPECT_EQ(ahead->hash, content_hash(first));
  EXPECT_FALSE(index_next_base(repo(), kManifest, first.size() - 1)) << "a base over the size asked for";

  // Both objects are prepared before either is written, so they see the same chain and their bytes
  // can be compared.
  const auto plain = prepare(kManifest, second);
  // Level 3 is also what the helper picks for this manifest, so the base handed over is the one
  // difference between the two calls.
  auto with_base = prepare_object(repo(), kManifest, second, kMinDeltaSize, 3, &*ahead);
  ASSERT_TRUE(with_base.ok());
  ASSERT_TRUE(plain.new_object() && with_base->new_object());
  EXPECT_EQ(with_base->new_object()->file_name, plain.new_object()->file_name);
  EXPECT_EQ(with_base->new_object()->bytes, plain.new_object()->bytes);

  // Once a later version is stored, the base read ahead is no longer the one to patch against.
  ASSERT_TRUE(write_prepared_object(repo(), kManifest, plain).ok());
  // ahead still holds the first content, while the chain now ends in the second. A patch on the
  // old base would apply too, so the test checks which base was recorded.
  auto stale = prepare_object(repo(), kManifest, third, kMinDeltaSize, 3, &*ahead);
  ASSERT_TRUE(stale.ok() && stale->new_object());
  EXPECT_EQ(stale->new_object()->base, content_hash(second));
  EXPECT_EQ(*apply_patch(second, stale->new_object()->bytes, third.size()), third);

  // A base that cannot be read is none, and the save patches without it as before.
  fs::remove(dir_.loose(plain.new_object()->file_name));
  EXPECT_FALSE(index_next_base(repo(), kManifest, any_size));
}

TEST_F(ObjectStoreTest, ContentLargerThanAnObjectMayBeIsRefused) {
  // Mapped, never touched: the size alone must stop it before anything reads the bytes.
  const size_t size = kMaxObjectBytes + 1;
  // Pages that are never touched take no memory, and MAP_NORESERVE asks for no swap space to be
  // set aside for them.
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  // The mapping is released before the assertions, because a failing ASSERT returns from the test
  // at once.
  const auto p = prepare_object(repo(), kEntry, ByteView(static_cast<const uint8_t*>(map), size), kMinDeltaSize, 3);
  ::munmap(map, size);
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().is(CoreError::Io));
}

TEST_F(ObjectStoreTest, AFileStoredAlreadyIsNotWrittenAgainButEachKeyRecordsItsVersion) {
  const Bytes content = to_bytes("shared content");
  ASSERT_TRUE(write_prepared_object(repo(), "kra:a.kra:entry:x", prepare("kra:a.kra:entry:x", content)).ok());
  const uint64_t stored = repo().stored_bytes();
  // Without this, the comparison below would also hold if nothing were ever counted.
  EXPECT_GT(stored, 0u);
  // The second key has no chain, so its content is prepared as a new object. The file name depends
  // on the content alone, and the write finds that name taken.
  ASSERT_TRUE(write_prepared_object(repo(), "kra:b.kra:entry:x", prepare("kra:b.kra:entry:x", content)).ok());
  EXPECT_EQ(repo().stored_bytes(), stored);
  EXPECT_EQ(dir_.loose_count(), 1u);
  EXPECT_EQ(chain("kra:a.kra:entry:x").size(), 1u);
  EXPECT_EQ(chain("kra:b.kra:entry:x").size(), 1u);
}

TEST_F(ObjectStoreTest, AFailedWriteRecordsNoVersion) {
  const Bytes content = to_bytes("blocked");
  const ContentHash h = content_hash(content);
  // A plain file with the name of the hash's two-character folder keeps that folder from being
  // created.
  test::write_all(repo().objects().objects_dir() / h.substr(0, 2), "a file where the folder belongs");
  const auto put = put_object(repo(), kEntry, content);
  ASSERT_FALSE(put.ok());
  EXPECT_TRUE(put.error().is(CoreError::IoAt));
  // No chain at all, not even an empty one: the key stays unknown until its first file is stored.
  EXPECT_FALSE(repo().objects().chains().versions_of(kEntry));
}

// Items with distinct small contents under tile keys, prepared on the pool.
std::vector<StoreItem> prepared_items(Repository& repo, size_t n, uint64_t seed) {
  // Sized in advance so that each task fills its own element without a lock.
  std::vector<StoreItem> items(n);
  cpu_pool()->run([&] {
    tbb::parallel_for(size_t{0}, n, [&](size_t i) {
      items[i].key = "kra:cat.kra:tile:layers/layer2:" + std::to_string(i * 64) + ",0";
      const Bytes data = test::random_bytes(300, seed + i);
      // No key here has a chain yet, so every item becomes a new full copy. The seed grows with i
      // to give each its own content and file name.
      items[i].prepared = *prepare_object(repo, items[i].key, data, kMinDeltaSize, 1);
    });
  });
  return items;
}

TEST_F(ObjectStoreTest, FewerThan32NewFilesGoLooseAnd32OrMoreIntoOnePack) {
  struct Case {
    size_t items;
    size_t stored_before;  // of them, already stored as loose files
    size_t loose_after, packs_after;
  };
  // What counts is the files still to be written. 33 items with 2 stored leave 31, which go loose
  // and make 33 files; 34 with 2 stored leave 32, which go into a pack while the 2 stay loose.
  const Case cases[] = {{31, 0, 31, 0}, {32, 0, 0, 1}, {33, 2, 33, 0}, {34, 2, 2, 1}};
  uint64_t seed = 100;
  for (const auto& c : cases) {
    test::RepoDir dir;
    Repository& repo = dir.repo();
    // Each case moves the seed on by 100, more than its number of items, so no two cases share
    // contents.
    const auto items = prepared_items(repo, c.items, seed += 100);
    for (size_t i = 0; i < c.stored_before; ++i) {
      const auto* object = items[i].prepared.new_object();
      // Written past the batch: the file exists, but no version is recorded and stored_bytes does
      // not grow.
      ASSERT_TRUE(write_loose_object(repo.objects().objects_dir(), object->file_name, object->bytes).ok());
    }
    uint64_t needed = 0;
    // Starts after the files already stored, since those must not be counted a second time.
    for (size_t i = c.stored_before; i < items.size(); ++i) needed += items[i].prepared.new_object()->bytes.size();

    const auto hashes = cpu_pool()->run([&] { return store_objects_batch(repo, items); });
    ASSERT_TRUE(hashes.ok()) << core_error_message(hashes.error());
    EXPECT_EQ(dir.loose_count(), c.loose_after) << c.items;
    EXPECT_EQ(dir.pack_count(), c.packs_after) << c.items;
    EXPECT_EQ(repo.stored_bytes(), needed) << c.items;
    ASSERT_EQ(hashes->size(), items.size());
    const VerifyScope verified(repo.objects(), true);
    for (size_t i = 0; i < items.size(); ++i) {
      // The hashes come back in the order of the items, whatever order the files were written in.
      EXPECT_EQ((*hashes)[i], items[i].prepared.hash());
      // Items whose file was there before are recorded as well.
      EXPECT_EQ(repo.objects().chains().versions_of(items[i].key)->size(), 1u);
      EXPECT_TRUE(read_object(repo, items[i].key, (*hashes)[i]).ok()) << c.items << " item " << i;
    }
  }
}

TEST_F(ObjectStoreTest, ARepeatedFileNameIsWrittenOnceAndBothItemsAreRecorded) {
  const Bytes content = to_bytes("the same tile twice");
  std::vector<StoreItem> items;
  // Neither key has a chain and the file does not exist yet, so both items arrive as new objects
  // with one name. The batch has to notice the repeat within itself.
  for (const char* key : {"kra:a.kra:tile:layers/layer2:0,0", "kra:a.kra:tile:layers/layer3:0,0"})
    items.push_back({key, prepare(key, content)});
  const auto hashes = store(items);
  ASSERT_TRUE(hashes.ok());
  EXPECT_EQ(dir_.loose_count(), 1u);
  EXPECT_EQ(repo().stored_bytes(), items[0].prepared.new_object()->bytes.size());
  for (const auto& item : items) EXPECT_EQ(chain(item.key).size(), 1u) << item.key;
}

TEST_F(ObjectStoreTest, ABatchOfExistingContentWritesAndRecordsNothing) {
  const auto first = prepared_items(repo(), 3, 7);
  ASSERT_TRUE(store(first).ok());
  std::vector<StoreItem> again;
  for (const auto& item : first)
    again.push_back({item.key, PreparedObject{PreparedObject::Existing{item.prepared.hash()}}});
  const uint64_t stored = repo().stored_bytes();
  // No free space at all is reported, yet the batch must succeed, because it has nothing to write.
  const auto hashes = store(again, [](const fs::path&) { return std::optional<uint64_t>(0); });
  ASSERT_TRUE(hashes.ok());
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ((*hashes)[i], first[i].prepared.hash());
    EXPECT_EQ(chain(first[i].key).size(), 1u);
  }
  EXPECT_EQ(repo().stored_bytes(), stored);
  EXPECT_EQ(dir_.loose_count(), 3u);
}

TEST_F(ObjectStoreTest, TooLittleFreeSpaceWritesAndRecordsNothing) {
  // 3 items would go loose and 40 into a pack, so the refusal is tried before both ways of
  // writing. Both rounds can use one repository because a refused batch leaves nothing behind.
  for (size_t n : {3, 40}) {
    const auto items = prepared_items(repo(), n, n);
    uint64_t needed = 0;
    for (const auto& item : items) needed += item.prepared.new_object()->bytes.size();
    const auto hashes = store(items, [&](const fs::path& folder) {
      EXPECT_EQ(folder, repo().repo_dir());
      // One byte short, the closest case that still has to be refused. The need is the sum of the
      // prepared bytes, after compression.
      return std::optional<uint64_t>(needed - 1);
    });
    ASSERT_FALSE(hashes.ok());
    EXPECT_EQ(core_error_message(hashes.error()), "not enough free disk space: this needs about " +
                                                      std::to_string(needed) + " bytes, " +
                                                      std::to_string(needed - 1) + " available");
    EXPECT_EQ(dir_.loose_count() + dir_.pack_count(), 0u);
    EXPECT_EQ(repo().stored_bytes(), 0u);
    for (const auto& item : items) EXPECT_FALSE(repo().objects().chains().versions_of(item.key));
  }
  // Free space that cannot be told is no reason to refuse.
  const auto items = prepared_items(repo(), 3, 9);
  EXPECT_TRUE(store(items, [](const fs::path&) { return std::nullopt; }).ok());
  EXPECT_EQ(dir_.loose_count(), 3u);
}

TEST_F(ObjectStoreTest, ABatchWithAFailedWriteRecordsNoneOfItsVersions) {
  const auto items = prepared_items(repo(), 5, 50);
  // Five files are few enough to go loose, each into its own two-character folder, so blocking
  // this folder stops item 3.
  const std::string blocked = items[3].prepared.new_object()->file_name.substr(0, 2);
  test::write_all(repo().objects().objects_dir() / blocked, "a file where the folder belongs");
  const auto hashes = store(items);
  ASSERT_FALSE(hashes.ok());
  EXPECT_TRUE(hashes.error().is(CoreError::IoAt));
  EXPECT_EQ(hashes.error().path(), repo().objects().objects_dir() / blocked);
  // Versions are recorded once all files are written, so items whose own file succeeded stay
  // unrecorded too. The test makes no claim about files that such items may have left.
  for (const auto& item : items) EXPECT_FALSE(repo().objects().chains().versions_of(item.key)) << item.key;
}

}  // namespace
}  // namespace ptm

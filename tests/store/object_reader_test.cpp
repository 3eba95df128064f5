/*
 * Exercises how a version's content is rebuilt from its key's chain: a full copy is decompressed,
 * and each patch above it is applied in turn. Tests store versions through put_object or plant
 * them by hand, damage a file or a record, and check which error comes back and what it names. The
 * same walk is tried through read_object, through read_object_cached with a small RebuiltCache,
 * and through read_object_memo with a memo shared by threads. Content is compared with its hash
 * while a VerifyScope set to true is alive; without one, a swapped file reads as good.
 */
#include "store/object_reader.h"

#include <gtest/gtest.h>
#include <tbb/parallel_for.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "records/chain_shard_file.h"
#include "foundation/cpu_pool.h"
#include "foundation/zstd_frame.h"
#include "object_test_support.h"
#include "store/binary_patch.h"
#include "store/loose_objects.h"
#include "store/object_key.h"
#include "store/object_store.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKey = "kra:cat.kra:entry:maindoc.xml";

// Gives content the form of a stored full copy, so that planted files are decoded like those
// put_object writes.
Bytes frame_of(ByteView content) { return *zstd_compress(content, 3); }

// Little-endian 64-bit value, as zstd and patch headers hold their sizes.
void put_u64(Bytes& out, uint64_t v) {
  // The lowest byte goes first: 0x0102 becomes 02 01 and then six zero bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

class ObjectReaderTest : public ::testing::Test {
 protected:
  test::RepoDir dir_;
  Repository& repo() { return dir_.repo(); }

  // Stores a version by hand: its file under its name, then its record.
  void plant(std::string_view key, const ObjectVersion& v, ByteView stored) {
    const std::string name = stored_file_name(v);
    // A version whose name does not qualify is recorded without a file. For a name already on disk
    // the write keeps the old bytes, so damaging a stored file takes replace_file.
    if (is_stored_file_name(name)) {
      ASSERT_TRUE(write_loose_object(repo().objects().objects_dir(), name, stored).ok());
    }
    repo().objects().chains().record_version(ObjectKey(key), v);
  }
  ContentHash plant_full(std::string_view key, ByteView content) {
    // The hash is taken from the content before compression, since that is what verification
    // compares. No base and depth 0 mark a full copy.
    const ContentHash h = content_hash(content);
    plant(key, {h, std::nullopt, 0}, frame_of(content));
    return h;
  }
  void replace_file(const std::string& name, ByteView bytes) { test::write_all(dir_.loose(name), bytes); }

  // A chain of `versions` contents of one key, each a small change of the one before; put_object
  // stores the first in full and the others as patches.
  std::vector<Bytes> store_chain(std::string_view key, size_t versions, uint64_t seed) {
    // The first content has the smallest size that is still patched; anything shorter would make
    // every version a full copy and leave no chain of patches to test.
    std::vector<Bytes> contents{test::random_bytes(kMinDeltaSize, seed)};
    while (contents.size() < versions)
      contents.push_back(test::touched(contents.back(), contents.size() * 997, seed + contents.size()));
    for (const auto& c : contents) EXPECT_TRUE(put_object(repo(), key, c).ok());
    return contents;
  }
};

TEST_F(ObjectReaderTest, AKeyWithoutAChainIsNotTracked) {
  const auto read = read_object(repo(), kKey, std::string(64, 'a'));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(core_error_message(read.error()), "file not tracked: " + std::string(kKey));
}

// The chain went with a shard file that could not be loaded: that file is the cause, not the key.
TEST_F(ObjectReaderTest, AChainLostWithItsShardFileNamesTheFile) {
  const fs::path shard = shard_file_path(repo().objects().chains().chains_dir(), shard_key_of(kKey));
  struct Case {
    const char* name;
    void (*make)(const fs::path& shard);
    const char* why;
  };
  // The link leads to a device that yields zeros without end, so a loader that simply read to the
  // end of the file would never return.
  const Case cases[] = {
      {"link", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }, "couldn't be read"},
      {"folder", [](const fs::path& at) { fs::create_directory(at); }, "couldn't be read"},
      {"garbage", [](const fs::path& at) { test::write_all(at, "not a shard"); }, "couldn't be decoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all takes away the link itself and not its target, and also clears the folder of the
    // case before.
    fs::remove_all(shard);
    c.make(shard);
    // A new Repository has to load the shard file from disk, where chains already held in memory
    // could hide the damage.
    Repository fresh(repo().repo_dir());
    const auto read = read_object(fresh, kKey, std::string(64, 'a'));
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind(), CoreError::HistoryDamaged);
    EXPECT_EQ(read.error().text(), "chains/" + shard.filename().string() + " " + c.why);
  }
}

TEST_F(ObjectReaderTest, AHashOutsideTheKeysChainIsMissingEvenWhenAnotherKeyHoldsIt) {
  plant_full(kKey, as_bytes("mine"));
  // The file of this hash does exist in objects/, but the lookup goes through the chain of the key
  // asked for. The message therefore names key and hash, not a file.
  const ContentHash other = plant_full("kra:cat.kra:entry:other", as_bytes("theirs"));
  const auto read = read_object(repo(), kKey, other);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(core_error_message(read.error()),
            "stored object missing from objects/: " + std::string(kKey) + "@" + other);
}

TEST_F(ObjectReaderTest, APatchWhoseBaseFileIsGoneNamesTheBasesFile) {
  const auto contents = store_chain(kKey, 2, 1);
  const ContentHash base = content_hash(contents[0]);
  // Makes sure that the second version really is a patch on the first; if it were a full copy,
  // removing the base would change nothing.
  ASSERT_EQ(repo().objects().chains().versions_of(kKey)->back().base, base);
  fs::remove(dir_.loose(base + ".full"));
  const auto read = read_object(repo(), kKey, content_hash(contents[1]));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(core_error_message(read.error()), "stored object missing from objects/: " + base + ".full");
}

TEST_F(ObjectReaderTest, ASwappedFileIsCorruptOnlyWhenReadsAreVerified) {
  const ContentHash h = plant_full(kKey, as_bytes("the real content"));
  // The new file is a valid frame, so decompression succeeds and just the digest can tell the
  // difference.
  replace_file(h + ".full", frame_of(as_bytes("something else")));

  auto read = read_object(repo(), kKey, h);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, to_bytes("something else"));

  // The scope lasts to the end of the test, so the same read is now checked.
  const VerifyScope verified(repo().objects(), true);
  read = read_object(repo(), kKey, h);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(core_error_message(read.error()), "corrupted stored object: " + std::string(kKey) + "@" + h);
}

TEST_F(ObjectReaderTest, VerificationChecksEveryLevelAndReportsTheLowestBadOne) {
  const auto contents = store_chain(kKey, 3, 2);
  // With the bottom copy changed, the two versions built on it come out wrong as well. The error
  // has to name the base, where the damage lies, and not the version asked for.
  const ContentHash base = content_hash(contents[0]);
  // Same length, so the patches above still apply and only the digest tells.
  replace_file(base + ".full", frame_of(test::touched(contents[0], 10, 99)));
  const VerifyScope verified(repo().objects(), true);
  const auto read = read_object(repo(), kKey, content_hash(contents[2]));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(core_error_message(read.error()), "corrupted stored object: " + std::string(kKey) + "@" + base);
}

struct DamagedCase {
  const char* what;
  bool patch;  // stored as a patch on a full copy, else as the full copy
  Bytes stored;
};

std::vector<DamagedCase> damaged_cases() {
  const Bytes content = test::random_bytes(5000, 3);
  const Bytes good_frame = frame_of(content);
  Bytes claims_too_much = {0x28, 0xB5, 0x2F, 0xFD, 0xE0};  // one segment, an 8-byte content size
  // One byte over the limit, so the claim in the header is enough to refuse the frame.
  put_u64(claims_too_much, kMaxObjectBytes + 1);
  claims_too_much.insert(claims_too_much.end(), {0x01, 0x00, 0x00});  // one empty last raw block
  const Bytes good_patch = *build_patch(content, test::touched(content, 100, 4));
  // The size of the patched result sits in bytes 24 to 31. The first 24 bytes are kept, those
  // eight replaced, and the rest is copied from byte 32 on, so nothing but the claim changes.
  Bytes patch_too_long = good_patch;
  patch_too_long.resize(24);
  put_u64(patch_too_long, kMaxObjectBytes + 1);
  patch_too_long.insert(patch_too_long.end(), good_patch.begin() + 32, good_patch.end());
  return {
      {"garbage full copy", false, to_bytes("not a zstd frame at all")},
      {"empty full copy", false, {}},
      {"cut-short frame", false, Bytes(good_frame.begin(), good_frame.begin() + good_frame.size() / 2)},
      {"frame claiming more than an object may hold", false, claims_too_much},
      {"garbage patch", true, to_bytes("BSDIFF40 but nothing sensible after it")},
      {"cut-short patch", true, Bytes(good_patch.begin(), good_patch.end() - 10)},
      {"patch claiming more than an object may hold", true, patch_too_long},
  };
}

TEST_F(ObjectReaderTest, DamagedStoredFilesAreIoErrors) {
  // Must stay equal to the content in damaged_cases, same length and seed, because the patches
  // there were built against it.
  const Bytes base = test::random_bytes(5000, 3);
  int n = 0;
  for (const auto& c : damaged_cases()) {
    const std::string key = "kra:cat.kra:entry:" + std::to_string(n++);
    // A hash of its own per case, so that every case has its own file.
    const ContentHash h = content_hash(as_bytes(key));
    if (c.patch) {
      // The patch cases share this base content and so one file. Planting it again succeeds
      // without writing and gives each key its own record of the base.
      const ContentHash b = plant_full(key, base);
      plant(key, {h, b, 1}, c.stored);
    } else {
      plant(key, {h, std::nullopt, 0}, c.stored);
    }
    const auto read = read_object(repo(), key, h);
    ASSERT_FALSE(read.ok()) << c.what;
    // The hashes here do not belong to any stored content, but no VerifyScope is active, so the
    // error comes from decoding: Io, not CorruptObject.
    EXPECT_TRUE(read.error().is(CoreError::Io)) << c.what << ": " << core_error_message(read.error());
  }
}

// A frame without a declared size that inflates past the object limit: the decoder must stop at the
// limit instead of growing without end. Decoding it costs about 2 GiB of memory.
TEST_F(ObjectReaderTest, AFrameInflatingPastTheLimitIsRefused) {
  if (!std::getenv("PTM_SLOW_TESTS")) GTEST_SKIP() << "set PTM_SLOW_TESTS=1";
  Bytes bomb = {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x38};  // no content size; a 128 KiB window
  constexpr uint32_t kBlock = 128 << 10;
  // The division rounds down and one block is added, so the total always passes the limit, by one
  // block at most. The file itself stays small: each GiB of output takes 8192 blocks of four
  // bytes, 32 KiB.
  const uint64_t blocks = kMaxObjectBytes / kBlock + 1;
  for (uint64_t i = 0; i < blocks; ++i) {
    // The size is shifted past three low bits that hold the block type and the last-block flag.
    // 128 KiB gives 0x100002, stored as 02 00 10 and followed by the byte to repeat; the last
    // block has 0x100003.
    const uint32_t header = (kBlock << 3) | (1 << 1) | (i + 1 == blocks ? 1 : 0);  // an RLE block
    bomb.insert(bomb.end(), {static_cast<uint8_t>(header), static_cast<uint8_t>(header >> 8),
                             static_cast<uint8_t>(header >> 16), 0x00});
  }
  const ContentHash h(64, 'b');
  plant(kKey, {h, std::nullopt, 0}, bomb);
  const auto read = read_object(repo(), kKey, h);
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(read.error().is(CoreError::Io));
}

TEST_F(ObjectReaderTest, HashTextsThatAreNotHashesNeverBecomePaths) {
  // "../secret" would lie at objects/../../secret.full, beside the repository folder.
  const Bytes secret = frame_of(as_bytes("outside"));
  test::write_all(dir_.root() / "secret.full", secret);
  const std::string upper(64, 'A');
  // Both planted files hold valid frames, so a reader that built a path from the bad hash would
  // succeed and fail the test.
  fs::create_directories(repo().objects().objects_dir() / "AA");
  test::write_all(repo().objects().objects_dir() / "AA" / (upper + ".full"), secret);
  const ContentHash good = content_hash(as_bytes("x"));

  struct Case {
    const char* what;
    Chain chain;
    std::string read;
  };
  const Case cases[] = {
      {"a climbing hash", {{"../secret", std::nullopt, 0}}, "../secret"},
      {"a climbing base", {{"../secret", std::nullopt, 0}, {good, "../secret", 1}}, good},
      {"an upper-case hash", {{upper, std::nullopt, 0}}, upper},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string key = "kra:cat.kra:entry:" + std::to_string(n++);
    // The versions are recorded directly, because the chain must hold the bad texts while no file
    // is written for them.
    for (const auto& v : c.chain) repo().objects().chains().record_version(key, v);
    const auto read = read_object(repo(), key, c.read);
    ASSERT_FALSE(read.ok()) << c.what;
    EXPECT_TRUE(read.error().is(CoreError::ObjectMissing)) << c.what << ": " << core_error_message(read.error());
    RebuiltCache cache;
    EXPECT_FALSE(read_object_cached(repo(), key, c.read, cache).ok()) << c.what;
  }
}

TEST_F(ObjectReaderTest, BaseLinksGoingRoundInACircleAreCorrupt) {
  const ContentHash a(64, 'a'), b(64, 'b');
  // Both patch files exist, so nothing is missing, and their bytes are no real patch, so decoding
  // them would give Io. CorruptObject shows that the circle is noticed before any patch is
  // applied.
  plant(kKey, {a, b, 1}, as_bytes("patch"));
  plant(kKey, {b, a, 1}, as_bytes("patch"));
  const auto read = read_object(repo(), kKey, a);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(core_error_message(read.error()), "corrupted stored object: " + std::string(kKey) + "@" + a);
  RebuiltCache cache;
  const auto cached = read_object_cached(repo(), kKey, a, cache);
  ASSERT_FALSE(cached.ok());
  EXPECT_TRUE(cached.error().is(CoreError::CorruptObject));
}

// Lists the hashes in the order of the entries, from the one used longest ago to the latest.
std::vector<ContentHash> cached_hashes(const RebuiltCache& cache) {
  std::vector<ContentHash> out;
  for (const auto& e : cache.entries) out.push_back(e.first);
  return out;
}

TEST_F(ObjectReaderTest, TheCacheKeepsTheFourBasesUsedMostRecently) {
  std::vector<ContentHash> bases;
  RebuiltCache cache;
  // Each round uses a key of its own and reads a version with one base below it, so it adds one
  // base to the cache.
  for (int i = 0; i < 5; ++i) {
    const std::string key = "kra:cat.kra:entry:" + std::to_string(i);
    const auto contents = store_chain(key, 2, 10 + i);
    bases.push_back(content_hash(contents[0]));
    const auto read = read_object_cached(repo(), key, content_hash(contents[1]), cache);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(**read, contents[1]);
  }
  // The newest versions are bases of nothing and are not kept; the first base made way for the fifth.
  EXPECT_EQ(cached_hashes(cache), (std::vector<ContentHash>{bases[1], bases[2], bases[3], bases[4]}));

  // Reading a base that is already cached moves it to the end: 1, 2, 3, 4 becomes 1, 3, 4, 2, and
  // nothing is dropped.
  ASSERT_TRUE(read_object_cached(repo(), "kra:cat.kra:entry:2", bases[2], cache).ok());
  EXPECT_EQ(cached_hashes(cache), (std::vector<ContentHash>{bases[1], bases[3], bases[4], bases[2]}));
}

TEST_F(ObjectReaderTest, ACacheHitIsReturnedAsCachedWithoutVerification) {
  const ContentHash h = plant_full(kKey, as_bytes("stored"));
  RebuiltCache cache;
  // The cached bytes differ from the stored ones on purpose, to show where the answer came from. A
  // caller of remember_rebuilt must itself see to it that content and hash belong together.
  remember_rebuilt(cache, h, std::make_shared<const Bytes>(to_bytes("cached")));
  const VerifyScope verified(repo().objects(), true);
  const auto read = read_object_cached(repo(), kKey, h, cache);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(**read, to_bytes("cached"));
}

TEST_F(ObjectReaderTest, AWalkFromOldestToNewestTakesEachBaseFromTheCache) {
  const auto contents = store_chain(kKey, 6, 20);
  const auto chain = *repo().objects().chains().versions_of(kKey);
  // Depth 5 means that the six versions form one run, a full copy and five patches, so no later
  // full copy makes the cache needless.
  ASSERT_EQ(chain.back().depth, 5u);
  const VerifyScope verified(repo().objects(), true);
  RebuiltCache cache;
  for (size_t i = 0; i < contents.size(); ++i) {
    // For example, version 3 is a patch on version 2, whose file is gone by then. It can be
    // rebuilt because the read of version 2 left that content in the cache.
    const auto read = read_object_cached(repo(), kKey, chain[i].hash, cache);
    ASSERT_TRUE(read.ok()) << i << ": " << core_error_message(read.error());
    EXPECT_EQ(**read, contents[i]);
    // Every later read needs only its own file and the cached version below it.
    fs::remove(dir_.loose(stored_file_name(chain[i])));
  }
}

TEST_F(ObjectReaderTest, TheMemoServesManyThreadsWithOneEntryAndKeepsNoFailure) {
  const auto contents = store_chain(kKey, 3, 30);
  const ContentHash h = content_hash(contents[2]);
  ObjectMemo memo;
  std::vector<SharedBytes> got(64);
  // Not vector<bool>: that packs its elements into shared bytes, and threads writing neighbouring
  // ones would race. Here each task writes its own char.
  std::vector<char> ok(64);
  cpu_pool()->run([&] {
    tbb::parallel_for(size_t{0}, got.size(), [&](size_t i) {
      auto read = read_object_memo(memo, repo(), kKey, h);
      ok[i] = read.ok();
      if (read) got[i] = *read;
    });
  });
  // The checks wait until the pool is done, since an ASSERT inside the lambda would leave just
  // that one task and not the test.
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_TRUE(ok[i]);
    EXPECT_EQ(*got[i], contents[2]);
  }
  EXPECT_EQ(memo.size(), 1u);

  // A failed read leaves no entry behind, so a later call for the same hash is not answered with
  // the old failure.
  EXPECT_FALSE(read_object_memo(memo, repo(), kKey, std::string(64, 'e')).ok());
  EXPECT_EQ(memo.size(), 1u);
}

}  // namespace
}  // namespace ptm

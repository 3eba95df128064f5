/*
 * Checks the pack format and its index against packs assembled byte by byte here, so a change in
 * write_pack or open_pack cannot hide behind a matching change in the other. The helpers build an
 * entry list, compress it and wrap it into a whole file; tests then either compare write_pack's
 * output with it or drop it into the pack folder for the readers. Positions in an entry list count
 * from the first body byte, while open_pack and the indexes give positions in the file. A fixture
 * owns one PackIndexCache, and it learns of packs through write_pack or by loading the folder, so
 * a pack placed by hand after the first load stays unknown until the index is forgotten.
 */
#include "store/pack_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <tbb/parallel_for.h>
#include <unistd.h>
#include <zstd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/content_hash.h"
#include "foundation/cpu_pool.h"
#include "support/test_support.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;

// Low byte first whatever the machine's own byte order: 0x01020304 becomes 04 03 02 01.
void put_u32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Compresses into a buffer of the worst-case size, then cuts it to the size zstd returns. Level 1
// has to agree with write_pack, because the exact-layout test compares the compressed index byte
// for byte and derives the file name from its hash.
Bytes frame(ByteView content) {
  Bytes out(ZSTD_compressBound(content.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), content.data(), content.size(), 1));
  return out;
}

// Lays out the index before compression: an 8-byte count, then for each entry an 8-byte name
// length, the name, an 8-byte offset and a 4-byte length. Nothing is checked, so a test can
// describe overlapping, oversized or impossible entries.
Bytes entry_list(const std::vector<PackEntryInfo>& entries) {
  Bytes out;
  put_u64(out, entries.size());
  for (const auto& e : entries) {
    put_u64(out, e.name.size());
    append(out, as_bytes(e.name));
    put_u64(out, e.offset);
    put_u32(out, e.length);
  }
  return out;
}

// A pack put together by hand: its compressed index, and a body length that may differ from the bodies.
struct HandPack {
  Bytes index;
  Bytes bytes;
};
// The parts are 5 bytes of magic, 4 of compressed index length, the index, 8 of body length and
// the bodies. With an index of L bytes the first body therefore starts at 5 + 4 + L + 8 = 17 + L,
// the base the tests below add to relative offsets.
HandPack hand_pack(ByteView list, ByteView bodies, uint64_t body_length) {
  HandPack p{frame(list), to_bytes("PTMP2")};
  put_u32(p.bytes, static_cast<uint32_t>(p.index.size()));
  append(p.bytes, p.index);
  put_u64(p.bytes, body_length);
  append(p.bytes, bodies);
  return p;
}

// 64 characters and a suffix, the same shape as content_hash(...) + ".full" used for real bodies
// below.
std::string name_of(char c) { return std::string(64, c) + ".full"; }
// Names that outlive the items viewing them.
const std::string kNameA = name_of('a'), kNameB = name_of('b');

class PackFileTest : public ::testing::Test {
 protected:
  // Only the path is formed; the folder is not created, so tests can check what happens while it
  // is absent. dir_ must stay declared before objects_, since members are initialised in
  // declaration order and this path is built from dir_.
  PackFileTest() : objects_(dir_ / "objects") {}

  fs::path pack_dir() const { return pack_folder(objects_); }
  // Bypasses cache_, which is what lets a test stage a pack the cache has not been told about.
  fs::path put_pack(const std::string& file, ByteView bytes) {
    fs::create_directories(pack_dir());
    test::write_all(pack_dir() / file, bytes);
    return pack_dir() / file;
  }
  // The descriptor closes on return, which is fine because the result holds names and numbers and
  // reads no bodies later.
  std::optional<std::vector<PackEntryInfo>> open_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return open_pack(fd.get());
  }

  test::TempDir dir_;
  fs::path objects_;
  PackIndexCache cache_;
};

TEST_F(PackFileTest, WritesTheExactLayout) {
  const Bytes a = to_bytes("first body"), b = to_bytes("second");
  const PackItem items[] = {{kNameA, a}, {kNameB, b}};
  ASSERT_TRUE(write_pack(cache_, objects_, items).ok());

  // Offsets are relative here: the first body is 10 bytes long, so the second starts at 10 and the
  // body length is 10 + 6 = 16.
  const Bytes list = entry_list({{name_of('a'), 0, 10}, {name_of('b'), 10, 6}});
  Bytes bodies = a;
  append(bodies, b);
  const HandPack expected = hand_pack(list, bodies, 16);
  // A pack is named after the hash of its compressed index, not of its bodies. The .tmp check
  // below makes sure the temporary file was renamed or removed.
  const fs::path path = pack_dir() / (content_hash(expected.index) + ".pack");
  EXPECT_EQ(test::read_all(path), expected.bytes);
  EXPECT_FALSE(fs::exists(pack_dir() / (content_hash(expected.index) + ".tmp")));

  // The same two entries come back from open_pack with the base added, so callers can read
  // straight from the file without knowing L.
  const uint64_t base = 17 + expected.index.size();
  const std::vector<PackEntryInfo> absolute = {{name_of('a'), base, 10}, {name_of('b'), base + 10, 6}};
  EXPECT_EQ(open_file(path), absolute);
}

TEST_F(PackFileTest, PacksRunningOffsetsAndReadsEveryEntryBack) {
  std::vector<Bytes> bodies;
  std::vector<PackItem> items;
  std::vector<std::string> names;
  for (int i = 0; i < 32; ++i) {
    // Sizes grow by 37 from 100, so the offsets run 0, 100, 237 and so on. Unequal sizes expose an
    // offset computed from the wrong entry, and the differing fill bytes expose a read from the
    // wrong place.
    bodies.push_back(Bytes(static_cast<size_t>(100 + 37 * i), static_cast<uint8_t>(i)));
    names.push_back(content_hash(bodies.back()) + ".full");
  }
  // Filled in a second loop because the items view the names and bodies; growing those vectors
  // while views exist could move what they point at.
  for (int i = 0; i < 32; ++i) items.push_back({names[i], bodies[i]});
  ASSERT_TRUE(write_pack(cache_, objects_, items).ok());

  const auto entries = pack_index_entries(items);
  ASSERT_TRUE(entries.ok());
  uint64_t expected_offset = 0, total = 0;
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ((*entries)[i].offset, expected_offset);
    expected_offset += bodies[i].size();
    total += bodies[i].size();
  }
  const auto listing = std::vector<fs::directory_entry>(fs::directory_iterator(pack_dir()), {});
  ASSERT_EQ(listing.size(), 1u);
  const auto index = cache_.pack_index(objects_);
  ASSERT_EQ(index->size(), 32u);
  // The first body has relative offset 0, so its absolute offset is the base, 17 + L, without this
  // test having to know L.
  const uint64_t base = index->at(names[0]).offset;
  EXPECT_EQ(fs::file_size(listing[0].path()), base + total) << "17 + L + B";
  for (int i = 0; i < 32; ++i) {
    const auto bytes = read_pack_entry(index->at(names[i]));
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(*bytes, bodies[i]);
  }
}

TEST_F(PackFileTest, WritingTheSameListAgainOnlyRegistersIt) {
  const Bytes a = to_bytes("aaaa");
  const PackItem items[] = {{kNameA, a}};
  ASSERT_TRUE(write_pack(cache_, objects_, items).ok());
  // The same items give the same index, hence the same file name, so both writes aim at this path.
  const fs::path path = fs::directory_iterator(pack_dir())->path();
  struct stat first {};
  ::stat(path.c_str(), &first);

  // A separate cache knows nothing of the first write, so the entry found in it at the end must
  // come from registering or loading the existing file.
  PackIndexCache fresh;
  ASSERT_TRUE(write_pack(fresh, objects_, items).ok());
  struct stat second {};
  ::stat(path.c_str(), &second);
  // Writing a temporary file and renaming it over the old one would give the path a new inode.
  EXPECT_EQ(first.st_ino, second.st_ino) << "not written again";
  EXPECT_EQ(fresh.pack_index(objects_)->count(name_of('a')), 1u);
}

TEST_F(PackFileTest, RefusesAnEntryTooBigToPackBeforeWritingAnything) {
  // One more than the largest value a 4-byte entry length can hold, 4294967295.
  constexpr size_t kTooBig = size_t{1} << 32;
  // Untouched anonymous pages cost nothing, so the oversized item needs no real memory.
  const Bytes x = to_bytes("x");
  void* big = ::mmap(nullptr, kTooBig, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(big, MAP_FAILED);
  // The valid item comes first on purpose: a writer that checked each length only on reaching it
  // would already have started the pack.
  const PackItem items[] = {{kNameA, x}, {kNameB, ByteView(static_cast<uint8_t*>(big), kTooBig)}};
  const auto st = write_pack(cache_, objects_, items);
  ::munmap(big, kTooBig);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(core_error_message(st.error()), "corrupted repository index: 4294967296-byte object is too big to pack");
  // Even the folder is missing, so the lengths are checked before anything is created on disk.
  EXPECT_FALSE(fs::exists(pack_dir()));
}

TEST_F(PackFileTest, PacksAnEntryOfTheLargestLength) {
  if (!std::getenv("PTM_SLOW_TESTS")) GTEST_SKIP() << "writes 4 GiB; set PTM_SLOW_TESTS=1";
  // 2^32 - 1, the last length that fits the 4-byte field and the neighbour of the refused size
  // above.
  constexpr size_t kLargest = (size_t{1} << 32) - 1;
  void* big = ::mmap(nullptr, kLargest, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(big, MAP_FAILED);
  // Read in 2 MiB pages of zeros, the write faults a thousand times instead of a million.
  (void)::madvise(big, kLargest, MADV_HUGEPAGE);
  const PackItem items[] = {{kNameA, ByteView(static_cast<uint8_t*>(big), kLargest)}};
  const auto st = write_pack(cache_, objects_, items);
  ::munmap(big, kLargest);
  ASSERT_TRUE(st.ok()) << core_error_message(st.error());
  EXPECT_EQ(cache_.pack_index(objects_)->at(name_of('a')).length, kLargest);
}

TEST_F(PackFileTest, DoesNotIndexPacksThatAreDamaged) {
  const Bytes body = to_bytes("0123456789");
  const Bytes list = entry_list({{name_of('a'), 0, 10}});
  const HandPack good = hand_pack(list, body, 10);
  // Shows that the undamaged bytes open, so each refusal below is due to the single change made to
  // them.
  ASSERT_TRUE(open_file(put_pack("good.pack", good.bytes)).has_value());

  Bytes huge_count;
  // The list ends right after this count. A reader has to compare the count with the bytes that
  // are left before reserving room for that many entries.
  put_u64(huge_count, ~uint64_t{0});
  Bytes bad_name = list;
  // Offset 16 follows the 8-byte count and the 8-byte name length.
  bad_name[16] = 0xFF;  // first byte of the name
  Bytes overflowing;
  put_u64(overflowing, 1);
  put_u64(overflowing, 1);
  overflowing.push_back('x');
  // Offset 2^64 - 4 plus length 1 still fits in 64 bits. It is adding the start of the bodies, at
  // least 17, that wraps round, so the sum has to be checked with the base included.
  put_u64(overflowing, ~uint64_t{0} - 3);
  put_u32(overflowing, 1);
  Bytes wrong_magic = good.bytes;
  wrong_magic[4] = '1';
  Bytes long_by_one = good.bytes;
  long_by_one.push_back(0);
  Bytes claims_index = good.bytes;
  // Bytes 5 to 8 hold the index length, low byte first, so changing byte 8 raises it to at least
  // 0x7F000000.
  claims_index[8] = 0x7F;  // index length far past the end of the file

  struct Case {
    const char* what;
    Bytes file;
  };
  // The truncated cases stop at different stages: 5 bytes end before the index length, 9 bytes end
  // just after it, and cutting 6 bytes leaves 4 of the 10 body bytes. A file one byte too long is
  // refused as well, so the body length must match exactly.
  const Case cases[] = {
      {"wrong magic", wrong_magic},
      {"one byte long", long_by_one},
      {"one byte short", Bytes(good.bytes.begin(), good.bytes.end() - 1)},
      {"cut inside the bodies", Bytes(good.bytes.begin(), good.bytes.end() - 6)},
      {"header only", Bytes(good.bytes.begin(), good.bytes.begin() + 9)},
      {"shorter than a header", to_bytes("PTMP2")},
      {"index length past the end", claims_index},
      {"index not zstd", [] {
         // The header and lengths agree with the file's size here, so only decompression can
         // reject it.
         Bytes b = to_bytes("PTMP2");
         put_u32(b, 4);
         append(b, to_bytes("junk"));
         put_u64(b, 0);
         return b;
       }()},
      {"entry count of 2^64-1", hand_pack(huge_count, {}, 0).bytes},
      {"name not UTF-8", hand_pack(bad_name, body, 10).bytes},
      {"offset that overflows", hand_pack(overflowing, Bytes(1, 0), 1).bytes},
  };
  for (const auto& c : cases) {
    // The damaged files stay in the folder beside good.pack, so the load after the loop also shows
    // that they do not stop a good pack from being indexed.
    const fs::path path = put_pack(std::string(c.what) + ".pack", c.file);
    EXPECT_FALSE(open_file(path).has_value()) << c.what;
  }
  const auto index = load_pack_index(objects_);
  ASSERT_EQ(index.size(), 1u) << "only the good pack is indexed";
  EXPECT_EQ(index.at(name_of('a')).pack->path, pack_dir() / "good.pack");
}

TEST_F(PackFileTest, IndexesOnlyPackFilesAndLaterPacksWin) {
  EXPECT_TRUE(load_pack_index(objects_).empty()) << "no pack folder";
  const Bytes one = to_bytes("one"), two = to_bytes("two");
  const Bytes list = entry_list({{name_of('a'), 0, 3}});
  // Each holds a valid pack, so only its name can exclude it. A bare ".pack" counts as a name
  // without an extension, and the match is case-sensitive.
  for (const char* ignored : {".pack", "a.pack.tmp", "b.PACK", "c"}) put_pack(ignored, hand_pack(list, one, 3).bytes);
  EXPECT_TRUE(load_pack_index(objects_).empty());

  // b.pack is written first, so it wins by name order and not by being the newer file.
  put_pack("b.pack", hand_pack(list, two, 3).bytes);
  put_pack("a.pack", hand_pack(list, one, 3).bytes);
  const auto index = load_pack_index(objects_);
  EXPECT_EQ(*read_pack_entry(index.at(name_of('a'))), two) << "b.pack comes after a.pack";
}

TEST_F(PackFileTest, ReportsEntriesThatRunPastTheEnd) {
  // The total matches, so the pack is indexed, but the second entry claims more than there is.
  const Bytes list = entry_list({{name_of('a'), 0, 4}, {name_of('b'), 4, 100}});
  const HandPack pack = hand_pack(list, to_bytes("abcdefgh"), 8);
  const fs::path path = put_pack("p.pack", pack.bytes);
  const auto index = load_pack_index(objects_);
  ASSERT_EQ(index.size(), 2u);
  const uint64_t base = 17 + pack.index.size();

  // Entry b starts at base + 4 and only 4 of its 100 bytes exist. The error gives that position,
  // then the number of bytes available.
  const auto short_read = read_pack_entry(index.at(name_of('b')));
  ASSERT_FALSE(short_read.ok());
  EXPECT_TRUE(short_read.error().is(CoreError::ObjectMissing));
  EXPECT_EQ(core_error_message(short_read.error()),
            "stored object missing from objects/: " + path.string() + " truncated at " + std::to_string(base + 4) + "+4");

  // A pack that shrinks after it was opened.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(base + 2)), 0);
  // The index still holds the open file and the old length of 4, but the file now ends 2 bytes
  // after the base, so the size has to be found at read time.
  const auto shrunk = read_pack_entry(index.at(name_of('a')));
  ASSERT_FALSE(shrunk.ok());
  EXPECT_EQ(core_error_message(shrunk.error()),
            "stored object missing from objects/: " + path.string() + " truncated at " + std::to_string(base) + "+2");

  // A claimed length of 4 GiB is answered from the file's size, not by setting 4 GiB aside.
  const auto claimed = read_pack_entry(index.at(name_of('a')).pack->fd.get(), path, base, 0xFFFFFFFFu);
  ASSERT_FALSE(claimed.ok());
  EXPECT_TRUE(claimed.error().is(CoreError::ObjectMissing));
}

TEST_F(PackFileTest, CachesTheIndexAndKeepsEveryReadersView) {
  const Bytes a = to_bytes("a-body"), b = to_bytes("b-body"), c = to_bytes("c-body");
  const PackItem first[] = {{kNameA, a}};
  ASSERT_TRUE(write_pack(cache_, objects_, first).ok());  // empty cache: loads the folder
  const auto view = cache_.pack_index(objects_);
  // Compares the returned pointers, not the contents: a second call hands out the same index.
  EXPECT_EQ(view, cache_.pack_index(objects_)) << "built once";
  ASSERT_EQ(view->size(), 1u);

  // A pack that appears behind the cache's back is not seen until the index is forgotten.
  put_pack("outside.pack", hand_pack(entry_list({{name_of('c'), 0, 6}}), c, 6).bytes);
  const PackItem second[] = {{kNameB, b}};
  ASSERT_TRUE(write_pack(cache_, objects_, second).ok());
  const auto grown = cache_.pack_index(objects_);
  // Two and not three: the write adds its own entries to the cached index without scanning the
  // folder, so outside.pack is still unseen.
  EXPECT_EQ(grown->size(), 2u);
  EXPECT_EQ(*read_pack_entry(grown->at(name_of('b'))), b);
  EXPECT_EQ(view->size(), 1u) << "an earlier reader's view does not change";
  EXPECT_EQ(*read_pack_entry(view->at(name_of('a'))), a);

  // The next request loads the folder from disk again and so finds all three packs.
  cache_.forget_pack_index();
  EXPECT_EQ(cache_.pack_index(objects_)->size(), 3u);
}

TEST_F(PackFileTest, WalksLiveEntriesInIndexOrderUntilTheFirstError) {
  // The body total of 8 is right, so the pack opens although z claims 50 bytes at offset 6, where
  // only 2 remain.
  const Bytes list = entry_list({{"x", 0, 2}, {"dead", 2, 2}, {"y", 4, 2}, {"z", 6, 50}});
  const HandPack pack = hand_pack(list, to_bytes("xxddyyzz"), 8);
  const fs::path path = put_pack("p.pack", pack.bytes);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const auto entries = open_pack(fd.get());
  ASSERT_TRUE(entries.has_value());
  std::vector<std::string> seen;
  const auto st = live_pack_entries(
      *entries, [](std::string_view n) { return n != "dead"; }, fd.get(), path,
      [&](const std::string& name, Bytes bytes) {
        seen.push_back(name + "=" + std::string(as_text(bytes)));
        return Status{};
      });
  // dead is skipped without ending the walk, and the failing read of z ends it before the callback
  // is called for z. Entries already delivered are not taken back.
  EXPECT_EQ(seen, (std::vector<std::string>{"x=xx", "y=yy"}));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(CoreError::ObjectMissing));
}

TEST_F(PackFileTest, ServesManyThreadsFromOneOpenFile) {
  std::vector<Bytes> bodies;
  std::vector<std::string> names;
  std::vector<PackItem> items;
  for (int i = 0; i < 64; ++i) {
    bodies.push_back(Bytes(4096, static_cast<uint8_t>(i)));
    names.push_back(std::to_string(i));
  }
  // Short names such as "7" may sit inside the string objects themselves, so the items can be made
  // only once names has stopped growing.
  for (int i = 0; i < 64; ++i) items.push_back({names[i], bodies[i]});
  ASSERT_TRUE(write_pack(cache_, objects_, items).ok());
  std::atomic<int> wrong{0};
  cpu_pool()->run([&] {
    // 1024 reads, 16 for each entry, all through one shared cache and file descriptor. Fetching
    // the index inside the loop puts concurrent pack_index calls under test too.
    tbb::parallel_for(0, 64 * 16, [&](int k) {
      const int i = k % 64;
      const auto bytes = read_pack_entry(cache_.pack_index(objects_)->at(names[i]));
      // Mismatches and failed reads are only counted here; the assertion runs once after the pool
      // has finished.
      if (!bytes || *bytes != bodies[i]) ++wrong;
    });
  });
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace ptm

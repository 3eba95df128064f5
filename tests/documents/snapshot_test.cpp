/*
 * Tests storing a whole .kra document as objects plus a manifest, and reading it back. The walk
 * takes the archive's members in order, reuses entries of the previous manifest where the
 * directory shows no change, ingests the rest in batches and writes the manifest last; its content
 * hash is the version's id. Some tests use real fixtures and compare everything restored with the
 * archive. Others craft archives with false or damaged records to pin down when a batch closes,
 * which error wins and what is left in the store after a failure.
 */
#include "documents/snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "kra/composite_png.h"
#include "kra/kra_archive.h"
#include "kra/kra_test_support.h"
#include "snapshot_test_support.h"
#include "support/repository_access.h"
#include "support/test_env.h"

namespace ptm {
namespace {

using test::kDoc;
using test::read_stored;
using test::snapshot;
using test::stored_manifest;

// Has the form of a content hash but names nothing these tests store. Finding it in a new manifest
// proves that an entry was taken over without reading the member.
const std::string kFakeHash(64, 'f');

struct ArchiveMember {
  std::string name;
  Bytes bytes;
};

// Leaves out directories, as a snapshot does, so that index i here and in the manifest mean the
// same member.
std::vector<ArchiveMember> members_of(ByteView document) {
  auto archive = open_kra_archive(document);
  EXPECT_TRUE(archive);
  std::vector<ArchiveMember> out;
  for (uint64_t i = 0; i < archive->member_count(); ++i) {
    auto info = archive->member_info(i);
    if (info->is_directory()) continue;
    out.push_back({info->name, test::read_member(*archive, i)});
  }
  return out;
}

// Checks that the stored entry gives the member's bytes back: whole, tile by tile (decoded tiles
// against the decoded payloads) or as the composite's pixel rows.
void expect_member_restored(Repository& repo, const KraEntry& entry, const ArchiveMember& member,
                            const std::string& what) {
  // The ASSERTs in this helper return from the helper alone; the test that called it goes on to
  // the next member.
  EXPECT_EQ(entry.path(), member.name) << what;
  EXPECT_EQ(entry.size(), member.bytes.size()) << what;
  if (const auto* raw = std::get_if<KraEntry::Raw>(&entry.value)) {
    EXPECT_TRUE(read_stored(repo, entry_key(kDoc, raw->path), raw->blob) == member.bytes) << what;
  } else if (const auto* tiled = std::get_if<KraEntry::Tiled>(&entry.value)) {
    auto block = parse_tile_block(member.bytes);
    ASSERT_TRUE(block) << what;
    ASSERT_EQ(tiled->tiles.size(), block->tiles.size()) << what;
    EXPECT_EQ(tiled->header, block->header) << what;
    // Needed just for tiles stored decoded, so a header without a pixel size is an error only once
    // such a tile turns up.
    const auto n = tile_pixel_byte_count(block->header);
    for (size_t i = 0; i < tiled->tiles.size(); ++i) {
      const TileRef& ref = tiled->tiles[i];
      const TileData& tile = block->tiles[i];
      ASSERT_EQ(ref.x, tile.x) << what;
      ASSERT_EQ(ref.y, tile.y) << what;
      EXPECT_EQ(ref.compression, tile.compression) << what;
      const Bytes stored = read_stored(repo, tile_key(kDoc, tiled->path, ref.x, ref.y), ref.hash);
      // The flag tells what the object holds: decoded pixels if set, otherwise the payload exactly
      // as the block had it.
      if (ref.raw) {
        ASSERT_TRUE(n) << what;
        EXPECT_TRUE(stored == *decode_tile_payload(tile.data, *n)) << what << " tile " << i;
      } else {
        EXPECT_TRUE(stored == tile.data) << what << " tile " << i;
      }
    }
  } else {
    const auto& composite = std::get<KraEntry::CompositePng>(entry.value);
    const auto image = decode_composite_png(member.bytes);
    ASSERT_TRUE(image) << what;
    EXPECT_EQ(composite.pixels_hash, content_hash(image->pixels)) << what;
    // Worked out anew from the decoded size, so a missing, extra or misplaced tile shows up and
    // not merely a wrong hash.
    const auto origins = composite_tile_origins(image->width, image->height);
    ASSERT_EQ(composite.tiles.size(), origins.size()) << what;
    for (size_t i = 0; i < origins.size(); ++i) {
      const TileRef& ref = composite.tiles[i];
      EXPECT_TRUE(read_stored(repo, tile_key(kDoc, composite.path, ref.x, ref.y), ref.hash) ==
                  cut_composite_tile(*image, origins[i]))
          << what << " tile " << i;
    }
  }
}

struct FixtureRun {
  std::filesystem::path path;
  bool deltas;
};

// Each fixture runs once with tile deltas off, and the five named ones run a second time with them
// on.
std::vector<FixtureRun> fixture_runs() {
  std::vector<FixtureRun> runs;
  for (const auto& path : test::fixture_documents()) runs.push_back({path, false});
  // Decoded tiles of every pixel size, and tiles at negative positions.
  for (const char* name : {"basic-rgba8.kra", "graya8.kra", "rgba16.kra", "rgbaf32.kra", "edges.kra"})
    runs.push_back({test::fixture(name), true});
  return runs;
}

class SnapshotFixture : public ::testing::TestWithParam<FixtureRun> {};

TEST_P(SnapshotFixture, ReadsBackAndASecondSnapshotStoresNothing) {
  const auto& [path, deltas] = GetParam();
  const std::string what = path.filename().string();
  test::RepoDir dir;
  Repository& repo = dir.repo();
  // Set before the snapshot, since it decides in what form layer tiles are stored.
  test::records(repo).config.tile_pixel_deltas = deltas;
  const Bytes document = test::read_all(path);
  auto id = snapshot(repo, document);
  ASSERT_TRUE(id) << what << ": " << core_error_message(id.error());
  EXPECT_GT(repo.stored_bytes(), 0u);
  const KraManifest manifest = stored_manifest(repo, *id);
  // Parsing the stored manifest and writing it again must give the same bytes. The id is a hash of
  // those bytes, so a field lost on the way would change it.
  EXPECT_EQ(as_text(read_stored(repo, manifest_key(kDoc), *id)), as_text(kra_manifest_json(manifest))) << what;

  const auto members = members_of(document);
  ASSERT_EQ(manifest.entries.size(), members.size()) << what;
  size_t composites = 0, decoded_tiles = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    expect_member_restored(repo, manifest.entries[i], members[i], what);
    composites += std::holds_alternative<KraEntry::CompositePng>(manifest.entries[i].value);
    if (const auto* tiled = std::get_if<KraEntry::Tiled>(&manifest.entries[i].value))
      for (const auto& t : tiled->tiles) decoded_tiles += t.raw;
  }
  // Krita writes its composite as 8-bit RGBA without a profile, which is kept as tiles.
  EXPECT_EQ(composites, 1u) << what;
  // The setting alone decides: with it off no tile may be stored decoded, with it on at least one
  // must be.
  if (deltas) {
    EXPECT_GT(decoded_tiles, 0u) << what;
  } else {
    EXPECT_EQ(decoded_tiles, 0u) << what;
  }

  const uint64_t stored_before = repo.stored_bytes();
  // With its own manifest as the previous one, the same document must give the same id and add no
  // bytes, not even for the manifest.
  auto again = snapshot(repo, document, &manifest);
  ASSERT_TRUE(again) << what;
  EXPECT_EQ(*again, *id) << what;
  EXPECT_EQ(repo.stored_bytes(), stored_before) << what;
}

INSTANTIATE_TEST_SUITE_P(Documents, SnapshotFixture, ::testing::ValuesIn(fixture_runs()),
                         [](const ::testing::TestParamInfo<FixtureRun>& info) {
                           // The suffix keeps apart the two runs of one fixture, because names
                           // within a suite must be unique. GoogleTest allows only letters, digits
                           // and underscores in them.
                           std::string name = info.param.path.stem().string() + (info.param.deltas ? "_deltas" : "");
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// Every tile key of the manifest's tiled and composite entries, with its tile hash.
std::map<ObjectKey, ContentHash> tile_hashes(const KraManifest& manifest) {
  std::map<ObjectKey, ContentHash> out;
  for (const auto& entry : manifest.entries) {
    if (const auto* tiled = std::get_if<KraEntry::Tiled>(&entry.value))
      for (const auto& t : tiled->tiles) out[tile_key(kDoc, tiled->path, t.x, t.y)] = t.hash;
    if (const auto* c = std::get_if<KraEntry::CompositePng>(&entry.value))
      for (const auto& t : c->tiles) out[tile_key(kDoc, c->path, t.x, t.y)] = t.hash;
  }
  return out;
}

// The number of versions stored under the key, with 0 for a key that has none.
size_t chain_length(Repository& repo, const ObjectKey& key) {
  const auto chain = repo.objects().chains().versions_of(key);
  return chain ? chain->size() : 0;
}

// Repositories written by earlier builds must keep matching what this one stores: the same saves give
// the same version ids (which name every member's and tile's content) and the same stored bytes.
TEST(SnapshotKra, StoresTheSameObjectsAsEverForTheSameSaves) {
  struct Save {
    const char* fixture;
    std::string_view content_id;
    uint64_t stored_bytes;
  };
  // The order counts. Each document is stored on top of the one before, so the byte counts are
  // what each save adds: the second story version adds 22201 bytes because it shares most of its
  // content with the first.
  const Save saves[] = {
      {"sequence/story-v1.kra", "c5f997cc04c8124fbbe28045b3d27dedb1a41bf0a10f17d86e0582a296d6d2fd", 817356},
      {"sequence/story-v2.kra", "dab441fc95a5a1d14c21dc10c9a1290c4adedf50bebed89af036339e0d778eec", 22201},
      {"layers-mixed.kra", "bb7ac8216696aee0644c6afc244ae313ba2597bc90061bc3ce9fd58f27af50b2", 407488},
  };
  test::RepoDir dir;
  Repository& repo = dir.repo();
  // Empty for the first save, which therefore has nothing to reuse.
  std::optional<KraManifest> previous;
  for (const Save& save : saves) {
    SCOPED_TRACE(save.fixture);
    const uint64_t before = repo.stored_bytes();
    auto id = snapshot(repo, test::read_all(test::fixture(save.fixture)), previous ? &*previous : nullptr);
    ASSERT_TRUE(id) << core_error_message(id.error());
    EXPECT_EQ(*id, save.content_id);
    EXPECT_EQ(repo.stored_bytes() - before, save.stored_bytes);
    previous = stored_manifest(repo, *id);
  }
}

TEST(SnapshotKra, ASmallEditStoresOnlyWhatChanged) {
  test::RepoDir dir;
  Repository& repo = dir.repo();
  const Bytes v1 = test::read_all(test::fixture("sequence/story-v1.kra"));
  const Bytes v2 = test::read_all(test::fixture("sequence/story-v2.kra"));
  auto id1 = snapshot(repo, v1);
  ASSERT_TRUE(id1);
  const KraManifest m1 = stored_manifest(repo, *id1);
  const auto tiles1 = tile_hashes(m1);
  // Must be read before the second snapshot, which lengthens the chains of changed tiles.
  std::map<ObjectKey, size_t> versions_before;
  for (const auto& [key, hash] : tiles1) versions_before[key] = chain_length(repo, key);
  const uint64_t first = repo.stored_bytes();

  auto id2 = snapshot(repo, v2, &m1);
  ASSERT_TRUE(id2);
  const KraManifest m2 = stored_manifest(repo, *id2);
  const uint64_t second = repo.stored_bytes() - first;

  // A 64 x 64 block painted on one layer: a few layer tiles, the composite tiles under it, and the
  // members kept whole that Krita rewrites on every save (its description, the preview).
  EXPECT_LT(second * 10, v2.size()) << second << " of " << v2.size();
  EXPECT_LT(second * 10, first);

  // The composite and the layers stay tiled.
  for (const KraManifest* m : {&m1, &m2}) {
    const KraEntry* composite = test::find_entry(*m, "mergedimage.png");
    ASSERT_NE(composite, nullptr);
    EXPECT_TRUE(std::holds_alternative<KraEntry::CompositePng>(composite->value));
  }

  // Exactly the tiles whose content changed got a new version.
  size_t changed_composite = 0, changed_layer = 0, composite_tiles = 0;
  const auto tiles2 = tile_hashes(m2);
  for (const auto& [key, hash] : tiles2) {
    // Tile keys contain the member's name between colons, which is enough to tell composite tiles
    // from layer tiles.
    const bool composite = key.find(":mergedimage.png:") != std::string::npos;
    composite_tiles += composite;
    const auto before = tiles1.find(key);
    const bool changed = before == tiles1.end() || before->second != hash;
    (composite ? changed_composite : changed_layer) += changed;
    // A key that is new in the second version is not in versions_before, so operator[] gives 0 and
    // exactly one version is expected. An unchanged tile must not gain a second copy.
    EXPECT_EQ(chain_length(repo, key), versions_before[key] + (changed ? 1 : 0)) << key;
  }
  EXPECT_GE(changed_composite, 1u);
  EXPECT_LT(changed_composite, composite_tiles);
  EXPECT_GE(changed_layer, 1u);
  EXPECT_LE(changed_layer, 4u);  // a 64 x 64 block covers at most four tiles
  // Makes the limit of four mean something: most of more than ten layer tiles stayed as they were.
  EXPECT_GT(tiles2.size() - composite_tiles, 10u);
}

TEST(SnapshotKra, UnchangedMembersAreRecognisedFromTheDirectoryAlone) {
  const Bytes text = to_bytes("some member text");
  const Bytes document = test::build_archive({{"mimetype", to_bytes("application/x-krita"), true},
                                              {"a.txt", text},
                                              {"empty", {}}});
  test::RepoDir dir;
  auto id = snapshot(dir.repo(), document);
  ASSERT_TRUE(id);
  const KraManifest base = stored_manifest(dir.repo(), *id);
  const KraEntry::Raw a = std::get<KraEntry::Raw>(test::find_entry(base, "a.txt")->value);
  const KraEntry::Raw empty = std::get<KraEntry::Raw>(test::find_entry(base, "empty")->value);
  ASSERT_EQ(a.blob, content_hash(text));

  auto with = [&](std::vector<KraEntry> entries) {
    KraManifest m;
    m.entries = std::move(entries);
    return m;
  };
  // Takes the entry by value, so each case changes a copy and the stored entries stay as the
  // reference.
  auto raw = [](KraEntry::Raw r, auto change) {
    change(r);
    return KraEntry{std::move(r)};
  };
  const auto fake_blob = [](KraEntry::Raw& r) { r.blob = kFakeHash; };
  struct Case {
    const char* what;
    KraManifest previous;
    std::string member;
    bool reused;  // the new entry carries the previous entry's (fake) blob, so the member was not read
  };
  // Name, CRC-32 and size must all match, the size must not be 0, and the old blob must look like
  // a hash. "../" with 61 letters has the right 64 characters but not the right digits. When a
  // path is listed twice, only the later entry is compared; the earlier one is not tried in its
  // place.
  const Case cases[] = {
      {"same name, CRC-32 and size", with({raw(a, fake_blob)}), "a.txt", true},
      {"another CRC-32", with({raw(a, [](auto& r) { r.blob = kFakeHash, r.crc32 ^= 1; })}), "a.txt", false},
      {"another size", with({raw(a, [](auto& r) { r.blob = kFakeHash, r.size += 1; })}), "a.txt", false},
      {"another name", with({raw(a, [](auto& r) { r.blob = kFakeHash, r.path = "b.txt"; })}), "a.txt", false},
      {"a blob that is no content hash", with({raw(a, [](auto& r) { r.blob = "../" + std::string(61, 'f'); })}),
       "a.txt", false},
      {"a path listed twice: the later entry counts",
       with({raw(a, [](auto& r) { r.crc32 ^= 1; }), raw(a, fake_blob)}), "a.txt", true},
      {"a path listed twice: the later entry does not match",
       with({raw(a, fake_blob), raw(a, [](auto& r) { r.crc32 ^= 1; })}), "a.txt", false},
      {"a member of size 0 is always read", with({raw(empty, fake_blob)}), "empty", false},
  };
  for (const auto& c : cases) {
    auto next = snapshot(dir.repo(), document, &c.previous);
    ASSERT_TRUE(next) << c.what << ": " << core_error_message(next.error());
    const KraManifest m = stored_manifest(dir.repo(), *next);
    const KraEntry* entry = test::find_entry(m, c.member);
    ASSERT_NE(entry, nullptr) << c.what;
    EXPECT_EQ(std::get<KraEntry::Raw>(entry->value).blob == kFakeHash, c.reused) << c.what;
    if (!c.reused) {
      // A member that was read again must get its true entry, with nothing left over from the
      // altered previous one.
      EXPECT_EQ(*entry, *test::find_entry(base, c.member)) << c.what;
    }
  }

  // A reused entry keeps its form, whatever the variant: here a tiled entry stands in for text.
  const KraEntry tiled{KraEntry::Tiled{"a.txt", "h", {{0, 0, "LZF", kFakeHash, true}}, a.crc32, a.size}};
  const KraManifest previous = with({tiled});
  auto next = snapshot(dir.repo(), document, &previous);
  ASSERT_TRUE(next);
  EXPECT_EQ(*test::find_entry(stored_manifest(dir.repo(), *next), "a.txt"), tiled);
}

TEST(SnapshotKra, DirectoryEntriesGetNoEntry) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, Bytes>> members;
    std::vector<std::string> entries;
  };
  // A trailing slash or backslash marks a directory. "cat/" and "cat" can therefore stand side by
  // side, and only the second gets an entry.
  const Case cases[] = {
      {"no members", {}, {}},
      {"folders only", {{"cat/", {}}, {"cat\\layers\\", {}}}, {}},
      {"a folder and a file of the same name", {{"cat/", {}}, {"cat", to_bytes("x")}, {"b\\", {}}}, {"cat"}},
  };
  for (const auto& c : cases) {
    test::RepoDir dir;
    auto id = snapshot(dir.repo(), test::crafted_zip(c.members));
    ASSERT_TRUE(id) << c.what << ": " << core_error_message(id.error());
    const KraManifest m = stored_manifest(dir.repo(), *id);
    std::vector<std::string> paths;
    for (const auto& e : m.entries) paths.push_back(e.path());
    EXPECT_EQ(paths, c.entries) << c.what;
    if (c.entries.empty()) {
      // A document without files still gets a manifest, and its id is the hash of this exact text.
      EXPECT_EQ(*id, content_hash(std::string_view(R"({"entries":[]})")));
    }
  }
}

TEST(SnapshotKra, RefusesDocumentsThatCouldNotBeWrittenBack) {
  struct Case {
    const char* what;
    Bytes document;
    const char* message;
  };
  // Entries and object keys go by member name, so a second member of the same name or one without
  // a name has no place of its own.
  const Case cases[] = {
      {"two members of one name",
       test::crafted_zip({{"maindoc.xml", to_bytes("<a/>")}, {"x", to_bytes("1")}, {"maindoc.xml", to_bytes("<b/>")}}),
       "corrupted or unreadable .kra archive: two members are named maindoc.xml"},
      {"a member without a name", test::crafted_zip({{"maindoc.xml", to_bytes("<a/>")}, {"", to_bytes("1")}}),
       "corrupted or unreadable .kra archive: a member has an empty name"},
  };
  for (const auto& c : cases) {
    test::RepoDir dir;
    auto id = snapshot(dir.repo(), c.document);
    ASSERT_FALSE(id) << c.what;
    EXPECT_EQ(core_error_message(id.error()), c.message) << c.what;
    // The first member is sound in both documents, yet nothing of it may be stored: the names have
    // to be checked before any object is written.
    EXPECT_EQ(dir.repo().stored_bytes(), 0u) << c.what;
    EXPECT_EQ(dir.loose_count() + dir.pack_count(), 0u) << c.what;
  }
}

TEST(SnapshotKra, RefusesWhatIsNoArchive) {
  test::RepoDir dir;
  // The second one starts with the signature of a ZIP local header, which is not enough to make it
  // an archive.
  for (const Bytes& document : {Bytes{}, to_bytes("PK\x03\x04 not really")}) {
    auto id = snapshot(dir.repo(), document);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().kind(), CoreError::CorruptKra);
  }
}

// The damaged member works as a probe: its failure ends the snapshot, so what the store then holds
// are the batches closed before it.
struct BatchCase {
  const char* what;
  std::vector<uint64_t> sizes;  // members before a damaged one
  std::vector<bool> stored;     // which of them are stored when the damaged one fails the snapshot
};

// Runs the snapshot with the members (random bytes of those sizes) followed by a damaged tile-data block.
void expect_batches(const BatchCase& c, uint64_t batch_bytes) {
  test::RepoDir dir;
  Repository& repo = dir.repo();
  std::vector<std::pair<std::string, Bytes>> members;
  for (size_t i = 0; i < c.sizes.size(); ++i) {
    // Zeros except for the first byte, so a size has to be at least 1 or at() throws.
    Bytes bytes(c.sizes[i], 0);
    bytes.at(0) = static_cast<uint8_t>(i + 1);  // distinct contents
    members.push_back({"m" + std::to_string(i), std::move(bytes)});
  }
  // The start of a tile block with nothing after it, which fails when it is ingested and not when
  // it is read.
  members.push_back({"broken", to_bytes("VERSION ")});
  std::vector<test::TestMember> archive;
  // Moves the bytes out but copies the names, which are needed again below to look up the keys.
  for (auto& [name, bytes] : members) archive.push_back({name, std::move(bytes)});
  const Bytes document = test::build_archive(archive);
  auto id = cpu_pool()->run(
      [&] { return detail::snapshot_kra_in_batches(repo, kDoc, document, nullptr, batch_bytes); });
  ASSERT_FALSE(id) << c.what;
  EXPECT_EQ(id.error().kind(), CoreError::MalformedTileBlock) << c.what;
  for (size_t i = 0; i < c.sizes.size(); ++i) {
    EXPECT_EQ(repo.objects().chains().versions_of(entry_key(kDoc, members[i].first)).has_value(), c.stored[i])
        << c.what << ": member " << i;
  }
  // No case may leave a version behind, even where some members were stored.
  EXPECT_FALSE(repo.objects().chains().versions_of(manifest_key(kDoc))) << c.what;
}

TEST(SnapshotKra, ABatchClosesOnceItsReadBytesReachTheThreshold) {
  // With a threshold of 1000, 600 + 400 closes a batch and the damaged member falls into the next
  // one. 600 + 399 leaves the batch open, so the damaged member joins it and takes both down. In
  // the third case 10 + 5000 closes a batch, and the last 10 bytes share the one that fails.
  const BatchCase cases[] = {
      {"exactly the threshold", {600, 400}, {true, true}},
      {"one byte short", {600, 399}, {false, false}},
      {"one member over the threshold closes with those before it", {10, 5000, 10}, {true, true, false}},
      {"two full batches", {1000, 999, 1}, {true, true, true}},
  };
  for (const auto& c : cases) expect_batches(c, 1000);
}

// Rewrites what the central directory and the local header record of one member: its CRC-32, its
// uncompressed size or its compression method.
struct Recorded {
  std::optional<uint32_t> crc32 = std::nullopt;
  std::optional<uint32_t> size = std::nullopt;
  std::optional<uint16_t> method = std::nullopt;
};

// Little-endian, as every field of the format.
void put_le(Bytes& b, size_t at, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}

void rerecord(Bytes& zip, const std::string& name, const Recorded& r) {
  // Looks for the member's central directory header byte by byte. The bound keeps the fixed part
  // of the header inside the archive, and the name is compared as well, since the signature alone
  // fits every member.
  for (size_t at = 0; at + kZipCentralHeaderSize <= zip.size(); ++at) {
    const uint8_t* header = zip.data() + at;
    if (zip_u32(header) != kZipCentralHeaderSig) continue;
    if (std::string(reinterpret_cast<const char*>(header + kZipCentralHeaderSize), zip_u16(header + 28)) != name) continue;
    // The central header holds the position of the local one. Both record the same fields, and
    // both are changed so that they go on agreeing.
    const size_t local = zip_u32(header + 42);
    // The method is at offset 10 in the central header and 8 in the local one, the CRC-32 at 16
    // and 14, the uncompressed size at 24 and 22.
    if (r.method) put_le(zip, at + 10, *r.method, 2), put_le(zip, local + 8, *r.method, 2);
    if (r.crc32) put_le(zip, at + 16, *r.crc32, 4), put_le(zip, local + 14, *r.crc32, 4);
    if (r.size) put_le(zip, at + 24, *r.size, 4), put_le(zip, local + 22, *r.size, 4);
    return;
  }
  ADD_FAILURE() << "no member " << name;
}

// Members are read ahead of their batches, several at once; batches still close on the bytes really
// read, and the first damaged member in archive order is the one that fails the snapshot.
TEST(SnapshotKra, ReadingAheadKeepsTheOrderOfTheWalk) {
  {
    // Directory sizes that understate the members: the batch still closes on the 1000 bytes read.
    test::RepoDir dir;
    // The members really hold 600 + 400 bytes but are recorded as 10 each. Counting recorded sizes
    // would give 20, keep the batch open and lose both to the damaged member.
    Bytes document = test::build_archive({{"m0", Bytes(600, 1)}, {"m1", Bytes(400, 2)}, {"broken", to_bytes("VERSION ")}});
    rerecord(document, "m0", {.size = 10});
    rerecord(document, "m1", {.size = 10});
    auto id = cpu_pool()->run([&] { return detail::snapshot_kra_in_batches(dir.repo(), kDoc, document, nullptr, 1000); });
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().kind(), CoreError::MalformedTileBlock);
    EXPECT_TRUE(dir.repo().objects().chains().versions_of(entry_key(kDoc, "m0")).has_value());
    EXPECT_TRUE(dir.repo().objects().chains().versions_of(entry_key(kDoc, "m1")).has_value());
  }
  struct Case {
    const char* what;
    Recorded first, second;
    CoreError::Kind kind;
  };
  // The two faults give different kinds of error, so the kind tells which member was reported.
  // Swapping them shows that archive order decides, not which read happens to fail first.
  const Case cases[] = {
      {"a wrong CRC-32 before a member that cannot be opened", {.crc32 = 1}, {.method = 77}, CoreError::Io},
      {"a member that cannot be opened before a wrong CRC-32", {.method = 77}, {.crc32 = 1}, CoreError::CorruptKra},
  };
  for (const Case& c : cases) {
    test::RepoDir dir;
    Bytes document = test::build_archive({{"ok", Bytes(3000, 7)}, {"first", Bytes(2000, 8)}, {"second", Bytes(2000, 9)}});
    rerecord(document, "first", c.first);
    rerecord(document, "second", c.second);
    auto id = cpu_pool()->run([&] { return snapshot_kra(dir.repo(), kDoc, document, nullptr); });
    ASSERT_FALSE(id) << c.what;
    EXPECT_EQ(id.error().kind(), c.kind) << c.what << ": " << core_error_message(id.error());
  }
}

// A member read ahead may yield no more than the directory records for it: one that yields more is
// given up, read again whole when the walk reaches it, and stored as it really is.
TEST(SnapshotKra, MembersLargerThanRecordedAreReadAgainWhole) {
  struct Member {
    std::string name;
    Bytes bytes;
    std::optional<uint32_t> recorded;
  };
  // Covers a record far too small, one of 0, and one a single byte short, between members that are
  // recorded correctly and must not be disturbed.
  std::vector<Member> members = {{"a", Bytes(3000, 1), std::nullopt},
                                 {"b", Bytes(50000, 2), 10},
                                 {"c", Bytes(4000, 3), 0},
                                 {"d", Bytes(2000, 4), std::nullopt},
                                 {"e", Bytes(70000, 5), 69999}};
  std::vector<test::TestMember> archived;
  for (const auto& m : members) archived.push_back({m.name, m.bytes});
  Bytes document = test::build_archive(archived);
  for (const auto& m : members)
    if (m.recorded) rerecord(document, m.name, {.size = *m.recorded});
  // The small threshold makes each member close a batch by itself, as the shortest has 2000 bytes;
  // the large one keeps all five together.
  for (uint64_t batch_bytes : {kSnapshotBatchBytes, uint64_t{1000}}) {
    test::RepoDir dir;
    auto id = cpu_pool()->run(
        [&] { return detail::snapshot_kra_in_batches(dir.repo(), kDoc, document, nullptr, batch_bytes); });
    ASSERT_TRUE(id) << core_error_message(id.error());
    const KraManifest manifest = stored_manifest(dir.repo(), *id);
    ASSERT_EQ(manifest.entries.size(), members.size());
    for (size_t i = 0; i < members.size(); ++i) {
      const Member& m = members[i];
      const auto* raw = std::get_if<KraEntry::Raw>(&manifest.entries[i].value);
      ASSERT_TRUE(raw) << m.name;
      // The entry keeps the size from the directory while the blob holds all the bytes: "b" says
      // 10 although 50000 bytes are stored.
      EXPECT_EQ(raw->size, m.recorded.value_or(m.bytes.size())) << m.name;
      EXPECT_TRUE(read_stored(dir.repo(), entry_key(kDoc, m.name), raw->blob) == m.bytes) << m.name;
    }
  }
}

TEST(SnapshotKra, TheRealBatchThresholdIs64MiB) {
  if (!test::slow_tests_enabled()) GTEST_SKIP() << "moves 256 MiB through memory; set PTM_SLOW_TESTS=1";
  // Two halves reach the threshold exactly, and one byte less leaves the batch open, as with 600 +
  // 400 and 600 + 399 above.
  const uint64_t half = kSnapshotBatchBytes / 2;
  expect_batches({"64 MiB", {half, half}, {true, true}}, kSnapshotBatchBytes);
  expect_batches({"64 MiB less one byte", {half, half - 1}, {false, false}}, kSnapshotBatchBytes);
}

TEST(SnapshotKra, BatchesChangeOnlyHowObjectsAreWritten) {
  // Two layers of 40 tiles: one pack per batch that has 32 objects or more.
  std::vector<std::pair<int64_t, int64_t>> origins;
  for (int64_t i = 0; i < 40; ++i) origins.push_back({i * 64, 0});
  const Bytes document = test::build_archive({{"mimetype", to_bytes("application/x-krita"), true},
                                              {"cat/layers/layer2", test::tile_block_of(origins, 1)},
                                              {"cat/layers/layer3", test::tile_block_of(origins, 2)},
                                              {"maindoc.xml", to_bytes("<DOC/>")}});
  struct Case {
    uint64_t batch_bytes;
    size_t packs;
    size_t loose;  // members kept whole in batches of their own, and the manifest
  };
  std::optional<ContentHash> first;
  // In one batch the 80 tiles and the two small members share a pack, and only the manifest is
  // loose. With a threshold of 1 each member is a batch: the layers have 40 objects each and make
  // two packs, while mimetype, maindoc.xml and the manifest are loose.
  for (const Case c : {Case{kSnapshotBatchBytes, 1, 1}, Case{1, 2, 3}}) {
    test::RepoDir dir;
    auto id = cpu_pool()->run(
        [&] { return detail::snapshot_kra_in_batches(dir.repo(), kDoc, document, nullptr, c.batch_bytes); });
    ASSERT_TRUE(id) << core_error_message(id.error());
    if (!first) first = *id;
    // The batch size must not reach the manifest, or the same document would get different ids.
    EXPECT_EQ(*id, *first);
    EXPECT_EQ(dir.pack_count(), c.packs) << c.batch_bytes;
    EXPECT_EQ(dir.loose_count(), c.loose) << c.batch_bytes;
  }
}

// The caller may free the document once told it is read no more: spoiling its bytes at that point,
// with the last batch still to ingest, changes nothing stored.
TEST(SnapshotKra, TheDocumentIsReadNoMoreOnceReleased) {
  const Bytes original = test::read_all(test::fixture("sequence/story-v1.kra"));
  // Taken from the original, since the copy handed to the snapshot is spoilt on the way.
  const auto members = members_of(original);
  std::optional<ContentHash> expected;
  // Once with everything in one batch, which is still to be ingested at the release, and once with
  // a batch per member.
  for (const uint64_t batch_bytes : {kSnapshotBatchBytes, uint64_t{1}}) {
    test::RepoDir dir;
    Bytes document = original;
    int released = 0;
    auto id = cpu_pool()->run([&] {
      return detail::snapshot_kra_in_batches(dir.repo(), kDoc, document, nullptr, batch_bytes, [&] {
        ++released;
        // Overwrites the buffer in place, so any view still pointing into the document would now
        // read 0xFF.
        std::fill(document.begin(), document.end(), uint8_t{0xFF});
      });
    });
    ASSERT_TRUE(id) << core_error_message(id.error());
    // Exactly once, however many batches there are, because a caller may free the document in this
    // call.
    EXPECT_EQ(released, 1) << batch_bytes;
    if (!expected) expected = *id;
    EXPECT_EQ(*id, *expected) << batch_bytes;
    const KraManifest manifest = stored_manifest(dir.repo(), *id);
    ASSERT_EQ(manifest.entries.size(), members.size());
    for (size_t i = 0; i < members.size(); ++i) expect_member_restored(dir.repo(), manifest.entries[i], members[i], "v1");
  }
}

// A version's manifest is written only after its objects: a batch that cannot be stored leaves no
// manifest, and no object file of the save at all.
TEST(SnapshotKra, AManifestIsWrittenOnlyAfterItsObjects) {
  const Bytes document = test::read_all(test::fixture("sequence/story-v1.kra"));
  for (const uint64_t batch_bytes : {kSnapshotBatchBytes, uint64_t{1}}) {
    test::RepoDir dir;
    test::TestEnv env;
    // Reports a full disk, so the first attempt to write a batch is refused.
    env.on_free_space = [](const std::filesystem::path&) { return std::optional<uint64_t>(0); };
    dir.repo().set_env(env);
    auto id = cpu_pool()->run(
        [&] { return detail::snapshot_kra_in_batches(dir.repo(), kDoc, document, nullptr, batch_bytes); });
    // Puts the default back before anything else is done; env is declared after dir and so is
    // destroyed before it.
    dir.repo().set_env(default_env());
    ASSERT_FALSE(id) << batch_bytes;
    EXPECT_TRUE(id.error().is(CoreError::InsufficientDiskSpace)) << core_error_message(id.error());
    EXPECT_FALSE(dir.repo().objects().chains().versions_of(manifest_key(kDoc))) << batch_bytes;
    const auto objects = dir.repo().objects().objects_dir();
    size_t files = 0;
    // The folder may not exist at all, which counts as no files; iterating over a missing folder
    // would throw.
    if (std::filesystem::exists(objects))
      for (const auto& e : std::filesystem::recursive_directory_iterator(objects)) files += e.is_regular_file();
    EXPECT_EQ(files, 0u) << batch_bytes;
  }
}

// A composite refused only at the end of its image data is kept whole from the document opened again,
// and only when that holds it as it was read; otherwise the save fails and stores no version.
TEST(SnapshotKra, ACompositeKeptWholeIsReadAgainAsItWas) {
  // 4 MiB of random samples, which hardly compress, so the PNG is long and its fault is met only
  // after most of it has been passed.
  Bytes pixels(size_t{1024} * 1024 * 4);
  std::mt19937 rng(11);
  for (auto& sample : pixels) sample = static_cast<uint8_t>(rng());
  Bytes png = *cpu_pool()->run([&] { return encode_png_composite(pixels, 1024, 1024, true, std::nullopt); });
  png[png.size() - 12 - 4 - 1] ^= 1;  // the stream's checksum, looked at last
  Bytes other = png;
  other[png.size() / 2] ^= 1;
  const Bytes maindoc = to_bytes("<DOC/>");
  // The composite makes up nearly the whole file, so the byte changed in the middle for the spoilt
  // copy lies inside it.
  const Bytes document = test::crafted_zip({{"maindoc.xml", maindoc}, {"mergedimage.png", png}});
  // The member's bytes changed in the file while its directory still records the old CRC-32.
  Bytes spoilt = document;
  spoilt[spoilt.size() / 2] ^= 1;
  struct Case {
    const char* what;
    Bytes reopened;
    bool stored;
  };
  // Only a file that gives back the same composite will do. One with a different composite, one
  // without any and one whose bytes do not fit their recorded CRC-32 all end in the same message
  // that the document has changed.
  const Case cases[] = {
      {"as it was", document, true},
      {"another composite", test::crafted_zip({{"maindoc.xml", maindoc}, {"mergedimage.png", other}}), false},
      {"no composite", test::crafted_zip({{"maindoc.xml", maindoc}}), false},
      {"bytes unlike the directory", spoilt, false},
  };
  for (const auto& c : cases) {
    test::RepoDir dir;
    // Opens the case's document, which stands for the file as found on a second look; the snapshot
    // itself works on the first one.
    const DocumentReopen reopen = [&] { return open_kra_archive(c.reopened); };
    auto id = cpu_pool()->run([&] {
      return detail::snapshot_kra_in_batches(dir.repo(), kDoc, document, nullptr, kSnapshotBatchBytes, {}, reopen);
    });
    if (!c.stored) {
      ASSERT_FALSE(id) << c.what;
      EXPECT_EQ(core_error_message(id.error()), kDocumentChangedText) << c.what;
      continue;
    }
    ASSERT_TRUE(id) << c.what << ": " << core_error_message(id.error());
    const KraManifest manifest = stored_manifest(dir.repo(), *id);
    const KraEntry* composite = test::find_entry(manifest, "mergedimage.png");
    ASSERT_NE(composite, nullptr);
    const auto* raw = std::get_if<KraEntry::Raw>(&composite->value);
    ASSERT_NE(raw, nullptr) << c.what;
    // The damage is kept too: what comes back is the PNG with its wrong checksum, byte for byte.
    EXPECT_TRUE(read_stored(dir.repo(), entry_key(kDoc, "mergedimage.png"), raw->blob) == png) << c.what;
  }
}

TEST(ReadDefaultPixel, SwapsTheStoredBlueGreenRedAlpha) {
  const std::string layer = "cat/layers/layer2";
  // Four bytes are one pixel, stored as blue, green, red and alpha: 10, 20, 30, 255 reads as 30,
  // 20, 10, 255. The five bytes of layer3 are not a pixel of that form and give none.
  const Bytes document = test::build_archive({{layer + ".defaultpixel", Bytes{10, 20, 30, 255}},
                                              {"cat/layers/layer3.defaultpixel", Bytes{1, 2, 3, 4, 5}},
                                              {"cat/layers/layer4.defaultpixel", Bytes{1, 2, 3, 4}}});
  test::RepoDir dir;
  auto id = snapshot(dir.repo(), document);
  ASSERT_TRUE(id);
  KraManifest m = stored_manifest(dir.repo(), *id);
  // Entries whose objects cannot be read: a hash the store does not hold, and one that is no hash.
  m.entries.push_back({KraEntry::Raw{"cat/layers/layer5.defaultpixel", kFakeHash, false, 0, 4}});
  m.entries.push_back({KraEntry::Raw{"cat/layers/layer6.defaultpixel", "../../x", false, 0, 4}});
  auto layer4 = std::get<KraEntry::Raw>(test::find_entry(m, "cat/layers/layer4.defaultpixel")->value);
  // An object is looked up under its member's own key, so a hash that exists only for layer2 must
  // not be found for layer4.
  layer4.blob = content_hash(Bytes{10, 20, 30, 255});  // stored, but under another key
  // Entries follow the archive's order, so index 2 is layer4, the third member.
  m.entries[2] = {layer4};

  using Pixel = std::optional<std::array<uint8_t, 4>>;
  // Each way of having no usable pixel gives an empty result and not an error: a wrong length, an
  // object that cannot be read, a malformed hash, and for layer7 no entry at all.
  const std::pair<std::string, Pixel> cases[] = {
      {layer, std::array<uint8_t, 4>{30, 20, 10, 255}},
      {"cat/layers/layer3", std::nullopt},
      {"cat/layers/layer4", std::nullopt},
      {"cat/layers/layer5", std::nullopt},
      {"cat/layers/layer6", std::nullopt},
      {"cat/layers/layer7", std::nullopt},
  };
  for (const auto& [member, expected] : cases) {
    EXPECT_EQ(read_default_pixel(dir.repo(), kDoc, m.entries, member), expected) << member;
  }
}

}  // namespace
}  // namespace ptm

/*
 * Checks that a document stored as a manifest and objects can be written out as an archive again.
 * Most tests snapshot a fixture or a hand-made archive, write it back through the whole, filtered
 * or single-member calls on cpu_pool, and compare members. Content must match byte for byte,
 * except the composite PNG, which is compared by pixels. Others pin down how members are grouped
 * into batches and which are stored without deflate. The restore tests go through a temporary file
 * next to the target, which must be gone afterwards whether the restore worked or not.
 */
#include "documents/kra_rebuild.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "documents/rebuild_test_support.h"
#include "kra/composite_png.h"
#include "kra/kra_test_support.h"
#include "kra/tile_codec.h"
#include "support/repository_access.h"
#include "support/test_env.h"

namespace ptm::test {
namespace {

namespace fs = std::filesystem;

Result<Bytes> write_whole(Repository& repo, std::string_view id) {
  return cpu_pool()->run([&]() -> Result<Bytes> {
    MemoryZipSink sink;
    if (auto st = write_stored_kra(repo, kDoc, id, sink); !st) return std::move(st).error();
    return sink.take();
  });
}

Result<Bytes> write_filtered(Repository& repo, const KraManifest& manifest,
                             const std::function<bool(std::string_view)>& filter) {
  return cpu_pool()->run([&] { return write_kra_filtered(repo, kDoc, manifest.entries, filter); });
}

void expect_same_picture(const ArchivedMember& want, const ArchivedMember& got) {
  const auto a = decode_composite_png(want.content);
  const auto b = decode_composite_png(got.content);
  ASSERT_TRUE(a && b) << want.name;
  EXPECT_EQ(a->width, b->width);
  EXPECT_EQ(a->height, b->height);
  EXPECT_EQ(a->alpha, b->alpha);
  EXPECT_EQ(a->srgb, b->srgb);
  EXPECT_TRUE(a->pixels == b->pixels) << want.name;
}

class EveryFixture : public ::testing::TestWithParam<fs::path> {};

TEST_P(EveryFixture, ComesBackMemberForMember) {
  RepoDir dir;
  const Bytes original = read_all(GetParam());
  const ContentHash id = snapshot_id(dir.repo(), original);
  auto written = write_whole(dir.repo(), id);
  ASSERT_TRUE(written.ok()) << core_error_message(written.error());
  const fs::path out = dir.root() / "out.kra";
  write_all(out, *written);
  EXPECT_TRUE(unzip_accepts(out));

  const auto want = archived_members(original);
  const auto got = archived_members(*written);
  // The loop below uses one index for both archives and the manifest, so names and order have to
  // agree first.
  ASSERT_EQ(member_names(got), member_names(want));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].name, "mimetype");
  EXPECT_EQ(got[0].method, kZipStored);
  const KraManifest manifest = manifest_of(dir.repo(), id);
  for (size_t i = 0; i < want.size(); ++i) {
    if (std::holds_alternative<KraEntry::CompositePng>(manifest.entries[i].value)) {
      expect_same_picture(want[i], got[i]);
      EXPECT_EQ(got[i].method, kZipStored);
    } else {
      EXPECT_TRUE(want[i].content == got[i].content) << want[i].name;
    }
  }
}

// One test per fixture. The name function is needed because gtest takes only letters, digits and
// underscores in these names and wants them unique.
INSTANTIATE_TEST_SUITE_P(WriteStoredKra, EveryFixture, ::testing::ValuesIn(fixture_documents()),
                         [](const auto& info) { return fixture_test_name(info.param); });

// Entries recorded with these sizes, and where their batches start.
struct BatchCase {
  std::vector<uint64_t> sizes;
  std::vector<size_t> starts;
};

// A member weighs its size, but at least 64 KiB, so 1024 empty members come to exactly 64 MiB and
// the 1025th opens a new batch. A member above the limit still gets a batch, of its own.
TEST(MemberBatches, GrowWhileTheWeightsStayWithin64MiB) {
  constexpr uint64_t MiB = 1 << 20;
  const std::vector<uint64_t> zeros_1024(1024, 0);
  std::vector<uint64_t> zeros_1025(1025, 0);
  // 63 MiB + 1 MiB is exactly the limit and stays together; the 1-byte member then weighs 64 KiB
  // and starts a batch at index 2. In the UINT64_MAX case a plain sum would wrap round, UINT64_MAX
  // + 65536 giving 65535, and wrongly look small enough.
  const BatchCase cases[] = {
      {{70 * MiB, 1 * MiB, 1 * MiB}, {0, 1}},
      {zeros_1024, {0}},
      {zeros_1025, {0, 1024}},
      {{1 * MiB, 70 * MiB, 1 * MiB}, {0, 1, 2}},
      {{63 * MiB, 1 * MiB, 1}, {0, 2}},
      {{UINT64_MAX, UINT64_MAX, 0}, {0, 1, 2}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<uint64_t> weights;
    for (uint64_t s : c.sizes) weights.push_back(member_weight(s));
    std::vector<size_t> starts;
    // Each batch must take at least one member, or at would not move and the loop would not end.
    for (size_t at = 0; at < weights.size(); at = member_batch_end(weights, at)) starts.push_back(at);
    EXPECT_EQ(starts, c.starts) << c.sizes.size() << " members";
  }
  EXPECT_EQ(member_weight(0), MIN_MEMBER_WEIGHT);
  EXPECT_EQ(member_weight(65536), MIN_MEMBER_WEIGHT);
  EXPECT_EQ(member_weight(65537), 65537u);
}

// Which members are written without deflate.
TEST(WriteStoredKra, StoresOnlyWhatIsAlreadyCompressed) {
  struct Case {
    const char* name;
    Bytes bytes;
    uint16_t method;
  };
  // The choice goes by content, except for the exact name mimetype: thumb.bin starts like a PNG
  // and is stored, while mimetype-not has the same bytes as mimetype and is deflated. All four
  // signature bytes are needed, so the three of short.bin are not enough.
  const Case cases[] = {
      {"mimetype", to_bytes("application/x-krita"), kZipStored},
      {"embedded.zip", {0x50, 0x4B, 0x03, 0x04, 1, 2, 3}, kZipStored},
      {"thumb.bin", {0x89, 0x50, 0x4E, 0x47, 9}, kZipStored},
      {"frame.zst", {0x28, 0xB5, 0x2F, 0xFD, 0}, kZipStored},
      {"short.bin", {0x50, 0x4B, 0x03}, kZipDeflated},
      {"mimetype-not", to_bytes("application/x-krita"), kZipDeflated},
      {"layers/layer1", tile_block_bytes({{0, 0, "LZF", opaque_payload(1)}}), kZipDeflated},
  };
  std::vector<CraftedMember> members;
  for (const auto& c : cases) members.push_back({c.name, c.bytes, false});
  RepoDir dir;
  const ContentHash id = snapshot_id(dir.repo(), craft_kra(members));
  auto written = write_whole(dir.repo(), id);
  ASSERT_TRUE(written.ok()) << core_error_message(written.error());
  const auto got = archived_members(*written);
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].method, cases[i].method) << cases[i].name;
    EXPECT_TRUE(got[i].content == cases[i].bytes) << cases[i].name;
    EXPECT_NE(got[i].time, old_time()) << "a rebuilt member carries the time it was written";
  }
}

// A layer member is cut into tiles only when its tiles write back to exactly its bytes; a member in
// any other form is kept whole, so every one comes back byte for byte, whatever the pixel setting.
TEST(WriteStoredKra, GivesLayerMembersBackByteForByteInEveryForm) {
  // Made by the tile encoder itself, so that with the pixel setting on, encoding the decoded
  // pixels again can give these same bytes.
  const Bytes payload = encode_tile_payload(painted_tile_pixels(3));
  const std::string header = "VERSION 2\nTILEWIDTH 64\nTILEHEIGHT 64\nPIXELSIZE 4\n";
  // Positions and length are passed as text, so a case can spell a number in a way no integer
  // would print.
  auto tile = [&](const std::string& x, const std::string& y, const std::string& len) {
    return x + "," + y + ",LZF," + len + "\n" + std::string(payload.begin(), payload.end());
  };
  const std::string len = std::to_string(payload.size());
  struct Case {
    const char* what;
    std::string bytes;
    bool tiled;
  };
  // The odd spellings read as ordinary numbers but would be written differently: 000 is 0 and
  // would come back as a single digit, two bytes short. A tile beyond the DATA count is, to a
  // reader that goes by the count, just trailing bytes.
  const Case cases[] = {
      {"as the writer writes it", header + "DATA 2\n" + tile("0", "0", len) + tile("-64", "64", len), true},
      {"bytes after the last tile", header + "DATA 1\n" + tile("0", "0", len) + "\n\n", false},
      {"a DATA count smaller than the tiles that follow", header + "DATA 1\n" + tile("0", "0", len) + tile("64", "0", len),
       false},
      {"a DATA count of 0 before a tile", header + "DATA 0\n" + tile("0", "0", len), false},
      {"a position written +0", header + "DATA 1\n" + tile("+0", "64", len), false},
      {"a position written 000", header + "DATA 1\n" + tile("64", "000", len), false},
      {"a position written -0", header + "DATA 1\n" + tile("-0", "64", len), false},
      {"a length written with a leading zero", header + "DATA 1\n" + tile("0", "64", "0" + len), false},
  };
  // mimetype takes index 0, so case i is member and entry i + 1 in the checks below.
  std::vector<CraftedMember> members = {{"mimetype", to_bytes("application/x-krita"), true}};
  for (size_t i = 0; i < std::size(cases); ++i) members.push_back({"cat/layers/layer" + std::to_string(i), to_bytes(cases[i].bytes)});
  const Bytes original = craft_kra(members);
  for (bool deltas : {false, true}) {
    RepoDir dir;
    // Set before the snapshot, because it decides how the tiles are stored.
    test::records(dir.repo()).config.tile_pixel_deltas = deltas;
    const ContentHash id = snapshot_id(dir.repo(), original);
    const KraManifest manifest = manifest_of(dir.repo(), id);
    auto written = write_whole(dir.repo(), id);
    ASSERT_TRUE(written.ok()) << core_error_message(written.error());
    const auto got = archived_members(*written);
    ASSERT_EQ(got.size(), members.size());
    for (size_t i = 0; i < std::size(cases); ++i) {
      const std::string what = std::string(cases[i].what) + (deltas ? ", pixel deltas" : "");
      EXPECT_EQ(std::holds_alternative<KraEntry::Tiled>(manifest.entries[i + 1].value), cases[i].tiled) << what;
      EXPECT_TRUE(got[i + 1].content == members[i + 1].bytes) << what;
    }
  }
}

TEST(RebuildMember, TilesStoredAsPixelsAreEncodedAgainUnderTheirOwnCompressionWord) {
  const Bytes original = read_all(fixture("basic-rgba8.kra"));
  const std::string layer = "basic/layers/layer2";
  RepoDir dir;
  test::records(dir.repo()).config.tile_pixel_deltas = true;
  KraManifest manifest = manifest_of(dir.repo(), snapshot_id(dir.repo(), original));
  const auto& tiled = std::get<KraEntry::Tiled>(find_entry(manifest, layer)->value);
  ASSERT_FALSE(tiled.tiles.empty());
  // Without this the test could pass on tiles stored as payloads, which need no encoding.
  ASSERT_TRUE(std::all_of(tiled.tiles.begin(), tiled.tiles.end(), [](const TileRef& t) { return t.raw; }));

  auto rebuilt = cpu_pool()->run([&] { return rebuild_member(dir.repo(), kDoc, KraEntry{tiled}); });
  ASSERT_TRUE(rebuilt.ok()) << core_error_message(rebuilt.error());
  EXPECT_FALSE(rebuilt->stored);
  auto want = parse_tile_block(member_content(original, layer));
  auto got = parse_tile_block(rebuilt->bytes);
  ASSERT_TRUE(want.ok() && got.ok());
  EXPECT_EQ(got->header, want->header);
  ASSERT_EQ(got->tiles.size(), want->tiles.size());
  const uint64_t n = 64 * 64 * 4;
  for (size_t i = 0; i < got->tiles.size(); ++i) {
    EXPECT_EQ(got->tiles[i].compression, want->tiles[i].compression);
    const auto pixels = decode_tile_payload(want->tiles[i].data, n);
    ASSERT_TRUE(pixels);
    // The expected bytes come from the original's pixels through the same encoder, so the check
    // holds even where the original payload was packed differently.
    EXPECT_TRUE(got->tiles[i].data == encode_tile_payload(*pixels));
  }
}

TEST(WriteKraFiltered, KeepsOnlyTheAcceptedMembersInTheirOrder) {
  const Bytes original = read_all(fixture("basic-rgba8.kra"));
  RepoDir dir;
  const KraManifest manifest = manifest_of(dir.repo(), snapshot_id(dir.repo(), original));

  // Records the names the filter is asked about; refused entries count too, so there must be as
  // many names as entries.
  std::vector<std::string> asked;
  auto none = write_filtered(dir.repo(), manifest, [&](std::string_view name) {
    asked.emplace_back(name);
    return false;
  });
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(asked.size(), manifest.entries.size());
  // With nothing accepted the result is still an archive that opens, with no members in it.
  auto empty = open_kra_archive(*none);
  ASSERT_TRUE(empty.ok()) << core_error_message(empty.error());
  EXPECT_EQ(empty->member_count(), 0u);

  auto one = write_filtered(dir.repo(), manifest, [](std::string_view name) { return name == "maindoc.xml"; });
  ASSERT_TRUE(one.ok());
  const auto got = archived_members(*one);
  ASSERT_EQ(member_names(got), std::vector<std::string>{"maindoc.xml"});
  EXPECT_TRUE(got[0].content == member_content(original, "maindoc.xml"));
}

TEST(WriteStoredKra, FailsOnTwoEntriesOfOneNameAndOnMissingObjects) {
  const Bytes original = read_all(fixture("basic-rgba8.kra"));
  RepoDir dir;
  KraManifest manifest = manifest_of(dir.repo(), snapshot_id(dir.repo(), original));

  KraManifest twice = manifest;
  // push_back may be given an element of the same vector, even when it has to grow.
  twice.entries.push_back(twice.entries[1]);
  auto dup = write_whole(dir.repo(), store_manifest(dir.repo(), twice));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().kind(), CoreError::CorruptKra);

  KraManifest missing = manifest;
  // A well-formed hash of bytes that were not stored: the manifest loads and the lookup of the
  // member fails. Further down the manifest itself is the missing object, with the same kind of
  // error.
  std::get<KraEntry::Raw>(find_entry(missing, "maindoc.xml")->value).blob = content_hash(std::string_view("other"));
  auto gone = write_whole(dir.repo(), store_manifest(dir.repo(), missing));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().kind(), CoreError::ObjectMissing);

  auto unknown = write_whole(dir.repo(), content_hash(std::string_view("no such version")));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind(), CoreError::ObjectMissing);
}

TEST(ReadStoredMember, ServesPlainMembersAndTheCompositeButNoTileBlocks) {
  const Bytes original = read_all(fixture("basic-rgba8.kra"));
  RepoDir dir;
  const KraManifest manifest = manifest_of(dir.repo(), snapshot_id(dir.repo(), original));
  // Three outcomes are possible: an error, success with bytes, and success without a value for a
  // name it does not serve. Hence the two stars below, one for the result and one for the
  // optional.
  auto read = [&](std::string_view name) {
    return cpu_pool()->run([&] { return read_stored_member(dir.repo(), kDoc, manifest, name); });
  };

  auto doc = read("maindoc.xml");
  ASSERT_TRUE(doc.ok() && doc->has_value());
  EXPECT_TRUE(**doc == member_content(original, "maindoc.xml"));

  auto png = read("mergedimage.png");
  ASSERT_TRUE(png.ok() && png->has_value());
  expect_same_picture({"mergedimage.png", 0, 0, {}, {}, member_content(original, "mergedimage.png")},
                      {"mergedimage.png", 0, 0, {}, {}, **png});

  // The layer is in the manifest but made of tiles, so it gives no value, just like an unknown
  // name. Names are matched with their case.
  for (const char* none : {"basic/layers/layer2", "no/such/member", "MAINDOC.XML"}) {
    auto r = read(none);
    ASSERT_TRUE(r.ok()) << none;
    EXPECT_FALSE(r->has_value()) << none;
  }
}

// Reading from archive bytes has no outcome without a value: a missing name is the same CorruptKra
// error as bytes that are no archive, while a member of zero bytes is a success.
TEST(ReadKraMember, RefusesWhatIsNotThere) {
  const Bytes kra = craft_kra({{"a.txt", to_bytes("alpha")}, {"empty", {}}});
  auto a = read_kra_member(kra, "a.txt");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(as_text(*a), "alpha");
  auto empty = read_kra_member(kra, "empty");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  for (auto [bytes, name] : {std::pair{ByteView(kra), "b.txt"}, std::pair{ByteView(kra), "A.TXT"},
                             std::pair{as_bytes("not an archive"), "a.txt"}, std::pair{ByteView(), "a.txt"}}) {
    auto r = read_kra_member(bytes, name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().kind(), CoreError::CorruptKra) << name;
  }
}

// Restores that fail at some step: the working file keeps its bytes and no temporary file stays.
TEST(RestoreKraAtomically, AFailureLeavesTheWorkingFileAndNoTemporary) {
  const Bytes original = read_all(fixture("basic-rgba8.kra"));
  RepoDir dir;
  const ContentHash id = snapshot_id(dir.repo(), original);
  const fs::path target = dir.root() / "cat.kra";
  // The target's name plus a suffix, in the same folder; a rename can replace a file in one step
  // only within one file system.
  const fs::path temp = dir.root() / "cat.kra.ptmtmp";

  struct Case {
    const char* what;
    std::string id;
    test::TestEnv::RenameStep rename;  // none: the platform's
    CoreError::Kind kind;
    fs::path error_path;
  };
  const test::TestEnv::RenameStep refused = [](const fs::path&, const fs::path&) -> IoStatus {
    return IoError::from_errno(EIO);
  };
  // Rename errors name the target, not the temporary file. EACCES ends as PermissionDenied and EIO
  // as IoAt. For the unknown version the error path is left empty, which skips the path check
  // below.
  const Case cases[] = {
      {"rename refused", id, refused, CoreError::IoAt, target},
      {"rename denied until the retries run out", id,
       [](const fs::path&, const fs::path&) -> IoStatus { return IoError::from_errno(EACCES); },
       CoreError::PermissionDenied,
       target},
      {"version not stored", content_hash(std::string_view("none")), nullptr, CoreError::ObjectMissing, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_all(target, "the artist's work");
    test::TestEnv env;
    env.on_rename = c.rename;
    auto r = cpu_pool()->run([&] { return restore_kra_atomically(target, dir.repo(), kDoc, c.id, env); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind) << core_error_message(r.error());
    if (!c.error_path.empty()) {
      EXPECT_EQ(r.error().path(), c.error_path);
    }
    EXPECT_EQ(as_text(read_all(target)), "the artist's work");
    // symlink_status does not follow links, so a dangling link at this path would count as left
    // behind too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
  }

  // An object that vanished half-way through the archive.
  KraManifest manifest = manifest_of(dir.repo(), id);
  // Only the last entry is broken, so the objects of the members before it can still be found.
  // std::get throws if that entry is not a raw one.
  std::get<KraEntry::Raw>(manifest.entries.back().value).blob = content_hash(std::string_view("gone"));
  const ContentHash broken = store_manifest(dir.repo(), manifest);
  auto r = cpu_pool()->run([&] { return restore_kra_atomically(target, dir.repo(), kDoc, broken); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(as_text(read_all(target)), "the artist's work");
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));

  // A folder that does not exist: the temporary file cannot even be created.
  const fs::path nowhere = dir.root() / "missing" / "cat.kra";
  auto r2 = cpu_pool()->run([&] { return restore_kra_atomically(nowhere, dir.repo(), kDoc, id); });
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().kind(), CoreError::IoAt);
  // Here the error names the temporary file, since creating it is the step that failed, unlike the
  // rename errors above.
  EXPECT_EQ(r2.error().path(), fs::path(nowhere.string() + ".ptmtmp"));
}

TEST(RestoreKraAtomically, NeverWritesThroughWhatStandsAtTheTemporaryPath) {
  const Bytes original = read_all(fixture("basic-rgba8.kra"));
  RepoDir dir;
  const ContentHash id = snapshot_id(dir.repo(), original);
  const fs::path target = dir.root() / "cat.kra";
  const fs::path temp = dir.root() / "cat.kra.ptmtmp";
  const fs::path victim = dir.root() / "victim.txt";

  // Opening the temporary path for writing as it stands would follow the link and change
  // victim.txt, or reuse the leftover file. The second round can place its own file there only
  // because the first ended with the path free.
  for (bool link : {true, false}) {
    SCOPED_TRACE(link ? "planted link" : "stale temporary file");
    write_all(victim, "not yours");
    write_all(target, "old");
    if (link) {
      fs::create_symlink(victim, temp);
    } else {
      write_all(temp, "left over from a crash, longer than nothing");
    }
    auto hash = cpu_pool()->run([&] { return restore_kra_atomically(target, dir.repo(), kDoc, id); });
    ASSERT_TRUE(hash.ok()) << core_error_message(hash.error());
    EXPECT_EQ(as_text(read_all(victim)), "not yours");
    // If the link itself had been renamed into place, the target would now be a link to
    // victim.txt.
    EXPECT_FALSE(fs::is_symlink(target));
    // The returned hash must match the whole file as it now stands, so a tail left from the stale
    // file would show.
    EXPECT_EQ(*hash, content_hash(read_all(target)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
  }
}

}  // namespace
}  // namespace ptm::test

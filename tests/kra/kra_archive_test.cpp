/*
 * Exercises opening a .kra archive held in memory, finding its members by index or name, and
 * reading them whole, under a cap, within an allowance or still compressed. The archives are
 * either a saved fixture, whose names, sizes and CRC-32s are known beforehand, or come from
 * build_archive, where a test picks the contents and may then damage single bytes. The outline
 * tests go through a file on disk instead and open the archive over a view that is only partly
 * loaded. Failures are told apart by kind: CorruptKra for broken structure, absent members and
 * exceeded caps, Io for member data that fails while being read.
 */
#include "kra/kra_archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>

#include "foundation/core_error.h"
#include "foundation/unique_fd.h"
#include "kra/kra_test_support.h"
#include "support/deflated_zeros.h"

namespace ptm {
namespace {

using test::build_archive;
using test::fixture;
using test::read_all;
using test::read_member;

// Compared in full by the cap tests, so the wording is part of what they pin down. It is the bare
// text() of the error, without the prefix that core_error_message puts before a CorruptKra error.
constexpr std::string_view kBombText = "archive entry is implausibly large (possible decompression bomb)";

// Raw members point into the caller's bytes, so the callers keep their Bytes in a named local that
// outlives the returned archive.
KraArchive open_ok(const Bytes& bytes) {
  auto archive = open_kra_archive(bytes);
  if (!archive) ADD_FAILURE() << core_error_message(archive.error());
  return std::move(*archive);
}

TEST(KraArchive, RefusesBytesThatAreNoArchive) {
  const Bytes real = read_all(fixture("basic-rgba8.kra"));
  // A zip is found from its end record, which the halved document has lost. The last case is the
  // opposite: a well-formed 22-byte end record that announces one directory entry of 46 bytes at
  // offset 0, more than the whole input holds.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"empty", {}},
      {"text", to_bytes("this is not a zip archive at all")},
      {"first half of a document", Bytes(real.begin(), real.begin() + static_cast<ptrdiff_t>(real.size() / 2))},
      {"end record alone", Bytes{0x50, 0x4b, 0x05, 0x06, 0, 0, 0, 0, 1, 0, 1, 0, 46, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& [what, bytes] : cases) {
    const auto r = open_kra_archive(bytes);
    ASSERT_FALSE(r.ok()) << what;
    EXPECT_EQ(r.error().kind(), CoreError::CorruptKra) << what;
    EXPECT_TRUE(core_error_message(r.error()).starts_with("corrupted or unreadable .kra archive: ")) << what;
    // The detail must not be empty, or the message would end right after its prefix.
    EXPECT_GT(r.error().text().size(), 0u) << what;
  }
}

TEST(KraArchive, ListsMembersFromTheDirectory) {
  const Bytes bytes = read_all(fixture("basic-rgba8.kra"));
  KraArchive archive = open_ok(bytes);
  ASSERT_EQ(archive.member_count(), 13u);
  const auto first = archive.member_info(0);
  ASSERT_TRUE(first.ok());
  // The 19 bytes are the length of "application/x-krita", the content read back in the next test.
  EXPECT_EQ(first->name, "mimetype");
  EXPECT_EQ(first->size, 19u);
  EXPECT_EQ(first->crc32, 0xa703f0a1u);
  const auto layer = archive.member_info(4);
  ASSERT_TRUE(layer.ok());
  EXPECT_EQ(layer->name, "basic/layers/layer2");
  EXPECT_EQ(layer->size, 40711u);
  EXPECT_EQ(layer->crc32, 0x5b10298fu);

  // Thirteen members have the indexes 0 to 12, so 13 is the first one out of range. Both ways in
  // must answer with an error.
  const auto past = archive.member_info(13);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().kind(), CoreError::CorruptKra);
  EXPECT_FALSE(archive.open_member(uint64_t{13}).ok());
}

TEST(KraArchive, FindsMembersByExactName) {
  const Bytes bytes = read_all(fixture("basic-rgba8.kra"));
  KraArchive archive = open_ok(bytes);
  EXPECT_EQ(archive.find_member("mimetype"), 0u);
  EXPECT_EQ(archive.find_member("basic/layers/layer2.defaultpixel"), 5u);
  // These differ from real names by case, a missing last letter, a trailing space, a leading
  // slash, a missing directory part or a missing file part. The empty name must not match either.
  for (const char* near_miss : {"MIMETYPE", "mimetyp", "mimetype ", "/mimetype", "layer2", "basic/layers/", ""}) {
    EXPECT_EQ(archive.find_member(near_miss), std::nullopt) << near_miss;
  }
  // The explicit length of 10 keeps the NUL and the x in the name. A lookup that stopped at the
  // NUL would wrongly find "mimetype".
  EXPECT_EQ(archive.find_member(std::string_view("mimetype\0x", 10)), std::nullopt);

  EXPECT_EQ(as_text(read_member(archive, "mimetype")), "application/x-krita");
  const auto absent = archive.open_member(std::string_view("maindoc.XML"));
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().kind(), CoreError::CorruptKra);
  // The error text has to quote the name that was asked for.
  EXPECT_NE(absent.error().text().find("maindoc.XML"), std::string::npos);
}

TEST(KraArchive, ReadsMembersWholeEmptyOnesIncluded) {
  const Bytes text = to_bytes(std::string(100000, 'k'));
  // The third field asks for stored data and defaults to deflated, so the empty member is covered
  // in both encodings.
  const Bytes bytes = build_archive({{"empty", {}, true}, {"empty-deflated", {}}, {"deflated", text},
                                     {"stored", text, true}, {"dir/", {}, true}, {"win\\dir\\", {}, true}});
  KraArchive archive = open_ok(bytes);
  EXPECT_EQ(read_member(archive, "empty"), Bytes{});
  EXPECT_EQ(read_member(archive, "empty-deflated"), Bytes{});
  EXPECT_EQ(read_member(archive, "deflated"), text);
  // Here the entry is passed as an lvalue and stays with the test, while read_member moves it into
  // the call.
  auto stored = archive.open_member(std::string_view("stored"));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(read_entry_capped(*stored).value(), text) << "borrowing form";

  std::vector<bool> directories;
  for (uint64_t i = 0; i < archive.member_count(); ++i) directories.push_back(archive.member_info(i)->is_directory());
  // Members keep the order in which they were added. A trailing slash or backslash makes a
  // directory, and being empty does not, as the first two entries show. The extra parentheses keep
  // the macro from splitting the braced list at its commas.
  EXPECT_EQ(directories, (std::vector<bool>{false, false, false, false, true, true}));
}

TEST(KraArchive, DamagedDataIsAnIoErrorNotACorruptArchive) {
  Bytes text(5000);
  uint32_t seed = 1;
  // A fixed seed gives the same letters on every run. They vary enough that the deflated form is
  // still far longer than the 20 bytes skipped below, which a run of one letter might not be.
  for (auto& b : text) b = static_cast<uint8_t>('a' + ((seed = seed * 1103515245 + 12345) >> 16) % 26);
  for (bool stored : {true, false}) {
    // The local header takes 30 bytes and the name "m" one more, so the data starts at 31 and
    // index 51 lies 20 bytes into it. An added extra field or a longer name would shift this.
    Bytes bytes = build_archive({{"m", text, stored}});
    // Flip a byte inside the member's data; the directory still records the old CRC-32.
    bytes[30 + 1 + 20] ^= 0x01;
    KraArchive archive = open_ok(bytes);
    auto member = archive.open_member(std::string_view("m"));
    // Opening the member still succeeds, because the damage only shows once the data is read.
    ASSERT_TRUE(member.ok());
    // Depending on the encoding, the flipped bit may break the deflate stream or only the
    // checksum; both must end as Io.
    const auto r = read_entry_capped(std::move(*member));
    ASSERT_FALSE(r.ok()) << (stored ? "stored" : "deflated");
    EXPECT_EQ(r.error().kind(), CoreError::Io) << core_error_message(r.error());
  }
}

TEST(KraArchive, CapStopsAtTheLimitWhateverTheDirectoryRecords) {
  const Bytes data(300000, 'z');
  const Bytes bytes = build_archive({{"deflated", data}, {"stored", data, true}});
  KraArchive archive = open_ok(bytes);
  for (const char* name : {"deflated", "stored"}) {
    SCOPED_TRACE(name);
    {
      auto m = archive.open_member(std::string_view(name));
      ASSERT_TRUE(m.ok());
      // The limit is inclusive: 300000 bytes pass with a cap of 300000, and the same member fails
      // below with 299999. Each half opens the member afresh, since a read uses up the entry.
      const auto at_cap = detail::read_entry_up_to(*m, data.size());
      ASSERT_TRUE(at_cap.ok());
      EXPECT_EQ(*at_cap, data);
    }
    {
      auto m = archive.open_member(std::string_view(name));
      ASSERT_TRUE(m.ok());
      const auto over = detail::read_entry_up_to(*m, data.size() - 1);
      ASSERT_FALSE(over.ok());
      EXPECT_EQ(over.error().kind(), CoreError::CorruptKra);
      EXPECT_EQ(over.error().text(), kBombText);
    }
  }
}

// One member length, the number of bytes allowed for it, and whether the read should return the
// data.
struct WithinCase {
  size_t size;
  uint64_t allowance;
  bool fits;
};

// Around the empty member, the first chunk (16 KiB), a member that grows several times, and members
// just under a huge page, whose buffers are set aside a little larger than asked for.
TEST(KraArchive, ReadsAMemberWithinAnAllowanceOrGivesUpPastIt) {
  // The pairs sit on both sides of each limit, such as 16384 bytes within 16384 and within 16383.
  // The two largest sizes are 1000 bytes short of 2 MiB (2097152) and 4 MiB (4194304).
  const WithinCase cases[] = {
      {0, 0, true},          {1, 1, true},          {1, 0, false},         {16383, 16383, true},
      {16384, 16384, true},  {16384, 16383, false}, {16385, 16385, true},  {16385, 16384, false},
      {300000, 300000, true}, {300000, 299999, false}, {300000, 1, false},
      {2096152, 2096152, true}, {2096152, 2096151, false}, {4193304, 4193303, false},
  };
  for (const auto& c : cases) {
    Bytes data(c.size);
    // The i / 251 term breaks the 256-byte period that i * 31 alone would have: byte 0 is 0 and
    // byte 256 is 1. A chunk written twice or 16384 bytes out of place therefore compares unequal.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + i / 251);
    for (bool stored : {true, false}) {
      const std::string what = std::to_string(c.size) + " bytes within " + std::to_string(c.allowance) +
                               (stored ? ", stored" : ", deflated");
      const Bytes bytes = build_archive({{"m", data, stored}});
      KraArchive archive = open_ok(bytes);
      auto member = archive.open_member(uint64_t{0});
      ASSERT_TRUE(member.ok()) << what;
      const auto got = detail::read_entry_within(*member, c.allowance);
      // Going past the allowance is no error here, unlike in read_entry_up_to: the result is ok
      // but holds no value.
      ASSERT_TRUE(got.ok()) << what << ": " << core_error_message(got.error());
      EXPECT_EQ(got->has_value(), c.fits) << what;
      if (*got) {
        EXPECT_EQ(**got, data) << what;
      }
    }
  }
}

// A document of many small members costs about their bytes: each read keeps a buffer of the member's
// own size (a 1-byte member once kept 64 KiB), and a larger one no more than twice its size.
TEST(KraArchive, KeepsMembersInBuffersOfAboutTheirSize) {
  for (size_t size : {size_t{1}, size_t{100}, size_t{16383}, size_t{16384}, size_t{100000}, size_t{1} << 21}) {
    const Bytes data(size, 'q');
    Bytes bytes = build_archive({{"m", data}});
    KraArchive archive = open_ok(bytes);
    auto member = archive.open_member(uint64_t{0});
    ASSERT_TRUE(member.ok());
    const auto got = read_entry_capped(*member);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, data);
    // Below 16384 bytes the capacity must equal the size exactly. From there on growth is
    // tolerated up to double, so 16384 bytes may occupy 32768.
    if (size < 16384) {
      EXPECT_EQ(got->capacity(), size);
    } else {
      EXPECT_LE(got->capacity(), 2 * size) << size;
    }
  }
}

TEST(KraArchive, GivesAMembersCompressedBytesAndHeaderData) {
  const Bytes bytes = read_all(fixture("basic-rgba8.kra"));
  KraArchive archive = open_ok(bytes);
  const auto mimetype = archive.raw_member(0);
  ASSERT_TRUE(mimetype.ok()) << core_error_message(mimetype.error());
  EXPECT_EQ(mimetype->name, "mimetype");
  EXPECT_EQ(mimetype->data.method, kZipStored);
  EXPECT_EQ(as_text(mimetype->data.compressed), "application/x-krita");
  // 38 is the 30-byte local header plus the 8 letters of "mimetype". Comparing addresses proves
  // that nothing was copied.
  EXPECT_EQ(mimetype->data.compressed.data(), bytes.data() + 38) << "points into the source bytes";

  for (uint64_t i = 0; i < archive.member_count(); ++i) {
    const auto raw = archive.raw_member(i);
    ASSERT_TRUE(raw.ok());
    const auto info = archive.member_info(i);
    EXPECT_EQ(raw->data.crc32, info->crc32);
    EXPECT_EQ(raw->data.size, info->size);
    // The fixture was saved on 2026-12-15 at 21:56 local time.
    EXPECT_EQ(raw->data.time.date, ((2026 - 1980) << 9) | (12 << 5) | 15) << raw->name;
    // The zip time field keeps hours from bit 11, minutes from bit 5 and two-second steps in the
    // low five bits. The shift drops the seconds, leaving 21 * 64 + 56 = 1400.
    EXPECT_EQ(raw->data.time.time >> 5, (21 << 6) | 56) << raw->name;
  }
  EXPECT_FALSE(archive.raw_member(13).ok());
}

TEST(KraArchive, RefusesRawAccessWhenTheLocalHeaderIsDamaged) {
  Bytes bytes = build_archive({{"a", to_bytes("first"), true}, {"b", to_bytes("second"), true}});
  bytes[0] = 'X';  // the local header signature of "a"
  // Opening goes by the directory at the end, so the broken local header goes unnoticed until raw
  // access needs it, and then only for the member it belongs to.
  KraArchive archive = open_ok(bytes);
  const auto a = archive.raw_member(0);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().kind(), CoreError::CorruptKra);
  EXPECT_TRUE(archive.raw_member(1).ok());
}

// The archive file loaded in part: what opening it and copying its members raw reads, and no more.
TEST(ArchiveOutline, LoadsTheDirectoryAndLocalHeadersOnly) {
  test::TempDir dir;
  // The filler is nonzero so that unloaded bytes, which read as 0 in the view, can be told from
  // loaded ones.
  const Bytes big(256 << 10, 7);
  const Bytes bytes = build_archive({{"mimetype", to_bytes("application/x-krita"), true},
                                     {"layers/layer1", big, true},
                                     {"maindoc.xml", to_bytes("<doc/>"), false}});
  test::write_all(dir / "a.kra", bytes);
  // Declared before the SparseFile, which is given the plain descriptor, so the descriptor is
  // closed only after the file object is gone.
  UniqueFd fd(::open((dir / "a.kra").c_str(), O_RDONLY | O_CLOEXEC));
  auto file = SparseFile::open(fd.get());
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(load_archive_outline(*file).ok());

  auto archive = open_kra_archive(file->view());
  ASSERT_TRUE(archive.ok()) << core_error_message(archive.error());
  ASSERT_EQ(archive->member_count(), 3u);
  const auto layer = archive->raw_member(1);
  ASSERT_TRUE(layer.ok()) << core_error_message(layer.error());
  EXPECT_EQ(layer->data.size, big.size());
  // The raw data points into the view, so the difference of the two addresses is the data's offset
  // in the file.
  const size_t data_at = static_cast<size_t>(layer->data.compressed.data() - file->view().data());
  EXPECT_EQ(file->view()[data_at + 1000], 0) << "a member's data is not read with the outline";

  const auto extent = archive->member_extent(1);
  ASSERT_TRUE(extent);
  EXPECT_EQ(extent->offset + extent->length, data_at + big.size());
  // The archive opened earlier is used again without reopening, because the load fills in the same
  // view it already looks at.
  ASSERT_TRUE(file->load(extent->offset, extent->length).ok());
  EXPECT_EQ(test::read_member(*archive, 1), big);
  EXPECT_FALSE(archive->member_extent(3));
}

// Anything that is not where the end records say is read whole, so the archive reads as before.
TEST(ArchiveOutline, LoadsTheWholeFileWhenItsEndRecordsAreNotFound) {
  test::TempDir dir;
  Bytes bytes = build_archive({{"a", to_bytes("first"), true}, {"b", to_bytes("second"), true}});
  // The end record is the last 22 bytes, and its directory offset starts 16 bytes in, at size - 6.
  // Setting that low byte to 0xFF makes the offset at least 255, in an archive that holds 11 bytes
  // of data.
  for (const auto& [what, damage] : std::vector<std::pair<std::string, std::function<void(Bytes&)>>>{
           {"no end record", [](Bytes& b) { b.resize(b.size() - 22); }},
           {"directory offset past the end", [](Bytes& b) { b[b.size() - 6] = 0xFF; }},
           {"not an archive", [](Bytes& b) { std::fill(b.begin(), b.end(), 'x'); }}}) {
    SCOPED_TRACE(what);
    Bytes damaged = bytes;
    damage(damaged);
    test::write_all(dir / "a.kra", damaged);
    UniqueFd fd(::open((dir / "a.kra").c_str(), O_RDONLY | O_CLOEXEC));
    auto file = SparseFile::open(fd.get());
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(load_archive_outline(*file).ok());
    // The four-iterator form compares the lengths too, so a view that is cut short fails.
    EXPECT_TRUE(std::equal(damaged.begin(), damaged.end(), file->view().begin(), file->view().end()));
  }
}

// A member of `size` zero bytes, deflated: about 1 MiB of archive per GiB of member.
Bytes zeros_archive(uint64_t size) {
  const test::DeflatedZeros zeros(size);
  MemoryZipSink sink;
  ZipWriter writer(sink);
  EXPECT_TRUE(writer.add_encoded("big", zeros.member()).ok());
  // The archive has to be finished before its bytes are taken from the sink.
  EXPECT_TRUE(writer.finish().ok());
  return sink.take();
}

TEST(KraArchiveSlow, TwoGibibytesAreTheLargestMemberAccepted) {
  if (!test::slow_tests_enabled()) GTEST_SKIP() << "set PTM_SLOW_TESTS=1 to run";
  {
    // One byte past the limit. The archive and the member still open; only the read refuses. The
    // separate blocks free this archive before the next one is built.
    const Bytes bytes = zeros_archive(MAX_MEMBER_BYTES + 1);
    KraArchive archive = open_ok(bytes);
    auto member = archive.open_member(uint64_t{0});
    ASSERT_TRUE(member.ok());
    const auto r = read_entry_capped(std::move(*member));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), CoreError::CorruptKra);
    EXPECT_EQ(r.error().text(), kBombText);
  }
  {
    const Bytes bytes = zeros_archive(MAX_MEMBER_BYTES);
    KraArchive archive = open_ok(bytes);
    auto member = archive.open_member(uint64_t{0});
    ASSERT_TRUE(member.ok());
    const auto r = read_entry_capped(std::move(*member));
    ASSERT_TRUE(r.ok()) << core_error_message(r.error());
    EXPECT_EQ(r->size(), MAX_MEMBER_BYTES);
  }
}

}  // namespace
}  // namespace ptm

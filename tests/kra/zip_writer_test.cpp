/*
 * Builds archives with ZipWriter and checks them with two independent readers, open_kra_archive
 * and the unzip program, or byte for byte against an archive made another way. A member is written
 * in one call, or streamed with begin_member, write or write_from_file, and end_member; finish
 * comes last and completes the archive. The bytes go to a sink, which may be memory, a file, or
 * one of two test sinks for members past 4 GiB. Failures come back as a Status whose kind
 * separates misuse of the writer from input and output errors, and a writer that has failed stays
 * stopped.
 */
#include "kra/zip_writer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <tuple>

#include "foundation/core_error.h"
#include "foundation/cpu_pool.h"
#include "foundation/crc32.h"
#include "foundation/unique_fd.h"
#include "kra/kra_archive.h"
#include "kra/kra_test_support.h"

namespace ptm {
namespace {

using test::fixture;
using test::read_all;
using test::read_member;
using test::TempDir;
using test::unzip_accepts;

// Each member's name and uncompressed bytes, in directory order, as libzip reads them.
std::vector<std::pair<std::string, Bytes>> contents(const Bytes& archive_bytes) {
  auto archive = open_kra_archive(archive_bytes);
  // EXPECT and not ASSERT, since ASSERT needs a function that returns void. An unreadable archive
  // gives an empty list, which then fails the caller's comparison too.
  EXPECT_TRUE(archive.ok());
  std::vector<std::pair<std::string, Bytes>> out;
  if (!archive) return out;
  for (uint64_t i = 0; i < archive->member_count(); ++i) {
    out.emplace_back(archive->member_info(i)->name, read_member(*archive, i));
  }
  return out;
}

// Repeatable bytes that deflate well but are not constant. The first term repeats every 251 bytes,
// and the second changes every 512, so that blocks swapped or dropped by mistake are likely to
// show. For i = 512 the value is 3584 % 251 = 70, then 70 ^ 1 = 71.
Bytes pattern(size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((i * 7) % 251 ^ (i >> 9));
  return out;
}

TEST(ZipWriter, WritesMembersInCallOrderThatUnzipAndLibzipAccept) {
  TempDir dir;
  const Bytes xml = to_bytes("<?xml version=\"1.0\"?><DOC/>");
  const Bytes layer = pattern(200000);
  MemoryZipSink sink;
  ZipWriter writer(sink);
  ASSERT_TRUE(writer.add_member("mimetype", as_bytes("application/x-krita"), true, 1).ok());
  ASSERT_TRUE(writer.add_member("maindoc.xml", xml, false, 1).ok());
  ASSERT_TRUE(writer.add_member("Cat/layers/layer2", layer, false, 9).ok());
  // A name outside ASCII has to come back with the same UTF-8 bytes, as the comparison below
  // includes names.
  ASSERT_TRUE(writer.add_member("Kätzchen/ünïcode.png", layer, true, 1).ok());
  ASSERT_TRUE(writer.add_member("empty", {}, false, 1).ok());
  ASSERT_TRUE(writer.finish().ok());
  const Bytes bytes = sink.take();

  // The document type is readable at a fixed offset: stored, first, no extra field.
  ASSERT_GT(bytes.size(), 57u);
  // A local header is 30 bytes, followed by the 8-byte name, so the data starts at 38. Its 19
  // bytes end at 57, the size required above. An extra field would push the data further on.
  EXPECT_EQ(as_text(ByteView(bytes).subspan(30, 8)), "mimetype");
  EXPECT_EQ(as_text(ByteView(bytes).subspan(38, 19)), "application/x-krita");

  const auto got = contents(bytes);
  const std::vector<std::pair<std::string, Bytes>> expected = {
      {"mimetype", to_bytes("application/x-krita")}, {"maindoc.xml", xml}, {"Cat/layers/layer2", layer},
      {"Kätzchen/ünïcode.png", layer}, {"empty", {}}};
  EXPECT_EQ(got, expected);

  test::write_all(dir / "out.kra", bytes);
  EXPECT_TRUE(unzip_accepts(dir / "out.kra"));
}

TEST(ZipWriter, StreamedMembersMatchWholeOnes) {
  TempDir dir;
  // Not a multiple of the 65536-byte chunk: the loop makes four full writes and a last one of
  // 37857 bytes.
  const Bytes data = pattern(300001);
  MemoryZipSink sink;
  ZipWriter writer(sink);
  // The flags after the name are stored and large, in each of their four combinations. Size does
  // not call for the large form here, so this shows that asking for it on a small member is still
  // valid.
  for (const auto& [name, stored, large] : {std::tuple{"stored", true, false}, std::tuple{"deflated", false, false},
                                            std::tuple{"large-stored", true, true},
                                            std::tuple{"large-deflated", false, true}}) {
    ASSERT_TRUE(writer.begin_member(name, stored, kZipDefaultLevel, dos_time_now(), large).ok());
    for (size_t at = 0; at < data.size(); at += 65536) {
      ASSERT_TRUE(writer.write(ByteView(data).subspan(at, std::min<size_t>(65536, data.size() - at))).ok());
    }
    ASSERT_TRUE(writer.end_member().ok());
  }
  // No write between begin and end is allowed and gives a member of zero bytes, even with deflate.
  ASSERT_TRUE(writer.begin_member("streamed-empty", false, 1).ok());
  ASSERT_TRUE(writer.end_member().ok());
  ASSERT_TRUE(writer.finish().ok());
  const Bytes bytes = sink.take();
  const auto got = contents(bytes);
  ASSERT_EQ(got.size(), 5u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(got[i].second, data) << got[i].first;
  EXPECT_EQ(got[4].second, Bytes{});
  test::write_all(dir / "streamed.zip", bytes);
  EXPECT_TRUE(unzip_accepts(dir / "streamed.zip"));
}

TEST(ZipWriter, CopiesEveryFixtureMemberRawAndUnchanged) {
  TempDir dir;
  for (const auto& path : test::fixture_documents()) {
    SCOPED_TRACE(path.string());
    const Bytes source_bytes = read_all(path);
    auto source = open_kra_archive(source_bytes);
    ASSERT_TRUE(source.ok());
    MemoryZipSink sink;
    ZipWriter writer(sink);
    for (uint64_t i = 0; i < source->member_count(); ++i) {
      // Takes the member still compressed and hands it to the new archive together with its
      // method, CRC-32, size and time, so nothing is deflated again.
      const auto raw = source->raw_member(i);
      ASSERT_TRUE(raw.ok()) << core_error_message(raw.error());
      ASSERT_TRUE(writer.add_encoded(raw->name, raw->data).ok());
    }
    ASSERT_TRUE(writer.finish().ok());
    const Bytes copy_bytes = sink.take();

    auto copy = open_kra_archive(copy_bytes);
    ASSERT_TRUE(copy.ok());
    ASSERT_EQ(copy->member_count(), source->member_count());
    for (uint64_t i = 0; i < source->member_count(); ++i) {
      const auto a = source->raw_member(i);
      const auto b = copy->raw_member(i);
      ASSERT_TRUE(b.ok());
      EXPECT_EQ(b->name, a->name);
      EXPECT_EQ(b->data.method, a->data.method);
      EXPECT_EQ(b->data.crc32, a->data.crc32);
      EXPECT_EQ(b->data.size, a->data.size);
      EXPECT_EQ(b->data.time, a->data.time);
      // Equal content alone would also hold after a new compression. Equal compressed bytes show
      // that the member was passed through as it was.
      EXPECT_TRUE(std::ranges::equal(b->data.compressed, a->data.compressed)) << a->name;
      EXPECT_EQ(read_member(*copy, i), read_member(*source, i)) << a->name;
    }
    const auto copy_path = dir / path.filename();
    test::write_all(copy_path, copy_bytes);
    EXPECT_TRUE(unzip_accepts(copy_path));
  }
}

// Raw copies whose data is taken from the source file, by the kernel into an archive file or by reads
// into one in memory, and a stored member written in parts, give the archive that writing the same
// members from memory gives.
TEST(ZipWriter, CopiesFromAFileAndPartsGiveTheBytesOfWholeMembers) {
  TempDir dir;
  const auto path = test::fixture("basic-rgba8.kra");
  const Bytes source_bytes = read_all(path);
  auto source = open_kra_archive(source_bytes);
  ASSERT_TRUE(source.ok());
  const Bytes data = pattern(300000);
  // Neighbouring cuts bound one part each, giving parts of 1, 4095, 245904 and 50000 bytes. They
  // differ widely in size and add up to the 300000 of the whole.
  const std::vector<size_t> cuts = {0, 1, 4096, 250000, data.size()};
  // One fixed time for each run, because the archives are compared byte for byte and the time is
  // stored in them.
  const DosTime time = dos_time_from_unix(1714557600);
  // An ASSERT in here leaves only the lambda, not the test. The descriptor goes unused when
  // from_file is false, so that call passes -1.
  auto write_all_members = [&](ZipWriter& writer, bool from_file, int fd) {
    for (uint64_t i = 0; i < source->member_count(); ++i) {
      const auto raw = source->raw_member(i);
      ASSERT_TRUE(raw.ok());
      // The raw view points into source_bytes, which was read from the same file, so the distance
      // between the two pointers is also the data's offset in the file.
      const auto offset = static_cast<uint64_t>(raw->data.compressed.data() - source_bytes.data());
      ASSERT_TRUE((from_file ? writer.add_encoded_from_file(raw->name, raw->data, fd, offset)
                             : writer.add_encoded(raw->name, raw->data))
                      .ok());
    }
    if (from_file) {
      std::vector<Bytes> parts;
      for (size_t k = 0; k + 1 < cuts.size(); ++k) parts.emplace_back(data.begin() + cuts[k], data.begin() + cuts[k + 1]);
      // The CRC-32 covers the joined parts and is given up front.
      ASSERT_TRUE(writer.add_stored_parts("parts", crc32_update(0, data), parts, time).ok());
      // A capacity of zero shows that the memory itself was given back. A cleared vector would
      // have size zero but could still hold its buffer.
      EXPECT_TRUE(std::all_of(parts.begin(), parts.end(), [](const Bytes& p) { return p.capacity() == 0; }))
          << "each part is released once written";
    } else {
      auto stored = encode_zip_member(data, true, 1);
      ASSERT_TRUE(writer.add_encoded("parts", stored->data(time)).ok());
    }
    ASSERT_TRUE(writer.finish().ok());
  };
  MemoryZipSink expected;
  {
    ZipWriter writer(expected);
    write_all_members(writer, false, -1);
  }
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(in);
  MemoryZipSink read_copy;
  {
    ZipWriter writer(read_copy);
    write_all_members(writer, true, in.get());
  }
  EXPECT_TRUE(read_copy.bytes() == expected.bytes()) << "copied through reads";
  UniqueFd out(::open((dir / "copy.kra").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(out);
  {
    // The sink and writer end with this block, before the descriptor they use is closed.
    FileZipSink sink(out.get());
    ZipWriter writer(sink);
    // The source descriptor is used a second time without a seek, as each copy names the offset it
    // reads from.
    write_all_members(writer, true, in.get());
  }
  // Closing can report a write error that earlier calls did not, so its result is checked before
  // the file is read back.
  ASSERT_EQ(out.close(), 0);
  EXPECT_TRUE(read_all(dir / "copy.kra") == expected.bytes()) << "copied by the kernel";
  EXPECT_TRUE(unzip_accepts(dir / "copy.kra"));
}

TEST(ZipWriter, EncodesMembersAwayFromTheWriter) {
  const Bytes data = pattern(100000);
  auto deflated = encode_zip_member(data, false, 1);
  auto stored = encode_zip_member(data, true, 1);
  ASSERT_TRUE(deflated.ok() && stored.ok());
  EXPECT_EQ(deflated->method, kZipDeflated);
  EXPECT_LT(deflated->compressed.size(), data.size());
  EXPECT_EQ(stored->compressed, data);
  // The CRC-32 is taken over the uncompressed bytes, so it does not depend on the method.
  EXPECT_EQ(deflated->crc32, stored->crc32);

  MemoryZipSink sink;
  ZipWriter writer(sink);
  const DosTime time = dos_time_from_unix(1714557600);
  // The time is supplied when the encoded member is turned into writer input, so encoding can be
  // done before the time is known.
  ASSERT_TRUE(writer.add_encoded("d", deflated->data(time)).ok());
  ASSERT_TRUE(writer.add_encoded("s", stored->data(time)).ok());
  ASSERT_TRUE(writer.finish().ok());
  const Bytes bytes = sink.take();
  const auto got = contents(bytes);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].second, data);
  EXPECT_EQ(got[1].second, data);
  auto archive = open_kra_archive(bytes);
  // The chosen second is even, so it survives the two-second steps of the format. The comparison
  // is between packed values.
  EXPECT_EQ(archive->raw_member(0)->data.time, time);
}

// Large members deflated on a pool worker go in pieces, each primed with the bytes before it; the
// joined stream must read back whole through unzip and libzip, whatever the piece boundaries cut.
TEST(ZipWriter, LargeMembersDeflatedInPiecesReadBackWhole) {
  constexpr size_t kMiB = size_t{1} << 20;
  struct Case {
    const char* what;
    size_t size;
    bool repetitive;
  };
  // The first size is exactly 4 MiB, the next leaves a remainder after whole MiB, and the last
  // goes one byte past 4 MiB with data that deflate cannot shrink.
  const Case cases[] = {
      {"at the threshold", 4 * kMiB, true},
      {"a short last piece", 5 * kMiB + 12345, true},
      {"incompressible", 4 * kMiB + 1, false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    Bytes data = pattern(c.size);
    if (!c.repetitive) {
      // A xorshift generator with a fixed start, so each run gets the same bytes. The start must
      // not be zero, since shifts and XORs of zero give zero for ever. It overwrites the pattern
      // completely.
      uint64_t state = 88172645463325252ull;
      for (uint8_t& b : data) {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        b = static_cast<uint8_t>(state);
      }
    }
    // The work runs on a pool thread, which is what selects the split into pieces. The same call
    // made from the test's own thread gives the single stream to compare with.
    auto pieces = cpu_pool()->run([&] { return encode_zip_member(data, false, 1); });
    auto whole = encode_zip_member(data, false, 1);  // off the pool: one stream
    ASSERT_TRUE(pieces.ok() && whole.ok()) << c.what;
    EXPECT_EQ(pieces->method, kZipDeflated) << c.what;
    // CRC-32 and size describe the input and must agree. The compressed bytes are not compared,
    // because a stream joined from pieces may differ from a single one and still be right.
    EXPECT_EQ(pieces->crc32, whole->crc32) << c.what;
    EXPECT_EQ(pieces->size, data.size()) << c.what;
    if (c.repetitive) {
      // The pattern is so repetitive that even with piece boundaries it must shrink below a
      // quarter. Random bytes get no such check.
      EXPECT_LT(pieces->compressed.size(), data.size() / 4) << c.what;
    }

    MemoryZipSink sink;
    ZipWriter writer(sink);
    ASSERT_TRUE(writer.add_encoded("big", pieces->data(dos_time_now())).ok());
    ASSERT_TRUE(writer.finish().ok());
    const auto got = contents(sink.bytes());
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_TRUE(got[0].second == data) << c.what;
    const auto path = dir.path() / "big.zip";
    test::write_all(path, sink.bytes());
    EXPECT_TRUE(unzip_accepts(path)) << c.what;
  }
}

TEST(ZipWriter, RefusesDuplicateNamesAndCallsOutOfOrder) {
  struct Case {
    const char* what;
    // Returns the status of its last call, the one expected to be refused. Earlier calls only set
    // the scene, so their results are dropped.
    std::function<Status(ZipWriter&)> steps;
  };
  // The over-long name has 65536 bytes, one more than the 65535 that the format's 16-bit name
  // length can express.
  const Case cases[] = {
      {"second member of one name",
       [](ZipWriter& w) {
         (void)w.add_member("a", as_bytes("1"), true, 1);
         return w.add_member("a", as_bytes("2"), false, 1);
       }},
      {"duplicate of a raw copy",
       [](ZipWriter& w) {
         (void)w.add_encoded("a", ZipMemberData{});
         return w.begin_member("a", true, 1);
       }},
      {"empty name", [](ZipWriter& w) { return w.add_member("", {}, true, 1); }},
      {"over-long name", [](ZipWriter& w) { return w.add_member(std::string(65536, 'n'), {}, true, 1); }},
      {"write without a member", [](ZipWriter& w) { return w.write(as_bytes("x")); }},
      {"end without a member", [](ZipWriter& w) { return w.end_member(); }},
      {"member while another streams",
       [](ZipWriter& w) {
         (void)w.begin_member("a", true, 1);
         return w.add_member("b", {}, true, 1);
       }},
      {"finish while a member streams",
       [](ZipWriter& w) {
         (void)w.begin_member("a", true, 1);
         return w.finish();
       }},
      {"member after finish",
       [](ZipWriter& w) {
         (void)w.finish();
         return w.add_member("a", {}, true, 1);
       }},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh writer, because one that has refused a call would refuse the next
    // for that reason alone.
    MemoryZipSink sink;
    ZipWriter writer(sink);
    const Status st = c.steps(writer);
    ASSERT_FALSE(st.ok()) << c.what;
    // Misuse is reported with the same kind as a damaged archive, unlike sink failures, which are
    // Io.
    EXPECT_EQ(st.error().kind(), CoreError::CorruptKra) << c.what;
  }

  MemoryZipSink sink;
  ZipWriter writer(sink);
  ASSERT_TRUE(writer.add_member("a", {}, true, 1).ok());
  const Status dup = writer.add_member("a", {}, true, 1);
  EXPECT_EQ(core_error_message(dup.error()), "corrupted or unreadable .kra archive: duplicate member name: a");
  // The name b is new and the call would be valid by itself, so only the earlier refusal can make
  // it fail.
  EXPECT_FALSE(writer.add_member("b", {}, true, 1).ok()) << "a writer that refused once stays stopped";
}

// dos holds the packed time first and the packed date second.
struct DosCase {
  int64_t unix_seconds;
  DosTime dos;
};

TEST(ZipWriter, DosTimeIsUtcAtTwoSecondResolution) {
  // Time is hour << 11 | minute << 5 | second / 2, and date is (year - 1980) << 9 | month << 5 |
  // day. So 10:00:01 gives seconds 1 / 2 = 0, 59 seconds give 29, and 2024 gives year 44. The
  // 7-bit year ends at 127, which is 2107. Times outside the range fall back to 0x21, that is 1 <<
  // 5 | 1, the first of January 1980.
  const DosCase cases[] = {
      {315532800, {0, 0x21}},                                                  // 1980-01-01 00:00:00
      {1714557601, {(10 << 11) | 0, (44 << 9) | (5 << 5) | 1}},               // 2024-05-01 10:00:01
      {1709229599, {(17 << 11) | (59 << 5) | 29, (44 << 9) | (2 << 5) | 29}},  // 2024-02-29 17:59:59
      {4354819199, {(23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31}},  // 2107-12-31 23:59:59
      {4354819200, {0, 0x21}},                                                 // 2108: not representable
      {315532799, {0, 0x21}},                                                  // 1979
      {-1, {0, 0x21}},
  };
  for (const auto& c : cases) EXPECT_EQ(dos_time_from_unix(c.unix_seconds), c.dos) << c.unix_seconds;
}

TEST(ZipWriter, FileSinkWritesAnArchiveFromTheFilesCurrentPosition) {
  TempDir dir;
  const auto path = dir / "sink.kra";
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd);
  FileZipSink sink(fd.get());
  ZipWriter writer(sink);
  const Bytes data = pattern(70000);
  ASSERT_TRUE(writer.add_member("mimetype", as_bytes("application/x-krita"), true, 1).ok());
  // Mixes a whole member with a streamed one, so the file sink is used for both ways of writing.
  ASSERT_TRUE(writer.begin_member("streamed", false, 1).ok());
  ASSERT_TRUE(writer.write(data).ok());
  ASSERT_TRUE(writer.end_member().ok());
  ASSERT_TRUE(writer.finish().ok());
  // The file is closed before unzip and read_all open it again by its path.
  ASSERT_EQ(fd.close(), 0);
  EXPECT_TRUE(unzip_accepts(path));
  const auto got = contents(read_all(path));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].second, data);
}

// Copying a stored member straight from a file (in the kernel, its CRC-32 taken in parallel pieces)
// must give exactly the archive that writing the same bytes gives, wherever the pieces end and
// whether or not the file ends before the length asked for.
TEST(ZipWriter, MembersCopiedFromFilesGiveTheBytesWritesGive) {
  TempDir dir;
  constexpr size_t kMiB = size_t{1} << 20;
  struct Case {
    size_t size;
    uint64_t asked;  // bytes asked of write_from_file beyond the file's size
    bool large;
  };
  // The sizes cover nothing, one byte, one less and one more than 4 MiB, and uneven lengths above
  // it. The last case asks for 5243883 bytes from a file of 5242883, so the copy must stop at the
  // end of the file and report the smaller number.
  const Case cases[] = {{0, 0, false},          {1, 0, false},       {4 * kMiB - 1, 0, false},
                        {4 * kMiB + 1, 0, true}, {9 * kMiB + 17, 0, false}, {5 * kMiB + 3, 1000, false}};
  // Both archives share one time. Two calls could fall on either side of a two-second step and
  // make equal archives differ.
  const DosTime time = dos_time_now();
  for (const Case& c : cases) {
    const Bytes data = pattern(c.size);
    const auto source_path = dir / "source.bin";
    test::write_all(source_path, data);
    // The reference archive: the same three members in the same order, with the middle one passed
    // through write().
    MemoryZipSink expected_sink;
    ZipWriter expected(expected_sink);
    ASSERT_TRUE(expected.add_member("first", as_bytes("before"), false, 1, time).ok());
    ASSERT_TRUE(expected.begin_member("copied", true, 1, time, c.large).ok());
    ASSERT_TRUE(expected.write(data).ok());
    ASSERT_TRUE(expected.end_member().ok());
    ASSERT_TRUE(expected.begin_member("deflated", false, 1, time).ok());
    ASSERT_TRUE(expected.write(data).ok());
    ASSERT_TRUE(expected.end_member().ok());
    ASSERT_TRUE(expected.finish().ok());

    const auto path = dir / "copied.zip";
    UniqueFd out(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(out);
    ASSERT_EQ(::write(out.get(), "lead", 4), 4);  // the archive starts past the file's first byte
    // Early writeback may change when data reaches the disk, but the comparison at the end
    // requires the same bytes.
    FileZipSink sink(out.get(), /*early_writeback=*/true);
    ZipWriter writer(sink);
    UniqueFd source(::open(source_path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(source);
    ASSERT_TRUE(writer.add_member("first", as_bytes("before"), false, 1, time).ok());
    ASSERT_TRUE(writer.begin_member("copied", true, 1, time, c.large).ok());
    auto copied = writer.write_from_file(source.get(), c.size + c.asked);
    ASSERT_TRUE(copied.ok()) << c.size;
    // The count is what was really copied, not what was asked for, so a file that ends early is no
    // error here.
    EXPECT_EQ(*copied, c.size);
    ASSERT_TRUE(writer.end_member().ok());
    ASSERT_TRUE(writer.begin_member("deflated", false, 1, time).ok());
    // The first copy left the descriptor at the end of the file. Without going back, the zero
    // expected below could just mean that there was nothing left to read.
    ASSERT_EQ(::lseek(source.get(), 0, SEEK_SET), 0);
    auto not_copied = writer.write_from_file(source.get(), c.size);
    ASSERT_TRUE(not_copied.ok());
    EXPECT_EQ(*not_copied, 0u) << "a deflated member is written by write() only";
    // Copying nothing leaves the member open and the writer usable, so the caller can fall back to
    // write().
    ASSERT_TRUE(writer.write(data).ok());
    ASSERT_TRUE(writer.end_member().ok());
    ASSERT_TRUE(writer.finish().ok());
    ASSERT_EQ(out.close(), 0);
    const Bytes written = read_all(path);
    ASSERT_GE(written.size(), 4u);
    // Dropping the four lead bytes must leave the very archive built in memory. That holds only if
    // the offsets recorded in it count from the start of the archive, not of the file.
    EXPECT_TRUE(Bytes(written.begin() + 4, written.end()) == expected_sink.bytes()) << c.size;
  }
}

TEST(ZipWriter, FileCrcMatchesTheBytesAndRefusesAShortFile) {
  TempDir dir;
  const Bytes data = pattern((size_t{13} << 20) + 5);
  const auto path = dir / "crc.bin";
  test::write_all(path, data);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  // The ranges are an empty one, the whole file, 4 MiB from an odd offset, and one from 4 MiB - 1
  // to 12 MiB + 1. The last starts just before one multiple of 4 MiB and ends just after another,
  // where an off-by-one between pieces would show.
  for (const auto& [offset, length] : {std::pair<size_t, size_t>{0, 0}, {0, data.size()}, {3, (size_t{4} << 20)},
                                       {(size_t{4} << 20) - 1, (size_t{8} << 20) + 2}}) {
    auto crc = file_crc32(fd.get(), offset, length);
    ASSERT_TRUE(crc.ok());
    // zlib computes the expected value in a single pass. The lengths here are far below 4 GiB, so
    // they fit its uInt.
    const uLong want = ::crc32(0, data.data() + offset, static_cast<uInt>(length));
    EXPECT_EQ(*crc, static_cast<uint32_t>(want)) << offset << "+" << length;
  }
  // One byte more than the file has. A CRC of fewer bytes than asked would look valid, so this
  // must be an error and not a short result.
  auto past_end = file_crc32(fd.get(), 0, data.size() + 1);
  ASSERT_FALSE(past_end.ok());
  EXPECT_EQ(past_end.error().kind(), CoreError::Io);
}

TEST(ZipWriter, SinkFailuresAreIoErrors) {
  TempDir dir;
  const auto path = dir / "ro";
  test::write_all(path, std::string_view("x"));
  // The read-only descriptor is what makes writing fail, whatever the file's mode, so the test
  // also works when run as root.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  FileZipSink sink(fd.get());
  ZipWriter writer(sink);
  const Status st = writer.add_member("a", as_bytes("data"), true, 1);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), CoreError::Io);
}

TEST(ZipWriter, UsesLargeArchiveRecordsForManyMembers) {
  TempDir dir;
  constexpr uint64_t kCount = 65536;  // one more than the 16-bit count can hold after its marker
  MemoryZipSink sink;
  ZipWriter writer(sink);
  // The index serves as the name, which keeps names unique; a repeated one would stop the writer.
  for (uint64_t i = 0; i < kCount; ++i) ASSERT_TRUE(writer.add_member(std::to_string(i), {}, true, 1).ok());
  ASSERT_TRUE(writer.finish().ok());
  const Bytes bytes = sink.take();
  auto archive = open_kra_archive(bytes);
  ASSERT_TRUE(archive.ok());
  EXPECT_EQ(archive->member_count(), kCount);
  // The last member has index 65535. Reaching it by index and name shows that the directory is
  // read to its end, not just that the count is right.
  EXPECT_EQ(archive->member_info(kCount - 1)->name, std::to_string(kCount - 1));
  EXPECT_TRUE(archive->raw_member(kCount - 1).ok());
  test::write_all(dir / "many.zip", bytes);
  EXPECT_TRUE(unzip_accepts(dir / "many.zip"));

  // A small archive has no large-archive records at all.
  const Bytes small = test::build_archive({{"a", to_bytes("x"), true}});
  // Looks for the signature at each byte offset, as records need not be aligned. Writing the bound
  // as i + 4 <= size keeps it from wrapping round for a buffer shorter than four bytes, which size
  // - 4 would do.
  const auto sig = [](const Bytes& b, uint32_t s) {
    for (size_t i = 0; i + 4 <= b.size(); ++i) {
      if (zip_u32(b.data() + i) == s) return true;
    }
    return false;
  };
  EXPECT_FALSE(sig(small, kZip64EndSig));
  // Also proves that the scan can find the signature, without which the check on the small archive
  // would mean little.
  EXPECT_TRUE(sig(bytes, kZip64EndSig));
}

// A sink that keeps nothing, for members too large to hold.
class DiscardingSink final : public ZipSink {
 public:
  // An empty Status means success, so the writer goes on as if the bytes had been stored.
  Status append(ByteView) override { return {}; }
  Status overwrite(uint64_t, ByteView) override { return {}; }
};

TEST(ZipWriterSlow, MembersPastFourGibibytesNeedTheLargeForm) {
  if (!test::slow_tests_enabled()) GTEST_SKIP() << "set PTM_SLOW_TESTS=1 to run";
  DiscardingSink sink;
  ZipWriter writer(sink);
  // Begun without the large flag, so its sizes must fit 32 bits, which end at 4294967295. The
  // zeros written next come to 4294967296, one byte too many.
  ASSERT_TRUE(writer.begin_member("big", true, 1).ok());
  const Status st = test::write_zeros(writer, uint64_t{1} << 32);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), CoreError::Io);
  EXPECT_FALSE(writer.write(as_bytes("x")).ok()) << "the writer stays stopped";
}

// A file sink that leaves holes where the bytes are zeros, so that an archive of gibibytes of zeros
// takes no room on disk.
class SparseFileSink final : public ZipSink {
 public:
  // Borrows the descriptor, which the caller must keep open until the sink is destroyed and close
  // afterwards.
  explicit SparseFileSink(int fd) : fd_(fd) {}
  // Skipped zeros at the very end would leave the file too short, since a hole counts only once
  // something follows it or the length is set. This sets the length to the full end.
  ~SparseFileSink() override { EXPECT_EQ(::ftruncate(fd_, static_cast<off_t>(end_)), 0); }
  Status append(ByteView bytes) override {
    // A single nonzero byte causes the whole chunk to be written. A chunk of zeros only moves the
    // end forward, which relies on the file being new, so that bytes never written read back as
    // zeros.
    if (std::any_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; })) {
      // On failure end_ stays where it was, so it does not count bytes that were not written.
      if (auto st = overwrite(end_, bytes); !st) return st;
    }
    end_ += bytes.size();
    return {};
  }
  // Writes at an explicit offset from the start of the file and leaves the file position alone.
  // pwrite may take fewer bytes than given, so the loop continues from what is done.
  Status overwrite(uint64_t offset, ByteView bytes) override {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
      if (n <= 0) return CoreError(CoreError::Io, std::strerror(errno));
      done += static_cast<size_t>(n);
    }
    return {};
  }

 private:
  int fd_;
  // The archive's length so far, skipped zeros included, and so the offset at which the next
  // append lands.
  uint64_t end_ = 0;
};

TEST(ZipWriterSlow, OffsetsPastFourGibibytesUseLargeArchiveRecords) {
  if (!test::slow_tests_enabled()) GTEST_SKIP() << "set PTM_SLOW_TESTS=1 to run";
  TempDir dir;
  const auto path = dir / "large.zip";
  // 4294979641 bytes, which does not fit a 32-bit size. Members after this one start at offsets
  // that do not fit either.
  const uint64_t big = (uint64_t{1} << 32) + 12345;
  {
    // The order of declaration matters: locals are destroyed in reverse, so the sink sets the
    // file's length while the descriptor is still open. The block also ends before the file is
    // read back.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    SparseFileSink sink(fd.get());
    ZipWriter writer(sink);
    ASSERT_TRUE(writer.add_member("first", as_bytes("before"), true, 1).ok());
    ASSERT_TRUE(writer.begin_member("huge", true, 1, dos_time_now(), true).ok());
    ASSERT_TRUE(test::write_zeros(writer, big).ok());
    ASSERT_TRUE(writer.end_member().ok());
    ASSERT_TRUE(writer.add_member("after", as_bytes("past four gibibytes"), false, 1).ok());
    ASSERT_TRUE(writer.finish().ok());
  }
  // The members around the huge one: found through the large-archive records, whole and in place.
  // Reading the 4 GiB of zeros back would cost more than all the rest.
  EXPECT_TRUE(unzip_accepts(path, {"first", "after"}));

  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const auto size = static_cast<size_t>(std::filesystem::file_size(path));
  // Mapping lets the reader treat the file as memory while only the pages it touches are loaded,
  // so the huge member costs nothing as long as its data is not read.
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  ASSERT_NE(map, MAP_FAILED);
  {
    // The archive reads from the mapping, so it lives in a block of its own that ends before
    // munmap.
    auto archive = open_kra_archive(ByteView(static_cast<const uint8_t*>(map), size));
    ASSERT_TRUE(archive.ok());
    ASSERT_EQ(archive->member_count(), 3u);
    EXPECT_EQ(archive->member_info(1)->size, big);
    EXPECT_EQ(as_text(read_member(*archive, 2)), "past four gibibytes");
    const auto raw = archive->raw_member(2);
    ASSERT_TRUE(raw.ok());
    // The uncompressed length of the text, 19 bytes, although the member is deflated.
    EXPECT_EQ(raw->data.size, 19u);
  }
  ::munmap(map, size);
}

}  // namespace
}  // namespace ptm

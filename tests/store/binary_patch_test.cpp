/*
 * Builds patches between generated pairs of contents, splits them into their parts, applies them
 * and checks them, then feeds the same functions damaged input. The pairs from round_trip_pairs
 * drive both the round trip test and the two tests that exchange files with the bsdiff and bspatch
 * commands. For defects that a builder would not produce, Parts and assemble put a patch together
 * field by field, starting from one small sound example whose output can be worked out by hand.
 * Random content comes from fixed seeds, so a failing case can be run again.
 */
#include "store/binary_patch.h"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace ptm {
namespace {

// Keeps the low byte of each draw, so one seed gives the same bytes every time. Such bytes hardly
// compress, which means a small patch in these tests must come from matches with the old content.
Bytes random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Copies every part in order into a new buffer. The views may point into temporaries, as with
// ByteView(repeated(block, 30)), because those live until the end of the full expression that
// makes the call.
Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Scattered replacements, insertions and deletions of short runs.
Bytes edited(const Bytes& base, int edits, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out = base;
  // Each round works on the result of the one before. The emptiness test guards the modulo below,
  // which would otherwise divide by zero once the cuts had removed everything.
  for (int i = 0; i < edits && !out.empty(); ++i) {
    const size_t at = rng() % out.size();
    // The cut is clamped to what remains after the position: with 10 bytes and at = 7, at most 3
    // go, so the erase stays within the buffer.
    const size_t cut = std::min<size_t>(rng() % 40, out.size() - at);
    const Bytes put = random_bytes(rng() % 40, rng());
    // Erasing and then inserting at the same offset makes a replacement when both lengths are
    // above zero, a plain deletion when put is empty and a plain insertion when cut is 0. Unequal
    // lengths shift everything after the edit.
    out.erase(out.begin() + static_cast<ptrdiff_t>(at), out.begin() + static_cast<ptrdiff_t>(at + cut));
    out.insert(out.begin() + static_cast<ptrdiff_t>(at), put.begin(), put.end());
  }
  return out;
}

Bytes repeated(const Bytes& block, size_t times) {
  Bytes out;
  for (size_t i = 0; i < times; ++i) out.insert(out.end(), block.begin(), block.end());
  return out;
}

// A 64 x 64 RGBA tile with a gradient, and the same tile with a square painted over it.
Bytes gradient_tile(bool painted) {
  Bytes px(64 * 64 * 4);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      // Rows follow each other with four bytes per pixel, so the pixel at x = 20, y = 10 starts at
      // (10 * 64 + 20) * 4 = 2640.
      uint8_t* p = &px[static_cast<size_t>((y * 64 + x) * 4)];
      const bool in_square = painted && x >= 20 && x < 36 && y >= 10 && y < 26;
      // The largest coordinate, 63, gives 252, so the gradient never wraps around within a byte.
      p[0] = in_square ? 200 : static_cast<uint8_t>(x * 4);
      p[1] = in_square ? 30 : static_cast<uint8_t>(y * 4);
      p[2] = 128;
      p[3] = 255;
    }
  return px;
}

// The name does more than label failures: the bsdiff test skips two pairs by comparing it, so
// renaming those here means renaming them there.
struct Pair {
  std::string name;
  Bytes old_content;
  Bytes new_content;
};

// Contents are chosen for their shape: empty sides, no match at all, shifted and reordered blocks,
// and long runs where many match positions are equally good. The function builds the whole list
// anew on each call.
std::vector<Pair> round_trip_pairs() {
  const Bytes r64 = random_bytes(64 << 10, 1);
  const Bytes r256 = random_bytes(256 << 10, 2);
  const Bytes block = random_bytes(4096, 3);
  Bytes zeros_noisy(1536 << 10, 0);
  // Noise lands at 100000, 400000, 700000, 1000000 and 1300000. Each offset is also the seed, so
  // the five islands differ from one another and none can be matched against an earlier one.
  for (size_t at = 100000; at < zeros_noisy.size(); at += 300000) {
    const Bytes noise = random_bytes(1000, at);
    std::copy(noise.begin(), noise.end(), zeros_noisy.begin() + static_cast<ptrdiff_t>(at));
  }
  Bytes runs_old, runs_new;
  // Both sides cycle through the values 0, 1 and 2, so neighbouring runs never merge, but their
  // lengths drift apart: at i = 10 the old run has 510 bytes and the new one 570, at i = 200 they
  // have 700 and 1000.
  for (int i = 0; i < 400; ++i) {
    runs_old.insert(runs_old.end(), static_cast<size_t>(500 + i), static_cast<uint8_t>(i % 3));
    runs_new.insert(runs_new.end(), static_cast<size_t>(500 + (i * 7) % 900), static_cast<uint8_t>(i % 3));
  }
  Bytes moved;
  // Takes the eight 8 KiB blocks of r64 from last to first, so each block matches but the old
  // position must jump backwards between them.
  for (int i = 7; i >= 0; --i) moved.insert(moved.end(), r64.begin() + i * 8192, r64.begin() + (i + 1) * 8192);
  // Enough separate matches that the builder streams its triples instead of holding them.
  Bytes pieces;
  std::mt19937_64 rng(15);
  for (int i = 0; i < 70000; ++i) {
    // Leaving 12 bytes off the range keeps each piece inside r256. The 70000 pieces make 840000
    // bytes of new content.
    const size_t at = rng() % (r256.size() - 12);
    pieces.insert(pieces.end(), r256.begin() + static_cast<ptrdiff_t>(at), r256.begin() + static_cast<ptrdiff_t>(at + 12));
  }

  return {
      {"both empty", {}, {}},
      {"empty old", {}, random_bytes(5000, 4)},
      {"empty new", random_bytes(5000, 5), {}},
      {"single bytes", to_bytes("a"), to_bytes("b")},
      {"shorter than a match", to_bytes("abcdefg"), to_bytes("abcXefgh")},
      {"identical", r64, r64},
      {"unrelated", r64, random_bytes(64 << 10, 6)},
      {"small edits", r256, edited(r256, 100, 7)},
      {"insertions and deletions", r256, concat({ByteView(r256).subspan(0, 90000), ByteView(block),
                                                 ByteView(r256).subspan(120000)})},
      {"blocks moved", r64, moved},
      {"many short pieces", r256, pieces},
      {"new is a prefix", r64, Bytes(r64.begin(), r64.begin() + 1000)},
      {"new grows past old", Bytes(r64.begin(), r64.begin() + 1000), r64},
      {"zero runs with noise", Bytes(1 << 20, 0), zeros_noisy},
      {"repeated block, shifted", repeated(block, 64),
       concat({ByteView(repeated(block, 30)), as_bytes("seven!!"), ByteView(repeated(block, 34))})},
      {"byte runs of other lengths", runs_old, runs_new},
      {"painted tile", gradient_tile(false), gradient_tile(true)},
  };
}

// The three views point into the patch that was split, so a Layout must not outlive it.
struct Layout {
  int64_t control_len, diff_len, new_len;
  ByteView control, diff, extra;
};

int64_t read_le(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{p[i]} << (8 * i);
  return static_cast<int64_t>(v);  // the header lengths are never negative
}

std::optional<Layout> layout_of(ByteView patch) {
  // The header takes 32 bytes: eight of magic, then three lengths of eight bytes at offsets 8, 16
  // and 24. Anything shorter cannot be read at those offsets.
  if (patch.size() < 32) return std::nullopt;
  Layout l{read_le(&patch[8]), read_le(&patch[16]), read_le(&patch[24]), {}, {}, {}};
  if (l.control_len < 0 || l.diff_len < 0 || 32 + l.control_len + l.diff_len > static_cast<int64_t>(patch.size()))
    return std::nullopt;
  l.control = patch.subspan(32, static_cast<size_t>(l.control_len));
  l.diff = patch.subspan(32 + static_cast<size_t>(l.control_len), static_cast<size_t>(l.diff_len));
  // The header has no length for the extra block. It is whatever follows the other two, so bytes
  // appended to a patch count as part of it.
  l.extra = patch.subspan(32 + static_cast<size_t>(l.control_len + l.diff_len));
  return l;
}

// The content of a bzip2 stream of at most `limit` bytes.
Bytes bunzip2(ByteView stream, size_t limit) {
  // The limit has to cover the decompressed size, since bzip2 reports a full output buffer as an
  // error. A control block grows most: each triple takes 24 bytes, so even two of them need 48.
  std::vector<char> out(limit);
  // The length works both ways: bzip2 reads the buffer's capacity from it and stores the number of
  // bytes written.
  auto len = static_cast<unsigned>(out.size());
  const int rc = BZ2_bzBuffToBuffDecompress(out.data(), &len, const_cast<char*>(reinterpret_cast<const char*>(stream.data())),
                                            static_cast<unsigned>(stream.size()), 0, 0);
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so cannot be
  // used in a function that returns Bytes.
  EXPECT_EQ(rc, BZ_OK);
  return Bytes(out.begin(), out.begin() + len);
}

Bytes bz2(ByteView data) {
  // Data that does not compress comes out slightly larger, so the buffer gets one percent plus 700
  // bytes on top: 65536 bytes of input get room for 66891.
  std::vector<char> out(data.size() + data.size() / 100 + 700);
  auto len = static_cast<unsigned>(out.size());
  // The block size of 6 shows up as the digit in the stream's "BZh6" signature, which the round
  // trip test looks for. Another value here would make the byte for byte comparison with built
  // patches fail.
  const int rc = BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(reinterpret_cast<const char*>(data.data())),
                                          static_cast<unsigned>(data.size()), 6, 0, 30);
  EXPECT_EQ(rc, BZ_OK);
  return Bytes(out.begin(), out.begin() + len);
}

// Each pair goes through everything at once: the layout, the exact compressed bytes, applying,
// checking without building, and building from an index made beforehand. The trace puts the pair's
// name into any failure inside the loop.
TEST(BinaryPatch, RoundTripsInTheFixedLayout) {
  for (const auto& c : round_trip_pairs()) {
    SCOPED_TRACE(c.name);
    auto patch = build_patch(c.old_content, c.new_content);
    ASSERT_TRUE(patch.ok()) << core_error_message(patch.error());
    // These are fatal because the lines after them take the first bytes of the view, which needs
    // at least that many to be there.
    ASSERT_GE(patch->size(), 32u);
    EXPECT_EQ(as_text(ByteView(*patch).first(8)), "BSDIFF40");
    auto layout = layout_of(*patch);
    ASSERT_TRUE(layout.has_value());
    EXPECT_EQ(layout->new_len, static_cast<int64_t>(c.new_content.size()));
    for (ByteView stream : {layout->control, layout->diff, layout->extra}) {
      // Holds for blocks without content too, since bzip2 writes a signature and a trailer even
      // for empty input.
      ASSERT_GE(stream.size(), 4u);
      EXPECT_EQ(as_text(stream.first(4)), "BZh6");
      // Byte for byte what bzip2 makes of the stream's content at its default effort: how long the
      // compressor sorts before it falls back changes nothing that is stored.
      const Bytes content = bunzip2(stream, 25 * (c.new_content.size() + 2) + c.old_content.size() + 1024);
      // An empty buffer may hand out a null pointer, which bzip2 refuses as a source, so a block
      // without content has only its signature checked.
      if (!content.empty()) {
        EXPECT_TRUE(bz2(content) == Bytes(stream.begin(), stream.end()));
      }
    }
    // The limit is the exact size of the new content, which shows that the bound is inclusive.
    auto back = apply_patch(c.old_content, *patch, c.new_content.size());
    ASSERT_TRUE(back.ok()) << core_error_message(back.error());
    EXPECT_TRUE(*back == c.new_content);
    auto rebuilds = patch_rebuilds(c.old_content, *patch, c.new_content);
    ASSERT_TRUE(rebuilds.ok()) << core_error_message(rebuilds.error());
    EXPECT_TRUE(*rebuilds);
    // Empty new content has no last byte to change.
    if (!c.new_content.empty()) {
      Bytes last_changed = c.new_content;
      // Changing only the final byte makes sure the check reads to the very end and does not stop
      // at an earlier match.
      last_changed.back() ^= 1;
      auto other = patch_rebuilds(c.old_content, *patch, last_changed);
      ASSERT_TRUE(other.ok());
      EXPECT_FALSE(*other);
    }
    // Stored patches must not depend on whether their base was indexed ahead.
    auto base = PatchBase::index(c.old_content);
    ASSERT_TRUE(base.ok());
    EXPECT_TRUE(std::ranges::equal(base->content(), c.old_content));
    auto ahead = build_patch(*base, c.new_content);
    ASSERT_TRUE(ahead.ok());
    EXPECT_TRUE(*ahead == *patch);
  }
}

// The working memory that threads keep between patches is let go of while other threads build and
// check patches in it: only what no stream holds goes, and patches made after that are the same.
TEST(BinaryPatch, IdleWorkingMemoryIsLetGoOfWhilePatchesAreMade) {
  const Bytes old_content = random_bytes(300000, 21);
  const Bytes new_content = edited(old_content, 40, 22);
  auto expected = build_patch(old_content, new_content);
  ASSERT_TRUE(expected.ok());
  // Workers count mismatches instead of asserting, as a fatal assertion in a lambda would leave
  // only that lambda. The counter is atomic because three threads add to it.
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 3; ++t) {
    // The lambda captures by reference, so the threads must be joined before the test function
    // returns and its locals go.
    workers.emplace_back([&] {
      for (int i = 0; i < 6; ++i) {
        auto patch = build_patch(old_content, new_content);
        if (!patch.ok() || *patch != *expected) ++wrong;
        auto rebuilds = patch_rebuilds(old_content, *expected, new_content);
        if (!rebuilds.ok() || !*rebuilds) ++wrong;
      }
    });
  }
  std::thread releaser([&] {
    while (!done.load()) {
      release_idle_patch_memory();
      std::this_thread::yield();
    }
  });
  // The workers are joined before done is set, so releasing goes on for as long as any of them
  // builds. Joining the releaser before setting done would wait forever.
  for (auto& w : workers) w.join();
  done = true;
  releaser.join();
  EXPECT_EQ(wrong.load(), 0);
  // This time no patch is being made, and the next build has to work from whatever is left after
  // the release and still give the same bytes.
  release_idle_patch_memory();
  auto after = build_patch(old_content, new_content);
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(*after == *expected);
}

TEST(BinaryPatch, SmallChangesToLargeInputsGiveSmallPatches) {
  const Bytes block = random_bytes(65536, 8);
  const Bytes base = random_bytes(1 << 20, 9);
  struct Case {
    const char* name;
    Bytes old_content, new_content;
    // Upper bound in bytes, tiny beside the inputs. One 64 KiB random block stored as new content
    // would exceed the 600 allowed for the repeated block, so the bound holds only if both halves
    // are found in the old content.
    size_t max_patch;
  };
  const Case cases[] = {
      {"zero run grown", Bytes(2 << 20, 0), Bytes(3 << 20, 0), 400},
      {"repeated block with an insertion", repeated(block, 32),
       concat({ByteView(repeated(block, 16)), as_bytes("inserted"), ByteView(repeated(block, 16))}), 600},
      {"one byte changed", base, [&] { Bytes b = base; b[500000] ^= 0x55; return b; }(), 400},
  };
  for (const auto& c : cases) {
    auto patch = build_patch(c.old_content, c.new_content);
    ASSERT_TRUE(patch.ok()) << c.name;
    EXPECT_LE(patch->size(), c.max_patch) << c.name;
  }
}

// Asks once with a limit one byte too small and once with the exact size. Five edits remove at
// most 39 bytes each, so the new content is never empty and the subtraction cannot wrap.
TEST(BinaryPatch, RefusesContentLargerThanTheCallerExpects) {
  const Bytes old_content = random_bytes(4000, 10);
  const Bytes new_content = edited(old_content, 5, 11);
  auto patch = build_patch(old_content, new_content);
  ASSERT_TRUE(patch.ok());
  auto refused = apply_patch(old_content, *patch, new_content.size() - 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), CoreError::Io);
  EXPECT_TRUE(apply_patch(old_content, *patch, new_content.size()).ok());
}

TEST(BinaryPatch, RefusesBasesBeyondThirtyOneBits) {
  // 2147483648 is one more than a signed 32-bit integer can hold.
  const size_t size = size_t{1} << 31;
  // Reserves address space without setting aside memory for it, so a size of 2 GiB costs next to
  // nothing as long as the refusal rests on the length and not on the bytes.
  void* mem = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto patch = build_patch(ByteView(static_cast<const uint8_t*>(mem), size), as_bytes("new"));
  // Unmapped before the assertions, because a failing ASSERT returns at once and would leave the
  // mapping behind.
  munmap(mem, size);
  ASSERT_FALSE(patch.ok());
  EXPECT_EQ(patch.error().kind(), CoreError::Io);
}

// Patches put together by hand from their decompressed parts, to hit one defect at a time.

void put_le(uint8_t* p, int64_t v) {
  // A negative number is stored as its magnitude with the top bit set, not in two's complement: -8
  // becomes 08 00 00 00 00 00 00 80. Negating in unsigned arithmetic also works for the smallest
  // int64_t, whose magnitude does not fit the signed type.
  uint64_t w = v < 0 ? (uint64_t{0} - static_cast<uint64_t>(v)) | (uint64_t{1} << 63) : static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(w >> (8 * i));
}

// A patch before compression. Each triple holds how many bytes to add from the difference block,
// how many to copy from the extra block, and how far to move in the old content afterwards.
// Nothing ties these numbers to the blocks or to new_len, which lets a test break one of them
// alone.
struct Parts {
  std::vector<std::array<int64_t, 3>> triples;
  Bytes diff, extra;
  int64_t new_len;
  Bytes control_block() const {
    Bytes raw(triples.size() * 24);
    // Field j of triple i lies at i * 24 + j * 8, so the seek of the second triple starts at byte
    // 40.
    for (size_t i = 0; i < triples.size(); ++i)
      for (int j = 0; j < 3; ++j) put_le(&raw[i * 24 + static_cast<size_t>(j) * 8], triples[i][j]);
    return bz2(raw);
  }
};

// Takes blocks that are already compressed and writes their real lengths into the header, so a
// replaced or shortened block is refused for its content and not for a wrong length. The new size
// is passed on as given.
Bytes assemble(const Bytes& control, const Bytes& diff, const Bytes& extra, int64_t new_len) {
  Bytes patch(32);
  std::memcpy(patch.data(), "BSDIFF40", 8);
  put_le(&patch[8], static_cast<int64_t>(control.size()));
  put_le(&patch[16], static_cast<int64_t>(diff.size()));
  put_le(&patch[24], new_len);
  return concat({ByteView(patch), ByteView(control), ByteView(diff), ByteView(extra)});
}

// Compresses the parts afresh, so a change to Parts still gives well-formed streams and the defect
// shows only after decompression.
Bytes assemble(const Parts& p) { return assemble(p.control_block(), bz2(p.diff), bz2(p.extra), p.new_len); }

// Old "0123456789abcdef"; new = old[0..8) as is, "WXYZ" extra, then old[0..8) each plus one.
const Bytes kOld = to_bytes("0123456789abcdef");
// The first triple adds eight zeros to old[0..8), copies "WXYZ" and moves from old position 8 back
// to 0. The second adds eight ones there, turning "01234567" into "12345678". That uses 8 + 8
// difference bytes and 4 extra bytes, and 8 + 4 + 8 gives the new size of 20.
Parts sound_parts() {
  Bytes diff(16, 0);
  std::fill(diff.begin() + 8, diff.end(), 1);
  return {{{8, 4, -8}, {8, 0, 0}}, diff, to_bytes("WXYZ"), 20};
}

TEST(BinaryPatch, AppliesAHandMadePatch) {
  auto out = apply_patch(kOld, assemble(sound_parts()), 1 << 20);
  ASSERT_TRUE(out.ok()) << core_error_message(out.error());
  EXPECT_EQ(as_text(*out), "01234567WXYZ12345678");
}

// The check finds what applying and comparing would find, and a patch that would give more than the
// expected content is refused as applying it would be.
TEST(BinaryPatch, ChecksWhatAPatchRebuildsWithoutBuildingIt) {
  const Bytes patch = assemble(sound_parts());
  const std::string built = "01234567WXYZ12345678";
  // Positions 0 to 7 and 12 to 19 come from the two difference runs and 8 to 11 from the extra
  // block, so the offsets 0, 9 and 19 used below reach each source and both ends.
  auto changed_at = [&](size_t at) {
    std::string s = built;
    s[at] = '#';
    return s;
  };
  struct Case {
    const char* name;
    std::string expected;
    bool rebuilds;
  };
  const Case cases[] = {
      {"the content it builds", built, true},
      {"first byte of a difference run", changed_at(0), false},
      {"last byte of the last difference run", changed_at(19), false},
      {"a byte of the extra run", changed_at(9), false},
      {"one byte more", built + "!", false},
  };
  for (const auto& c : cases) {
    auto checked = patch_rebuilds(kOld, patch, to_bytes(c.expected));
    // Different content is an answer, not an error: the call succeeds and yields false.
    ASSERT_TRUE(checked.ok()) << c.name << ": " << core_error_message(checked.error());
    EXPECT_EQ(*checked, c.rebuilds) << c.name;
  }
  // Too short and too long are not treated alike. With 21 bytes expected the patch just builds
  // something else, but with 19 it would exceed the expected size, which is an error.
  auto shorter = patch_rebuilds(kOld, patch, to_bytes(built.substr(0, built.size() - 1)));
  ASSERT_FALSE(shorter.ok());
  EXPECT_EQ(shorter.error().kind(), CoreError::Io);
}

TEST(BinaryPatch, RefusesEveryDefectWithAnIoError) {
  const Bytes sound = assemble(sound_parts());
  // Changes the decompressed parts and compresses them again, so headers and streams stay
  // consistent around the one defect.
  auto with_parts = [](std::function<void(Parts&)> change) {
    Parts p = sound_parts();
    change(p);
    return assemble(p);
  };
  // Overwrites eight bytes of the header and leaves the blocks alone: offset 8 is the control
  // length, 16 the difference length and 24 the new size.
  auto with_header = [&](size_t at, int64_t value) {
    Bytes b = sound;
    put_le(&b[at], value);
    return b;
  };
  const Parts sp = sound_parts();
  const Bytes control = sp.control_block(), diff = bz2(sp.diff), extra = bz2(sp.extra);

  struct Case {
    const char* name;
    Bytes patch;
  };
  // The numbers in the triples follow from the sound example. After the first add the old position
  // is 8, so a seek of -9 leads to -1, while a seek of 2 leads to 10, from where eight more bytes
  // would end at 18 of 16. An add of 30 at new position 12, or a copy of 40 at 8, passes the size
  // of 20.
  const Case cases[] = {
      {"empty", {}},
      {"shorter than the header", Bytes(sound.begin(), sound.begin() + 31)},
      {"wrong magic", [&] { Bytes b = sound; b[7] = '1'; return b; }()},
      {"negative control length", with_header(8, -5)},
      {"negative difference length", with_header(16, -5)},
      {"negative new size", with_header(24, -20)},
      {"control block past the end", with_header(8, static_cast<int64_t>(sound.size()))},
      {"difference block past the end", with_header(16, static_cast<int64_t>(sound.size()))},
      {"block lengths that overflow together", [&] {
         // Each length is positive on its own, but their sum does not fit a signed 64-bit integer,
         // so a bounds test that simply adds them could be fooled.
         Bytes b = with_header(8, 1);
         put_le(&b[16], INT64_MAX);
         return b;
       }()},
      {"more new content than expected", with_header(24, int64_t{1} << 40)},
      {"negative add length", with_parts([](Parts& p) { p.triples[0][0] = -1; })},
      {"negative copy length", with_parts([](Parts& p) { p.triples[0][1] = -4; })},
      {"add past the new size", with_parts([](Parts& p) { p.triples[1][0] = 30; })},
      {"copy past the new size", with_parts([](Parts& p) { p.triples[0][1] = 40; })},
      {"read before the old content", with_parts([](Parts& p) { p.triples[0][2] = -9; })},
      {"read past the old content", with_parts([](Parts& p) { p.triples[0][2] = 2; })},
      {"seek that overflows", with_parts([](Parts& p) { p.triples[0][2] = INT64_MAX; })},
      {"control ends before the new size", with_parts([](Parts& p) { p.triples.pop_back(); })},
      {"control triple after the end", with_parts([](Parts& p) { p.triples.push_back({0, 0, 0}); })},
      {"endless empty triples", with_parts([](Parts& p) {
         // A hundred triples that produce nothing go in where 12 of 20 bytes are built. A loop
         // that only waits for the new size would make no progress on them.
         p.triples.insert(p.triples.begin() + 1, 100, std::array<int64_t, 3>{0, 0, 0});
       })},
      {"difference block short", with_parts([](Parts& p) { p.diff.pop_back(); })},
      {"difference block long", with_parts([](Parts& p) { p.diff.push_back(0); })},
      {"extra block short", with_parts([](Parts& p) { p.extra.pop_back(); })},
      {"extra block long", with_parts([](Parts& p) { p.extra.push_back('!'); })},
      {"control block not bzip2", assemble(Bytes(control.size(), 'x'), diff, extra, 20)},
      {"control stream cut short", assemble(Bytes(control.begin(), control.end() - 1), diff, extra, 20)},
      {"bytes after the control stream", assemble(concat({ByteView(control), as_bytes("x")}), diff, extra, 20)},
      {"bytes after the extra stream", concat({ByteView(sound), as_bytes("x")})},
      {"extra stream cut short", Bytes(sound.begin(), sound.end() - 1)},
      {"difference stream damaged", [&] {
         Bytes d = diff;
         // One flipped bit keeps the length, so the header still fits and the damage has to be
         // found while decompressing.
         d[d.size() / 2] ^= 0x10;
         return assemble(control, d, extra, 20);
       }()},
  };
  for (const auto& c : cases) {
    auto out = apply_patch(kOld, c.patch, 1 << 20);
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.error().kind(), CoreError::Io) << c.name;
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // message begins with this prefix.
    EXPECT_EQ(core_error_message(out.error()).rfind("damaged binary patch: ", 0), 0u)
        << c.name << ": " << core_error_message(out.error());
    // Checked against the sound patch's content, a damaged one never passes: it fails, or it is found
    // to build something else before its damage is reached.
    auto checked = patch_rebuilds(kOld, c.patch, to_bytes("01234567WXYZ12345678"));
    EXPECT_TRUE(!checked.ok() || !*checked) << c.name;
  }
}

// Random damage must end in an error or some content, never in a crash (the sanitizer build runs this).
TEST(BinaryPatch, SurvivesRandomDamage) {
  const Bytes old_content = random_bytes(20000, 12);
  const Bytes new_content = edited(old_content, 30, 13);
  auto patch = build_patch(old_content, new_content);
  ASSERT_TRUE(patch.ok());
  std::mt19937_64 rng(14);
  int refused = 0;
  for (int i = 0; i < 400; ++i) {
    // Starts from the undamaged patch each time, so damage does not pile up over the rounds.
    Bytes bad = *patch;
    switch (i % 4) {
      // The value is between 1 and 255, never 0, so the byte really changes.
      case 0: bad[rng() % bad.size()] ^= static_cast<uint8_t>(1 + rng() % 255); break;
      // The new size is at most one less than the old, so this always cuts something off and may
      // leave nothing.
      case 1: bad.resize(rng() % bad.size()); break;
      // Picks one of the three header lengths. The range reaches 63 past the patch size, so the
      // values fall both inside and beyond it.
      case 2: put_le(&bad[8 + 8 * (rng() % 3)], static_cast<int64_t>(rng() % (bad.size() + 64))); break;
      // Inserts behind the header, whose lengths stay as they were while the streams after the new
      // byte move by one.
      case 3: bad.insert(bad.begin() + static_cast<ptrdiff_t>(32 + rng() % (bad.size() - 32)), static_cast<uint8_t>(rng())); break;
    }
    auto out = apply_patch(old_content, bad, 1 << 20);
    refused += !out.ok();
  }
  // Not every round has to be refused, as a random length may happen to equal the one it replaces.
  // The bound of 300 out of 400 leaves room for that.
  EXPECT_GT(refused, 300);
}

// Debian's bsdiff and bspatch are independent implementations of the same layout.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Needs the bspatch command on the machine: if the shell cannot find it, the exit status is not
// zero and the test fails instead of being skipped.
TEST(BinaryPatchInterop, DebianBspatchAppliesOurPatches) {
  test::TempDir dir;
  std::vector<Pair> pairs = round_trip_pairs();
  for (const auto& c : pairs) {
    SCOPED_TRACE(c.name);
    auto patch = build_patch(c.old_content, c.new_content);
    ASSERT_TRUE(patch.ok());
    test::write_all(dir / "old", c.old_content);
    test::write_all(dir / "patch", *patch);
    // Every pair reuses the same three file names, so the status is asserted before "new" is read.
    // Otherwise a failed run could leave the previous pair's output to be compared.
    ASSERT_EQ(run("bspatch " + (dir / "old").string() + " " + (dir / "new").string() + " " + (dir / "patch").string()), 0);
    EXPECT_TRUE(test::read_all(dir / "new") == c.new_content);
  }
}

TEST(BinaryPatchInterop, WeApplyDebianBsdiffPatches) {
  test::TempDir dir;
  for (const auto& c : round_trip_pairs()) {
    // Debian's bsdiff cannot map empty files.
    if (c.old_content.empty() || c.new_content.empty()) continue;
    // It is quadratic on long runs; those are covered by the other direction.
    if (c.name == "zero runs with noise" || c.name == "byte runs of other lengths") continue;
    SCOPED_TRACE(c.name);
    test::write_all(dir / "old", c.old_content);
    test::write_all(dir / "new", c.new_content);
    ASSERT_EQ(run("bsdiff " + (dir / "old").string() + " " + (dir / "new").string() + " " + (dir / "patch").string()), 0);
    // The patch comes from the external tool but is held to the same exact size limit as one from
    // build_patch.
    auto out = apply_patch(c.old_content, test::read_all(dir / "patch"), c.new_content.size());
    ASSERT_TRUE(out.ok()) << core_error_message(out.error());
    EXPECT_TRUE(*out == c.new_content);
  }
}

}  // namespace
}  // namespace ptm

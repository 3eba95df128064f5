#include "foundation/zstd_frame.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <random>

namespace ptm {
namespace {

Bytes random_bytes(size_t n, uint32_t seed) {
  Bytes out(n);
  std::mt19937 rng(seed);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A frame written by the streaming encoder, which does not record the content size.
Bytes frame_without_size(ByteView data) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  Bytes out(ZSTD_compressBound(data.size()) + 64);
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  while (ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_end) != 0) {
  }
  ZSTD_freeCCtx(cctx);
  out.resize(o.pos);
  return out;
}

// A frame header that claims `declared` content bytes, followed by one empty last block.
Bytes frame_claiming(uint64_t declared) {
  Bytes f = {0x28, 0xB5, 0x2F, 0xFD, 0xE0};  // magic; 8-byte content size, single segment
  for (int i = 0; i < 8; ++i) f.push_back(static_cast<uint8_t>(declared >> (8 * i)));
  f.insert(f.end(), {0x01, 0x00, 0x00});  // last block, raw, empty
  return f;
}

TEST(ZstdFrame, RoundTripsAtBothLevels) {
  const Bytes inputs[] = {{}, to_bytes("pentimo"), random_bytes(300000, 1), Bytes(1 << 20, 0x5A)};
  for (int level : {1, 3}) {
    for (const auto& data : inputs) {
      auto frame = zstd_compress(data, level);
      ASSERT_TRUE(frame.ok());
      EXPECT_EQ(ZSTD_findFrameCompressedSize(frame->data(), frame->size()), frame->size()) << "one frame";
      auto back = zstd_decompress(*frame, data.size());
      ASSERT_TRUE(back.ok()) << core_error_message(back.error());
      EXPECT_EQ(*back, data);
    }
  }
}

// Stored objects are these frames, so they must stay the library's own bytes whichever room they are
// made in: inputs that fit the room a thread keeps, one after the other on one thread, and inputs
// too large for it.
TEST(ZstdFrame, FramesAreTheLibrarysBytesWhateverRoomTheyAreMadeIn) {
  const Bytes inputs[] = {random_bytes(300000, 2), to_bytes("small"), Bytes(200000, 7),
                          random_bytes((1 << 20) + 1, 3), random_bytes(1000, 4)};
  for (int level : {1, 3}) {
    for (const auto& data : inputs) {
      Bytes expected(ZSTD_compressBound(data.size()));
      expected.resize(ZSTD_compress(expected.data(), expected.size(), data.data(), data.size(), level));
      auto frame = zstd_compress(data, level);
      ASSERT_TRUE(frame.ok());
      EXPECT_TRUE(*frame == expected) << data.size() << " bytes at level " << level;
      if (data.size() < 1000000) {
        EXPECT_EQ(frame->capacity(), frame->size()) << "a tile's frame holds no spare room";
      }
    }
  }
}

TEST(ZstdFrame, DecodesFramesBackToBackAndFramesWithoutSize) {
  const Bytes a = random_bytes(5000, 2), b = Bytes(70000, 7);
  auto fa = zstd_compress(a, 1), fb = zstd_compress(b, 1);
  auto both = zstd_decompress(concat(*fa, *fb), 1 << 20);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(*both, concat(a, b));
  auto streamed = zstd_decompress(frame_without_size(b), b.size());
  ASSERT_TRUE(streamed.ok());
  EXPECT_EQ(*streamed, b);
}

TEST(ZstdFrame, RefusesWhatIsNotOneCompleteStream) {
  const Bytes data = random_bytes(100000, 3);
  const Bytes frame = *zstd_compress(data, 1);
  struct Case {
    const char* what;
    Bytes input;
  };
  const Case cases[] = {
      {"empty", {}},
      {"not zstd", to_bytes("PTMC2 is not a frame")},
      {"cut short", Bytes(frame.begin(), frame.end() - 10)},
      {"only the header", Bytes(frame.begin(), frame.begin() + 6)},
      {"garbage after the frame", concat(frame, to_bytes("xyz"))},
      {"claims more than it holds", frame_claiming(1000)},
  };
  for (const auto& c : cases) {
    auto out = zstd_decompress(c.input, 1 << 20);
    ASSERT_FALSE(out.ok()) << c.what;
    EXPECT_TRUE(out.error().is(CoreError::Io)) << c.what;
  }
}

TEST(ZstdFrame, StopsAtTheCapWhateverTheFrameClaims) {
  const Bytes zeros(8 << 20, 0);
  const Bytes declared = *zstd_compress(zeros, 1);
  const Bytes undeclared = frame_without_size(zeros);
  ASSERT_LT(undeclared.size(), 4096u) << "a small file that inflates a lot";
  for (const Bytes* frame : {&declared, &undeclared}) {
    EXPECT_TRUE(zstd_decompress(*frame, zeros.size()).ok());
    auto refused = zstd_decompress(*frame, zeros.size() - 1);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(core_error_message(refused.error()), "zstd frame content exceeds 8388607 bytes");
  }
  // A claim of a terabyte is refused before anything is set aside for it, and so is a claim under
  // the cap that the frame does not back up.
  EXPECT_FALSE(zstd_decompress(frame_claiming(uint64_t{1} << 40), 1 << 20).ok());
  EXPECT_FALSE(zstd_decompress(frame_claiming(uint64_t{1} << 40), uint64_t{1} << 62).ok());
}

}  // namespace
}  // namespace ptm

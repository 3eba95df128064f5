#include "kra/tile_codec.h"

#include <gtest/gtest.h>
#include <liblzf/lzf.h>
#include <sys/resource.h>

#include <random>

namespace ptm {
namespace {

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// liblzf as an independent reader of our streams and writer of streams for us to read.
std::optional<Bytes> liblzf_decompress(ByteView stream, size_t expected) {
  Bytes out(expected + 1);
  const unsigned n = ::lzf_decompress(stream.data(), static_cast<unsigned>(stream.size()), out.data(),
                                      static_cast<unsigned>(out.size()));
  if (n == 0 && expected != 0) return std::nullopt;
  out.resize(n);
  return out;
}

Bytes liblzf_compress(ByteView input) {
  Bytes out(input.size() + input.size() / 16 + 64);
  const unsigned n = ::lzf_compress(input.data(), static_cast<unsigned>(input.size()), out.data(),
                                    static_cast<unsigned>(out.size()));
  EXPECT_GT(n, 0u);
  out.resize(n);
  return out;
}

// Inputs of the shapes tiles have: noise, flat planes, gradients, short repeats and long runs, at sizes
// around the compressor's limits (3-byte minimum, 32-byte literal runs, 263-byte matches, 8192 distance).
std::vector<Bytes> sample_inputs() {
  std::mt19937 rng(7);
  std::vector<Bytes> out;
  for (size_t n : {0, 1, 2, 3, 4, 5, 31, 32, 33, 262, 263, 264, 265, 1000, 8191, 8192, 8193, 16384, 70000}) {
    Bytes noise(n), flat(n, 0x5a), gradient(n), repeats(n), mixed(n);
    for (size_t i = 0; i < n; ++i) {
      noise[i] = static_cast<uint8_t>(rng());
      gradient[i] = static_cast<uint8_t>(i / 64);
      repeats[i] = static_cast<uint8_t>("abcab"[i % 5]);
      mixed[i] = (i / 300) % 2 ? static_cast<uint8_t>(rng() % 4) : static_cast<uint8_t>(i % 9000 % 251);
    }
    for (auto* b : {&noise, &flat, &gradient, &repeats, &mixed}) out.push_back(std::move(*b));
  }
  return out;
}

TEST(Lzf, CompressesFourKilobytesOfZerosExactlyAsSpecified) {
  const Bytes zeros(4096, 0);
  Bytes expected = {0x00, 0x00, 0xE0, 0xFE, 0x00};  // literal 0, then 263 bytes at distance 1
  for (int i = 0; i < 14; ++i) expected.insert(expected.end(), {0xE1, 0xFE, 0x06});  // 263 at distance 263
  expected.insert(expected.end(), {0xE1, 0x8D, 0x06});                                // 150 at distance 263
  EXPECT_EQ(lzf_compress(zeros), expected);

  const Bytes payload = encode_tile_payload(zeros);
  ASSERT_EQ(payload.size(), 51u);
  EXPECT_EQ(payload, concat({{kTilePayloadLzf}, expected}));
  EXPECT_EQ(decode_tile_payload(payload, 4096), zeros);
}

TEST(Lzf, ShortInputsAreLiteralRunsOfAtMost32Bytes) {
  EXPECT_EQ(lzf_compress({}), Bytes{});
  EXPECT_EQ(lzf_compress(as_bytes("a")), (Bytes{0, 'a'}));
  EXPECT_EQ(lzf_compress(as_bytes("ab")), (Bytes{1, 'a', 'b'}));
  Bytes distinct(40);
  for (size_t i = 0; i < distinct.size(); ++i) distinct[i] = static_cast<uint8_t>(i);
  const Bytes stream = lzf_compress(distinct);
  ASSERT_EQ(stream.size(), 42u);
  EXPECT_EQ(stream[0], 31);
  EXPECT_EQ(stream[33], 7);
}

TEST(Lzf, RoundTripsAndAgreesWithLiblzfBothWays) {
  for (const Bytes& input : sample_inputs()) {
    SCOPED_TRACE("input of " + std::to_string(input.size()) + " bytes");
    const Bytes ours = lzf_compress(input);
    EXPECT_EQ(lzf_decompress(ours, input.size()), input);
    EXPECT_EQ(liblzf_decompress(ours, input.size()), input);
    if (!input.empty()) {
      const Bytes theirs = liblzf_compress(input);
      EXPECT_EQ(lzf_decompress(theirs, input.size()), input);
    }
  }
}

TEST(Lzf, ExpectedLengthIsOnlyAHint) {
  const Bytes input(5000, 7);
  const Bytes stream = lzf_compress(input);
  EXPECT_EQ(lzf_decompress(stream, 0), input);
  // A header may claim any size; the reservation must follow what the stream can produce.
  EXPECT_EQ(lzf_decompress(stream, uint64_t{1} << 50), input);
}

// Peak resident memory of this process so far, in KiB. Each test runs in a process of its own under
// ctest, so a rise across a call is what that call touched.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A stream of one literal and then `count` back-references of 264 bytes each: 88 output bytes per
// input byte, the most LZF can expand.
Bytes lzf_bomb(size_t count) {
  Bytes stream = {0x00, 'a'};
  for (size_t i = 0; i < count; ++i) stream.insert(stream.end(), {0xE0, 0xFF, 0x00});
  return stream;
}

TEST(Lzf, HostileSizesCostOnlyWhatTheStreamReallyHolds) {
  // A megabyte of literal runs under a header that claims a terabyte: the first reservation once
  // followed the claim up to what the stream could produce at most, 92 MB of zeros.
  Bytes literals;
  while (literals.size() < (size_t{1} << 20)) {
    literals.push_back(0x1F);
    literals.insert(literals.end(), 32, 'x');
  }
  const long before = peak_rss_kib();
  const auto out = lzf_decompress(literals, uint64_t{1} << 40);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), literals.size() / 33 * 32);
  EXPECT_EQ(decode_tile_payload(concat({{kTilePayloadLzf}, literals}), uint64_t{1} << 40), std::nullopt);
  // A tile payload that inflates past its tile is refused where it passes it, not after 66 MB.
  EXPECT_EQ(decode_tile_payload(concat({{kTilePayloadLzf}, lzf_bomb(250000)}), 4096), std::nullopt);
  // A header that claims a tile of 16 GiB decodes nothing, rather than the 66 MB the stream holds.
  EXPECT_EQ(decode_tile_payload(concat({{kTilePayloadLzf}, lzf_bomb(250000)}), uint64_t{1} << 34), std::nullopt);
  EXPECT_LT(peak_rss_kib() - before, 48 * 1024);
}

TEST(TilePayload, DecodesNoTileLargerThanTheLargestTileDecodedAnywhere) {
  EXPECT_EQ(kMaxDecodedTileBytes, uint64_t{1024} * 1024 * 4);
  const Bytes largest(kMaxDecodedTileBytes, 5);
  const Bytes larger(kMaxDecodedTileBytes + 1, 5);
  EXPECT_EQ(decode_tile_payload(encode_tile_payload(largest), largest.size()), largest);
  EXPECT_EQ(decode_tile_payload(encode_tile_payload(larger), larger.size()), std::nullopt);
  EXPECT_EQ(decode_tile_payload(concat({{kTilePayloadRaw}, larger}), larger.size()), std::nullopt);
}

struct StreamCase {
  const char* what;
  Bytes stream;
};

TEST(Lzf, RefusesInvalidStreams) {
  const StreamCase cases[] = {
      {"back-reference before any output", {0x20, 0x00}},
      {"literal run cut short", {0x05, 'a', 'b'}},
      {"back-reference without its distance byte", {0x00, 'a', 0x20}},
      {"long back-reference without its length byte", {0x00, 'a', 0xE0}},
      {"long back-reference without its distance byte", {0x00, 'a', 0xE0, 0x01}},
      {"distance beyond the output", {0x01, 'a', 'b', 0x20, 0x02}},
  };
  for (const auto& c : cases) EXPECT_EQ(lzf_decompress(c.stream, 16), std::nullopt) << c.what;
  EXPECT_EQ(lzf_decompress(Bytes{0x01, 'a', 'b', 0x20, 0x01}, 5), to_bytes("ababa")) << "overlapping copy";
}

struct PayloadCase {
  const char* what;
  Bytes payload;
  uint64_t expected;
  std::optional<Bytes> pixels;
};

TEST(TilePayload, DecodesOnlyPayloadsOfTheExpectedLength) {
  const Bytes four = {1, 2, 3, 4};
  const Bytes lzf = concat({{kTilePayloadLzf}, lzf_compress(Bytes(100, 9))});
  const PayloadCase cases[] = {
      {"raw, exact", {0, 1, 2, 3, 4}, 4, four},
      {"raw, one byte more", {0, 1, 2, 3, 4, 5}, 4, std::nullopt},
      {"raw, one byte less", {0, 1, 2, 3}, 4, std::nullopt},
      {"flag only, nothing expected", {0}, 0, Bytes{}},
      {"flag only, bytes expected", {0}, 1, std::nullopt},
      {"empty payload", {}, 0, std::nullopt},
      {"unknown flag", {2, 1, 2, 3, 4}, 4, std::nullopt},
      {"lzf, exact", lzf, 100, Bytes(100, 9)},
      {"lzf, shorter than expected", lzf, 101, std::nullopt},
      {"lzf, longer than expected", lzf, 99, std::nullopt},
      {"lzf, invalid stream", {1, 0x20, 0x00}, 3, std::nullopt},
      {"lzf, huge expected length", lzf, uint64_t{1} << 50, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_tile_payload(c.payload, c.expected), c.pixels) << c.what;
}

TEST(TilePayload, EncodesRawUnlessCompressionIsStrictlyShorter) {
  Bytes distinct(16);
  for (size_t i = 0; i < distinct.size(); ++i) distinct[i] = static_cast<uint8_t>(i * 17);
  EXPECT_EQ(encode_tile_payload(distinct), concat({{kTilePayloadRaw}, distinct}));
  EXPECT_EQ(encode_tile_payload({}), Bytes{kTilePayloadRaw});

  for (const Bytes& input : sample_inputs()) {
    const Bytes payload = encode_tile_payload(input);
    EXPECT_LE(payload.size(), input.size() + 1);
    EXPECT_EQ(decode_tile_payload(payload, input.size()), input) << input.size() << " bytes";
  }
}

struct RgbaCase {
  const char* what;
  int64_t width, height, pixel_size;
};

TEST(TileRgba, RefusesUnsupportedGeometryWithoutReadingThePayload) {
  const RgbaCase cases[] = {
      {"pixel size 3", 1, 1, 3}, {"pixel size 8", 1, 1, 8},   {"width 0", 0, 1, 4},
      {"height 1025", 1, 1025, 4}, {"negative side", -1, 1, 4}, {"width 1025", 1025, 1, 4},
  };
  const Bytes any = {0, 1, 2, 3, 4};
  for (const auto& c : cases) EXPECT_EQ(decode_tile_rgba(any, c.width, c.height, c.pixel_size), std::nullopt) << c.what;
}

TEST(TileRgba, InterleavesBlueGreenRedAlphaPlanesIntoRgba) {
  EXPECT_EQ(decode_tile_rgba(Bytes{0, 10, 20, 30, 40}, 1, 1, 4), (Bytes{30, 20, 10, 40}));

  // 2 x 1 tile: planes B = {1, 2}, G = {3, 4}, R = {5, 6}, A = {7, 8}.
  const Bytes planes = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(decode_tile_rgba(encode_tile_payload(planes), 2, 1, 4), (Bytes{5, 3, 1, 7, 6, 4, 2, 8}));
  EXPECT_EQ(decode_tile_rgba(encode_tile_payload(planes), 1, 1, 4), std::nullopt) << "wrong length";

  const Bytes big(1024 * 1024 * 4, 0x11);
  const auto rgba = decode_tile_rgba(encode_tile_payload(big), 1024, 1024, 4);
  ASSERT_TRUE(rgba.has_value());
  EXPECT_EQ(*rgba, big);
}

}  // namespace
}  // namespace ptm

/*
 * Tests the decoding of composite PNGs into plain RGB or RGBA samples, the cutting of those
 * samples into tiles, and the assembly of tiles into a PNG again. Inputs come from fixture
 * archives, from the PNG library's encoder, or from chunks put together by hand where one exact
 * byte has to be wrong. Round trips compare decoded samples, not PNG bytes, so the encoder is free
 * to compress as it likes. Hand-made image data is judged against the library's own decoder, with
 * the cases where stricter behaviour is wanted marked in the table. Work that may spread over
 * threads is run through a CpuPool, and the decoding also without one.
 */
#include "kra/composite_png.h"

#include <gtest/gtest.h>
#include <spng.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>

#include "foundation/cpu_pool.h"
#include "png_test_support.h"
#include "support/test_support.h"

namespace ptm {
namespace {

using test::add_profile;
using test::spng_png;

// ---- crafting inputs ----------------------------------------------------------------------------

// The image as decode_composite_png_bands hands it over, put together again; nothing when refused.
std::optional<DecodedComposite> decode_in_bands(ByteView png, uint32_t band_rows) {
  // Filled in two steps: begin sets the geometry, then take appends the samples band by band.
  DecodedComposite image;
  uint32_t next_row = 0;
  // The geometry must come without pixels, because take appends to this same object and anything
  // already there would shift the image.
  const auto begin = [&](const DecodedComposite& geometry) {
    EXPECT_TRUE(geometry.pixels.empty());
    image = geometry;
    return true;
  };
  const auto take = [&](uint32_t first, uint32_t rows, ByteView samples) {
    // Bands have to arrive from the top with no gap and no overlap, since each one is simply
    // appended to the last.
    EXPECT_EQ(first, next_row);
    // Only the band that reaches the bottom may be short: 23 rows in bands of 7 come as 7, 7, 7
    // and 2.
    EXPECT_TRUE(rows == band_rows || first + rows == image.height) << first << " + " << rows;
    EXPECT_EQ(samples.size(), uint64_t{rows} * image.width * image.channels());
    next_row = first + rows;
    image.pixels.insert(image.pixels.end(), samples.begin(), samples.end());
    return true;
  };
  // A refusal can come after some bands were taken; the partly filled image is dropped then, so
  // callers see a whole image or nothing.
  if (!decode_composite_png_bands(png, band_rows, begin, take)) return std::nullopt;
  EXPECT_EQ(next_row, image.height);
  return image;
}

// Runs the unzip command in a shell, so neither name may contain a single quote. The command's
// exit status is not looked at: a failure shows up as an empty or undecodable result, and the
// caller has to check for that.
Bytes unzip_member(const std::filesystem::path& archive, const std::string& member) {
  const std::string command = "unzip -p '" + archive.string() + "' '" + member + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {};
  Bytes out;
  uint8_t buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.insert(out.end(), buffer, buffer + n);
  pclose(pipe);
  return out;
}

// The same seed gives the same bytes on each run, as the standard fixes the output of mt19937, so
// a failing case can be repeated. Only the low 8 bits of each number are kept.
Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// PNG stores numbers with the high byte first: 0x01020304 is appended as 01 02 03 04.
void put_u32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// Appends length, type, data and CRC, which makes 12 bytes more than the data. The type must have
// at least four characters, since exactly four are copied.
void put_chunk(Bytes& out, const char* type, ByteView data) {
  put_u32(out, static_cast<uint32_t>(data.size()));
  // Taken after the length is written, because a chunk's CRC covers its type and data but not its
  // length.
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put_u32(out, static_cast<uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(data.size() + 4))));
}

// An RGBA or RGB PNG written by hand around the given image stream (filtered rows, before deflate).
Bytes png_by_hand(uint32_t width, uint32_t height, uint8_t color_type, ByteView rows, int level) {
  // The eight signature bytes that must open any PNG.
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr;
  put_u32(ihdr, width);
  put_u32(ihdr, height);
  // Bit depth 8 and the colour type, then compression method, filter method and interlacing, all
  // zero. The rows are not checked against width and height, and png_claiming depends on that.
  ihdr.insert(ihdr.end(), {8, color_type, 0, 0, 0});
  put_chunk(png, "IHDR", ihdr);
  // compressBound gives an upper limit for the compressed size, so compress2 cannot run out of
  // room. The call then replaces size with the real length, to which the buffer is cut below.
  uLongf size = compressBound(static_cast<uLong>(rows.size()));
  Bytes idat(size);
  EXPECT_EQ(compress2(idat.data(), &size, rows.data(), static_cast<uLong>(rows.size()), level), Z_OK);
  idat.resize(size);
  put_chunk(png, "IDAT", idat);
  put_chunk(png, "IEND", {});
  return png;
}

// A header that claims any size over a tiny image stream: what a hostile file looks like.
Bytes png_claiming(uint32_t width, uint32_t height, uint8_t color_type) {
  // The 4096 zero bytes form a valid stream in a chunk with a correct CRC, so a refusal has to
  // come from the claimed size or the missing rows, not from a broken checksum.
  return png_by_hand(width, height, color_type, Bytes(4096, 0), 6);
}

DecodedComposite random_composite(uint32_t width, uint32_t height, bool alpha, std::optional<uint8_t> srgb,
                                  uint32_t seed) {
  DecodedComposite image;
  image.width = width;
  image.height = height;
  image.alpha = alpha;
  image.srgb = srgb;
  // Has to follow the assignment of alpha, since channels() decides how many samples a pixel
  // takes. The product is made in 64 bits.
  image.pixels = random_bytes(uint64_t{width} * height * image.channels(), seed);
  return image;
}

// The closure owns the bytes and returns a copy on each call, so a source can be fetched
// repeatedly and does not depend on the caller's buffer.
CompositeTileSource tile_of(int64_t x, int64_t y, Bytes bytes) {
  return {x, y, [bytes = std::move(bytes)]() -> Result<Bytes> { return bytes; }};
}

// The tiles a snapshot would store for the image.
std::vector<CompositeTileSource> cut_all(const DecodedComposite& image) {
  // Keeps the order of composite_tile_origins. Tests that pick a tile by index rely on it.
  std::vector<CompositeTileSource> tiles;
  for (const auto& origin : composite_tile_origins(image.width, image.height)) {
    tiles.push_back(tile_of(origin.x, origin.y, cut_composite_tile(image, origin)));
  }
  return tiles;
}

Result<Bytes> assemble(const CompositeGeometry& geometry, const std::vector<CompositeTileSource>& tiles) {
  // The tiles and the geometry are captured by reference; that works because run hands back the
  // finished result before this function returns.
  return cpu_pool()->run([&] { return assemble_composite_png(geometry, tiles); });
}

CompositeGeometry geometry_of(const DecodedComposite& image) {
  // Color is passed as text, made from the alpha flag, so a round trip also checks that this text
  // is read back as the same number of channels.
  return {image.width, image.height, composite_color(image.alpha), image.srgb};
}

void expect_same_image(const DecodedComposite& actual, const DecodedComposite& expected, const std::string& what) {
  EXPECT_EQ(actual.width, expected.width) << what;
  EXPECT_EQ(actual.height, expected.height) << what;
  EXPECT_EQ(actual.alpha, expected.alpha) << what;
  EXPECT_EQ(actual.srgb, expected.srgb) << what;
  // Compared inside EXPECT_TRUE so that a mismatch reports the label and not the samples.
  EXPECT_TRUE(actual.pixels == expected.pixels) << what;
}

// ---- decoding -----------------------------------------------------------------------------------

struct FixtureComposite {
  const char* file;
  uint32_t width;
  uint32_t height;
  bool rebuild;  // the large one is only decoded, encoding it would make the test slow
};
constexpr FixtureComposite kFixtures[] = {
    {"basic-rgba8.kra", 256, 192, true},        {"edges.kra", 300, 200, true},
    {"graya8.kra", 128, 96, true},              {"layers-mixed.kra", 512, 384, true},
    {"sequence/story-v2.kra", 512, 512, true},  {"sparse-4000x3000.kra", 4000, 3000, false},
};

// Runs real composites through the full path: decode, cut, assemble, decode again.
TEST(CompositePng, FixtureCompositesDecodeAsTilesAndRebuildToTheSamePixels) {
  for (const auto& f : kFixtures) {
    const Bytes png = unzip_member(test::fixture(f.file), "mergedimage.png");
    // Stops here when the archive or the unzip command is missing, as unzip_member reports both by
    // an empty result.
    ASSERT_FALSE(png.empty()) << f.file;
    const auto image = decode_composite_png(png);
    ASSERT_TRUE(image) << f.file;
    EXPECT_EQ(image->width, f.width) << f.file;
    EXPECT_EQ(image->height, f.height) << f.file;
    // Holds for graya8.kra as well: its merged image has to be stored as RGBA, because a PNG with
    // grey samples is refused.
    EXPECT_TRUE(image->alpha) << f.file;
    EXPECT_EQ(image->srgb, std::nullopt) << f.file;
    // An assertion, not an expectation, because the cutting below reads the samples by position
    // and needs the full count.
    ASSERT_EQ(image->pixels.size(), uint64_t{f.width} * f.height * 4) << f.file;
    if (!f.rebuild) continue;

    const auto rebuilt = assemble(geometry_of(*image), cut_all(*image));
    ASSERT_TRUE(rebuilt) << f.file << ": " << core_error_message(rebuilt.error());
    const auto again = decode_composite_png(*rebuilt);
    ASSERT_TRUE(again) << f.file;
    expect_same_image(*again, *image, f.file);
  }
}

// The image is built by a function, so the work is done only when its case runs and each case can
// set up its own encoder options.
struct RefusedPng {
  const char* what;
  std::function<Bytes()> make;
};

// Lists images that must be refused, whether for their sample format, a colour profile, their
// claimed size or damaged data. A refusal is no value at all, with no reason to compare.
TEST(CompositePng, RefusesWhatCannotBeKeptAsTiles) {
  const Bytes rgb8 = random_bytes(20 * 10 * 3, 1);
  const Bytes rgba8 = random_bytes(20 * 10 * 4, 2);
  // The claimed sizes cover different magnitudes: 40000 x 40000 x 4 is 6.4 GB, while 8192 x 8192 x
  // 4 is 256 MiB, which must be refused although the header alone is not absurd.
  const std::vector<RefusedPng> cases = {
      {"16-bit RGB", [] { return spng_png(20, 10, 16, 2, 0, random_bytes(20 * 10 * 6, 3)); }},
      {"16-bit RGBA", [] { return spng_png(20, 10, 16, 6, 0, random_bytes(20 * 10 * 8, 4)); }},
      {"grey", [] { return spng_png(20, 10, 8, 0, 0, random_bytes(20 * 10, 5)); }},
      {"grey with alpha", [] { return spng_png(20, 10, 8, 4, 0, random_bytes(20 * 10 * 2, 6)); }},
      {"indexed",
       [] {
         // Each sample is the index 1, so the palette needs at least two entries to make the image
         // valid. The refusal is then due to the indexed format alone.
         return spng_png(20, 10, 8, 3, 0, Bytes(20 * 10, 1), [](spng_ctx* ctx) {
           spng_plte plte{};
           plte.n_entries = 2;
           EXPECT_EQ(spng_set_plte(ctx, &plte), 0);
         });
       }},
      {"RGB with a profile", [&] { return spng_png(20, 10, 8, 2, 0, rgb8, add_profile); }},
      {"RGBA with a profile", [&] { return spng_png(20, 10, 8, 6, 0, rgba8, add_profile); }},
      {"side beyond the reader's limit", [] { return png_claiming(uint32_t{1} << 25, 1, 6); }},
      {"largest header the format allows", [] { return png_claiming(0x7fffffff, 0x7fffffff, 6); }},
      {"more samples than the cap", [] { return png_claiming(40000, 40000, 6); }},
      {"256 MiB of samples from a few bytes", [] { return png_claiming(8192, 8192, 6); }},
      {"truncated image data",
       [&] {
         // The 800 random samples hardly shrink when deflated, so half of the file ends inside the
         // image data and not in the header chunks.
         Bytes png = spng_png(20, 10, 8, 6, 0, rgba8);
         png.resize(png.size() / 2);
         return png;
       }},
      {"not a PNG", [] { return to_bytes("GIF89a not really"); }},
      {"empty", [] { return Bytes{}; }},
  };
  // Uses an expectation, so one image that is wrongly accepted does not hide the cases after it.
  for (const auto& c : cases) EXPECT_FALSE(decode_composite_png(c.make())) << c.what;
}

// Checks that decoding changes neither the samples nor their number, and that a rendering intent
// comes through.
TEST(CompositePng, KeepsSamplesAsStored) {
  // A transparency chunk must not turn RGB samples into RGBA ones.
  const Bytes rgb = random_bytes(7 * 5 * 3, 7);
  const auto with_trns = decode_composite_png(spng_png(7, 5, 8, 2, 0, rgb, [](spng_ctx* ctx) {
    spng_trns trns{};
    trns.red = 1;
    EXPECT_EQ(spng_set_trns(ctx, &trns), 0);
  }));
  ASSERT_TRUE(with_trns);
  EXPECT_FALSE(with_trns->alpha);
  // Equality also covers the length: applying the transparency would give 7 * 5 * 4 = 140 samples
  // in place of 105.
  EXPECT_TRUE(with_trns->pixels == rgb);

  // Interlaced images are de-interlaced into plain rows.
  const Bytes rgba = random_bytes(300 * 37 * 4, 8);
  const Bytes interlaced_png = spng_png(300, 37, 8, 6, 1, rgba);
  const auto interlaced = decode_composite_png(interlaced_png);
  ASSERT_TRUE(interlaced);
  EXPECT_TRUE(interlaced->alpha);
  EXPECT_TRUE(interlaced->pixels == rgba);
  // Bands of 16 rows come as 16, 16 and 5. In an interlaced file the odd rows are stored in the
  // last pass, so even the first band needs nearly the whole stream to be read.
  const auto interlaced_bands = decode_in_bands(interlaced_png, 16);
  ASSERT_TRUE(interlaced_bands);
  EXPECT_TRUE(interlaced_bands->pixels == rgba);

  // The densest stream deflate can produce still decodes: the guard against tiny hostile files
  // must not refuse a flat image compressed as far as it goes.
  const uint32_t wide = 16384, rows = 64;
  // One zero byte per row selects the filter "none", followed by zero samples: 64 * 65537 =
  // 4194368 bytes before deflate.
  Bytes flat(rows * (1 + wide * 4), 0);
  const Bytes dense = png_by_hand(wide, rows, 6, flat, 9);
  // Makes sure the case is as extreme as it claims. Deflate cannot do much better than 1030 to 1,
  // so the file has to be under about 4200 bytes for 4 MiB of samples.
  ASSERT_GT(uint64_t{wide} * rows * 4 / dense.size(), 1000u);
  const auto decoded_flat = decode_composite_png(dense);
  ASSERT_TRUE(decoded_flat);
  EXPECT_TRUE(decoded_flat->pixels == Bytes(uint64_t{wide} * rows * 4, 0));

  const auto with_intent =
      decode_composite_png(spng_png(7, 5, 8, 2, 0, rgb, [](spng_ctx* ctx) { EXPECT_EQ(spng_set_srgb(ctx, 2), 0); }));
  ASSERT_TRUE(with_intent);
  EXPECT_EQ(with_intent->srgb, std::optional<uint8_t>(2));
}

// ---- image data, against the library's own decoder ----------------------------------------------

struct CraftedChunk {
  // Must hold four letters, as png_of_chunks hands it to put_chunk, which copies exactly four
  // characters.
  std::string type;
  Bytes data;
  bool bad_crc = false;
};

// Writes only the signature and the header itself. The order of the other chunks, and whether
// there is an end chunk, is up to the caller, so that faulty layouts can be built.
Bytes png_of_chunks(uint32_t width, uint32_t height, bool alpha, const std::vector<CraftedChunk>& chunks) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr;
  put_u32(ihdr, width);
  put_u32(ihdr, height);
  ihdr.insert(ihdr.end(), {8, static_cast<uint8_t>(alpha ? 6 : 2), 0, 0, 0});
  put_chunk(png, "IHDR", ihdr);
  for (const auto& c : chunks) {
    put_chunk(png, c.type.c_str(), c.data);
    // The chunk's CRC was written last, so this flips one bit of it and leaves type and data
    // intact.
    if (c.bad_crc) png.back() ^= 0x10;
  }
  return png;
}

// Random samples behind filter bytes that take every type in turn; every other run of rows is
// smooth, so that deflate finds matches there and stores the rest nearly as is.
Bytes filtered_rows(uint32_t width, uint32_t height, bool alpha, uint32_t seed) {
  std::mt19937 rng(seed);
  // Sample bytes only; the filter byte in front of each row is counted separately below.
  const size_t row_bytes = size_t{width} * (alpha ? 4 : 3);
  Bytes rows;
  rows.reserve((row_bytes + 1) * height);
  for (uint32_t y = 0; y < height; ++y) {
    // Filter types run from 0 to 4 and the seed shifts where they start: with seed 1 the first row
    // has type 1, the fourth type 4 and the fifth type 0.
    rows.push_back(static_cast<uint8_t>((y + seed) % 5));
    // Rows 0 to 6 are random, 7 to 13 smooth, 14 to 20 random again, and so on.
    const bool smooth = (y / 7) % 2 == 1;
    // These are filtered values, not pixels. Any byte is valid here, but the resulting pixels are
    // known only after the filters are undone, which is why the tests get them from
    // library_decode.
    for (size_t i = 0; i < row_bytes; ++i) rows.push_back(static_cast<uint8_t>(smooth ? (rng() % 3) : rng()));
  }
  return rows;
}

// Gives a complete zlib stream: two header bytes, the deflate data and a four-byte Adler-32.
// Several cases cut or edit it by counting from those ends. Level 0 produces stored blocks.
Bytes zlib_of(ByteView data, int level) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), level), Z_OK);
  out.resize(size);
  return out;
}

// The deflate data of the rows without a final block: the image is all there, the stream never ends.
Bytes zlib_unfinished(ByteView data) {
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, 6), Z_OK);
  // deflateBound is meant for a stream finished in one call; the extra 64 bytes leave room for the
  // empty block that a sync flush adds.
  Bytes out(deflateBound(&z, static_cast<uLong>(data.size())) + 64);
  // The zlib field is not const, though deflate only reads its input.
  z.next_in = const_cast<uint8_t*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  // A sync flush writes out all input up to a byte boundary but adds no final block and no
  // Adler-32. The byte boundary also lets a case append a broken block right behind it.
  EXPECT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
  out.resize(out.size() - z.avail_out);
  // Returns an error for a stream that was not finished but still frees its memory, so the result
  // is not checked.
  deflateEnd(&z);
  return out;
}

// The stream in IDAT chunks of the given sizes (0 makes an empty chunk), the rest in one more chunk.
std::vector<CraftedChunk> idat_chunks(ByteView stream, const std::vector<size_t>& sizes) {
  // The sizes together must not exceed the stream. Ten bytes with sizes 3, 0 and 4 give chunks of
  // 3, 0, 4 and 3 bytes; if the sizes use up the stream, the last chunk is empty.
  std::vector<CraftedChunk> chunks;
  size_t at = 0;
  for (size_t n : sizes) {
    chunks.push_back({"IDAT", Bytes(stream.begin() + at, stream.begin() + at + n)});
    at += n;
  }
  chunks.push_back({"IDAT", Bytes(stream.begin() + at, stream.end())});
  return chunks;
}

std::vector<CraftedChunk> idat_every(ByteView stream, size_t size) {
  // The size must not be zero. A stream of 1000 bytes cut every 300 gives three chunks of 300 and
  // one of 100; an exact multiple ends with an empty chunk.
  return idat_chunks(stream, std::vector<size_t>(stream.size() / size, size));
}

// Takes its first argument by value, so a stream shared between cases stays as it was.
Bytes joined(Bytes a, ByteView b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Overwrites four existing bytes in place, high byte first, and leaves the chunk's CRC alone. All
// four positions must lie inside the buffer.
void set_u32(Bytes& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Lets the case table write chunk lists as sums. A braced list cannot stand beside a plus sign,
// which is why the type is spelled out in those cases.
std::vector<CraftedChunk> operator+(std::vector<CraftedChunk> a, const std::vector<CraftedChunk>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A list of one chunk, so that it can be added to the others with +.
const std::vector<CraftedChunk> kEnd = {{"IEND", {}}};
// The explicit length of 7 keeps the zero byte that separates keyword and text; without it the
// string would end after "Title".
const CraftedChunk kText = {"tEXt", to_bytes(std::string("Title\0x", 7))};

// The reference result: the samples in the file's own format, or nothing when any step fails. The
// context is freed on both paths.
std::optional<Bytes> library_decode(ByteView png) {
  spng_ctx* ctx = spng_ctx_new(0);
  std::optional<Bytes> out;
  size_t size = 0;
  // The order matters: the size is known only after the buffer is set and its header read, and the
  // pixel buffer is allocated from it.
  if (spng_set_png_buffer(ctx, png.data(), png.size()) == 0 && spng_decoded_image_size(ctx, SPNG_FMT_PNG, &size) == 0) {
    Bytes pixels(size);
    if (spng_decode_image(ctx, pixels.data(), pixels.size(), SPNG_FMT_PNG, 0) == 0) out = std::move(pixels);
  }
  spng_ctx_free(ctx);
  return out;
}

// Random rows, every filter, in one chunk.
Bytes whole_image(uint32_t width, uint32_t height, bool alpha, uint32_t seed) {
  // With no sizes given, idat_chunks puts the whole stream into its one remaining chunk.
  return png_of_chunks(width, height, alpha, idat_chunks(zlib_of(filtered_rows(width, height, alpha, seed), 6), {}) + kEnd);
}

struct OracleCase {
  // Printed with each failure, and the only way to tell which case failed, as they share one loop.
  const char* what;
  std::function<Bytes()> make;
  bool accepted;  // what the library does, so that each case shows the behaviour it names
  // Damage the library lets through is refused here: the composite is then kept whole.
  bool refused_here = false;
};

// Each case builds a file, checks first that the library treats it as the table says, then holds
// the decoder to the same outcome and the same pixels, or to a refusal where refused_here is set.
TEST(CompositePng, DecodesImageDataAsTheLibraryDoesRefusingUncheckedDamage) {
  const Bytes rgba = filtered_rows(37, 23, true, 1);
  const Bytes z = zlib_of(rgba, 6);
  // The chunks must suit a 37 x 23 RGBA image, that is 23 rows of 149 filtered bytes, 3427 in all.
  const auto small = [](const std::vector<CraftedChunk>& chunks) { return png_of_chunks(37, 23, true, chunks); };
  const auto single = [&](ByteView stream) { return small(idat_chunks(stream, {}) + kEnd); };
  const auto with_rows = [&](ByteView rows) { return single(zlib_of(rows, 6)); };
  // Works on a copy, so the shared streams stay intact for the cases after it.
  const auto edited = [](Bytes bytes, size_t at, uint8_t value) {
    bytes[at] = value;
    return bytes;
  };
  // Bytes of one filtered row: 148 samples and the filter byte, 149 together.
  const size_t row = 37 * 4 + 1;
  // Three bands of about 1 MiB each (the last one short), in chunks of the size common writers use.
  const Bytes big_rgba = filtered_rows(512, 1100, true, 3);
  const Bytes big_rgb = filtered_rows(700, 1000, false, 4);
  // 1100 rows of 2049 bytes are 2253900 bytes before deflate, a little over 2 MiB, which gives two
  // full steps and a short third.
  const Bytes big_z = zlib_of(big_rgba, 1);
  // More steps of about 1 MiB than the decoder has under way at once, so that their buffers are
  // used again.
  const Bytes long_rgba = filtered_rows(512, 2900, true, 7);
  // 2900 rows of 2049 bytes are 5942100 bytes, so about six steps of 1 MiB.
  const Bytes long_z = zlib_of(long_rgba, 1);

  // The lambdas hold references to the streams above, so they may run only while this test body
  // does. The first flag is the library's verdict, the second marks files it accepts that must be
  // refused here.
  std::vector<OracleCase> cases = {
      {"RGBA, every filter", [&] { return single(z); }, true},
      {"RGB, every filter", [&] { return whole_image(37, 23, false, 2); }, true},
      {"one pixel wide, RGBA", [&] { return whole_image(1, 40, true, 5); }, true},
      {"one pixel wide, RGB", [&] { return whole_image(1, 40, false, 6); }, true},
      {"one row", [&] { return whole_image(300, 1, false, 4); }, true},
      {"one pixel", [&] { return whole_image(1, 1, true, 3); }, true},
      {"stored blocks", [&] { return single(zlib_of(rgba, 0)); }, true},
      {"ancillary chunks before the image data",
       [&] { return small(std::vector<CraftedChunk>{kText, {"pHYs", Bytes(9, 1)}} + idat_chunks(z, {50}) + kEnd); }, true},
      {"chunks split at odd places, empty ones among them",
       [&] { return small(idat_chunks(z, {0, 1, 2, 0, 5, 13, 0, 1, 301}) + std::vector<CraftedChunk>{{"IDAT", {}}} + kEnd); },
       true},
      {"one byte per chunk", [&] { return small(idat_every(z, 1) + kEnd); }, true},
      {"empty chunk with a bad checksum between data chunks",
       [&] {
         auto chunks = idat_chunks(z, {10, 0});
         // Index 1 is the empty chunk: the sizes 10 and 0 are followed by the rest of the stream.
         // Its checksum counts although it carries no data.
         chunks[1].bad_crc = true;
         return small(chunks + kEnd);
       },
       false},
      {"bad checksum on a chunk left behind",
       [&] {
         auto chunks = idat_every(z, 97);
         // This chunk holds bytes 291 to 387 of the stream. More image data follows, so the
         // decoding has to move past its checksum.
         chunks[3].bad_crc = true;
         return small(chunks + kEnd);
       },
       false},
      // The library reads a chunk's checksum only when it moves on to the next chunk.
      {"bad checksum on the only chunk",
       [&] {
         auto chunks = idat_chunks(z, {});
         chunks[0].bad_crc = true;
         return small(chunks + kEnd);
       },
       true, true},
      {"bad checksum on a last chunk holding the stream's checksum alone",
       [&] {
         // The last four bytes of the stream are its Adler-32, so the first chunk already holds
         // the whole image and the second adds no pixels.
         auto chunks = idat_chunks(z, {z.size() - 4});
         chunks[1].bad_crc = true;
         return small(chunks + kEnd);
       },
       true, true},
      {"bad checksum on the end chunk", [&] { return small(idat_chunks(z, {}) + std::vector<CraftedChunk>{{"IEND", {}, true}}); },
       true},
      {"corrupted Adler-32 in the chunk that ends the image", [&] { return single(edited(z, z.size() - 1, z.back() ^ 1)); },
       false},
      {"corrupted Adler-32 in a chunk of its own",
       [&] { return small(idat_chunks(edited(z, z.size() - 1, z.back() ^ 1), {z.size() - 4}) + kEnd); }, true, true},
      // Nor does it read past the chunk in which the image ends.
      {"corrupted Adler-32 split over two chunks",
       [&] { return small(idat_chunks(edited(z, z.size() - 1, z.back() ^ 1), {z.size() - 2}) + kEnd); }, true, true},
      {"no Adler-32", [&] { return single(Bytes(z.begin(), z.end() - 4)); }, true, true},
      {"stream one row short", [&] { return with_rows(Bytes(rgba.begin(), rgba.end() - row)); }, false},
      {"stream one byte short", [&] { return with_rows(Bytes(rgba.begin(), rgba.end() - 1)); }, false},
      {"stream ends early, more chunks follow",
       [&] {
         // A proper stream with a matching Adler-32 that simply holds 22 rows. The 400 bytes in
         // the next chunk must not be taken for the missing row.
         const Bytes short_z = zlib_of(Bytes(rgba.begin(), rgba.end() - row), 6);
         return small(idat_chunks(short_z, {}) + std::vector<CraftedChunk>{{"IDAT", Bytes(400, 7)}} + kEnd);
       },
       false},
      {"stream cut short", [&] { return single(Bytes(z.begin(), z.end() - 9)); }, false},
      {"file cut inside the image data",
       [&] {
         Bytes png = small(idat_every(z, 500) + kEnd);
         // The end chunk takes 12 bytes; the other 300 come off the image data.
         png.resize(png.size() - 12 - 300);
         return png;
       },
       false},
      {"chunk longer than the file",
       [&] {
         // No end chunk is added, so the file's last bytes are the CRC of the second data chunk
         // and its length field can be found by counting back from the end.
         Bytes png = small(idat_chunks(z, {200}));
         const size_t last = z.size() - 200;
         // Counting back 4 bytes of CRC, the data, 4 bytes of type and 4 of length reaches the
         // length field. The new value claims 40 bytes more than there are, 36 of them past the
         // end of the file.
         set_u32(png, png.size() - 12 - last, static_cast<uint32_t>(last + 40));
         return png;
       },
       false},
      {"chunk length above the format's limit",
       [&] {
         Bytes png = small(idat_chunks(z, {200}) + kEnd);
         // Skips the signature (8), the header chunk (25) and the first data chunk (12 + 200) to
         // reach the top byte of the second chunk's length. Setting its high bit gives at least
         // 2^31, while the format allows up to 2^31 - 1.
         png[8 + 25 + 12 + 200] = 0x80;
         return png;
       },
       false},
      {"one row too many", [&] { return with_rows(joined(rgba, ByteView(rgba.data(), row))); }, true, true},
      {"bytes after the stream in its chunk", [&] { return single(joined(z, Bytes{1, 2, 3})); }, true},
      {"data chunk after the stream", [&] { return small(idat_chunks(z, {}) + std::vector<CraftedChunk>{{"IDAT", {9, 9}}} + kEnd); },
       true},
      {"filter byte 5 in the last row", [&] { return with_rows(edited(rgba, rgba.size() - row, 5)); }, false},
      {"filter byte 255 in the first row", [&] { return with_rows(edited(rgba, 0, 255)); }, false},
      {"no end chunk", [&] { return small(idat_chunks(z, {})); }, true},
      {"text chunk between data chunks",
       [&] {
         auto chunks = idat_chunks(z, {100});
         // The format wants the data chunks in one unbroken run, so the text chunk at index 1 cuts
         // the stream after 100 bytes.
         chunks.insert(chunks.begin() + 1, kText);
         return small(chunks + kEnd);
       },
       false},
      {"text chunk after the stream, then a data chunk",
       [&] { return small(idat_chunks(z, {}) + std::vector<CraftedChunk>{kText, {"IDAT", {1}}} + kEnd); }, true},
      {"unfinished stream holding the whole image", [&] { return single(zlib_unfinished(rgba)); }, true, true},
      {"broken block after the image",
       [&] { return single(joined(zlib_unfinished(rgba), Bytes{0x07, 0xff})); }, false},
      {"stream asking for a preset dictionary", [&] { return single(edited(z, 1, 0xbb)); }, false},
      {"several bands, RGBA, 8 KiB chunks", [&] { return png_of_chunks(512, 1100, true, idat_every(big_z, 8192) + kEnd); },
       true},
      {"several bands, RGB, one chunk",
       [&] { return png_of_chunks(700, 1000, false, idat_chunks(zlib_of(big_rgb, 1), {}) + kEnd); }, true},
      {"several bands, filter byte 5 in the last row",
       [&] {
         // The last row starts 2049 bytes before the end, and its first byte is the filter type.
         // Only 0 to 4 are defined.
         const Bytes rows = edited(big_rgba, big_rgba.size() - (512 * 4 + 1), 5);
         return png_of_chunks(512, 1100, true, idat_every(zlib_of(rows, 1), 8192) + kEnd);
       },
       false},
      {"several bands, bad checksum on a chunk near the end",
       [&] {
         auto chunks = idat_every(big_z, 8192);
         // Third from the end, so earlier bands can already have been handed over when the damage
         // is met.
         chunks[chunks.size() - 3].bad_crc = true;
         return png_of_chunks(512, 1100, true, chunks + kEnd);
       },
       false},
  };
  const std::vector<OracleCase> long_cases = {
      {"many steps", [&] { return png_of_chunks(512, 2900, true, idat_every(long_z, 8192) + kEnd); }, true},
      {"many steps, filter byte 5 in a late one",
       [&] {
         // The offset is the filter byte of row 2500, about 4.9 MiB into the rows, by which time
         // buffers are being used a second time.
         const Bytes rows = edited(long_rgba, 2500 * (512 * 4 + 1), 5);
         return png_of_chunks(512, 2900, true, idat_every(zlib_of(rows, 1), 8192) + kEnd);
       },
       false},
  };
  // Joined to the first list so that the long images go through the same loop and the same ways of
  // decoding.
  cases.insert(cases.end(), long_cases.begin(), long_cases.end());
  // With a single worker, a decoding that waited for work only another worker could do would hang,
  // and this pool would show it.
  const auto single_thread = std::make_shared<CpuPool>(1);
  for (const auto& c : cases) {
    const Bytes png = c.make();
    ASSERT_FALSE(png.empty()) << c.what;
    const auto expected = library_decode(png);
    // Checks the table itself: a case that no longer makes the library behave as claimed fails
    // here, before the decoder under test is blamed for it.
    ASSERT_EQ(expected.has_value(), c.accepted) << c.what;
    // Handed over in bands, damage found at the end still refuses the image after bands were taken.
    const std::optional<DecodedComposite> outcomes[] = {
        decode_composite_png(png),
        cpu_pool()->run([&] { return decode_composite_png(png); }),
        single_thread->run([&] { return decode_composite_png(png); }),
        cpu_pool()->run([&] { return decode_in_bands(png, 1); }),
        cpu_pool()->run([&] { return decode_in_bands(png, 7); }),
        single_thread->run([&] { return decode_in_bands(png, 256); }),
    };
    // Band heights of 1, 7 and 256 cut the 23-row images into 23 bands, into 7, 7, 7 and 2 rows,
    // and into one band that is shorter than asked for.
    for (const auto& image : outcomes) {
      // The stream without an Adler-32, for one, is accepted by the library but marked
      // refused_here, so each of the outcomes must be empty.
      ASSERT_EQ(image.has_value(), c.accepted && !c.refused_here) << c.what;
      if (image) {
        // The reference has a value whenever this point is reached, since an image is let through
        // only for cases the library accepts.
        EXPECT_TRUE(image->pixels == *expected) << c.what;
      }
    }
  }
}

// ---- encoding -----------------------------------------------------------------------------------

struct IntentCase {
  // The intent passed to the encoder and the one read back from its file. The two differ for
  // values beyond 3.
  std::optional<uint8_t> given;
  std::optional<uint8_t> written;
};
// PNG defines the intents 0 to 3. Larger values such as 4 and 255 are written as 0, and no value
// means that none is written.
constexpr IntentCase kIntents[] = {
    {std::nullopt, std::nullopt}, {0, 0}, {1, 1}, {3, 3}, {4, 0}, {255, 0},
};

TEST(CompositePng, EncodesTheSrgbIntentOnlyWhenGiven) {
  const Bytes pixels = random_bytes(9 * 4 * 4, 9);
  for (const auto& c : kIntents) {
    const auto png = encode_png_composite(pixels, 9, 4, true, c.given);
    ASSERT_TRUE(png);
    const auto image = decode_composite_png(*png);
    ASSERT_TRUE(image);
    // The -1 in the message stands for no intent given.
    EXPECT_EQ(image->srgb, c.written) << (c.given ? int(*c.given) : -1);
    EXPECT_TRUE(image->pixels == pixels);
  }
}

// Large images are encoded in strips of rows deflated apart and joined into one stream; the strip
// edges (a first row whose filter looks at the strip above, a short last strip) must decode exactly.
TEST(CompositePng, ImagesOfManyStripsDecodeToTheirPixels) {
  // The sizes are chosen around 1 MiB of samples: 1024 x 256 x 4 is exactly 1048576 bytes, while
  // one row of 300000 RGBA pixels is already 1200000.
  struct Case {
    uint32_t width, height;
    bool alpha;
  };
  const Case cases[] = {
      {1024, 256, true},   // exactly one strip
      {1024, 512, true},   // two full strips
      {1000, 700, false},  // several strips and a short last one
      {300000, 3, true},   // rows wider than a strip, one row each
  };
  for (const Case& c : cases) {
    // The second half stays random and hardly compresses. The first half is overwritten with runs
    // of 5000 equal bytes.
    Bytes pixels = random_bytes(size_t{c.width} * c.height * (c.alpha ? 4 : 3), c.width + c.height);
    // Smooth runs too, so both filters get chosen somewhere.
    for (size_t i = 0; i < pixels.size() / 2; ++i) pixels[i] = static_cast<uint8_t>(i / 5000);
    // Encoded once on the calling thread and once on the pool; both files must decode to the
    // input.
    for (bool on_pool : {false, true}) {
      auto png = on_pool ? cpu_pool()->run([&] { return encode_png_composite(pixels, c.width, c.height, c.alpha, 1); })
                         : encode_png_composite(pixels, c.width, c.height, c.alpha, 1);
      ASSERT_TRUE(png) << c.width << "x" << c.height;
      const auto image = decode_composite_png(*png);
      ASSERT_TRUE(image) << c.width << "x" << c.height;
      EXPECT_EQ(image->width, c.width);
      EXPECT_EQ(image->height, c.height);
      EXPECT_EQ(image->alpha, c.alpha);
      EXPECT_EQ(image->srgb, std::optional<uint8_t>(1));
      EXPECT_TRUE(image->pixels == pixels) << c.width << "x" << c.height << " on pool " << on_pool;
    }
  }
}

// What the decoding says it has passed it never reads again: those bytes are spoilt as soon as it
// says so, and the image still comes out whole, in several steps of image data and in one.
TEST(CompositePng, BytesTheDecodingHasPassedAreNotReadAgain) {
  struct Case {
    uint32_t width, height;
    bool by_library;  // written by the PNG library, whose image data comes in chunks of its own size
  };
  // The first two images have 4 MiB and about 2.4 MiB of samples, so they take several steps; the
  // third, with 16 KiB, fits in one.
  const Case cases[] = {{1024, 1024, false}, {700, 900, true}, {64, 64, false}};
  for (const Case& c : cases) {
    const Bytes pixels = random_bytes(size_t{c.width} * c.height * 4, c.width);
    const Bytes png = c.by_library ? spng_png(c.width, c.height, 8, 6, 0, pixels)
                                   : *encode_png_composite(pixels, c.width, c.height, true, std::nullopt);
    // The decoding reads from this copy while it is being overwritten. The original is kept for
    // its size.
    Bytes spoilt = png;
    size_t last = 0;
    int calls = 0;
    // Offsets count from the start of the file and may not go back. The counters are plain
    // variables, so the test relies on these calls coming one at a time.
    const auto passed = [&](size_t offset) {
      EXPECT_GE(offset, last);
      EXPECT_LE(offset, spoilt.size());
      // The failed check above does not stop the test, so the offset is limited once more to keep
      // the fill inside the buffer. A byte read again after this would spoil the pixels or make
      // the decoding fail.
      std::fill(spoilt.begin(), spoilt.begin() + static_cast<ptrdiff_t>(std::min(offset, spoilt.size())), uint8_t{0xA5});
      last = offset;
      ++calls;
    };
    Bytes decoded;
    // Appends the samples alone, trusting the row order that decode_in_bands checks in the other
    // tests.
    const auto take = [&](uint32_t, uint32_t, ByteView samples) {
      decoded.insert(decoded.end(), samples.begin(), samples.end());
      return true;
    };
    const bool ok = cpu_pool()->run([&] {
      return decode_composite_png_bands(spoilt, 256, [](const DecodedComposite&) { return true; }, take, passed);
    });
    const std::string what = std::to_string(c.width) + "x" + std::to_string(c.height);
    ASSERT_TRUE(ok) << what;
    EXPECT_TRUE(decoded == pixels) << what;
    // A picture of more than one step of image data lets go of some of it.
    if (pixels.size() > (size_t{2} << 20)) {
      // A quarter of the file is a loose bound: it proves that input is let go during the work
      // without fixing the size of a step. The 64 x 64 image is exempt.
      EXPECT_GT(last, png.size() / 4) << what << " after " << calls;
    }
  }
}

// Reads four bytes, high byte first, as put_u32 writes them. The caller makes sure that they
// exist.
uint32_t get_u32(ByteView bytes, size_t at) {
  return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 | uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

// The decoders read neither the checksum of the chunk that ends the image data nor what follows it,
// so the chunk frames and the zlib stream of a multi-strip image are checked here, byte by byte.
TEST(CompositePng, EncodedChunksAndStreamCarryValidChecksums) {
  const uint32_t width = 1000, height = 700;  // several strips and a short last one
  Bytes pixels = random_bytes(size_t{width} * height * 3, 21);
  for (size_t i = 0; i < pixels.size() / 2; ++i) pixels[i] = static_cast<uint8_t>(i / 5000);
  const auto png = cpu_pool()->run([&] { return encode_png_composite(pixels, width, height, false, 2); });
  ASSERT_TRUE(png);
  ASSERT_TRUE(std::equal(png->begin(), png->begin() + 8, Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}.begin()));

  std::vector<std::string> types;
  Bytes stream;
  // The first chunk begins right after the eight signature bytes.
  size_t at = 8;
  while (at < png->size()) {
    // Even an empty chunk takes 12 bytes, so this is checked before the length is read, and the
    // full extent before the data is touched.
    ASSERT_LE(at + 12, png->size());
    const uint32_t length = get_u32(*png, at);
    ASSERT_LE(at + 12 + length, png->size());
    types.emplace_back(reinterpret_cast<const char*>(png->data() + at + 4), 4);
    // Type and data, as in put_chunk; the length field is left out.
    const auto crc = static_cast<uint32_t>(crc32(0, png->data() + at + 4, length + 4));
    EXPECT_EQ(get_u32(*png, at + 8 + length), crc) << "chunk " << types.size() - 1 << " " << types.back();
    // The format treats the data of consecutive IDAT chunks as one zlib stream, so only their
    // contents are joined.
    if (types.back() == "IDAT") stream.insert(stream.end(), png->begin() + at + 8, png->begin() + at + 8 + length);
    at += 12 + length;
  }
  ASSERT_EQ(at, png->size());
  // Keeps the access to types[1] below within bounds.
  ASSERT_GE(types.size(), 6u);
  EXPECT_EQ(types.front(), "IHDR");
  // Present because the image was encoded with an intent, 2; it has to come before the image data.
  EXPECT_EQ(types[1], "sRGB");
  EXPECT_EQ(types.back(), "IEND");
  EXPECT_GE(std::count(types.begin(), types.end(), "IDAT"), 4);

  // Header, deflate data that ends exactly where the Adler-32 of the filtered rows begins.
  ASSERT_GE(stream.size(), 6u);
  // The low four bits of the first byte name the method, 8 for deflate.
  EXPECT_EQ((stream[0] & 0x0f), 8);
  // The two header bytes, read as one number, must be a multiple of 31: 0x789c is 30876, or 31 *
  // 996.
  EXPECT_EQ((stream[0] * 256 + stream[1]) % 31, 0);
  const size_t filtered_bytes = size_t{height} * (width * 3 + 1);
  // The spare byte makes a stream with too much data show up as a wrong total; with an exact
  // buffer the excess would have no place to appear.
  Bytes rows(filtered_bytes + 1);
  z_stream z{};
  // Negative window bits select raw deflate, since the zlib header and the Adler-32 are kept out
  // of the input and checked apart from it.
  ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
  z.next_in = stream.data() + 2;
  z.avail_in = static_cast<uInt>(stream.size() - 2 - 4);
  z.next_out = rows.data();
  z.avail_out = static_cast<uInt>(rows.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  // Together with the end of stream above, this shows that the final block stops right before the
  // Adler-32, with no stray bytes between them.
  EXPECT_EQ(z.avail_in, 0u);
  EXPECT_EQ(z.total_out, filtered_bytes);
  inflateEnd(&z);
  // The checksum covers the rows before deflate, filter bytes included, over the whole image, so
  // it also proves that the strips' sums were joined correctly.
  EXPECT_EQ(get_u32(stream, stream.size() - 4), static_cast<uint32_t>(adler32(1, rows.data(), filtered_bytes)));
}

TEST(CompositePng, EncoderFailuresNameTheirStage) {
  // With a width of 0 no samples are needed, so the empty input is not what is wrong and the error
  // has to come from the header.
  const auto no_width = encode_png_composite({}, 0, 4, true, std::nullopt);
  ASSERT_FALSE(no_width);
  EXPECT_EQ(no_width.error().kind(), CoreError::MalformedTileBlock);
  EXPECT_TRUE(core_error_message(no_width.error()).starts_with("malformed Krita tile block: png header: "))
      << core_error_message(no_width.error());

  // One byte less than the 108 an RGB image of 9 x 4 needs. The header is fine, so the message has
  // to name the data.
  const Bytes short_pixels(9 * 4 * 3 - 1);
  const auto short_data = encode_png_composite(short_pixels, 9, 4, false, std::nullopt);
  ASSERT_FALSE(short_data);
  EXPECT_EQ(short_data.error().kind(), CoreError::MalformedTileBlock);
  EXPECT_TRUE(core_error_message(short_data.error()).starts_with("malformed Krita tile block: png data: "))
      << core_error_message(short_data.error());
}

// ---- cutting and assembling ---------------------------------------------------------------------

struct ExpectedTile {
  uint32_t x, y;
  // Size of the tile's samples, cut to the canvas and without padding.
  size_t bytes;
};
struct CutCase {
  uint32_t width, height;
  bool alpha;
  std::vector<ExpectedTile> tiles;
};

// Tiles measure 256 x 256 pixels and shrink at the right and bottom edges: a canvas of 300 x 200
// leaves 44 columns for the second tile, so 44 * 200 * 4 = 35200 bytes in RGBA.
TEST(CompositePng, CutsRowsOfTilesFromTheTopLeft) {
  const std::vector<CutCase> cases = {
      {300, 200, false, {{0, 0, 256 * 200 * 3}, {256, 0, 44 * 200 * 3}}},
      {300, 200, true, {{0, 0, 204800}, {256, 0, 35200}}},
      {256, 256, true, {{0, 0, 262144}}},
      {1, 1, false, {{0, 0, 3}}},
      {513, 257, true,
       {{0, 0, 262144},
        {256, 0, 262144},
        {512, 0, 256 * 4},
        {0, 256, 256 * 4},
        {256, 256, 256 * 4},
        {512, 256, 4}}},
  };
  for (const auto& c : cases) {
    const auto image = random_composite(c.width, c.height, c.alpha, std::nullopt, c.width);
    const auto origins = composite_tile_origins(c.width, c.height);
    // Must hold before the loop, which reads both lists by the same index.
    ASSERT_EQ(origins.size(), c.tiles.size()) << c.width << "x" << c.height;
    for (size_t i = 0; i < origins.size(); ++i) {
      // Compares position by position, so the order is checked too: along a row of tiles first,
      // then down.
      EXPECT_EQ(origins[i], (CompositeTileOrigin{c.tiles[i].x, c.tiles[i].y})) << c.width << "x" << c.height;
      EXPECT_EQ(cut_composite_tile(image, origins[i]).size(), c.tiles[i].bytes)
          << c.width << "x" << c.height << " tile " << i;
    }
  }

  // The tile's first row comes from its own place in the image, the next from one image row below.
  const auto image = random_composite(300, 200, true, std::nullopt, 10);
  const Bytes tile = cut_composite_tile(image, {256, 0});
  EXPECT_EQ(std::memcmp(tile.data(), image.pixels.data() + 256 * 4, 44 * 4), 0);
  // Rows lie 44 pixels apart in the tile but 300 apart in the image, so the tile's second row
  // starts at pixel 300 + 256 = 556.
  EXPECT_EQ(std::memcmp(tile.data() + 44 * 4, image.pixels.data() + (300 + 256) * 4, 44 * 4), 0);
}

// Covers a tile grid with short edges on both sides (600 x 520 gives three by three tiles, the
// last 88 x 8 pixels), an exact single tile and a single pixel, with and without an intent.
TEST(CompositePng, CutAndAssembledImagesDecodeToTheSamePixels) {
  const DecodedComposite cases[] = {
      random_composite(300, 200, false, std::nullopt, 11),
      random_composite(600, 520, true, std::optional<uint8_t>(0), 12),
      random_composite(256, 256, true, std::optional<uint8_t>(1), 13),
      random_composite(1, 1, true, std::nullopt, 14),
  };
  for (const auto& image : cases) {
    const auto what = std::to_string(image.width) + "x" + std::to_string(image.height);
    const auto png = assemble(geometry_of(image), cut_all(image));
    ASSERT_TRUE(png) << what << ": " << core_error_message(png.error());
    const auto again = decode_composite_png(*png);
    ASSERT_TRUE(again) << what;
    expect_same_image(*again, image, what);
  }
}

TEST(CompositePng, UncoveredCanvasStaysZero) {
  for (const char* color : {"rgba", "rgb", "RGBA"}) {
    // An empty tile list is no error; the canvas comes out at full size.
    const auto png = assemble({300, 200, color, std::nullopt}, {});
    ASSERT_TRUE(png) << color;
    const auto image = decode_composite_png(*png);
    ASSERT_TRUE(image) << color;
    // Only the exact text "rgba" means four channels.
    EXPECT_EQ(image->alpha, std::string_view(color) == "rgba") << color;
    // The expected length follows the channels: 240000 zero bytes for "rgba" and 180000 for the
    // other two.
    EXPECT_TRUE(image->pixels == Bytes(300 * 200 * image->channels(), 0)) << color;
  }

  // One tile in the middle of an otherwise empty canvas.
  const Bytes tile(256 * 256 * 3, 0x7f);
  // The tile covers columns 256 to 511 and rows 0 to 255 of the canvas.
  const auto png = assemble({600, 300, "rgb", std::nullopt}, {tile_of(256, 0, tile)});
  ASSERT_TRUE(png);
  const auto image = decode_composite_png(*png);
  ASSERT_TRUE(image);
  // Reads the first of a pixel's three samples.
  const auto at = [&](uint32_t x, uint32_t y) { return image->pixels[(uint64_t{y} * 600 + x) * 3]; };
  // The points lie just inside and just outside the tile's edges, so an origin or a row length off
  // by one pixel is noticed.
  EXPECT_EQ(at(255, 0), 0);
  EXPECT_EQ(at(256, 0), 0x7f);
  EXPECT_EQ(at(511, 255), 0x7f);
  EXPECT_EQ(at(512, 0), 0);
  EXPECT_EQ(at(256, 256), 0);
}

// Tiles over one another are laid in list order, the later on top; only a grid of distinct tiles
// may be laid in any order.
TEST(CompositePng, OverlappingTilesAreLaidInListOrder) {
  struct Case {
    const char* what;
    int64_t x, y;
    bool first;  // the extra tile comes before the grid's tiles, else after them
  };
  const Case cases[] = {
      {"second tile at a grid origin, after", 256, 0, false},
      {"second tile at a grid origin, before", 256, 0, true},
      {"tile off the grid, after", 100, 50, false},
      {"tile off the grid, before", 100, 50, true},
  };
  const auto image = random_composite(300, 200, false, std::nullopt, 16);
  for (const auto& c : cases) {
    auto tiles = cut_all(image);
    // All samples are alike, so it does not matter where the tile's rows are split. It also brings
    // more bytes than its visible part needs, which is allowed.
    const auto extra = tile_of(c.x, c.y, Bytes(256 * 256 * 3, 0xab));
    tiles.insert(c.first ? tiles.begin() : tiles.end(), extra);
    Bytes expected = image.pixels;
    // A tile laid first disappears, because the grid's tiles cover the whole canvas after it; the
    // image is then expected unchanged.
    if (!c.first) {
      // Limited to the canvas: at 100, 50 the tile shows 200 columns and 150 rows.
      for (int64_t y = c.y; y < std::min<int64_t>(200, c.y + 256); ++y) {
        for (int64_t x = c.x; x < std::min<int64_t>(300, c.x + 256); ++x) {
          std::memset(expected.data() + (y * 300 + x) * 3, 0xab, 3);
        }
      }
    }
    const auto png = assemble(geometry_of(image), tiles);
    ASSERT_TRUE(png) << c.what;
    const auto decoded = decode_composite_png(*png);
    ASSERT_TRUE(decoded) << c.what;
    EXPECT_TRUE(decoded->pixels == expected) << c.what;
  }
}

struct PlacementCase {
  const char* what;
  int64_t x, y;
  // Zero gives exactly enough data. More is accepted, less is refused.
  int64_t extra_bytes;  // relative to what the tile's rows need
  bool ok;
};
// Origins that become 0 when cut to 32 bits are included, because they would look like a valid
// tile if the range were checked after narrowing.
constexpr PlacementCase kPlacements[] = {
    {"full tile", 0, 0, 0, true},
    {"edge tile", 256, 0, 0, true},
    {"one byte more", 256, 0, 1, true},
    {"one byte short", 256, 0, -1, false},
    {"one byte short of a full tile", 0, 0, -1, false},
    {"negative x", -256, 0, 0, false},
    {"negative y", 0, -1, 0, false},
    {"at the right edge", 300, 0, 0, false},
    {"at the bottom edge", 0, 200, 0, false},
    {"far beyond the right edge", 1024, 0, 0, false},
    {"x that wraps to 0 in 32 bits", int64_t{1} << 32, 0, 0, false},
    {"y that wraps to 0 in 32 bits", 0, int64_t{1} << 32, 0, false},
    {"x beyond 32 bits", int64_t{1} << 40, 0, 0, false},
    {"most negative x", INT64_MIN, 0, 0, false},
    {"largest y", 0, INT64_MAX, 0, false},
};

TEST(CompositePng, RefusesTilesOutsideTheCanvasOrTooShortForTheirRows) {
  constexpr uint32_t kWidth = 300, kHeight = 200;
  for (const auto& c : kPlacements) {
    // The bytes a tile at this origin needs, or a full tile where the origin is outside the canvas.
    int64_t columns = 256, rows = 256;
    // A valid origin gets the size of its visible part, so 256, 0 needs 44 * 200 * 4 = 35200
    // bytes. For an origin outside, the full side is kept, which leaves the position as the only
    // reason to refuse.
    if (c.x >= 0 && c.x < kWidth) columns = std::min<int64_t>(256, kWidth - c.x);
    if (c.y >= 0 && c.y < kHeight) rows = std::min<int64_t>(256, kHeight - c.y);
    const Bytes data(static_cast<size_t>(columns * rows * 4 + c.extra_bytes), 0x55);
    const auto png = assemble({kWidth, kHeight, "rgba", std::nullopt}, {tile_of(c.x, c.y, data)});
    EXPECT_EQ(png.ok(), c.ok) << c.what;
    if (!png.ok()) {
      EXPECT_EQ(png.error().kind(), CoreError::MalformedTileBlock) << c.what;
      // A bad origin and a short tile give the same message.
      EXPECT_EQ(core_error_message(png.error()), "malformed Krita tile block: composite block out of bounds") << c.what;
    }
  }
}

TEST(CompositePng, PassesTheFirstFetchErrorOnUnchanged) {
  struct Case {
    const char* what;
    // An index into the order of cut_all: 7 is the second tile of the third row, at 256, 512.
    size_t failing;              // the tile whose fetch fails
    std::optional<size_t> short_tile;  // a tile too short for its rows, laid before the failure
  };
  // 600 x 520 makes three rows of tiles, three tiles each.
  const Case cases[] = {
      {"a fetch fails", 1, std::nullopt},
      {"a fetch in the last row of tiles fails after a short tile in the first", 7, 0},
  };
  const auto image = random_composite(600, 520, true, std::nullopt, 15);
  for (const auto& c : cases) {
    auto tiles = cut_all(image);
    // The expected error text, built from the failing tile's own origin.
    const std::string missing = "kra:a.kra:tile:mergedimage.png:" + std::to_string(tiles[c.failing].x) + "," +
                                std::to_string(tiles[c.failing].y) + "@" + std::string(64, 'a');
    // Captures the text by reference, which is fine because it outlives the assemble call in the
    // same round.
    tiles[c.failing].fetch = [&]() -> Result<Bytes> { return CoreError(CoreError::ObjectMissing, missing); };
    // Ten bytes in place of 262144. On its own this would be reported as a malformed tile, so the
    // test shows that a fetch error takes precedence even when it comes from a later tile.
    if (c.short_tile) tiles[*c.short_tile].fetch = []() -> Result<Bytes> { return Bytes(10, 0); };
    const auto png = assemble(geometry_of(image), tiles);
    ASSERT_FALSE(png) << c.what;
    EXPECT_EQ(png.error().kind(), CoreError::ObjectMissing) << c.what;
    // The text must be exactly what the fetch returned, with nothing put in front of it.
    EXPECT_EQ(png.error().text(), missing) << c.what;
  }
}

TEST(CompositePng, RefusesImpossibleCanvasesBeforeFetching) {
  // The last entry needs 26755 * 26755 * 3 = 2147490075 bytes. The middle one needs about 2^66, so
  // a plain 64-bit product would wrap to a smaller number.
  const CompositeGeometry cases[] = {
      {100000, 100000, "rgba", std::nullopt},          // 40 GB
      {0xffffffff, 0xffffffff, "rgba", std::nullopt},  // overflows 64 bits
      {26755, 26755, "rgb", std::nullopt},             // just above the cap
  };
  for (const auto& geometry : cases) {
    // Atomic because the fetches may run on the pool's threads.
    std::atomic<int> fetches{0};
    const std::vector<CompositeTileSource> tiles = {{0, 0, [&]() -> Result<Bytes> {
                                                       ++fetches;
                                                       // The fetch itself would succeed with a full tile,
                                                       // so the canvas size is the only thing left to
                                                       // refuse.
                                                       return Bytes(256 * 256 * 4);
                                                     }}};
    const auto png = assemble(geometry, tiles);
    ASSERT_FALSE(png) << geometry.width;
    EXPECT_EQ(core_error_message(png.error()), "corrupted repository index: composite image too large");
    // Shows that the size is checked before any tile is loaded, not once the canvas is to be
    // allocated.
    EXPECT_EQ(fetches.load(), 0);
  }
}

}  // namespace
}  // namespace ptm

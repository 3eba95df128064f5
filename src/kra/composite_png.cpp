#include "kra/composite_png.h"

#include <spng.h>
#include <tbb/parallel_for.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "foundation/huge_pages.h"
#include "foundation/parallel_stage.h"
#include "kra/png_image_data.h"

namespace ptm {

namespace {

constexpr const char* kOutOfBounds = "composite block out of bounds";
constexpr const char* kTooLarge = "composite image too large";

// Far beyond any canvas a painter works on, and small enough that width x height x 4 cannot overflow.
constexpr uint32_t kMaxSide = uint32_t{1} << 24;
// Ancillary chunks are kept in memory while reading; a profile or text beyond these makes the PNG one
// we keep whole rather than one we allocate for.
constexpr size_t kChunkSizeLimit = size_t{16} << 20;
constexpr size_t kChunkCacheLimit = size_t{64} << 20;
// Deflate cannot expand a stream by more than this factor (a 258-byte match costs at least two
// bits), so a PNG whose samples alone would need more cannot hold its image; such a header is
// refused before its buffer is allocated, whatever size it claims.
constexpr uint64_t kDeflateMaxRatio = 1032;

// Fast deflate and two row filters: writing a version back waits for the encoding, and Krita
// compresses the image again on its next save. Matches are looked for only as runs (a row filter
// turns flat paint into runs of equal bytes): on noisy paint that halves the time of a full match
// search, and on painted images it writes no more bytes.
constexpr int kEncodeLevel = 1;
constexpr int kEncodeStrategy = Z_RLE;

constexpr uint8_t kColorRgb = 2;
constexpr uint8_t kColorRgba = 6;

struct SpngFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using SpngContext = std::unique_ptr<spng_ctx, SpngFree>;

// width x height x channels, or nothing when it overflows or passes the cap.
std::optional<uint64_t> sample_bytes(uint64_t width, uint64_t height, uint64_t channels) {
  uint64_t pixels = 0, bytes = 0;
  if (__builtin_mul_overflow(width, height, &pixels) || __builtin_mul_overflow(pixels, channels, &bytes)) {
    return std::nullopt;
  }
  if (bytes > kMaxCompositeBytes) return std::nullopt;
  return bytes;
}


CoreError png_error(const char* stage, int code) {
  return CoreError(CoreError::MalformedTileBlock, std::string(stage) + spng_strerror(code));
}

Status place_tile(std::span<uint8_t> canvas, uint64_t width, uint64_t height, uint64_t channels, int64_t x, int64_t y,
                  ByteView data) {
  if (x < 0 || y < 0 || static_cast<uint64_t>(x) >= width || static_cast<uint64_t>(y) >= height) {
    return CoreError(CoreError::MalformedTileBlock, kOutOfBounds);
  }
  const uint64_t left = static_cast<uint64_t>(x);
  const uint64_t top = static_cast<uint64_t>(y);
  const uint64_t columns = std::min<uint64_t>(kCompositeTileSize, width - left);
  const uint64_t rows = std::min<uint64_t>(kCompositeTileSize, height - top);
  const uint64_t row_bytes = columns * channels;
  if (data.size() < rows * row_bytes) return CoreError(CoreError::MalformedTileBlock, kOutOfBounds);
  for (uint64_t r = 0; r < rows; ++r) {
    std::memcpy(canvas.data() + ((top + r) * width + left) * channels, data.data() + r * row_bytes, row_bytes);
  }
  return {};
}

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// The largest side a PNG header can carry.
constexpr uint32_t kPngMaxSide = 0x7FFFFFFF;
// Rows per strip of the parallel encoder come to about this many sample bytes.
constexpr uint64_t kStripBytes = uint64_t{1} << 20;

constexpr uint8_t kIdat[4] = {'I', 'D', 'A', 'T'};
// Length, type and checksum around a chunk's data.
constexpr size_t kChunkFrame = 12;

void put_be32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void append_chunk(Bytes& out, const char* type, ByteView data) {
  put_be32(out, static_cast<uint32_t>(data.size()));
  const size_t type_at = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  const uint32_t crc = static_cast<uint32_t>(
      crc32_z(crc32(0, nullptr, 0), out.data() + type_at, out.size() - type_at));
  put_be32(out, crc);
}

// The filtered row (filter byte first) that the encoder writes: "up" or "Paeth", whichever gives the
// smaller sum of bytes taken as signed, the usual estimate of what compresses better.
void filter_row(const uint8_t* row, const uint8_t* above, uint64_t row_bytes, uint64_t channels, uint8_t* up_out,
                uint8_t* paeth_out) {
  uint64_t up_sum = 0, paeth_sum = 0;
  up_out[0] = 2;
  paeth_out[0] = 4;
  for (uint64_t i = 0; i < row_bytes; ++i) {
    const uint8_t b = above ? above[i] : 0;
    const uint8_t a = i >= channels ? row[i - channels] : 0;
    const uint8_t c = above && i >= channels ? above[i - channels] : 0;
    const uint8_t u = static_cast<uint8_t>(row[i] - b);
    const uint8_t p = static_cast<uint8_t>(row[i] - paeth_predictor(a, b, c));
    up_out[i + 1] = u;
    paeth_out[i + 1] = p;
    up_sum += static_cast<uint64_t>(std::abs(static_cast<int8_t>(u)));
    paeth_sum += static_cast<uint64_t>(std::abs(static_cast<int8_t>(p)));
  }
  if (paeth_sum < up_sum) std::memcpy(up_out, paeth_out, row_bytes + 1);
}

// Unfiltered grainy paint gains little from matches and costs the most to search and to inflate: a
// strip whose first samples the fast search shrinks by less than a quarter stores the rest as it
// is. A 2048 x 2048 picture of six-bit grain (bench_render's BM_EncodeNoisyPng and
// BM_DecodeNoisyPng) took 7.4 ms to encode instead of 71.3 ms and 13.4 ms to decode instead of
// 75.9 ms, at 16.70 MB instead of 15.50 MB; Huffman codes alone, tried too, encoded it in 26.7 ms
// and decoded it in 67.9 ms. Painted pictures, which compress, keep the fast search, at the same
// speed and 110 bytes more. The web view decodes these pictures as it draws them: in the window,
// the changes screen of the generated 3000 x 3000 artwork's one-stroke edit showed its rows after
// 727 ms instead of 798 ms and every picture after 1367 ms instead of 1568 ms against Huffman codes
// alone, which had given 824 ms instead of 889 ms and 1519 ms instead of 1636 ms against the fast
// search everywhere (medians of 7 alternating cold rounds each, load average about 2).
constexpr uLong kNoiseSample = uLong{64} << 10;
constexpr double kNoiseRatio = 0.75;

// Ends the block under way, so that the bytes written so far tell how well the sample compressed,
// then goes on storing the samples as they are if it hardly did. False when the stream fails.
bool store_if_noise(z_stream& z) {
  if (const int rc = deflate(&z, Z_BLOCK); rc != Z_OK && rc != Z_BUF_ERROR) return false;
  if (static_cast<double>(z.total_out) < kNoiseRatio * static_cast<double>(z.total_in)) return true;
  return deflateParams(&z, 0, Z_DEFAULT_STRATEGY) == Z_OK;
}

struct DeflatedStrip {
  // The whole IDAT chunk of the strip: its length, its type, raw deflate data that ends on a byte
  // boundary (or ends the stream), and its CRC-32.
  Bytes chunk;
  uint32_t adler = 0;  // of the filtered bytes
  uint64_t filtered_bytes = 0;
};

struct DeflateStream {
  z_stream z{};
  bool open = false;
  ~DeflateStream() {
    if (open) deflateEnd(&z);
  }
};

// Filters and deflates `rows` rows starting at `begin`; `above` is the image row before the first
// (nothing for the image's first row), which the filters of the first row look at.
Result<DeflatedStrip> deflate_rows(const uint8_t* begin, const uint8_t* above, uint64_t row_bytes,
                                   uint64_t channels, uint64_t rows, bool last, bool unfiltered) {
  DeflateStream stream;
  // Unfiltered rows hold the paint itself, where runs are rare: those get the plain fast search.
  const int strategy = unfiltered ? Z_DEFAULT_STRATEGY : kEncodeStrategy;
  if (deflateInit2(&stream.z, kEncodeLevel, Z_DEFLATED, -15, 8, strategy) != Z_OK) {
    return png_error("png data: ", SPNG_EMEM);
  }
  stream.open = true;
  DeflatedStrip out;
  out.filtered_bytes = rows * (row_bytes + 1);
  out.adler = adler32(0, nullptr, 0);
  const size_t bound = deflateBound(&stream.z, static_cast<uLong>(out.filtered_bytes)) + 16;
  const auto room = std::make_unique_for_overwrite<uint8_t[]>(bound);
  Bytes filtered(row_bytes + 1), other(row_bytes + 1);
  stream.z.next_out = room.get();
  stream.z.avail_out = static_cast<uInt>(bound);
  bool judged = !unfiltered;
  for (uint64_t r = 0; r < rows; ++r) {
    if (!judged && stream.z.total_in >= kNoiseSample) {
      judged = true;
      if (!store_if_noise(stream.z)) return png_error("png data: ", SPNG_EZLIB);
    }
    const uint8_t* row = begin + r * row_bytes;
    if (unfiltered) {
      filtered[0] = 0;
      std::memcpy(filtered.data() + 1, row, row_bytes);
    } else {
      filter_row(row, r == 0 ? above : row - row_bytes, row_bytes, channels, filtered.data(), other.data());
    }
    out.adler = static_cast<uint32_t>(adler32_z(out.adler, filtered.data(), filtered.size()));
    stream.z.next_in = filtered.data();
    stream.z.avail_in = static_cast<uInt>(filtered.size());
    const int flush = r + 1 < rows ? Z_NO_FLUSH : (last ? Z_FINISH : Z_SYNC_FLUSH);
    const int rc = deflate(&stream.z, flush);
    const bool done = flush == Z_FINISH ? rc == Z_STREAM_END : rc == Z_OK || rc == Z_BUF_ERROR;
    if (!done || stream.z.avail_in != 0) return png_error("png data: ", SPNG_EZLIB);
  }
  const size_t size = bound - stream.z.avail_out;
  // A strip waits for all the others before the PNG is put together, and its room was sized for
  // data that does not compress at all: kept at its own size, the room given back serves the next
  // strip deflated on this thread. Switching the Krita-made 2400 x 2400 painting back to its first
  // save peaked at 44.9 MiB instead of 46.8 MiB with 8,000 page faults instead of 8,900 (medians of
  // nine alternating runs, load average 11 to 18).
  out.chunk.reserve(kChunkFrame + size);
  put_be32(out.chunk, static_cast<uint32_t>(size));
  out.chunk.insert(out.chunk.end(), std::begin(kIdat), std::end(kIdat));
  out.chunk.insert(out.chunk.end(), room.get(), room.get() + size);
  put_be32(out.chunk, static_cast<uint32_t>(crc32_z(crc32(0, kIdat, 4), room.get(), size)));
  return out;
}

// How the tiles lie on the grid of composite_tile_origins.
enum class TileCover {
  Partly,   // some origin has no tile: the canvas is cleared first
  Whole,    // every origin has one (placing them, which fails for a tile too short for its rows,
            // writes every pixel), and further tiles lie over them
  Exactly,  // every origin has exactly one tile and there is no other: no two tiles overlap
};

TileCover tile_cover(uint32_t width, uint32_t height, std::span<const CompositeTileSource> tiles) {
  const uint64_t columns = (uint64_t{width} + kCompositeTileSize - 1) / kCompositeTileSize;
  const uint64_t rows = (uint64_t{height} + kCompositeTileSize - 1) / kCompositeTileSize;
  if (tiles.size() < columns * rows) return TileCover::Partly;
  std::vector<bool> seen(columns * rows, false);
  uint64_t count = 0;
  for (const CompositeTileSource& t : tiles) {
    if (t.x < 0 || t.y < 0 || t.x % kCompositeTileSize != 0 || t.y % kCompositeTileSize != 0) continue;
    const uint64_t cx = static_cast<uint64_t>(t.x) / kCompositeTileSize;
    const uint64_t cy = static_cast<uint64_t>(t.y) / kCompositeTileSize;
    if (cx >= columns || cy >= rows || seen[cy * columns + cx]) continue;
    seen[cy * columns + cx] = true;
    ++count;
  }
  if (count != columns * rows) return TileCover::Partly;
  return tiles.size() == count ? TileCover::Exactly : TileCover::Whole;
}

}  // namespace

bool is_png_text_keyword(std::string_view keyword) {
  if (keyword.empty() || keyword.size() > 79) return false;
  // Printable Latin-1 characters; a space never at either end nor two in a row.
  if (keyword.front() == ' ' || keyword.back() == ' ' || keyword.find("  ") != std::string_view::npos) return false;
  for (const unsigned char c : keyword) {
    if (!((c >= 32 && c <= 126) || c >= 161)) return false;
  }
  return true;
}

const char* composite_color(bool alpha) { return alpha ? "rgba" : "rgb"; }

uint32_t composite_channels(std::string_view color) { return color == "rgba" ? 4 : 3; }

namespace {

// An 8-bit RGB or RGBA PNG whose chunks before the image data have been read and checked: its
// geometry (no pixels yet), and the library's reader, which decodes interlaced images.
struct PngStart {
  SpngContext ctx;
  DecodedComposite image;
  bool interlaced = false;
};

// The start of an 8-bit RGB or RGBA PNG; with `keep_whole_profiled` an image with its own colour
// profile or an unreadable sRGB chunk gives nothing.
std::optional<PngStart> start_png_8bit(ByteView png, bool keep_whole_profiled) {
  SpngContext ctx(spng_ctx_new(0));
  if (!ctx) return std::nullopt;
  if (spng_set_image_limits(ctx.get(), kMaxSide, kMaxSide) != 0 ||
      spng_set_chunk_limits(ctx.get(), kChunkSizeLimit, kChunkCacheLimit) != 0 ||
      spng_set_png_buffer(ctx.get(), png.data(), png.size()) != 0) {
    return std::nullopt;
  }

  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx.get(), &ihdr) != 0) return std::nullopt;
  if (ihdr.width == 0 || ihdr.height == 0 || ihdr.bit_depth != 8) return std::nullopt;
  if (ihdr.color_type != kColorRgb && ihdr.color_type != kColorRgba) return std::nullopt;

  std::optional<uint8_t> srgb;
  if (keep_whole_profiled) {
    // A composite with its own profile would lose it when rebuilt from pixels, so it is kept whole.
    spng_iccp iccp{};
    const int iccp_status = spng_get_iccp(ctx.get(), &iccp);
    if (iccp_status != SPNG_ECHUNKAVAIL) return std::nullopt;

    uint8_t intent = 0;
    const int srgb_status = spng_get_srgb(ctx.get(), &intent);
    if (srgb_status == 0) {
      srgb = intent;
    } else if (srgb_status != SPNG_ECHUNKAVAIL) {
      return std::nullopt;
    }
  } else {
    // Reads and checks every chunk before the image data, as the image data decoder expects.
    uint32_t count = 0;
    const int text_status = spng_get_text(ctx.get(), nullptr, &count);
    if (text_status != 0 && text_status != SPNG_ECHUNKAVAIL) return std::nullopt;
  }

  const bool alpha = ihdr.color_type == kColorRgba;
  const auto size = sample_bytes(ihdr.width, ihdr.height, alpha ? 4 : 3);
  if (!size) return std::nullopt;
  if (*size / kDeflateMaxRatio > png.size()) return std::nullopt;
  size_t expected = 0;
  if (spng_decoded_image_size(ctx.get(), SPNG_FMT_PNG, &expected) != 0 || expected != *size) return std::nullopt;

  PngStart start{std::move(ctx), {}, ihdr.interlace_method != 0};
  start.image.width = ihdr.width;
  start.image.height = ihdr.height;
  start.image.alpha = alpha;
  start.image.srgb = srgb;
  return start;
}

// The whole image of a started PNG: the library decodes interlaced images, our own inflate and
// unfilter, overlapped, the others instead of the library's serial row loop.
bool decode_started(ByteView png, PngStart& start) {
  DecodedComposite& out = start.image;
  if (!start.interlaced) return decode_png_image_data(png, out.width, out.height, out.channels(), out.pixels);
  out.pixels.resize(size_t{out.width} * out.height * out.channels());
  return spng_decode_image(start.ctx.get(), out.pixels.data(), out.pixels.size(), SPNG_FMT_PNG, 0) == 0;
}

std::optional<DecodedComposite> decode_png_8bit(ByteView png, bool keep_whole_profiled) {
  auto start = start_png_8bit(png, keep_whole_profiled);
  if (!start || !decode_started(png, *start)) return std::nullopt;
  return std::move(start->image);
}

bool decode_png_8bit_bands(ByteView png, bool keep_whole_profiled, uint32_t band_rows,
                           const std::function<bool(const DecodedComposite&)>& begin, const BandConsumer& take,
                           const PngPassed& passed) {
  auto start = start_png_8bit(png, keep_whole_profiled);
  if (!start || band_rows == 0 || !begin(start->image)) return false;
  const DecodedComposite& image = start->image;
  if (!start->interlaced) {
    return decode_png_image_bands(png, image.width, image.height, image.channels(), band_rows, take, passed);
  }
  // Interlaced images come whole from the library, then go out band by band all the same.
  if (!decode_started(png, *start)) return false;
  const size_t row_bytes = size_t{image.width} * image.channels();
  for (uint64_t first = 0; first < image.height; first += band_rows) {
    const auto rows = static_cast<uint32_t>(std::min<uint64_t>(band_rows, image.height - first));
    if (!take(static_cast<uint32_t>(first), rows, ByteView(image.pixels).subspan(first * row_bytes, rows * row_bytes))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool decode_composite_png_bands(ByteView png, uint32_t band_rows,
                                const std::function<bool(const DecodedComposite&)>& begin, const BandConsumer& take,
                                const PngPassed& passed) {
  return decode_png_8bit_bands(png, true, band_rows, begin, take, passed);
}

bool decode_png_sample_bands(ByteView png, uint32_t band_rows,
                             const std::function<bool(const DecodedComposite&)>& begin, const BandConsumer& take) {
  return decode_png_8bit_bands(png, false, band_rows, begin, take, {});
}

std::optional<DecodedComposite> decode_composite_png(ByteView png) { return decode_png_8bit(png, true); }

std::optional<DecodedComposite> decode_png_samples(ByteView png) { return decode_png_8bit(png, false); }

// Rows deflated as one piece of every composite. Encoded band by band, a band of 256 rows makes eight
// pieces, enough to keep the workers busy; a whole canvas is cut at the same rows, so both give the
// same bytes.
constexpr uint64_t kBandPieceRows = 32;

Result<Bytes> encode_png_composite(ByteView pixels, uint32_t width, uint32_t height, bool alpha,
                                   std::optional<uint8_t> srgb) {
  PngWriteOptions options;
  options.srgb = srgb;
  options.piece_rows = kBandPieceRows;
  return encode_png_samples(pixels, width, height, alpha, options);
}

namespace {
std::vector<Bytes> png_parts(uint32_t width, uint32_t height, bool alpha, const PngWriteOptions& options,
                             std::vector<DeflatedStrip>&& pieces);
}  // namespace

Result<Bytes> encode_png_samples(ByteView pixels, uint32_t width, uint32_t height, bool alpha,
                                 const PngWriteOptions& options) {
  for (const PngText& text : options.texts) {
    if (!is_png_text_keyword(text.keyword)) return png_error("png header: ", SPNG_ETEXT_KEYWORD);
  }
  if (width == 0 || width > kPngMaxSide) return png_error("png header: ", SPNG_EWIDTH);
  if (height == 0 || height > kPngMaxSide) return png_error("png header: ", SPNG_EHEIGHT);
  const uint64_t channels = alpha ? 4 : 3;
  const uint64_t row_bytes = uint64_t{width} * channels;
  if (pixels.size() / row_bytes != height || pixels.size() % row_bytes != 0) {
    return png_error("png data: ", SPNG_EBUFSIZ);
  }

  // Strips of rows are filtered and deflated in parallel, each into raw deflate data that ends on a
  // byte boundary, so the pieces join into one zlib stream; their checksums combine.
  const uint64_t strip_rows =
      options.piece_rows > 0 ? options.piece_rows : std::max<uint64_t>(1, kStripBytes / row_bytes);
  const uint64_t strips = (height + strip_rows - 1) / strip_rows;
  auto pieces = run_parallel_stage<DeflatedStrip>(strips, [&](size_t i) -> Result<DeflatedStrip> {
    const uint64_t first = i * strip_rows;
    const uint64_t rows = std::min<uint64_t>(strip_rows, height - first);
    const uint8_t* begin = pixels.data() + first * row_bytes;
    return deflate_rows(begin, first == 0 ? nullptr : begin - row_bytes, row_bytes, channels, rows, i + 1 == strips,
                        options.unfiltered);
  });
  if (!pieces) return std::move(pieces).error();
  return join_png_parts(png_parts(width, height, alpha, options, std::move(*pieces)));
}

namespace {

// The PNG around image data deflated in pieces (in order, the last one ending the stream): the
// signature and the chunks before the data, each piece's chunk, then the last chunks.
std::vector<Bytes> png_parts(uint32_t width, uint32_t height, bool alpha, const PngWriteOptions& options,
                             std::vector<DeflatedStrip>&& pieces) {
  const std::optional<uint8_t>& srgb = options.srgb;
  Bytes head(std::begin(kPngSignature), std::end(kPngSignature));
  Bytes ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  ihdr.insert(ihdr.end(), {8, alpha ? kColorRgba : kColorRgb, 0, 0, 0});
  append_chunk(head, "IHDR", ihdr);
  if (srgb) {
    // The chunk knows four intents; anything else read from a damaged record falls back to perceptual.
    const uint8_t intent = *srgb > 3 ? 0 : *srgb;
    append_chunk(head, "sRGB", ByteView(&intent, 1));
  }
  for (const PngText& text : options.texts) {
    Bytes data(text.keyword.begin(), text.keyword.end());
    data.push_back(0);
    data.insert(data.end(), text.text.begin(), text.text.end());
    append_chunk(head, "tEXt", data);
  }
  const uint8_t zlib_header[2] = {0x78, 0x01};  // deflate, 32 KiB window, fastest level
  append_chunk(head, "IDAT", ByteView(zlib_header, 2));

  std::vector<Bytes> parts;
  parts.reserve(pieces.size() + 2);
  parts.push_back(std::move(head));
  uint32_t adler = adler32(0, nullptr, 0);
  for (DeflatedStrip& piece : pieces) {
    adler = adler32_combine(adler, piece.adler, static_cast<z_off_t>(piece.filtered_bytes));
    parts.push_back(std::move(piece.chunk));
  }
  Bytes tail;
  put_be32(tail, adler);
  Bytes end;
  append_chunk(end, "IDAT", tail);
  append_chunk(end, "IEND", {});
  parts.push_back(std::move(end));
  return parts;
}

}  // namespace

Bytes join_png_parts(std::vector<Bytes>&& parts) {
  std::vector<size_t> offsets(parts.size());
  size_t at = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    offsets[i] = at;
    at += parts[i].size();
  }
  // A rebuilt composite is several megabytes: taken in huge pages, switching the Krita-made
  // 2400 x 2400 painting back to its first save had 7,350 page faults instead of 8,500 (0.231 s
  // against 0.234 s, medians of nine alternating runs, load average 3 to 4).
  Bytes out;
  reserve_large(out, at);
  out.resize(at);
  tbb::parallel_for(size_t{0}, parts.size(), [&](size_t i) {
    std::memcpy(out.data() + offsets[i], parts[i].data(), parts[i].size());
    Bytes().swap(parts[i]);
  });
  return out;
}

std::vector<CompositeTileOrigin> composite_tile_origins(uint32_t width, uint32_t height) {
  std::vector<CompositeTileOrigin> origins;
  // 64-bit steps: a 32-bit one would wrap back to 0 near the top of the range and never end.
  for (uint64_t y = 0; y < height; y += kCompositeTileSize) {
    for (uint64_t x = 0; x < width; x += kCompositeTileSize) {
      origins.push_back({static_cast<uint32_t>(x), static_cast<uint32_t>(y)});
    }
  }
  return origins;
}

Bytes cut_composite_tile(const DecodedComposite& image, CompositeTileOrigin origin) {
  const uint64_t width = image.width;
  const uint64_t channels = image.channels();
  if (origin.x >= image.width || origin.y >= image.height || image.pixels.size() != width * image.height * channels) {
    throw std::invalid_argument("composite tile origin outside the image");
  }
  const uint64_t rows = std::min<uint64_t>(kCompositeTileSize, uint64_t{image.height} - origin.y);
  const ByteView band = ByteView(image.pixels).subspan(origin.y * width * channels, rows * width * channels);
  return cut_composite_band_tile(image, band, origin.x);
}

Bytes cut_composite_band_tile(const DecodedComposite& geometry, ByteView band, uint32_t x) {
  Bytes tile;
  cut_composite_band_tile_into(geometry, band, x, tile);
  return tile;
}

void cut_composite_band_tile_into(const DecodedComposite& geometry, ByteView band, uint32_t x, Bytes& tile) {
  const uint64_t width = geometry.width;
  const uint64_t channels = geometry.channels();
  const uint64_t band_row = width * channels;
  if (x >= geometry.width || band.size() % band_row != 0) {
    throw std::invalid_argument("composite tile origin outside the band");
  }
  const uint64_t columns = std::min<uint64_t>(kCompositeTileSize, width - x);
  const uint64_t rows = std::min<uint64_t>(kCompositeTileSize, band.size() / band_row);
  const uint64_t row_bytes = columns * channels;
  tile.clear();
  tile.reserve(rows * row_bytes);
  for (uint64_t r = 0; r < rows; ++r) {
    const uint8_t* from = band.data() + r * band_row + x * channels;
    tile.insert(tile.end(), from, from + row_bytes);
  }
}

namespace {

// Lays the tiles onto the canvas; `cleared` when the canvas already holds zeros everywhere.
Status assemble_into(std::span<uint8_t> pixels, bool cleared, const CompositeGeometry& geometry,
                     std::span<const CompositeTileSource> tiles) {
  const uint64_t channels = composite_channels(geometry.color);
  const auto place = [&](size_t i, ByteView data) {
    return place_tile(pixels, geometry.width, geometry.height, channels, tiles[i].x, tiles[i].y, data);
  };
  const TileCover cover = tile_cover(geometry.width, geometry.height, tiles);
  if (cover == TileCover::Exactly) {
    // No two tiles overlap, so the order of placing does not matter: each tile is placed as soon as
    // it is fetched. The first fetch error still wins over a tile that does not fit.
    auto placed = run_parallel_stage<bool>(tiles.size(), [&](size_t i) -> Result<bool> {
      auto data = tiles[i].fetch();
      if (!data) return std::move(data).error();
      return place(i, *data).ok();
    });
    if (!placed) return std::move(placed).error();
    if (std::find(placed->begin(), placed->end(), false) != placed->end()) {
      return CoreError(CoreError::MalformedTileBlock, kOutOfBounds);
    }
    return {};
  }
  // One fetch per tile, results by position, the first error recorded wins; then the tiles are
  // laid in list order, so that a later one covers an earlier one.
  auto fetched = run_parallel_stage<Bytes>(tiles.size(), [&](size_t i) { return tiles[i].fetch(); });
  if (!fetched) return std::move(fetched).error();
  if (cover == TileCover::Partly && !cleared) std::memset(pixels.data(), 0, pixels.size());
  for (size_t i = 0; i < tiles.size(); ++i) {
    if (auto placed = place(i, (*fetched)[i]); !placed) return std::move(placed).error();
    Bytes().swap((*fetched)[i]);
  }
  return {};
}

}  // namespace

namespace {

// The composite of tiles that cover it exactly, encoded one band of tiles at a time so that the
// whole canvas is never held: a band's tiles are fetched and laid in parallel, its rows filtered and
// deflated in parallel, and only its last row is kept, for the filters of the next band's first.
// On a Krita-made 2400 x 2400 painting this holds 2.4 MB of samples instead of 23 MB: switching
// between its first and last saves peaked at 44 and 56 MiB instead of 61 and 71, in the same
// processor time (1.34 s and 1.81 s against 1.38 s and 1.74 s, medians of five alternating runs,
// load average 27). The pieces are smaller than the whole-canvas encoder's, so the PNG comes out a
// few bytes larger.
Result<std::vector<Bytes>> encode_by_bands(const CompositeGeometry& geometry,
                                           std::span<const CompositeTileSource> tiles) {
  const uint64_t channels = composite_channels(geometry.color);
  const uint64_t width = geometry.width;
  const uint64_t height = geometry.height;
  const uint64_t row_bytes = width * channels;
  std::vector<std::vector<size_t>> bands((height + kCompositeTileSize - 1) / kCompositeTileSize);
  for (size_t i = 0; i < tiles.size(); ++i) bands[static_cast<uint64_t>(tiles[i].y) / kCompositeTileSize].push_back(i);
  const auto band = std::make_unique_for_overwrite<uint8_t[]>(std::min<uint64_t>(kCompositeTileSize, height) * row_bytes);
  Bytes above(row_bytes);
  std::vector<DeflatedStrip> pieces;
  // A tile too short for its rows fails the encoding, unless a later band's fetch fails: the first
  // fetch error wins, as when the whole canvas is assembled first.
  bool misfit = false;
  for (size_t b = 0; b < bands.size(); ++b) {
    const uint64_t top = b * kCompositeTileSize;
    const uint64_t rows = std::min<uint64_t>(kCompositeTileSize, height - top);
    const std::span<uint8_t> canvas(band.get(), rows * row_bytes);
    auto placed = run_parallel_stage<bool>(bands[b].size(), [&](size_t k) -> Result<bool> {
      const CompositeTileSource& tile = tiles[bands[b][k]];
      auto data = tile.fetch();
      if (!data) return std::move(data).error();
      return place_tile(canvas, width, rows, channels, tile.x, tile.y - static_cast<int64_t>(top), *data).ok();
    });
    if (!placed) return std::move(placed).error();
    misfit = misfit || std::find(placed->begin(), placed->end(), false) != placed->end();
    if (misfit) continue;
    const uint64_t count = (rows + kBandPieceRows - 1) / kBandPieceRows;
    auto band_pieces = run_parallel_stage<DeflatedStrip>(count, [&](size_t k) -> Result<DeflatedStrip> {
      const uint64_t first = k * kBandPieceRows;
      const uint8_t* begin = band.get() + first * row_bytes;
      const uint8_t* over = first > 0 ? begin - row_bytes : (top > 0 ? above.data() : nullptr);
      const bool last = b + 1 == bands.size() && k + 1 == count;
      return deflate_rows(begin, over, row_bytes, channels, std::min(kBandPieceRows, rows - first), last, false);
    });
    if (!band_pieces) return std::move(band_pieces).error();
    for (DeflatedStrip& piece : *band_pieces) pieces.push_back(std::move(piece));
    std::memcpy(above.data(), band.get() + (rows - 1) * row_bytes, row_bytes);
  }
  if (misfit) return CoreError(CoreError::MalformedTileBlock, kOutOfBounds);
  PngWriteOptions options;
  options.srgb = geometry.srgb;
  return png_parts(geometry.width, geometry.height, channels == 4, options, std::move(pieces));
}

}  // namespace

Result<std::vector<Bytes>> assemble_composite_png_parts(const CompositeGeometry& geometry,
                                                        std::span<const CompositeTileSource> tiles) {
  const uint64_t channels = composite_channels(geometry.color);
  const auto canvas_size = sample_bytes(geometry.width, geometry.height, channels);
  if (!canvas_size) return CoreError(CoreError::CorruptIndex, kTooLarge);
  if (geometry.width > 0 && geometry.height > 0 &&
      tile_cover(geometry.width, geometry.height, tiles) == TileCover::Exactly) {
    return encode_by_bands(geometry, tiles);
  }
  // A canvas that the tiles cover whole is not cleared first: on a large image that pass costs
  // about as much as placing the tiles.
  const auto canvas = std::make_unique_for_overwrite<uint8_t[]>(*canvas_size);
  const std::span<uint8_t> pixels(canvas.get(), *canvas_size);
  if (auto st = assemble_into(pixels, false, geometry, tiles); !st) return std::move(st).error();
  auto png = encode_png_composite(pixels, geometry.width, geometry.height, channels == 4, geometry.srgb);
  if (!png) return std::move(png).error();
  std::vector<Bytes> parts;
  parts.push_back(std::move(*png));
  return parts;
}

Result<Bytes> assemble_composite_png(const CompositeGeometry& geometry, std::span<const CompositeTileSource> tiles) {
  auto parts = assemble_composite_png_parts(geometry, tiles);
  if (!parts) return std::move(parts).error();
  return join_png_parts(std::move(*parts));
}

Result<DecodedComposite> assemble_composite_samples(const CompositeGeometry& geometry,
                                                    std::span<const CompositeTileSource> tiles) {
  const uint64_t channels = composite_channels(geometry.color);
  const auto canvas_size = sample_bytes(geometry.width, geometry.height, channels);
  if (!canvas_size) return CoreError(CoreError::CorruptIndex, kTooLarge);
  DecodedComposite out;
  out.pixels = zeroed_large(*canvas_size);
  out.width = geometry.width;
  out.height = geometry.height;
  out.alpha = channels == 4;
  out.srgb = geometry.srgb;
  if (auto st = assemble_into(out.pixels, true, geometry, tiles); !st) return std::move(st).error();
  return out;
}

}  // namespace ptm

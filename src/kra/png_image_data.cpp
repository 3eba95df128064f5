#include "kra/png_image_data.h"

#include <tbb/parallel_invoke.h>
#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "foundation/huge_pages.h"

namespace ptm {

namespace {

constexpr size_t kSignatureSize = 8;
// Length, type and checksum around a chunk's data.
constexpr size_t kChunkHead = 8;
constexpr size_t kChunkFrame = 12;
constexpr uint32_t kMaxChunkLength = 0x7FFFFFFF;
constexpr uint8_t kIdat[4] = {'I', 'D', 'A', 'T'};
// Filtered rows inflated in one step come to about this many bytes: small enough to stay in cache
// between being inflated and unfiltered, large enough that a step outweighs handing it to another
// thread.
constexpr size_t kStepBytes = size_t{1} << 20;

uint32_t get_be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// The offset of the first IDAT chunk; the chunks before it have been checked already.
std::optional<size_t> first_idat(ByteView png) {
  size_t at = kSignatureSize;
  while (at + kChunkHead <= png.size()) {
    if (std::memcmp(png.data() + at + 4, kIdat, 4) == 0) return at;
    at += kChunkFrame + get_be32(png.data() + at);
  }
  return std::nullopt;
}

// Whole chunks, as the offsets of the first one and of the one after the last.
struct ChunkRange {
  size_t from = 0;
  size_t to = 0;
};

bool checksums_match(ByteView png, ChunkRange chunks) {
  for (size_t at = chunks.from; at < chunks.to;) {
    const uint32_t length = get_be32(png.data() + at);
    const auto crc = static_cast<uint32_t>(crc32_z(0, png.data() + at + 4, size_t{length} + 4));
    if (crc != get_be32(png.data() + at + kChunkHead + length)) return false;
    at += kChunkFrame + length;
  }
  return true;
}

// The zlib stream of consecutive IDAT chunks, read the way the PNG library reads it: the next chunk
// is entered (its data must lie in the file, its type be IDAT) only when inflate has used up the
// current one and still owes output, and only then is the current chunk's checksum due.
//
// Inflate does not compute the Adler-32 itself, so that the serial half of the work stays short:
// the caller sums the inflated bytes beside it and compares the sum with trailer() when the stream
// has reached its end (inflate reads the trailer at the same moment it would have checked it).
class IdatStream {
 public:
  explicit IdatStream(ByteView png) : png_(png) {}
  ~IdatStream() {
    if (open_) inflateEnd(&z_);
  }
  IdatStream(const IdatStream&) = delete;
  IdatStream& operator=(const IdatStream&) = delete;

  bool ended() const { return ended_; }
  uint32_t trailer() const {
    const size_t read_to = static_cast<size_t>(z_.next_in - png_.data());
    return shifted_in(last_bytes_, data_begin_, read_to);
  }

  bool open(size_t first_chunk) {
    if (inflateInit2(&z_, 15) != Z_OK) return false;
    open_ = true;
    if (inflateValidate(&z_, 0) != Z_OK) return false;
    return enter(first_chunk);
  }

  // Inflates exactly `size` bytes into out; the chunks left behind on the way, whose checksums are
  // now due, are returned in `left`.
  // After the last row: the stream has to end here without a byte more of image data. The chunks it
  // passed on the way and the one it ends in are returned in `left`, all of them due for checking.
  bool finish(ChunkRange& left) {
    left = {chunk_, chunk_};
    uint8_t extra = 0;
    while (!ended_) {
      z_.next_out = &extra;
      z_.avail_out = 1;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      if (z_.avail_out == 0) return false;
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc != Z_OK && (rc != Z_BUF_ERROR || z_.avail_in != 0 || !next_chunk())) {
        return false;
      }
    }
    left.to = data_end_ + 4;
    return true;
  }

  bool inflate_into(uint8_t* out, size_t size, ChunkRange& left) {
    z_.next_out = out;
    z_.avail_out = static_cast<uInt>(size);
    left = {chunk_, chunk_};
    for (;;) {
      const int rc = inflate(&z_, Z_NO_FLUSH);
      // Inflate goes on past a full output as far as it can without writing (block ends, block
      // headers, the Adler-32), so damage found there refuses the image as it does in the library.
      if (rc == Z_STREAM_END) {
        ended_ = true;
        return z_.avail_out == 0;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
      if (z_.avail_out == 0) return true;
      if (rc == Z_BUF_ERROR) {
        if (z_.avail_in != 0 || !next_chunk()) return false;
        left.to = chunk_;
      }
    }
  }

 private:
  bool enter(size_t at) {
    if (at > png_.size() || png_.size() - at < kChunkHead) return false;
    const uint32_t length = get_be32(png_.data() + at);
    if (length > kMaxChunkLength || std::memcmp(png_.data() + at + 4, kIdat, 4) != 0) return false;
    if (png_.size() - at - kChunkHead < length) return false;
    chunk_ = at;
    data_begin_ = at + kChunkHead;
    data_end_ = data_begin_ + length;
    z_.next_in = const_cast<Bytef*>(png_.data() + at + kChunkHead);
    z_.avail_in = length;
    return true;
  }

  bool next_chunk() {
    if (png_.size() - data_end_ < 4) return false;
    last_bytes_ = shifted_in(last_bytes_, data_begin_, data_end_);
    return enter(data_end_ + 4);
  }

  // The four bytes read last, the Adler-32 once the stream has ended: they may lie in several chunks.
  uint32_t shifted_in(uint32_t bytes, size_t from, size_t to) const {
    for (size_t at = std::max(from, to >= 4 ? to - 4 : 0); at < to; ++at) bytes = bytes << 8 | png_[at];
    return bytes;
  }

  ByteView png_;
  z_stream z_{};
  bool open_ = false;
  size_t chunk_ = 0;
  size_t data_begin_ = 0;
  size_t data_end_ = 0;
  uint32_t last_bytes_ = 0;
  bool ended_ = false;
};

void unfilter_up(const uint8_t* __restrict in, const uint8_t* __restrict prior, uint8_t* __restrict out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(in[i] + prior[i]);
}

#if defined(__SSE2__)

// Sub, Average and Paeth depend on the pixel just decoded, so those rows are decoded a pixel at a
// time, all of its samples at once in the lanes of one register (the fourth unused for RGB).
template <size_t Width>
__m128i load_pixel(const uint8_t* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, Width);
  return _mm_cvtsi32_si128(static_cast<int>(v));
}

template <size_t Width>
void store_pixel(uint8_t* p, __m128i pixel) {
  const auto v = static_cast<uint32_t>(_mm_cvtsi128_si32(pixel));
  std::memcpy(p, &v, Width);
}

// Runs step<W>(i) for the pixel at every byte offset i of a row of n bytes. W is the bytes to load
// and store: four for every pixel but the last (an RGB pixel then reads one byte of the next pixel,
// and writes one that the next step overwrites), exactly the pixel's for the last, so that nothing
// outside the row is touched.
template <size_t Bpp, class Step>
void each_pixel(size_t n, Step&& step) {
  size_t i = 0;
  for (; i + Bpp < n; i += Bpp) step.template operator()<4>(i);
  step.template operator()<Bpp>(i);
}

template <size_t Bpp>
void unfilter_sub(const uint8_t* in, uint8_t* out, size_t n) {
  __m128i a = _mm_setzero_si128();
  each_pixel<Bpp>(n, [&]<size_t W>(size_t i) {
    a = _mm_add_epi8(load_pixel<W>(in + i), a);
    store_pixel<W>(out + i, a);
  });
}

template <size_t Bpp>
void unfilter_average(const uint8_t* in, const uint8_t* prior, uint8_t* out, size_t n) {
  const __m128i ones = _mm_set1_epi8(1);
  __m128i a = _mm_setzero_si128();
  each_pixel<Bpp>(n, [&]<size_t W>(size_t i) {
    const __m128i b = load_pixel<W>(prior + i);
    // The byte average rounds up; the filter's rounds down.
    const __m128i average = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), ones));
    a = _mm_add_epi8(load_pixel<W>(in + i), average);
    store_pixel<W>(out + i, a);
  });
}

__m128i select(__m128i mask, __m128i yes, __m128i no) {
  return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

// In 16-bit lanes, since a + b - c needs more than eight bits. The chain from one pixel to the next
// bounds the speed, so all that does not need the left pixel a (the sums with b and c, |b - c|)
// is worked out beside it, and each absolute value is the larger of a difference and its negation.
template <size_t Bpp>
void unfilter_paeth(const uint8_t* in, const uint8_t* prior, uint8_t* out, size_t n) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i low_byte = _mm_set1_epi16(0xff);
  __m128i a = zero, c = zero;
  each_pixel<Bpp>(n, [&]<size_t W>(size_t i) {
    const __m128i b = _mm_unpacklo_epi8(load_pixel<W>(prior + i), zero);
    const __m128i x = _mm_unpacklo_epi8(load_pixel<W>(in + i), zero);
    // With p = a + b - c: |p - a| = |b - c|, |p - b| = |a - c|, |p - c| = |(a - c) + (b - c)|.
    const __m128i b_c = _mm_sub_epi16(b, c), c_b = _mm_sub_epi16(c, b);
    const __m128i a_c = _mm_sub_epi16(a, c), c_a = _mm_sub_epi16(c, a);
    const __m128i pa = _mm_max_epi16(b_c, c_b);
    const __m128i pb = _mm_max_epi16(a_c, c_a);
    const __m128i pc = _mm_max_epi16(_mm_add_epi16(a_c, b_c), _mm_add_epi16(c_a, c_b));
    const __m128i with_a = _mm_and_si128(_mm_add_epi16(x, a), low_byte);
    const __m128i with_b = _mm_and_si128(_mm_add_epi16(x, b), low_byte);
    const __m128i with_c = _mm_and_si128(_mm_add_epi16(x, c), low_byte);
    // a unless another is nearer, then b unless c is nearer.
    const __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    a = select(not_a, select(_mm_cmpgt_epi16(pb, pc), with_c, with_b), with_a);
    store_pixel<W>(out + i, _mm_packus_epi16(a, zero));
    c = b;
  });
}

#else

template <size_t Bpp>
void unfilter_sub(const uint8_t* in, uint8_t* out, size_t n) {
  std::memcpy(out, in, Bpp);
  for (size_t i = Bpp; i < n; ++i) out[i] = static_cast<uint8_t>(in[i] + out[i - Bpp]);
}

template <size_t Bpp>
void unfilter_average(const uint8_t* in, const uint8_t* prior, uint8_t* out, size_t n) {
  for (size_t i = 0; i < Bpp; ++i) out[i] = static_cast<uint8_t>(in[i] + (prior[i] >> 1));
  for (size_t i = Bpp; i < n; ++i) out[i] = static_cast<uint8_t>(in[i] + ((out[i - Bpp] + prior[i]) >> 1));
}

template <size_t Bpp>
void unfilter_paeth(const uint8_t* in, const uint8_t* prior, uint8_t* out, size_t n) {
  for (size_t i = 0; i < Bpp; ++i) out[i] = static_cast<uint8_t>(in[i] + prior[i]);
  for (size_t i = Bpp; i < n; ++i) {
    out[i] = static_cast<uint8_t>(in[i] + paeth_predictor(out[i - Bpp], prior[i], prior[i - Bpp]));
  }
}

#endif

// Unfilters rows of filter byte plus row_bytes each into out; prior is the decoded row above the
// first (zeros above the image). False on a filter type the format does not know.
template <size_t Bpp>
bool unfilter_rows(const uint8_t* filtered, size_t rows, size_t row_bytes, const uint8_t* prior, uint8_t* out) {
  for (size_t r = 0; r < rows; ++r, filtered += row_bytes + 1, prior = out, out += row_bytes) {
    const uint8_t* in = filtered + 1;
    switch (filtered[0]) {
      case 0:
        std::memcpy(out, in, row_bytes);
        break;
      case 1:
        unfilter_sub<Bpp>(in, out, row_bytes);
        break;
      case 2:
        unfilter_up(in, prior, out, row_bytes);
        break;
      case 3:
        unfilter_average<Bpp>(in, prior, out, row_bytes);
        break;
      case 4:
        unfilter_paeth<Bpp>(in, prior, out, row_bytes);
        break;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

namespace {

// Where the unfiltered rows go, and what is done with them once a band of them is complete.
struct RowOutput {
  // Rows of a band lie one after the other from the band's start; a band's rows follow the last row
  // of the band before it in memory, or start again at the same place, in which case that last row
  // must stay readable until the first row of the next band has been unfiltered. Band k starts at
  // band_start(k).
  size_t band_rows = 0;
  std::function<uint8_t*(size_t band)> band_start;
  // Runs beside the first step's inflating (the buffers' pages are touched while it inflates).
  std::function<void()> prepare;
  // Called once per band, in order, as soon as its last row is unfiltered; false stops the decoding.
  BandConsumer take;
  // Called as the decoding goes on, with offsets into the PNG that only grow; see PngPassed.
  PngPassed passed;
};

// The image data inflated a step of about kStepBytes of filtered rows at a time: step k + 1 is
// inflated while step k is unfiltered, its rows handed over band by band, and checked.
bool decode_rows(ByteView png, uint32_t width, uint32_t height, uint32_t channels, const RowOutput& output) {
  const auto first = first_idat(png);
  if (!first) return false;
  IdatStream stream(png);
  if (!stream.open(*first)) return false;

  const size_t row_bytes = size_t{width} * channels;
  const size_t filtered_row = row_bytes + 1;
  const size_t band_rows = output.band_rows;
  const size_t step_rows = std::max<size_t>(1, kStepBytes / filtered_row);
  const size_t steps = (height + step_rows - 1) / step_rows;
  // Step k + 1 is inflated into one half of the buffer while step k is unfiltered out of the other.
  const std::unique_ptr<uint8_t[]> inflated_steps = allocate_large(2 * step_rows * filtered_row, Fill::Whole);
  uint8_t* const buffers[2] = {inflated_steps.get(), inflated_steps.get() + step_rows * filtered_row};
  ChunkRange left[2];
  const Bytes zero_row(row_bytes, 0);

  const auto row_count = [&](size_t step) { return std::min<size_t>(step_rows, height - step * step_rows); };
  const auto row_at = [&](size_t row) { return output.band_start(row / band_rows) + (row % band_rows) * row_bytes; };
  const auto inflate_step = [&](size_t step) {
    return stream.inflate_into(buffers[step % 2], row_count(step) * filtered_row, left[step % 2]);
  };
  // The rows of a step, in runs that end where a band ends; each band is taken as it is complete.
  const auto unfilter_step = [&](size_t step) {
    const uint8_t* in = buffers[step % 2];
    const size_t end = step * step_rows + row_count(step);
    for (size_t row = step * step_rows; row < end;) {
      const size_t band = row / band_rows;
      const size_t run = std::min(end, (band + 1) * band_rows) - row;
      const uint8_t* prior = row == 0 ? zero_row.data() : row_at(row - 1);
      const bool ok = channels == 4 ? unfilter_rows<4>(in, run, row_bytes, prior, row_at(row))
                                    : unfilter_rows<3>(in, run, row_bytes, prior, row_at(row));
      if (!ok) return false;
      in += run * filtered_row;
      row += run;
      const size_t band_end = std::min<size_t>((band + 1) * band_rows, height);
      if (row == band_end && output.take) {
        const size_t rows = band_end - band * band_rows;
        if (!output.take(static_cast<uint32_t>(band * band_rows), static_cast<uint32_t>(rows),
                         ByteView(output.band_start(band), rows * row_bytes))) {
          return false;
        }
      }
    }
    return true;
  };
  uint32_t adler = static_cast<uint32_t>(adler32(0, nullptr, 0));
  const auto check_step = [&](size_t step) {
    adler = static_cast<uint32_t>(adler32_z(adler, buffers[step % 2], row_count(step) * filtered_row));
    return checksums_match(png, left[step % 2]);
  };

  // The three parts of a step never wait for one another, so with fewer threads they simply run one
  // after the other.
  bool inflated = true, unfiltered = true, checked = true;
  tbb::parallel_invoke([&] { inflated = inflate_step(0); }, [&] {
    if (output.prepare) output.prepare();
  });
  if (!inflated) return false;
  for (size_t step = 1; step < steps; ++step) {
    tbb::parallel_invoke([&] { inflated = inflate_step(step); }, [&] { unfiltered = unfilter_step(step - 1); },
                         [&] { checked = check_step(step - 1); });
    if (!inflated || !unfiltered || !checked) return false;
    // What is still to be read starts with the chunks the last step inflated, still to be checked.
    if (output.passed) output.passed(left[step % 2].from);
  }
  tbb::parallel_invoke([&] { unfiltered = unfilter_step(steps - 1); }, [&] { checked = check_step(steps - 1); });
  if (!unfiltered || !checked) return false;
  // Unlike the library, every chunk that carries image data is checked, and the stream must end with
  // its checksum: pixels decoded from damaged data would be kept as if they were the image, while a
  // refused composite is kept whole, byte for byte.
  ChunkRange last;
  return stream.finish(last) && checksums_match(png, last) && stream.trailer() == adler;
}

}  // namespace

bool decode_png_image_data(ByteView png, uint32_t width, uint32_t height, uint32_t channels, Bytes& pixels) {
  RowOutput output;
  output.band_rows = height;
  output.band_start = [&](size_t) { return pixels.data(); };
  output.prepare = [&] { pixels = zeroed_large(size_t{width} * channels * height); };
  return decode_rows(png, width, height, channels, output);
}

bool decode_png_image_bands(ByteView png, uint32_t width, uint32_t height, uint32_t channels, uint32_t band_rows,
                            const BandConsumer& take, const PngPassed& passed) {
  // Every band is unfiltered into the same buffer once the band before it has been taken: its first
  // row goes where that band's first row lay, while its last, the row above, is still there. Bands
  // of one row would put both in one place, so those take turns between two. Against two bands of
  // 256 rows beside two inflated bands of that size, a one-stroke save of the Krita-made 2400 x 2400
  // painting peaked at 37.0 MiB instead of 40.1 MiB, a save that hides a layer at 63.5 MiB instead
  // of 67.3 MiB, in the same time within the noise (0.346 s against 0.362 s, 0.618 s against
  // 0.590 s; medians of seven to nine alternating runs, load average 10).
  std::unique_ptr<uint8_t[]> bands;
  RowOutput output;
  output.band_rows = std::min(band_rows, height);
  const size_t band_bytes = size_t{output.band_rows} * width * channels;
  const size_t places = output.band_rows == 1 ? 2 : 1;
  output.band_start = [&](size_t band) { return bands.get() + (band % places) * band_bytes; };
  output.prepare = [&] { bands = allocate_large(places * band_bytes, Fill::Whole); };
  output.take = take;
  output.passed = passed;
  return decode_rows(png, width, height, channels, output);
}

}  // namespace ptm

#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>

#include "foundation/bytes.h"

namespace ptm {

// Decodes the image data of a PNG that is not interlaced and has 8-bit samples of 3 or 4 channels
// (RGB or RGBA), whose chunks before the first IDAT have already been read and checked. Sizes pixels
// to width x height x channels bytes (the caller has checked that this fits) and fills it with the
// rows, unfiltered; false when the image data does not decode.
//
// It refuses what the PNG library's own decoder refuses: consecutive IDAT chunks form one zlib stream,
// each chunk's data must lie in the file, no other chunk may come between them. It is stricter where
// the library leaves damage unchecked: the checksum of every chunk up to the one in which the stream
// ends is checked, and the stream must end right after the last row with a matching Adler-32 (what
// follows it, a missing IEND included, is not looked at). Inflating and unfiltering overlap on the
// worker pool when there is more than one thread; call inside the pool.
// Of the left, upper and upper-left neighbours, the one nearest to left + upper - upper-left; ties go
// to left, then upper. The Paeth filter predicts each sample from its neighbours this way.
inline uint8_t paeth_predictor(uint8_t a, uint8_t b, uint8_t c) {
  const int pa = std::abs(int{b} - c), pb = std::abs(int{a} - c), pc = std::abs(int{a} + b - c - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

bool decode_png_image_data(ByteView png, uint32_t width, uint32_t height, uint32_t channels, Bytes& pixels);

// Takes rows [first, first + count) of an image's samples, valid only during the call; false stops.
using BandConsumer = std::function<bool(uint32_t first, uint32_t count, ByteView samples)>;

// Learns that no byte of the PNG before `offset` will be read again by the decoding under way.
using PngPassed = std::function<void(size_t offset)>;

// The same decoding, handing the rows to `take` band_rows at a time (the last band may have fewer),
// in order, instead of into one buffer: one band of samples is held, and each band is taken as soon
// as its last row is decoded, while the image data that follows is inflated. False as above, or
// when `take` refused a band. The checks that need the whole stream come last, so a false result
// may follow bands already taken: whatever was made of them is to be dropped. `passed`, when given,
// learns how far the image data has been read for good, so that the bytes before may be let go.
bool decode_png_image_bands(ByteView png, uint32_t width, uint32_t height, uint32_t channels, uint32_t band_rows,
                            const BandConsumer& take, const PngPassed& passed = {});

}  // namespace ptm

#pragma once

// Decoded 8-bit RGBA pictures and their PNG form, as the change views exchange them: every layer
// render, thumbnail, composite and change mask is one of these.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "foundation/bytes.h"
#include "foundation/result.h"
#include "kra/composite_png.h"

namespace ptm {

// Row-major, top row first, 4 bytes per pixel R, G, B, A, straight alpha; exactly width x height x 4
// bytes, both sides at least 1.
struct RgbaImage {
  Bytes pixels;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The longest side of full-size renders, composites and masks, and of thumbnails.
inline constexpr uint32_t kPreviewSide = 2048;
inline constexpr uint32_t kThumbnailSide = 128;

// The image of an 8-bit RGB or RGBA PNG (RGB gets alpha 255; a transparency chunk changes nothing);
// none for every other PNG and for bytes that do not decode. Call inside the CPU pool.
std::optional<RgbaImage> decode_png_rgba(ByteView png);

// 8-bit RGBA, not interlaced, no colour chunks, every row unfiltered, fastest deflate; the text
// chunks in order before the image data. MalformedTileBlock "png header: ..." for a keyword outside
// 1 to 79 Latin-1 characters or a bad size, "png data: ..." for pixels of the wrong length.
Result<Bytes> encode_png(ByteView pixels, uint32_t width, uint32_t height, std::span<const PngText> texts = {});

// The size that brings the longer side to `side` when it is longer: each side scaled by side / max,
// rounded half away from zero, at least 1. Sizes already within the limit are returned unchanged.
std::pair<uint32_t, uint32_t> fit_longest_side(uint64_t width, uint64_t height, uint32_t side);

// The PNG of the pixels brought to at most 128 pixels on the longer side; none when either side is
// 0 or encoding fails.
std::optional<Bytes> make_thumbnail_png(ByteView pixels, uint32_t width, uint32_t height);

// A document's stored composite brought to the preview limit: an 8-bit RGB or RGBA picture longer
// than 2048 on a side becomes an RGBA PNG of 2048 on that side; every other input, and every input
// that fails on the way, is returned as it is.
Bytes normalize_composite_png(ByteView png);

// A composite made fit for preview, with the decoded pixels of the picture at the preview limit
// when they were at hand, so that a comparison needing them does not decode the picture again.
struct PreviewComposite {
  Bytes png;                       // what normalize_composite_png gives
  std::optional<RgbaImage> pixels;  // the picture at most 2048 on its longer side
};
// The same bytes as normalize_composite_png. Call inside the CPU pool.
PreviewComposite normalize_composite(ByteView png);
// normalize_composite's picture before it is encoded: the reduced pixels when the composite is one
// that it reduces and that decodes; none when it returns the composite as it is. Call inside the
// CPU pool.
std::optional<RgbaImage> reduce_composite(ByteView png);
// The same for a composite already decoded into its samples, whose PNG is encode_png_composite of
// them: that PNG when it is within the limit, the reduced picture otherwise. Fails only when that
// PNG cannot be encoded. Call inside the CPU pool.
Result<PreviewComposite> normalize_composite_samples(const DecodedComposite& samples);
// normalize_composite_samples's reduced picture before it is encoded; none for samples within the
// limit. Call inside the CPU pool.
std::optional<RgbaImage> reduce_composite_samples(const DecodedComposite& samples);

// 8-bit RGB or RGBA samples as RGBA, RGB getting alpha 255.
RgbaImage rgba_of_samples(DecodedComposite samples);

// The picture brought to at most 2048 on its longer side with the box filter; as it is when it fits.
RgbaImage preview_capped(RgbaImage image);

}  // namespace ptm

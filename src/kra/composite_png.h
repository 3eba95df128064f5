#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/result.h"
#include "kra/png_image_data.h"

namespace ptm {

// The flattened image of a document is kept as tiles of this many pixels a side.
inline constexpr uint32_t kCompositeTileSize = 256;

// The most decoded sample bytes a composite may have, when read and when rebuilt; the same bound as
// an archive member read whole, so any composite a snapshot keeps as tiles can be rebuilt.
inline constexpr uint64_t kMaxCompositeBytes = uint64_t{1} << 31;

// The composite as the snapshot keeps it: 8-bit samples exactly as stored, row-major, no row padding.
struct DecodedComposite {
  Bytes pixels;
  uint32_t width = 0;
  uint32_t height = 0;
  bool alpha = false;            // RGBA (colour type 6) when true, RGB (2) when false
  std::optional<uint8_t> srgb;   // rendering intent of the sRGB chunk, when there is one

  uint32_t channels() const { return alpha ? 4 : 3; }
};

// "rgba" or "rgb": the colour text a stored composite records.
const char* composite_color(bool alpha);
// 4 when the colour text is exactly "rgba", else 3.
uint32_t composite_channels(std::string_view color);

// The composite when the bytes are an 8-bit RGB or RGBA PNG without an embedded colour profile, of
// at most kMaxCompositeBytes samples; nothing for every other input, which is then kept whole.
std::optional<DecodedComposite> decode_composite_png(ByteView png);

// What decode_composite_png decodes, handed over as it is decoded instead of as one buffer: `begin`
// learns the image's size and colour first (its pixels empty), then `take` gets its rows in order,
// band_rows at a time (the last band may have fewer), each band valid only during the call. False
// when decode_composite_png would give nothing, or `begin` or `take` returned false. The checks that
// need the whole image data come last, so a false result may follow bands already taken: whatever
// was made of them is to be dropped. `passed` is as decode_png_image_bands has it (an interlaced image
// is read whole first and tells nothing). Call inside the CPU pool.
bool decode_composite_png_bands(ByteView png, uint32_t band_rows,
                                const std::function<bool(const DecodedComposite&)>& begin, const BandConsumer& take,
                                const PngPassed& passed = {});

// The samples of any 8-bit RGB or RGBA PNG, whatever its other chunks, of at most kMaxCompositeBytes
// samples; nothing for every other input. Call inside the CPU pool.
std::optional<DecodedComposite> decode_png_samples(ByteView png);
// What decode_png_samples decodes, band by band as decode_composite_png_bands hands it over.
bool decode_png_sample_bands(ByteView png, uint32_t band_rows,
                             const std::function<bool(const DecodedComposite&)>& begin, const BandConsumer& take);

// One uncompressed text chunk (tEXt): a Latin-1 keyword and its Latin-1 text.
struct PngText {
  std::string keyword;
  std::string text;
};

// True for a keyword a text chunk may carry: 1 to 79 printable Latin-1 characters, with no leading,
// trailing or double space.
bool is_png_text_keyword(std::string_view keyword);

struct PngWriteOptions {
  std::optional<uint8_t> srgb;  // rendering intent of an sRGB chunk, when one is to be written
  std::span<const PngText> texts;  // written in order after the header, before the image data
  bool unfiltered = false;  // every row with filter None, for speed over size
  uint64_t piece_rows = 0;  // rows deflated as one piece; 0: about 1 MiB of samples per piece
};

// The PNG of 8-bit RGB or RGBA samples, not interlaced, encoded in parallel strips (call inside the
// CPU pool). A keyword that is_png_text_keyword refuses fails with MalformedTileBlock
// "png header: ...", like a bad size; a sample buffer of the wrong length with "png data: ...".
Result<Bytes> encode_png_samples(ByteView pixels, uint32_t width, uint32_t height, bool alpha,
                                 const PngWriteOptions& options);

// The PNG of 8-bit RGB or RGBA samples, not interlaced, with an sRGB chunk when an intent is given
// (an intent above 3 is written as 0), deflated in the pieces every composite is: the same pixels
// give the same bytes whether the whole canvas or one band of tiles at a time is encoded. Fails with MalformedTileBlock "png header: ..." or
// "png data: ...".
Result<Bytes> encode_png_composite(ByteView pixels, uint32_t width, uint32_t height, bool alpha,
                                   std::optional<uint8_t> srgb);

struct CompositeTileOrigin {
  uint32_t x = 0;
  uint32_t y = 0;
  bool operator==(const CompositeTileOrigin&) const = default;
};

// The origins of the tiles that cover an image: rows of tiles from the top, each row from the left.
std::vector<CompositeTileOrigin> composite_tile_origins(uint32_t width, uint32_t height);

// The stored bytes of the tile at an origin from composite_tile_origins: its rows, each
// min(256, width - x) pixels, min(256, height - y) of them, concatenated without padding.
Bytes cut_composite_tile(const DecodedComposite& image, CompositeTileOrigin origin);

// The same tile cut from a band of whole rows of an image of that geometry (its pixels are not
// looked at), the band starting at the tile's first row and holding all of its rows: its rows are
// as many as the band's size gives, at most 256.
Bytes cut_composite_band_tile(const DecodedComposite& geometry, ByteView band, uint32_t x);
// The same, into `tile`, whose room is kept where it suffices.
void cut_composite_band_tile_into(const DecodedComposite& geometry, ByteView band, uint32_t x, Bytes& tile);

// What a stored composite records about the image, apart from its tiles.
struct CompositeGeometry {
  uint32_t width = 0;
  uint32_t height = 0;
  std::string color;             // "rgba" for four channels; any other text means three
  std::optional<uint8_t> srgb;
};

// One stored tile of a composite: where it lies, and how to read its stored bytes.
struct CompositeTileSource {
  int64_t x = 0;
  int64_t y = 0;
  std::function<Result<Bytes>()> fetch;
};

// Fetches every tile in parallel (call inside the CPU pool), lays them in list order onto a
// zero-filled canvas and encodes it; tiles that cannot overlap (one at each origin of
// composite_tile_origins and no other) are laid as they arrive. The first fetch error is returned unchanged. A tile that starts
// outside the canvas, or whose bytes are too short for its rows, fails with MalformedTileBlock
// "composite block out of bounds"; a canvas above kMaxCompositeBytes with CorruptIndex
// "composite image too large" before anything is fetched.
Result<Bytes> assemble_composite_png(const CompositeGeometry& geometry, std::span<const CompositeTileSource> tiles);

// The same PNG in consecutive parts, as the encoder made them (the rows of a band of tiles come
// in pieces of their own), so that a caller can write it out without joining it first.
Result<std::vector<Bytes>> assemble_composite_png_parts(const CompositeGeometry& geometry,
                                                        std::span<const CompositeTileSource> tiles);

// The parts joined in order, each released once copied.
Bytes join_png_parts(std::vector<Bytes>&& parts);

// The samples assemble_composite_png encodes, for a caller that wants the pixels rather than a PNG;
// the same errors.
Result<DecodedComposite> assemble_composite_samples(const CompositeGeometry& geometry,
                                                    std::span<const CompositeTileSource> tiles);

}  // namespace ptm

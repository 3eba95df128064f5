#include "kra/composite_png.h"

#include <spng.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "foundation/parallel_stage.h"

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

constexpr int kEncodeLevel = 1;
constexpr int kEncodeFilters = SPNG_FILTER_CHOICE_UP | SPNG_FILTER_CHOICE_PAETH;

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

int append_to_bytes(spng_ctx*, void* user, void* src, size_t length) {
  try {
    auto* out = static_cast<Bytes*>(user);
    const auto* data = static_cast<const uint8_t*>(src);
    out->insert(out->end(), data, data + length);
    return 0;
  } catch (const std::bad_alloc&) {
    return SPNG_IO_ERROR;
  }
}

CoreError png_error(const char* stage, int code) {
  return CoreError(CoreError::MalformedTileBlock, std::string(stage) + spng_strerror(code));
}

Status place_tile(Bytes& canvas, uint64_t width, uint64_t height, uint64_t channels, int64_t x, int64_t y,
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

}  // namespace

const char* composite_color(bool alpha) { return alpha ? "rgba" : "rgb"; }

uint32_t composite_channels(std::string_view color) { return color == "rgba" ? 4 : 3; }

std::optional<DecodedComposite> decode_composite_png(ByteView png) {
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

  // A composite with its own profile would lose it when rebuilt from pixels, so it is kept whole.
  spng_iccp iccp{};
  const int iccp_status = spng_get_iccp(ctx.get(), &iccp);
  if (iccp_status != SPNG_ECHUNKAVAIL) return std::nullopt;

  std::optional<uint8_t> srgb;
  uint8_t intent = 0;
  const int srgb_status = spng_get_srgb(ctx.get(), &intent);
  if (srgb_status == 0) {
    srgb = intent;
  } else if (srgb_status != SPNG_ECHUNKAVAIL) {
    return std::nullopt;
  }

  const bool alpha = ihdr.color_type == kColorRgba;
  const auto size = sample_bytes(ihdr.width, ihdr.height, alpha ? 4 : 3);
  if (!size) return std::nullopt;
  if (*size / kDeflateMaxRatio > png.size()) return std::nullopt;
  size_t expected = 0;
  if (spng_decoded_image_size(ctx.get(), SPNG_FMT_PNG, &expected) != 0 || expected != *size) return std::nullopt;

  DecodedComposite out;
  out.width = ihdr.width;
  out.height = ihdr.height;
  out.alpha = alpha;
  out.srgb = srgb;
  out.pixels.resize(*size);
  if (spng_decode_image(ctx.get(), out.pixels.data(), out.pixels.size(), SPNG_FMT_PNG, 0) != 0) return std::nullopt;
  return out;
}

Result<Bytes> encode_png_composite(ByteView pixels, uint32_t width, uint32_t height, bool alpha,
                                   std::optional<uint8_t> srgb) {
  Bytes out;
  SpngContext ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return png_error("png header: ", SPNG_EMEM);
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = alpha ? kColorRgba : kColorRgb;
  ihdr.interlace_method = SPNG_INTERLACE_NONE;
  if (int rc = spng_set_png_stream(ctx.get(), append_to_bytes, &out); rc != 0) return png_error("png header: ", rc);
  if (int rc = spng_set_ihdr(ctx.get(), &ihdr); rc != 0) return png_error("png header: ", rc);
  // Fast deflate and two row filters instead of the encoder's defaults: about a quarter of the time
  // for a large canvas, at a file a quarter larger. Writing a version back waits for this; Krita
  // compresses the image again on its next save.
  if (int rc = spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, kEncodeLevel); rc != 0) {
    return png_error("png header: ", rc);
  }
  if (int rc = spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, kEncodeFilters); rc != 0) {
    return png_error("png header: ", rc);
  }
  if (srgb) {
    // The chunk knows four intents; anything else read from a damaged record falls back to perceptual.
    const uint8_t intent = *srgb > 3 ? 0 : *srgb;
    if (int rc = spng_set_srgb(ctx.get(), intent); rc != 0) return png_error("png header: ", rc);
  }
  if (int rc = spng_encode_image(ctx.get(), pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
      rc != 0) {
    return png_error("png data: ", rc);
  }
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
  const uint64_t columns = std::min<uint64_t>(kCompositeTileSize, width - origin.x);
  const uint64_t rows = std::min<uint64_t>(kCompositeTileSize, uint64_t{image.height} - origin.y);
  const uint64_t row_bytes = columns * channels;
  Bytes tile(rows * row_bytes);
  for (uint64_t r = 0; r < rows; ++r) {
    std::memcpy(tile.data() + r * row_bytes, image.pixels.data() + ((origin.y + r) * width + origin.x) * channels,
                row_bytes);
  }
  return tile;
}

Result<Bytes> assemble_composite_png(const CompositeGeometry& geometry, std::span<const CompositeTileSource> tiles) {
  const uint64_t channels = composite_channels(geometry.color);
  const auto canvas_size = sample_bytes(geometry.width, geometry.height, channels);
  if (!canvas_size) return CoreError(CoreError::CorruptIndex, kTooLarge);

  // One fetch per tile, results by position, the first error recorded wins.
  auto fetched = run_parallel_stage<Bytes>(tiles.size(), [&](size_t i) { return tiles[i].fetch(); });
  if (!fetched) return std::move(fetched).error();

  Bytes canvas(*canvas_size, 0);
  for (size_t i = 0; i < tiles.size(); ++i) {
    if (auto placed = place_tile(canvas, geometry.width, geometry.height, channels, tiles[i].x, tiles[i].y, (*fetched)[i]);
        !placed) {
      return std::move(placed).error();
    }
    Bytes().swap((*fetched)[i]);
  }
  return encode_png_composite(canvas, geometry.width, geometry.height, channels == 4, geometry.srgb);
}

}  // namespace ptm

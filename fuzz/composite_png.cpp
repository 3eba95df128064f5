// The composite image of a document: decoding, and encoding what was decoded.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "kra/composite_png.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ptm;
  const auto image = decode_composite_png(ByteView(data, size));
  if (!image) return 0;
  fuzz::require(image->pixels.size() == uint64_t{image->width} * image->height * image->channels(),
                "decoded samples fill the image");
  // Large images are decoded above; re-encoding them would only slow the search down.
  if (image->pixels.size() > (size_t{1} << 20)) return 0;
  for (const CompositeTileOrigin origin : composite_tile_origins(image->width, image->height)) {
    (void)cut_composite_tile(*image, origin);
  }
  auto png = encode_png_composite(image->pixels, image->width, image->height, image->alpha, image->srgb);
  fuzz::require(png.ok(), "decoded samples encode");
  const auto again = decode_composite_png(*png);
  fuzz::require(again && again->pixels == image->pixels, "encoded samples decode as themselves");
  return 0;
}

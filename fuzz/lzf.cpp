// LZF streams: decoding hostile ones, and compressing then decoding anything.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "kra/tile_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ptm;
  fuzz::InputSplitter in(data, size);
  // The size hint comes from a file header in real use: let the input claim anything.
  const uint64_t hint = uint64_t{in.u32()} << (in.u8() & 31);
  const ByteView stream = in.rest();
  (void)lzf_decompress(stream, hint);

  const Bytes packed = lzf_compress(stream);
  const auto unpacked = lzf_decompress(packed, stream.size());
  fuzz::require(unpacked.has_value(), "compressed bytes decompress");
  fuzz::require(*unpacked == Bytes(stream.begin(), stream.end()), "compression round trip");
  return 0;
}

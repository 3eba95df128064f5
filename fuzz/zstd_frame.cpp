// zstd streams under a cap, and compression round trips.

#include <cstddef>
#include <cstdint>

#include "foundation/zstd_frame.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ptm;
  fuzz::InputSplitter in(data, size);
  // The largest cap is 255 * 16384 = 4177920 bytes, and a first byte of 0 allows no output at all.
  const uint64_t cap = uint64_t{in.u8()} << 14;  // 0 .. about 4 MiB
  const ByteView stream = in.rest();
  const auto out = zstd_decompress(stream, cap);
  fuzz::require(!out || out->size() <= cap, "decoded content stays within the cap");

  auto frame = zstd_compress(stream, 1);
  fuzz::require(frame.ok(), "zstd compresses");
  // The cap is exactly the original size, so output that just reaches it must be accepted.
  const auto back = zstd_decompress(*frame, stream.size());
  fuzz::require(back.ok() && *back == Bytes(stream.begin(), stream.end()), "compression round trip");
  return 0;
}

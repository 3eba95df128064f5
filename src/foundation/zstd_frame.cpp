#include "foundation/zstd_frame.h"

#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

namespace ptm {

namespace {

CoreError zstd_error(size_t code) { return CoreError::io(IoError::other(ZSTD_getErrorName(code))); }
CoreError zstd_error(std::string message) { return CoreError::io(IoError::other(std::move(message))); }
CoreError too_long(uint64_t max_output) {
  return zstd_error("zstd frame content exceeds " + std::to_string(max_output) + " bytes");
}

struct DctxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// How much room to set aside before decoding: the frame's declared size is only a claim, so it is
// believed up to a small multiple of the input; anything beyond grows as bytes really arrive.
size_t initial_room(ByteView stream, uint64_t max_output) {
  constexpr uint64_t kBelievedRatio = 16;
  constexpr uint64_t kSlack = 64 * 1024;
  const uint64_t plausible = std::min<uint64_t>(stream.size() * kBelievedRatio + kSlack, max_output);
  const unsigned long long declared = ZSTD_getFrameContentSize(stream.data(), stream.size());
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN || declared == ZSTD_CONTENTSIZE_ERROR)
    return static_cast<size_t>(std::min<uint64_t>(plausible, ZSTD_DStreamOutSize()));
  return static_cast<size_t>(std::min<uint64_t>(declared, plausible));
}

}  // namespace

// Inputs up to this size are compressed into room that the thread keeps, and the frame leaves in a
// buffer of its own size. A save compresses thousands of tiles: room of the input's size, cleared for
// each, touched pages the frame did not need, and the frames were then held with that room until
// their batch was stored. The first save of the Krita-made 2400 x 2400 painting peaked at 39.2 MiB
// instead of 40.2 MiB, with 9,660 page faults instead of 10,030, in the same time (medians of 9
// alternating runs, 8 processors).
constexpr size_t kKeptRoomBytes = size_t{1} << 20;

Result<Bytes> zstd_compress(ByteView data, int level) {
  const size_t bound = ZSTD_compressBound(data.size());
  if (bound <= kKeptRoomBytes) {
    thread_local std::unique_ptr<uint8_t[]> room;
    thread_local size_t room_size = 0;
    if (room_size < bound) {
      room = std::make_unique_for_overwrite<uint8_t[]>(kKeptRoomBytes);
      room_size = kKeptRoomBytes;
    }
    const size_t n = ZSTD_compress(room.get(), bound, data.data(), data.size(), level);
    if (ZSTD_isError(n)) return zstd_error(n);
    return Bytes(room.get(), room.get() + n);
  }
  Bytes out(bound);
  const size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
  if (ZSTD_isError(n)) return zstd_error(n);
  out.resize(n);
  return out;
}

Result<Bytes> zstd_decompress(ByteView stream, uint64_t max_output) {
  if (stream.empty()) return zstd_error("no zstd frame");
  const unsigned long long declared = ZSTD_getFrameContentSize(stream.data(), stream.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR && declared > max_output)
    return too_long(max_output);

  std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return zstd_error("zstd decoder unavailable");

  // The output may reach max_output + 1 bytes: one byte past the cap proves the content is too long.
  max_output = std::min<uint64_t>(max_output, PTRDIFF_MAX - 1);
  const uint64_t hard_limit = max_output + 1;
  Bytes out(initial_room(stream, max_output));
  size_t produced = 0;
  ZSTD_inBuffer in{stream.data(), stream.size(), 0};
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= hard_limit) return too_long(max_output);
      const uint64_t grown = std::max<uint64_t>(out.size() * 2, ZSTD_DStreamOutSize());
      out.resize(static_cast<size_t>(std::min<uint64_t>(grown, hard_limit)));
    }
    ZSTD_outBuffer o{out.data(), out.size(), produced};
    const size_t pending = ZSTD_decompressStream(dctx.get(), &o, &in);
    if (ZSTD_isError(pending)) return zstd_error(pending);
    produced = o.pos;
    if (produced > max_output) return too_long(max_output);
    if (in.pos == in.size && pending == 0) break;
    // All input consumed and room left over, yet the frame is still open: it is cut short.
    if (in.pos == in.size && produced < out.size()) return zstd_error("truncated zstd frame");
  }
  out.resize(produced);
  return out;
}

}  // namespace ptm

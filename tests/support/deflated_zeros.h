#pragma once

// A deflated archive member of any number of zero bytes, made without compressing them: one
// mebibyte of zeros is deflated once as a block that ends on a byte boundary and refers to nothing
// before it, and that block is repeated. Gibibyte-sized members for the tests of size limits then
// cost a few megabytes and no time to make.

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "foundation/bytes.h"
#include "kra/zip_format.h"

namespace ptm::test {

class DeflatedZeros {
 public:
  explicit DeflatedZeros(uint64_t size) {
    const uint64_t blocks = size / kBlock;
    const uint64_t rest = size % kBlock;
    const Bytes block = raw_deflate(kBlock, Z_FULL_FLUSH);
    const Bytes last = raw_deflate(rest, Z_FINISH);
    compressed_.reserve(static_cast<size_t>(blocks * block.size() + last.size()));
    for (uint64_t i = 0; i < blocks; ++i) compressed_.insert(compressed_.end(), block.begin(), block.end());
    compressed_.insert(compressed_.end(), last.begin(), last.end());

    const Bytes zeros(kBlock, 0);
    const uLong block_crc = crc32_z(0, zeros.data(), kBlock);
    uLong crc = 0;
    for (uint64_t i = 0; i < blocks; ++i) crc = crc32_combine64(crc, block_crc, kBlock);
    crc = crc32_combine64(crc, crc32_z(0, zeros.data(), static_cast<size_t>(rest)), static_cast<z_off64_t>(rest));
    member_.method = kZipDeflated;
    member_.crc32 = static_cast<uint32_t>(crc);
    member_.size = size;
    member_.compressed = compressed_;
  }
  DeflatedZeros(const DeflatedZeros&) = delete;
  DeflatedZeros& operator=(const DeflatedZeros&) = delete;

  // For ZipWriter::add_encoded; it points into this object.
  const ZipMemberData& member() const { return member_; }

 private:
  static constexpr size_t kBlock = size_t{1} << 20;

  static Bytes raw_deflate(size_t zeros, int flush) {
    z_stream z{};
    if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
    Bytes in(std::max<size_t>(zeros, 1), 0);
    Bytes out(deflateBound(&z, static_cast<uLong>(zeros)) + 64);
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(zeros);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int done = deflate(&z, flush);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    if (done != (flush == Z_FINISH ? Z_STREAM_END : Z_OK) || z.avail_in != 0) throw std::runtime_error("deflate");
    return out;
  }

  Bytes compressed_;
  ZipMemberData member_;
};

}  // namespace ptm::test

// Shard files of the chain store. The input is tried as a whole file, and, so that the fuzzer
// reaches the content decoder without having to forge zstd frames, as the content inside a frame.

#include <cstddef>
#include <cstdint>

#include "foundation/zstd_frame.h"
#include "fuzz_support.h"
#include "records/chain_shard_file.h"

namespace {

ptm::Bytes shard_file_of(ptm::ByteView content) {
  auto frame = ptm::zstd_compress(content, 1);
  ptm::fuzz::require(frame.ok(), "zstd compresses");
  ptm::Bytes file = ptm::to_bytes("PTMC2");
  file.insert(file.end(), frame->begin(), frame->end());
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ptm;
  const ByteView input(data, size);
  (void)decode_shard(input);
  const auto shard = decode_shard(shard_file_of(input));
  if (!shard) return 0;
  const auto again = decode_shard(shard_file_of(encode_shard(*shard)));
  fuzz::require(again.has_value(), "an encoded shard decodes");
  fuzz::require(*again == *shard, "an encoded shard decodes as itself");
  return 0;
}

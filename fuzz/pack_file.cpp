// Pack files opened from disk. The input is tried as a whole pack file, and, so that the fuzzer
// reaches the index decoder without having to forge zstd frames, as an index content and bodies
// put together into a pack with a well-formed header.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "foundation/byte_codec.h"
#include "foundation/unique_fd.h"
#include "foundation/zstd_frame.h"
#include "fuzz_support.h"
#include "store/pack_file.h"

namespace {

void open_and_read(ptm::ByteView file) {
  ptm::UniqueFd fd(::memfd_create("pack", MFD_CLOEXEC));
  ptm::fuzz::require(static_cast<bool>(fd), "memfd_create works");
  size_t done = 0;
  while (done < file.size()) {
    const ssize_t n = ::write(fd.get(), file.data() + done, file.size() - done);
    ptm::fuzz::require(n > 0, "memfd write works");
    done += static_cast<size_t>(n);
  }
  const auto entries = ptm::open_pack(fd.get());
  if (!entries) return;
  for (const auto& e : *entries) (void)ptm::read_pack_entry(fd.get(), "fuzz.pack", e.offset, e.length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ptm;
  open_and_read(ByteView(data, size));

  fuzz::InputSplitter in(data, size);
  const uint32_t index_length = in.u32();
  const ByteView index = in.take(index_length);
  const ByteView bodies = in.rest();
  auto frame = zstd_compress(index, 1);
  fuzz::require(frame.ok(), "zstd compresses");
  Bytes file;
  ByteWriter w(file);
  w.raw(as_bytes("PTMP2"));
  w.u32(static_cast<uint32_t>(frame->size()));
  w.raw(*frame);
  w.u64(bodies.size());
  w.raw(bodies);
  open_and_read(file);
  return 0;
}

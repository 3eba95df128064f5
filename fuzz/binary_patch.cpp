// Binary patches applied to an old content. The first byte chooses how the rest is read: as a
// whole patch; as control triples and blocks that are compressed into a patch here, so that the
// fuzzer reaches the applier's bookkeeping without having to forge bzip2 streams; or as two
// contents that a patch is built between and must turn one into the other.

#include <bzlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "store/binary_patch.h"

namespace {

constexpr uint64_t kMaxNewSize = uint64_t{1} << 20;

ptm::Bytes bzip2(ptm::ByteView data) {
  unsigned int room = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
  ptm::Bytes out(room);
  const int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &room,
                                          const_cast<char*>(reinterpret_cast<const char*>(data.data())),
                                          static_cast<unsigned int>(data.size()), 1, 0, 0);
  ptm::fuzz::require(rc == BZ_OK, "bzip2 compresses");
  out.resize(room);
  return out;
}

void put_u64(ptm::Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A patch whose three blocks are compressed from the input: old content, control block (its
// 24-byte triples as the input gives them), difference block, extra block, and the new size.
ptm::Bytes patch_from_parts(ptm::fuzz::InputSplitter& in, ptm::ByteView& old_content) {
  old_content = in.take(in.u8() * 16u);
  const ptm::ByteView control = in.take(in.u8() * 24u);
  const ptm::ByteView diff = in.take(in.u8() * 8u);
  const uint64_t new_size = in.u32() & 0xFFFFF;
  const ptm::ByteView extra = in.rest();
  const ptm::Bytes c = bzip2(control), d = bzip2(diff), e = bzip2(extra);
  ptm::Bytes patch = ptm::to_bytes("BSDIFF40");
  put_u64(patch, c.size());
  put_u64(patch, d.size());
  put_u64(patch, new_size);
  for (const ptm::Bytes* b : {&c, &d, &e}) patch.insert(patch.end(), b->begin(), b->end());
  return patch;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ptm;
  fuzz::InputSplitter in(data, size);
  switch (in.u8() % 3) {
    case 0: {
      const ByteView old_content = in.take(in.u8() * 16u);
      const auto out = apply_patch(old_content, in.rest(), kMaxNewSize);
      fuzz::require(!out || out->size() <= kMaxNewSize, "patched content stays within the cap");
      break;
    }
    case 1: {
      ByteView old_content;
      const Bytes patch = patch_from_parts(in, old_content);
      const auto out = apply_patch(old_content, patch, kMaxNewSize);
      fuzz::require(!out || out->size() <= kMaxNewSize, "patched content stays within the cap");
      break;
    }
    default: {
      const ByteView old_content = in.take(in.u32() % (in.rest().size() + 1));
      const ByteView new_content = in.rest();
      auto patch = build_patch(old_content, new_content);
      fuzz::require(patch.ok(), "a patch is built");
      const auto out = apply_patch(old_content, *patch, new_content.size());
      fuzz::require(out.ok() && *out == Bytes(new_content.begin(), new_content.end()), "patch round trip");
      break;
    }
  }
  return 0;
}

#pragma once

#include <cstdint>
#include <memory>

#include "foundation/bytes.h"
#include "foundation/result.h"

namespace ptm {

// Binary patches in the bsdiff 4.x layout: "BSDIFF40", three sign-magnitude little-endian 64-bit
// lengths (compressed control block, compressed difference block, new content), then the control,
// difference and extra blocks, each one bzip2 stream (block size 6, work factor 30). A control
// triple (x, y, z) adds x difference bytes to x old bytes, copies y extra bytes, and then moves the
// old read position by z; the old position also advances by the x bytes read.

// The largest old content a patch can be built against: the suffix array indexes it with 32-bit
// signed positions.
inline constexpr uint64_t kMaxPatchBaseSize = 0x7fffffff;

// A patch that turns old_content into new_content. Fails with Io when old_content is larger than
// kMaxPatchBaseSize or the compressor fails.
Result<Bytes> build_patch(ByteView old_content, ByteView new_content);

// The old content of patches together with the index a patch is searched in, made once: ahead of
// the new content, off the path that waits for the patch. Patches built from it are byte for byte
// those build_patch makes of the same contents.
class PatchBase {
 public:
  // Takes the content and indexes it; fails with Io when it is larger than kMaxPatchBaseSize.
  static Result<PatchBase> index(Bytes old_content);

  PatchBase(PatchBase&&) noexcept;
  PatchBase& operator=(PatchBase&&) noexcept;
  ~PatchBase();

  ByteView content() const;

 private:
  struct Index;
  explicit PatchBase(std::unique_ptr<Index> index);
  friend Result<Bytes> build_patch(const PatchBase& base, ByteView new_content);

  std::unique_ptr<Index> index_;
};

// build_patch of the base's content and new_content. Fails with Io when the compressor fails.
Result<Bytes> build_patch(const PatchBase& base, ByteView new_content);

// The content that patch builds from old_content. Every defect of the patch (header, lengths, control
// triples, reads outside old_content, truncated, damaged or over-long streams) fails with Io, and so
// does a patch whose new content would be longer than max_new_size; nothing beyond the checked new
// size is ever allocated.
Result<Bytes> apply_patch(ByteView old_content, ByteView patch, uint64_t max_new_size);

// Patches are built and applied in working memory that each thread keeps for its next patch. This
// lets go of what no thread uses at the moment, for a caller that has finished a run of patches.
void release_idle_patch_memory();

// Whether patch builds exactly `expected` from old_content, found without building the content. A
// defect of the patch found on the way fails as with apply_patch (new content longer than `expected`
// included); decoding stops at the first byte that differs.
Result<bool> patch_rebuilds(ByteView old_content, ByteView patch, ByteView expected);

}  // namespace ptm

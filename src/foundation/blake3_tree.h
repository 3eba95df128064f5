#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "foundation/bytes.h"

namespace ptm {

using Blake3Digest = std::array<uint8_t, 32>;

// Unkeyed BLAKE3 that hashes the input's tree with its subtrees split across TBB tasks, so a large
// input is hashed by the workers of the arena the caller runs in. Input may arrive in pieces of any
// size; the digest equals the one of the reference one-thread hasher for the same bytes.
class Blake3Tree {
 public:
  Blake3Tree() = default;

  void update(ByteView bytes);
  Blake3Digest finalize() const;

  static constexpr size_t kChunkBytes = 1024;

 private:
  using Cv = std::array<uint8_t, 32>;

  void push_cv(const Cv& cv, uint64_t chunk_counter);
  void merge_stack(uint64_t total_chunks);

  // Chaining values of the subtrees whose CVs are known but not yet merged into their parents.
  // A CV is merged only once more input shows it is not a child of the root.
  std::vector<Cv> stack_;
  uint64_t chunks_done_ = 0;  // chunks whose CVs went onto the stack
  std::array<uint8_t, kChunkBytes> pending_{};
  size_t pending_len_ = 0;  // the last chunk so far; it may still turn out to be the root
};

}  // namespace ptm

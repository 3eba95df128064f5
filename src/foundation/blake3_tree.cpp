#include "foundation/blake3_tree.h"

// The BLAKE3 sources are C; their internal header declares the compression and multi-input
// hashing functions that the reference hasher is built from.
#include <assert.h>
#include <immintrin.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
extern "C" {
#include "blake3_impl.h"
}

#include <tbb/parallel_invoke.h>

#include <bit>
#include <cstring>
#include <utility>

namespace ptm {

namespace {

using Cv = std::array<uint8_t, 32>;

constexpr size_t kChunk = BLAKE3_CHUNK_LEN;
constexpr size_t kBlock = BLAKE3_BLOCK_LEN;
// Subtrees up to this many chunks are hashed by one task: large enough that a task costs little
// next to its work, small enough that a 1 MiB input still splits across many workers.
constexpr uint64_t kLeafChunks = 64;

// What is left to compress of a node: one more compression gives its chaining value, or, with the
// root flag, the digest.
struct Output {
  uint32_t cv[8];
  uint8_t block[kBlock];
  uint8_t block_len;
  uint64_t counter;
  uint8_t flags;
};

Cv to_bytes(const uint32_t words[8]) {
  Cv out;
  for (size_t i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<uint8_t>(words[i]);
    out[4 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
    out[4 * i + 2] = static_cast<uint8_t>(words[i] >> 16);
    out[4 * i + 3] = static_cast<uint8_t>(words[i] >> 24);
  }
  return out;
}

Cv compress(const Output& o, uint8_t extra_flags) {
  uint32_t cv[8];
  std::memcpy(cv, o.cv, sizeof cv);
  blake3_compress_in_place(cv, o.block, o.block_len, o.counter, static_cast<uint8_t>(o.flags | extra_flags));
  return to_bytes(cv);
}

Cv chaining_value(const Output& o) { return compress(o, 0); }

Output parent_output(const Cv& left, const Cv& right) {
  Output o;
  std::memcpy(o.cv, IV, sizeof o.cv);
  std::memcpy(o.block, left.data(), 32);
  std::memcpy(o.block + 32, right.data(), 32);
  o.block_len = kBlock;
  o.counter = 0;
  o.flags = PARENT;
  return o;
}

// The last block of a chunk of up to 1024 bytes stays uncompressed; the chunk may be the root.
Output chunk_output(const uint8_t* data, size_t len, uint64_t counter) {
  Output o;
  std::memcpy(o.cv, IV, sizeof o.cv);
  uint8_t start = CHUNK_START;
  while (len > kBlock) {
    blake3_compress_in_place(o.cv, data, kBlock, counter, start);
    start = 0;
    data += kBlock;
    len -= kBlock;
  }
  std::memset(o.block, 0, sizeof o.block);
  if (len > 0) std::memcpy(o.block, data, len);
  o.block_len = static_cast<uint8_t>(len);
  o.counter = counter;
  o.flags = static_cast<uint8_t>(start | CHUNK_END);
  return o;
}

Cv subtree_cv(const uint8_t* data, uint64_t chunks, uint64_t counter);

// Chaining values of the two halves of a subtree of `chunks` whole chunks (a power of two, at
// least 2) that starts at chunk `counter`; the halves are hashed side by side when they are big.
std::pair<Cv, Cv> children_cvs(const uint8_t* data, uint64_t chunks, uint64_t counter) {
  const uint64_t half = chunks / 2;
  std::pair<Cv, Cv> out;
  const auto left = [&] { out.first = subtree_cv(data, half, counter); };
  const auto right = [&] { out.second = subtree_cv(data + half * kChunk, half, counter + half); };
  if (half >= kLeafChunks) {
    tbb::parallel_invoke(left, right);
  } else {
    left();
    right();
  }
  return out;
}

// Chaining value of a subtree of `chunks` whole chunks, a power of two, starting at chunk `counter`.
Cv subtree_cv(const uint8_t* data, uint64_t chunks, uint64_t counter) {
  if (chunks > kLeafChunks) {
    const auto [left, right] = children_cvs(data, chunks, counter);
    return chaining_value(parent_output(left, right));
  }
  // Chunks side by side with SIMD, then each level of parents the same way.
  const uint8_t* inputs[kLeafChunks] = {};
  uint8_t cvs[2][kLeafChunks * 32];
  for (uint64_t i = 0; i < chunks; ++i) inputs[i] = data + i * kChunk;
  blake3_hash_many(inputs, chunks, kChunk / kBlock, IV, counter, true, 0, CHUNK_START, CHUNK_END, cvs[0]);
  int level = 0;
  for (uint64_t n = chunks; n > 1; n /= 2, level ^= 1) {
    for (uint64_t i = 0; i < n / 2; ++i) inputs[i] = cvs[level] + i * 64;
    blake3_hash_many(inputs, n / 2, 1, IV, 0, false, PARENT, 0, 0, cvs[level ^ 1]);
  }
  Cv out;
  std::memcpy(out.data(), cvs[level], 32);
  return out;
}

}  // namespace

void Blake3Tree::merge_stack(uint64_t total_chunks) {
  // After n chunks, the complete subtrees are one per set bit of n; anything more merges.
  const auto keep = static_cast<size_t>(std::popcount(total_chunks));
  while (stack_.size() > keep) {
    const Cv parent = chaining_value(parent_output(stack_[stack_.size() - 2], stack_.back()));
    stack_.pop_back();
    stack_.back() = parent;
  }
}

void Blake3Tree::push_cv(const Cv& cv, uint64_t chunk_counter) {
  merge_stack(chunk_counter);
  stack_.push_back(cv);
}

void Blake3Tree::update(ByteView bytes) {
  const uint8_t* data = bytes.data();
  size_t len = bytes.size();
  if (len == 0) return;

  if (pending_len_ > 0) {
    const size_t take = std::min(kChunk - pending_len_, len);
    std::memcpy(pending_.data() + pending_len_, data, take);
    pending_len_ += take;
    data += take;
    len -= take;
    if (len == 0) return;
    // More input follows, so the pending chunk is complete and not the root.
    push_cv(chaining_value(chunk_output(pending_.data(), kChunk, chunks_done_)), chunks_done_);
    ++chunks_done_;
    pending_len_ = 0;
  }

  // Whole subtrees while more than one chunk remains: each is a power of two of chunks, and aligned
  // to its size in the chunk sequence, so it is a real subtree of the final tree.
  while (len > kChunk) {
    uint64_t chunks = std::bit_floor(static_cast<uint64_t>(len / kChunk));
    while (chunks_done_ % chunks != 0) chunks /= 2;
    if (chunks == 1) {
      push_cv(chaining_value(chunk_output(data, kChunk, chunks_done_)), chunks_done_);
    } else {
      // The subtree's own node may be the root, so its two children go onto the stack.
      const auto [left, right] = children_cvs(data, chunks, chunks_done_);
      push_cv(left, chunks_done_);
      push_cv(right, chunks_done_ + chunks / 2);
    }
    chunks_done_ += chunks;
    data += chunks * kChunk;
    len -= chunks * kChunk;
  }

  if (len > 0) {
    std::memcpy(pending_.data(), data, len);
    pending_len_ = len;
    // A chunk follows everything on the stack now, so none of it is a child of the root.
    merge_stack(chunks_done_);
  }
}

Blake3Digest Blake3Tree::finalize() const {
  Output out;
  size_t remaining;
  if (stack_.empty()) {
    out = chunk_output(pending_.data(), pending_len_, chunks_done_);
    remaining = 0;
  } else if (pending_len_ > 0) {
    out = chunk_output(pending_.data(), pending_len_, chunks_done_);
    remaining = stack_.size();
  } else {
    // The input ended on a subtree: its two children are the top of the stack.
    remaining = stack_.size() - 2;
    out = parent_output(stack_[remaining], stack_[remaining + 1]);
  }
  while (remaining > 0) {
    --remaining;
    out = parent_output(stack_[remaining], chaining_value(out));
  }
  return compress(out, ROOT);
}

}  // namespace ptm

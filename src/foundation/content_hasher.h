#pragma once

#include "blake3.h"
#include "foundation/blake3_tree.h"
#include "foundation/bytes.h"
#include "foundation/content_hash.h"

namespace ptm {

// The ContentHash of bytes that arrive in pieces of any size: the same digest as content_hash of
// them all at once. Made on a worker of the CPU pool, it hashes with the tree split across the pool;
// anywhere else on the calling thread, so hashing there never pulls in the pool.
class ContentHasher {
 public:
  ContentHasher();
  void update(ByteView bytes);
  ContentHash finish() const;

 private:
  friend ContentHash content_hash(ByteView bytes);
  explicit ContentHasher(bool split);

  bool split_;
  blake3_hasher one_thread_;
  Blake3Tree tree_;
};

}  // namespace ptm

#pragma once

#include <cstdint>
#include <filesystem>

#include "store/chain_cache.h"
#include "store/pack_file.h"

namespace ptm {

// One repository's object store as the readers and writers see it: the objects folder, the chain
// and pack-index caches that describe it, and whether reads check every rebuilt level against its
// hash. The caches are shared by the operation's thread and the worker pool (each locks itself);
// the verification setting changes only through VerifyScope, on the operation's thread, before
// work is handed to the pool.
class ObjectStore {
 public:
  explicit ObjectStore(const std::filesystem::path& repo_dir);

  const std::filesystem::path& objects_dir() const { return objects_dir_; }
  ChainCache& chains() { return chains_; }
  const ChainCache& chains() const { return chains_; }
  PackIndexCache& packs() { return packs_; }
  bool verifies_reads() const { return verify_reads_; }

  // Bytes of object files written since the count was last reset, added by the store's writers on
  // the operation's thread.
  uint64_t stored_bytes() const { return stored_bytes_; }
  void count_stored(uint64_t bytes) { stored_bytes_ += bytes; }
  void reset_stored_bytes() { stored_bytes_ = 0; }

 private:
  friend class VerifyScope;

  std::filesystem::path objects_dir_;
  ChainCache chains_;
  PackIndexCache packs_;
  bool verify_reads_ = false;
  uint64_t stored_bytes_ = 0;
};

// Chooses whether the store's reads are verified for the length of one scope and puts the earlier
// choice back when it ends, so an operation that wants checked reads never leaves them on for the
// next one using the same handle.
class VerifyScope {
 public:
  VerifyScope(ObjectStore& store, bool verify) : store_(store), saved_(store.verify_reads_) {
    store.verify_reads_ = verify;
  }
  ~VerifyScope() { store_.verify_reads_ = saved_; }
  VerifyScope(const VerifyScope&) = delete;
  VerifyScope& operator=(const VerifyScope&) = delete;

 private:
  ObjectStore& store_;
  bool saved_;
};

}  // namespace ptm

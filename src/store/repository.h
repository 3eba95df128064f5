#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/branches.h"
#include "foundation/commit.h"
#include "foundation/repo_records.h"
#include "foundation/stashes.h"
#include "store/chain_cache.h"
#include "store/pack_file.h"

namespace ptm {

// One artwork's repository, loaded for the length of one operation. It lives beside the chain and
// pack caches it owns, which is why it sits in the store rather than among the plain records.
struct Repository {
  std::filesystem::path work_dir;  // the artwork's folder
  std::filesystem::path repo_dir;  // every repository file lives here
  DocMeta doc_meta;
  ChainCache chain_cache;
  std::vector<Commit> commits;  // commits.log order, oldest first
  Branches branches;
  Stashes stashes;
  std::optional<std::string> note;  // set while the handle lacks its complete history; never saved then
  Config config;
  Index index;
  PackIndexCache pack_index_cache;
  uint64_t commits_on_disk = 0;  // leading entries of `commits` already in commits.log
  uint64_t stored_bytes = 0;     // bytes of object files written by the current operation
  bool history_rewritten = false;
  bool branches_first = false;
  bool verify_reads = false;

  explicit Repository(std::filesystem::path repo)
      : repo_dir(std::move(repo)), chain_cache(repo_dir / "chains") {}

  std::filesystem::path objects_dir() const { return repo_dir / "objects"; }
};

}  // namespace ptm

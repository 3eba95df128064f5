#pragma once

// The chain-shard files of a repository taken as a whole: the map of every key's chain across
// all files and the cache, the rewrite of every file from such a map, and the setting aside of a
// file that no longer decodes.

#include <filesystem>
#include <set>

#include "foundation/result.h"
#include "records/object_version.h"
#include "store/chain_cache.h"

namespace ptm {

// What a whole-store scan found.
struct ChainScan {
  ChainShard chains;                              // every key's chain, across all shards
  std::set<std::filesystem::path> decoded_files;  // the ".bin" files whose chains reached `chains`
};

// Every chain of every ".bin" file of the chain folder, a key's own file first and versions found
// in other files appended when their hash is new, then the cache's loaded chains over them.
// Never fails: a missing folder or an unreadable or undecodable file contributes nothing.
ChainScan scan_chain_files(const ChainCache& cache);

// Writes every shard of `chains` anew (tile shards before document-level shards), removes the
// other ".bin" files that `decoded_files` names, sets aside those that do not decode, leaves the
// rest where they are (their chains never reached the map), and makes the cache hold exactly the
// shards written. The first write failure is returned with nothing removed and the cache as it was.
Status rewrite_shards(ChainCache& cache, ChainShard chains, const std::set<std::filesystem::path>& decoded_files);

// Renames an undecodable chain file to "{name}.corrupt-{file stamp}" in its folder and returns the
// new name; map_io_error of the file when the rename fails.
Result<std::string> set_aside_chain_file(const std::filesystem::path& file);

}  // namespace ptm

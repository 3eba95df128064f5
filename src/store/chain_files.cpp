#include "store/chain_files.h"

#include <algorithm>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/files.h"
#include "foundation/time_text.h"
#include "records/chain_shard_file.h"
#include "store/object_key.h"

namespace ptm {

namespace fs = std::filesystem;

namespace {

// The ".bin" entries of the chain folder, in name order so that results never depend on how the
// file system happens to list them; empty when the folder cannot be listed.
std::vector<fs::path> list_shard_files(const fs::path& chains_dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(chains_dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension() == ".bin") out.push_back(path);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

ChainScan scan_chain_files(const ChainCache& cache) {
  ChainScan scan;
  const fs::path& chains_dir = cache.chains_dir();
  std::vector<std::pair<ObjectKey, Chain>> foreign;
  for (const fs::path& file : list_shard_files(chains_dir)) {
    std::optional<ChainShard> shard = decode_shard_file(file);
    if (!shard) continue;
    scan.decoded_files.insert(file);
    for (auto& [key, chain] : *shard) {
      if (shard_file_path(chains_dir, shard_key_of(key)) == file) scan.chains.insert_or_assign(key, std::move(chain));
      else foreign.emplace_back(key, std::move(chain));
    }
  }
  // A chain still stored under the earlier one-file-per-document layout: its own file's versions
  // come first, the old file adds only what they lack.
  for (auto& [key, chain] : foreign) extend_unique_by_key(scan.chains[key], std::move(chain));
  (void)cache.with_loaded_shards([&](const LoadedShards& loaded) -> Status {
    for (const auto& [shard_key, shard] : loaded)
      for (const auto& [key, chain] : *shard) scan.chains.insert_or_assign(key, chain);
    return {};
  });
  return scan;
}

Status rewrite_shards(ChainCache& cache, ChainShard chains, const std::set<fs::path>& decoded_files) {
  std::map<ShardKey, ChainShard> shards;
  while (!chains.empty()) {
    auto node = chains.extract(chains.begin());
    shards[ShardKey(shard_key_of(node.key()))].insert(std::move(node));
  }
  const fs::path& chains_dir = cache.chains_dir();
  std::error_code ec;
  fs::create_directories(chains_dir, ec);
  if (ec) return map_io_error(chains_dir, IoError::from_errno(ec.value()));

  // Tile shards first: the document-level files are those of the earlier layout, which may still
  // hold tile chains, so they are replaced only once the tiles' own files are in place.
  std::vector<const std::pair<const ShardKey, ChainShard>*> order;
  order.reserve(shards.size());
  for (const auto& entry : shards) order.push_back(&entry);
  std::stable_partition(order.begin(), order.end(),
                        [](const auto* e) { return !is_document_shard(e->first, e->second); });
  std::set<fs::path> written;
  for (const auto* entry : order) {
    const fs::path path = shard_file_path(chains_dir, entry->first);
    if (auto st = write_shard(path, entry->second); !st) return st;
    written.insert(path);
  }

  for (const fs::path& file : list_shard_files(chains_dir)) {
    if (written.contains(file)) continue;
    if (decoded_files.contains(file)) {
      std::error_code ignored;
      fs::remove(file, ignored);
      continue;
    }
    // Never scanned: its chains are not in the map, so it must not simply go. One that does not
    // decode is set aside like a save does; one that cannot be read stays as it is.
    const auto read = read_shard_file(file);
    if (!read && read.error() == ShardReadFailure::Corrupt) (void)set_aside_chain_file(file);
  }
  cache.replace_shards(std::move(shards));
  return {};
}

Result<std::string> set_aside_chain_file(const fs::path& file) {
  const std::string name = file.filename().string() + ".corrupt-" + file_stamp();
  if (auto st = rename_with_retry(file, file.parent_path() / name); !st) return map_io_error(file, std::move(st).error());
  return name;
}

}  // namespace ptm

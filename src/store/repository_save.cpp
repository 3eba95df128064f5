#include <algorithm>
#include <system_error>

#include "foundation/utf8.h"
#include "records/chain_shard_file.h"
#include "records/commit_log.h"
#include "records/record_file.h"
#include "store/chain_files.h"
#include "store/repository.h"

namespace ptm {

namespace fs = std::filesystem;

namespace {

// Sets aside every chain file that was read but does not decode, then refuses the save while any
// chain file failed to load: saving over a shard that could not be loaded would drop its chains.
Status refuse_damaged_chain_files(const ChainCache& cache) {
  const std::vector<ChainLoadProblem> problems = cache.load_problems();
  if (problems.empty()) return {};
  std::string text;
  for (const ChainLoadProblem& problem : problems) {
    const std::string label = shard_file_label(problem.path);
    std::string message;
    if (problem.corrupt && is_plain_file(problem.path)) {
      auto new_name = set_aside_chain_file(problem.path);
      if (!new_name) return std::move(new_name).error();
      message = label + " couldn't be decoded, so it was kept aside as " + lossy_utf8(*new_name) +
                "; saving again starts a fresh one";
    } else {
      message = label + " couldn't be read";
    }
    if (!text.empty()) text += "; ";
    text += message;
  }
  return CoreError(CoreError::HistoryDamaged, text);
}

// Writes the changed shards. A shard that handed chains to others while it was loaded is written
// after them, so a crash in between leaves a chain in two files, never in none.
Status save_dirty_shards(ChainCache& cache) {
  if (cache.dirty_shard_count() == 0) return {};
  const ShardKeySet split = cache.split_shard_keys();
  std::vector<ShardKey> keys = cache.dirty_shard_keys();
  std::stable_partition(keys.begin(), keys.end(), [&](const ShardKey& k) { return !split.contains(k); });
  const fs::path& chains_dir = cache.chains_dir();
  std::error_code ec;
  fs::create_directories(chains_dir, ec);
  if (ec) return map_io_error(chains_dir, IoError::from_errno(ec.value()));
  auto written = cache.with_loaded_shards([&](const LoadedShards& shards) -> Status {
    for (const ShardKey& key : keys) {
      const auto it = shards.find(key);
      if (it == shards.end()) continue;
      if (auto st = write_shard(shard_file_path(chains_dir, key), *it->second); !st) return st;
    }
    return {};
  });
  if (!written) return written;
  cache.clear_dirty_shards();
  cache.clear_split_shards();
  return {};
}

Status save_log_and_branches(const fs::path& repo_dir, const std::vector<Commit>& commits, Branches& branches,
                             CommitLogState& log) {
  // After undo and cleanup the branch table stops naming the removed versions before the log drops
  // them; otherwise a new version reaches the log before any branch names it.
  if (log.branches_first) {
    if (auto st = save_branches(repo_dir, branches); !st) return st;
    return save_commits_log(repo_dir, commits, log);
  }
  if (auto st = save_commits_log(repo_dir, commits, log); !st) return st;
  return save_branches(repo_dir, branches);
}

}  // namespace

Status save_repository(Repository& repo) {
  const fs::path& repo_dir = repo.repo_dir();
  if (repo.note()) return CoreError(CoreError::HistoryDamaged, *repo.note());
  if (auto st = refuse_damaged_chain_files(repo.objects().chains()); !st) return st;
  if (auto st = save_dirty_shards(repo.objects().chains()); !st) return st;
  if (auto st = save_log_and_branches(repo_dir, repo.commits(), repo.edit_branches(), repo.log_); !st) return st;
  if (auto st = write_stashes(repo_dir / "stashes.json", repo.stashes()); !st) return st;
  // The index says the working file is saved; written last, it never says so for work that no
  // version or set-aside entry holds yet. Its time also moves past every recorded file time.
  return save_index(repo_dir, repo.index());
}

}  // namespace ptm

#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "foundation/result.h"
#include "records/commit_record.h"

namespace ptm {

// What a whole commits.log holds.
struct CommitLogRead {
  std::vector<Commit> commits;            // the readable lines, in file order
  std::vector<uint64_t> unreadable_lines;  // 1-based numbers, ascending; the torn last line is not among them
  bool torn_tail = false;                  // the last non-blank line was unreadable
};

// Never fails: unreadable lines are numbered, blank lines (spaces, tabs, form feeds and carriage
// returns only) skipped, and an unreadable last line taken for a write cut short. A line that reads
// as a commit but that `accept` turns down is numbered too, wherever it stands: it was written
// whole, so it is never taken for a cut-short write.
CommitLogRead parse_commits_log(std::string_view bytes, const std::function<bool(const Commit&)>& accept = {});

// Where a handle's commit list stands against commits.log, kept by the handle between saves.
struct CommitLogState {
  uint64_t commits_on_disk = 0;    // leading commits of the list already in the file
  bool history_rewritten = false;  // the next save rewrites the file whole
  bool branches_first = false;     // and writes the branch table before it
};

// Saves the commit list to "{repo_dir}/commits.log". Normally appends the commits beyond
// `commits_on_disk`; with `history_rewritten` set it first keeps the old log as
// "commits.log.{file_stamp}.bak" (once per second) and rewrites it whole, then clears both flags.
// On success `commits_on_disk` becomes the list's length; on failure nothing of the state changes.
Status save_commits_log(const std::filesystem::path& repo_dir, const std::vector<Commit>& commits,
                        CommitLogState& state);

}  // namespace ptm

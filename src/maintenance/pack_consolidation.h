#pragma once

// The file steps storage cleanup takes once the history is saved: moving files into the run's
// trash folder, merging many small packs into one, and removing what the retention period has
// passed (old trash folders, replaced histories, copies of rewritten logs). None takes a lock: the
// cleanup's caller holds the repository's.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "foundation/result.h"
#include "store/repository.h"

namespace ptm {

using TimePoint = std::chrono::system_clock::time_point;

// Packs up to this size are merged once there are kMergePackCount of them.
inline constexpr uint64_t kSmallPackBytes = 4194304;
inline constexpr size_t kMergePackCount = 8;

// Moves `file` (below `base`) to the same relative place below `trash`, replacing a file there and
// creating the folders it needs. Nothing is copied. map_io_error of the destination's folder when
// it cannot be made, of the file when the rename fails; the file then stays where it was.
Status move_into_trash(const std::filesystem::path& trash, const std::filesystem::path& base,
                       const std::filesystem::path& file);

// With kMergePackCount or more valid packs of at most kSmallPackBytes, writes one pack of all
// their entries (an entry name held twice taken from the pack listed first), moves the old ones
// into `trash` (a failed move leaves that pack beside the new one) and drops the pack index.
// Failures to read a candidate or write the new pack end it before anything moved.
Status merge_small_packs(Repository& repo, const std::filesystem::path& trash);

// Removes every folder directly in the repository's `trash` last written before the cutoff and
// returns the bytes counted as removed. Never fails.
uint64_t prune_trash(const std::filesystem::path& repo_dir, TimePoint cutoff);

// Removes "commits.log.{stamp}.bak" files of the repository folder and "{name}.replaced-{stamp}"
// folders beside it (also with "-{n}" after the stamp) whose stamp is older than the cutoff, and
// returns the bytes counted as removed. Never fails.
uint64_t prune_replaced_copies(const std::filesystem::path& repo_dir, TimePoint cutoff);

// The listed sizes of everything below the folder; links count as themselves. 0 when missing.
uint64_t directory_size(const std::filesystem::path& folder);

// The cutoff as stamp text, in the form file_stamp gives names: "YYYY-MM-DDTHH-MM-SSZ".
std::string cutoff_stamp(TimePoint cutoff);

// True for exactly "YYYY-MM-DDTHH-MM-SSZ" with digits where the letters stand.
bool is_file_stamp_text(std::string_view text);

}  // namespace ptm

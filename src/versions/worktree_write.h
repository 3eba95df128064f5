#pragma once

// Putting stored versions back into the working folder. A working file is never rewritten in
// place: each document goes to "{file}.ptmtmp", is flushed and hashed, and renamed over the file,
// so the file is always either the old document or the new one, never a mix.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/content_hash.h"
#include "foundation/files.h"
#include "foundation/result.h"
#include "records/commit_record.h"
#include "store/object_store.h"
#include "store/repository.h"
#include "versions/version_identity.h"
#include "versions/working_files.h"

namespace ptm {

// Writes the stored file of the entry, whole, over `target`; returns the hash of what was written.
// `seen` is the working file as the caller's scan saw it. FileNotTracked "{path} (no content)" for
// an entry without content; UnsavedChanges when the working file changed since that scan; the
// errors of rebuilding and of the temporary file (with its path) or the rename (with the target
// path). On failure the temporary file is gone and the working file as it was. Call inside the
// CPU pool.
Result<ContentHash> write_version_file(Repository& repo, const CommittedFile& entry,
                                       const std::filesystem::path& target, const SeenFile& seen);

// Turns the working file, taken to hold `old_entry`'s version, into `new_entry`'s, copying from it
// what both versions share; on any failure of that but UnsavedChanges it writes the whole document
// instead, so only the whole write's errors reach the caller. Call inside the CPU pool.
Result<ContentHash> update_version_file(Repository& repo, const CommittedFile& new_entry,
                                        const std::optional<CommittedFile>& old_entry,
                                        const std::filesystem::path& target, const SeenFile& seen);

// UnsafePath for the first path of the state that the repository does not track.
Status require_tracked_paths(const Repository& repo, const VersionState& state);

// Makes a working file for every path of `to` whose content differs from `from` (after checking the
// free space their sizes need) and then deletes the working files of paths only `from` has; updates
// the in-memory index to match; every version read on the way is verified. `seen` is the working
// file as the caller's scan saw it. The caller saves. Errors: HistoryDamaged with the note,
// UnsafePath for a path the repository does not track (before anything is touched),
// InsufficientDiskSpace, UnsavedChanges when the working file changed since the scan, the folder
// and deletion errors with their paths, and those of writing. Call inside the CPU pool.
Status switch_worktree(Repository& repo, const VersionState& from, const VersionState& to, const SeenFile& seen);

// The complete .kra bytes of the entry's stored file. FileNotTracked "{path} (no content)" for an
// entry without content; the errors of loading and rebuilding. Call inside the CPU pool.
Result<Bytes> build_version_kra(Repository& repo, const CommittedFile& entry);

// UnsavedChanges when the working folder has any change ("M", "U" or "D"); the scan's own errors.
// Gives what the scan saw of the working file, for the writes that follow.
Result<SeenFile> require_clean_worktree(const Repository& repo);

// The entries of `to` that `from` lacks or holds with other content (one with content and the
// other without, or two different content ids), and the sum of their stored sizes: what moving
// the working folder from one state to the other writes, and the room that needs.
struct StateDifference {
  std::vector<const CommittedFile*> to_write;  // entries of `to`, path order
  uint64_t bytes_needed = 0;
};
StateDifference state_difference(const VersionState& from, const VersionState& to);

// InsufficientDiskSpace when the folder's volume is known to have less room than `needed`.
Status require_free_space(const Env& env, const std::filesystem::path& folder, uint64_t needed);

}  // namespace ptm

#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "foundation/bytes.h"
#include "foundation/env.h"
#include "foundation/result.h"
#include "foundation/unique_fd.h"

namespace ptm {

// Writes all bytes to an open file, retrying short and interrupted writes.
IoStatus write_all_fd(int fd, ByteView bytes);

// Creates the file afresh (create_fresh_file), writes all bytes and flushes them to disk.
Status write_file_synced(const std::filesystem::path& path, ByteView bytes,
                         const Env& env = default_env());

// The temporary file beside `dest` that write_atomic uses: the extension replaced by "tmp".
std::filesystem::path atomic_temp_path(const std::filesystem::path& dest);

// Readers see the old or the new content, never a partial file. The temporary file stays after a
// failure and is reused by the next write.
Status write_atomic(const std::filesystem::path& dest, ByteView bytes, const Env& env = default_env());

// Like write_atomic through "{dest}.ptmtmp", which is removed again when the write fails.
Status write_atomic_sidecar(const std::filesystem::path& dest, ByteView bytes,
                            const Env& env = default_env());

// One rename attempt with replace-existing, on the platform itself.
IoStatus platform_rename(const std::filesystem::path& from, const std::filesystem::path& to);

// One rename attempt that never replaces what stands at `to` (EEXIST then), for files and folders.
// File systems without an exclusive rename get a hard link and an unlink, which refuse an existing
// name as well; where neither serves, a look before a plain rename.
IoStatus rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Swaps what two paths name in one step, for files and folders alike, so that each path names
// something at every moment. Fails with EINVAL (or ENOSYS) where the file system cannot swap.
IoStatus exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);

// True for the failures that another program holding the file briefly causes: access denied, and
// on Linux the busy errors that stand in for a sharing violation.
bool rename_failure_is_retryable(const IoError& error);

// Retries for about a second while the rename is refused as busy or denied; returns the last error.
// Attempts fall at about 0, 20, 60, 140, 300, 550, 800 and 1050 ms.
// Each attempt is the environment's rename.
IoStatus rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to,
                           const Env& env = default_env());
// The same schedule with attempts that never replace what stands at `to` (rename_no_replace).
IoStatus rename_no_replace_with_retry(const std::filesystem::path& from, const std::filesystem::path& to);

// Joins a repository-relative path onto `base`, refusing anything that could leave it. The path is
// read by Windows rules, because histories can come from Windows machines: both slashes separate,
// and drive letters, UNC and device prefixes, roots, a leading "." and ".." are refused.
Result<std::filesystem::path> safe_join(const std::filesystem::path& base, std::string_view rel);

// Bytes available to this user on the volume holding `folder`; nothing when unknown.
std::optional<uint64_t> free_disk_space(const std::filesystem::path& folder);

// Flushes a folder's entries (after a rename into it).
void sync_folder(const std::filesystem::path& folder);

// Reads a whole file.
Result<Bytes> read_file(const std::filesystem::path& path);
// The same bytes, a large regular file read in pieces side by side (call inside the CPU pool). A
// file whose size changes while it is read is read again from the start in one piece.
Result<Bytes> read_file_in_pieces(const std::filesystem::path& path);

// True when the path itself (not a link's target) is a regular file; any failure is false.
bool is_regular_no_follow(const std::filesystem::path& path);
// True when the path itself is a symbolic link; any failure is false.
bool is_symbolic_link(const std::filesystem::path& path);

// The files of a history folder are outside input: a link there could send a write to any file the
// user may change, and a FIFO or a device would stall a reader (holding the lock) for ever. These
// open them only as regular files and never through a link in the last component; anything else is
// an error naming the path ("is a symbolic link", "not a regular file", or the system's text).

// Opens an existing regular file for reading. The open itself never waits.
Result<UniqueFd> open_regular_file(const std::filesystem::path& path);

// Reads a whole regular file opened by open_regular_file.
Result<Bytes> read_regular_file(const std::filesystem::path& path);

// Removes whatever stands under the name (a leftover, a link, a second name of another file) and
// creates a new, empty file there for writing, exclusively, so no other file is ever written
// through it.
IoResult<UniqueFd> create_fresh_file(const std::filesystem::path& path, mode_t mode = 0666);

// Opens a regular file for reading and appending, creating it when it is missing.
Result<UniqueFd> open_for_append(const std::filesystem::path& path);

}  // namespace ptm

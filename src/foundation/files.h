#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "foundation/bytes.h"
#include "foundation/result.h"

namespace ptm {

// Writes all bytes to an open file, retrying short and interrupted writes.
std::optional<IoError> write_all_fd(int fd, ByteView bytes);

// Creates or truncates the file, writes all bytes and flushes them to disk.
Status write_file_synced(const std::filesystem::path& path, ByteView bytes);

// The temporary file beside `dest` that write_atomic uses: the extension replaced by "tmp".
std::filesystem::path atomic_temp_path(const std::filesystem::path& dest);

// Readers see the old or the new content, never a partial file. The temporary file stays after a
// failure and is reused by the next write.
Status write_atomic(const std::filesystem::path& dest, ByteView bytes);

// Like write_atomic through "{dest}.ptmtmp", which is removed again when the write fails.
Status write_atomic_sidecar(const std::filesystem::path& dest, ByteView bytes);

// One rename attempt with replace-existing; nothing on success, else the error.
using RenameFn = std::function<std::optional<IoError>(const std::filesystem::path&, const std::filesystem::path&)>;
std::optional<IoError> platform_rename(const std::filesystem::path& from, const std::filesystem::path& to);

// Retries for about a second while the rename is refused as busy or denied; returns the last error.
std::optional<IoError> rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to,
                                         const RenameFn& rename = platform_rename);

// Joins a repository-relative path onto `base`, refusing anything that could leave it.
Result<std::filesystem::path> safe_join(const std::filesystem::path& base, std::string_view rel);

// Bytes available to this user on the volume holding `folder`; nothing when unknown.
std::optional<uint64_t> free_disk_space(const std::filesystem::path& folder);

// Flushes a folder's entries (after a rename into it).
void sync_folder(const std::filesystem::path& folder);

// Reads a whole file.
Result<Bytes> read_file(const std::filesystem::path& path);

}  // namespace ptm

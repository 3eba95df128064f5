#pragma once

// A backup is one ZIP archive: per artwork the artwork file as "{dir}/{relpath}" and every file of its
// repository folder as "{dir}/.ptm/{folder}/{rel}", artworks in the order given, then MANIFEST.json
// listing them. It is written to "{dest}.partial", read back whole and only then renamed onto the
// destination, so the destination only ever receives a complete archive whose bytes are there.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"
#include "kra/zip_writer.h"

namespace ptm {

inline constexpr std::string_view kBackupManifestName = "MANIFEST.json";
inline constexpr std::string_view kBackupPartialSuffix = ".partial";
inline constexpr std::string_view kNothingBackedUp = "nothing could be backed up";

enum class BackupCompression { Stored, Deflate };

// Stored objects and chain shards are compressed already; everything else of a history is small text.
BackupCompression backup_compression_for(std::string_view rel);

// The artwork's folder in a backup: the name its repository folder gets under a store root, which
// tells apart artworks of one name in different folders.
std::string backup_dir_name(const std::filesystem::path& artwork);

// Writes the artworks and their histories into one archive at `dest`, replacing a file there, and
// returns the artworks passed over (untracked, busy or not lockable, or failing to copy), as given.
// A repeated artwork is backed up once and not listed. Fails, leaving neither `dest` changed nor a
// working file, when nothing could be backed up or the archive cannot be written or verified.
Result<std::vector<std::string>> export_backup(std::span<const std::filesystem::path> artworks,
                                               const std::filesystem::path& dest);

// Copies one file into a new archive entry (ZIP64 from the start when it is larger than 2^32 - 2
// bytes). A source that fails after its entry was begun leaves that entry in the archive.
Status add_file_to_backup(ZipWriter& writer, std::string_view name, const std::filesystem::path& source,
                          BackupCompression compression);

// Reopens a finished archive: the entry count must be `expected`, every entry must read back to its
// recorded size and CRC-32, and MANIFEST.json must parse.
Status verify_backup(const std::filesystem::path& archive, uint64_t expected);

// CorruptKra "unreadable backup manifest: {message}".
CoreError backup_manifest_error(std::string_view json_message);

}  // namespace ptm

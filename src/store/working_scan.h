#pragma once

// Has the tracked document changed since the repository last recorded it? The scan answers
// without opening the file when it can: by size and time older than index.json, or by the digest
// cached in worktree.json.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/result.h"
#include "records/file_status.h"
#include "store/repository.h"

namespace ptm {

// Scans with contents hand over the bytes of files up to this size; larger ones are hashed only.
inline constexpr uint64_t kScanContentMaxBytes = 536870912;

// A working file whose leftover "{file}.ptmtmp" is older than this was abandoned by its writer.
inline constexpr int64_t kLeftoverTempAgeNanos = int64_t{3600} * 1000000000;

// One change of the working folder.
struct FileChange {
  std::string path;    // repository-relative, the DocMeta's relpath
  FileStatus status = FileStatus::Modified;  // Modified, Unsaved (never saved) or Deleted (saved but gone)
  std::string hash;    // the working file's ContentHash when the scan read it, else empty
  std::optional<Bytes> contents;  // only when asked for, and only up to kScanContentMaxBytes
  uint64_t size = 0;   // from the file system; 0 for Deleted
  uint64_t mtime = 0;  // last write, nanoseconds since 1970; 0 for Deleted
  bool partial = false;  // never set by the scan

  bool operator==(const FileChange&) const = default;
};

// The one working file a repository looks after is its document, named by the relpath of doc.json:
// a single file name in the artwork's folder, as creation wrote it. Any other path a history might
// name (another file beside the artwork, one in a folder below it or behind a link) comes from a
// damaged or forged history, and no working file is ever read, written or deleted for it.
bool tracks_path(const Repository& repo, std::string_view rel);

// Every file of the version is the tracked document.
bool names_tracked_paths(const Repository& repo, const Commit& version);

// The full path of the tracked working file `rel`; UnsafePath with `rel` for every other path.
Result<std::filesystem::path> working_file_path(const Repository& repo, std::string_view rel);

// What a scan saw of the working file: whether anything stood there and, if so, its size,
// last-write time and identity on disk. An operation that decided from a scan checks the file
// against this again just before it replaces or deletes it, so that an artist's save landing in
// between (a program's atomic save gives the file a new inode) is never painted over.
struct SeenFile {
  bool present = false;
  uint64_t size = 0;
  int64_t mtime = 0;  // nanoseconds since 1970, negative before it
  uint64_t device = 0;
  uint64_t inode = 0;

  bool operator==(const SeenFile&) const = default;
};

// The file at `path` as it stands now; not present when it cannot be inspected.
SeenFile see_file(const std::filesystem::path& path);

// The tracked document's change, if any (an empty list or one entry). With `with_content` every
// file to compare is read and hashed here and its bytes handed over, and the digest cache is
// neither used nor written. Also removes the document's leftover "{file}.ptmtmp" once it is older
// than an hour. Fails with UnsafePath for a relpath that is no single file name (tracks_path), and
// with the I/O error when the file cannot be inspected for any reason but its absence, or cannot
// be read when it must be hashed.
Result<std::vector<FileChange>> scan_working_tree(const Repository& repo, bool with_content);
// The same, also giving what the scan saw of the file.
Result<std::vector<FileChange>> scan_working_tree(const Repository& repo, bool with_content, SeenFile& seen);

// scan_working_tree without contents, each change as its path and status letter.
Result<std::vector<std::pair<std::string, std::string>>> load_index_status(const Repository& repo);
Result<std::vector<std::pair<std::string, std::string>>> load_index_status(const Repository& repo, SeenFile& seen);

}  // namespace ptm

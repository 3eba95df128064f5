#pragma once

// Has the tracked document changed since the repository last recorded it? The scan answers
// without opening the file when it can: by size and time older than index.json, or by the digest
// cached in worktree.json.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/result.h"
#include "store/repository.h"

namespace ptm {

// Scans with contents hand over the bytes of files up to this size; larger ones are hashed only.
inline constexpr uint64_t kScanContentMaxBytes = 536870912;

// A working file whose leftover "{file}.ptmtmp" is older than this was abandoned by its writer.
inline constexpr int64_t kLeftoverTempAgeNanos = int64_t{3600} * 1000000000;

// One change of the working folder.
struct FileChange {
  std::string path;    // repository-relative, the DocMeta's relpath
  std::string status;  // "M" changed, "U" never saved, "D" saved but gone
  std::string hash;    // the working file's ContentHash when the scan read it, else empty
  std::optional<Bytes> contents;  // only when asked for, and only up to kScanContentMaxBytes
  uint64_t size = 0;   // from the file system; 0 for "D"
  uint64_t mtime = 0;  // last write, nanoseconds since 1970; 0 for "D"
  bool partial = false;  // never set by the scan

  bool operator==(const FileChange&) const = default;
};

// The tracked document's change, if any (an empty list or one entry). With `with_content` every
// file to compare is read and hashed here and its bytes handed over, and the digest cache is
// neither used nor written. Also removes the document's leftover "{file}.ptmtmp" once it is older
// than an hour. Fails with UnsafePath for a bad relpath, and with the I/O error when the file
// cannot be inspected for any reason but its absence, or cannot be read when it must be hashed.
Result<std::vector<FileChange>> scan_working_tree(const Repository& repo, bool with_content);

// scan_working_tree without contents, each change as its path and status.
Result<std::vector<std::pair<std::string, std::string>>> load_index_status(const Repository& repo);

}  // namespace ptm

#pragma once

// Streaming a new version of a file through "{file}.ptmtmp": for documents too large to build in
// memory first, which write_atomic_sidecar needs.

#include <filesystem>
#include <functional>

#include "foundation/content_hash.h"
#include "foundation/files.h"
#include "foundation/result.h"

namespace ptm {

// Creates "{target}.ptmtmp" afresh (whatever stands there, a link included, is removed first, and
// the new file is never opened through a link), lets `fill` write into its descriptor, flushes it,
// hashes it and renames it over the target. Returns the hash of the file now at the target. Errors:
// map_io_error with the temporary path for creating and flushing, with the target for the rename
// (the environment's, retried while busy);
// `fill`'s own. On every failure the temporary file is removed and the target left as it was.
Result<ContentHash> write_via_sidecar(const std::filesystem::path& target, const std::function<Status(int fd)>& fill,
                                      const Env& env = default_env());

}  // namespace ptm

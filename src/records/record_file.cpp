/*
 * Holds the parts of record file handling that do not depend on the record type. The header's
 * templates build on them and pass the type in as a reader function where it matters.
 */
#include "records/record_file.h"

#include "foundation/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/unique_fd.h"
#include "foundation/utf8.h"

namespace ptm {

namespace fs = std::filesystem;

bool is_plain_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

fs::path bak_path(const fs::path& path) {
  fs::path out = path;
  out += ".bak";
  return out;
}

CoreError corrupt_file_error(const fs::path& path, const JsonError& error) {
  return CoreError(CoreError::CorruptIndex, display_path(path) + ": " + error.text());
}

Status write_file_in_place(const fs::path& path, ByteView bytes) {
  auto fd = create_fresh_file(path, 0644);
  if (!fd) return map_io_error(path, std::move(fd).error());
  if (auto st = write_all_fd(fd->get(), bytes); !st) return map_io_error(path, std::move(st).error());
  // Closing can report a write error that the writes did not, so its result counts too.
  if (fd->close() != 0) return map_io_error(path, IoError::from_last_errno());
  return {};
}

void refresh_bak_copy(const fs::path& path, bool (*reads_back)(std::string_view)) {
  auto bytes = read_regular_file(path);
  // The bytes checked here are the very ones copied, so a main file changing in between cannot put
  // unchecked content into the copy.
  if (!bytes || !reads_back(as_text(*bytes))) return;
  (void)write_file_in_place(bak_path(path), *bytes);
}

}  // namespace ptm

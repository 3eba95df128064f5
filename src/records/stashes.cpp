/*
 * Keeps a repository's set-aside work in its stashes.json: load_stashes tells "none yet" apart
 * from "could not be read", and save_stashes writes the whole list back unless it is handed a
 * damage note.
 */
#include "records/stashes.h"

#include <sys/stat.h>

#include <cerrno>

#include "records/record_file.h"

namespace ptm {

namespace fs = std::filesystem;

Status write_stashes(const fs::path& path, const Stashes& list) { return save_record_file_with_bak(path, list); }

Result<Stashes> read_stashes(const fs::path& path) { return read_record_file<Stashes>(path); }

Result<Stashes> load_stashes(const fs::path& repo_dir) {
  const fs::path path = repo_dir / "stashes.json";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a file that is not there means "nothing set aside".
    if (errno == ENOENT || errno == ENOTDIR) return Stashes{};
    return map_io_error(path, IoError::from_last_errno());
  }
  // A link to a regular file gets past this test, since stat follows it.
  if (!S_ISREG(st.st_mode)) return Stashes{};
  return read_record_file_or_bak<Stashes>(path);
}

Status save_stashes(const fs::path& repo_dir, const std::optional<std::string>& note, const Stashes& list) {
  if (note) return CoreError(CoreError::HistoryDamaged, *note);
  return write_stashes(repo_dir / "stashes.json", list);
}

}  // namespace ptm

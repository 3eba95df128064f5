/*
 * Adds one JSON line per call to ops.log and cuts an oversized file down by whole lines.
 * append_ops_log looks at the size first and, at the limit, has trim_ops_log rewrite the file;
 * then it serialises the entry, appends it and flushes it to disk. The first step that fails ends
 * the call with its error, so a failed trim also means no new line.
 */
#include "records/ops_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "foundation/files.h"
#include "foundation/time_text.h"
#include "foundation/unique_fd.h"
#include "foundation/utf8.h"
#include "records/record_file.h"

namespace ptm {

namespace fs = std::filesystem;

namespace {

// Keeps the newer half of the lines (the larger half for an odd count).
Status trim_ops_log(const fs::path& path) {
  auto bytes = read_regular_file(path);
  if (!bytes) return std::move(bytes).error();
  const std::string_view text = as_text(*bytes);
  if (!is_valid_utf8(text)) return map_io_error(path, IoError::other("the log is not valid UTF-8 text"));
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // A last line without a line feed ends at the text's end; pos then passes the size and the
    // loop stops.
    const size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    pos = end + 1;
  }
  std::string kept;
  // Five lines start at index 2 and keep three; a single line starts at 0 and stays, however long.
  for (size_t i = lines.size() / 2; i < lines.size(); ++i) {
    if (i > lines.size() / 2) kept += '\n';
    kept += lines[i];
  }
  // Ends the last kept line, so the next append starts a line of its own.
  if (!kept.empty()) kept += '\n';
  return write_atomic_sidecar(path, as_bytes(kept));
}

}  // namespace

Status append_ops_log(const fs::path& repo_dir, std::string_view branch, std::string_view op,
                      std::optional<std::string> tip_before, std::optional<std::string> tip_after,
                      std::string detail) {
  const fs::path path = repo_dir / "ops.log";
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) >= kOpsLogTrimBytes) {
    if (auto trimmed = trim_ops_log(path); !trimmed) return trimmed;
  }
  const int64_t now = unix_millis_now();
  // A clock set before 1970 gives 0, not the huge value an unsigned cast would make.
  const OpsLogEntry entry{now > 0 ? static_cast<uint64_t>(now) : 0, std::string(op), std::string(branch),
                          std::move(tip_before), std::move(tip_after), std::move(detail)};
  auto line = record_json(entry);
  if (!line) return std::move(line).error();
  *line += '\n';
  auto opened = open_for_append(path);
  if (!opened) return std::move(opened).error();
  UniqueFd fd = std::move(*opened);
  if (auto st = write_all_fd(fd.get(), as_bytes(*line)); !st) return map_io_error(path, std::move(st).error());
  if (::fsync(fd.get()) != 0) return map_io_error(path, IoError::from_last_errno());
  if (fd.close() != 0) return map_io_error(path, IoError::from_last_errno());
  return {};
}

}  // namespace ptm

#include "records/commit_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include "foundation/files.h"
#include "foundation/time_text.h"
#include "foundation/unique_fd.h"
#include "records/record_file.h"

namespace ptm {

namespace fs = std::filesystem;

namespace {

bool blank_line(std::string_view line) {
  for (const char c : line)
    if (c != ' ' && c != '\t' && c != '\f' && c != '\r') return false;
  return true;
}

bool exists_any(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The error of a failed copy names the copy, whichever side failed.
CoreError copy_error(const CoreError& error, const fs::path& copy) {
  if (error.is(CoreError::PermissionDenied)) return CoreError(CoreError::PermissionDenied, copy);
  if (error.io_error()) return map_io_error(copy, *error.io_error());
  return error;
}

Status rewrite_log(const fs::path& log, const std::vector<Commit>& commits) {
  fs::path dated = log;
  dated += "." + file_stamp() + ".bak";
  if (is_regular_no_follow(log) && !exists_any(dated)) {
    auto old = read_regular_file(log);
    if (!old) return copy_error(old.error(), dated);
    if (auto st = write_file_synced(dated, *old); !st) {
      // A partial copy would stand in for the old log at the next try within this second.
      ::unlink(dated.c_str());
      return st;
    }
  }
  auto bytes = commits_to_jsonl(commits);
  if (!bytes) return std::move(bytes).error();
  return write_atomic(log, as_bytes(*bytes));
}

Status append_log(const fs::path& log, std::span<const Commit> fresh) {
  auto bytes = commits_to_jsonl(fresh);
  if (!bytes) return std::move(bytes).error();
  auto opened = open_for_append(log);
  if (!opened) return std::move(opened).error();
  UniqueFd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return map_io_error(log, IoError::from_last_errno());
  const off_t before = st.st_size;
  // A last line without its line feed (a write cut short after the record) must not swallow
  // the first new record.
  std::string_view data = *bytes;
  std::string fresh_line;
  if (before > 0) {
    char last = '\n';
    if (::pread(fd.get(), &last, 1, before - 1) == 1 && last != '\n') {
      fresh_line = "\n" + *bytes;
      data = fresh_line;
    }
  }
  IoStatus written = write_all_fd(fd.get(), as_bytes(data));
  if (written && ::fsync(fd.get()) != 0) written = IoError::from_last_errno();
  if (!written) {
    // Cut the log back so a partial record cannot run into the next append; the count on disk
    // stays, so the same commits are appended again by the next save.
    if (::ftruncate(fd.get(), before) == 0) ::fsync(fd.get());
    return map_io_error(log, std::move(written).error());
  }
  if (fd.close() != 0) return map_io_error(log, IoError::from_last_errno());
  return {};
}

}  // namespace

CommitLogRead parse_commits_log(std::string_view bytes, const std::function<bool(const Commit&)>& accept) {
  CommitLogRead out;
  uint64_t line_no = 0;
  uint64_t last_read = 0;
  uint64_t last_unparsed = 0;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t nl = bytes.find('\n', pos);
    if (nl == std::string_view::npos) nl = bytes.size();
    const std::string_view line = bytes.substr(pos, nl - pos);
    pos = nl + 1;
    ++line_no;
    if (blank_line(line)) continue;
    last_read = line_no;
    auto commit = parse_commit(line);
    if (!commit) last_unparsed = line_no;
    if (commit && (!accept || accept(*commit))) out.commits.push_back(std::move(*commit));
    else out.unreadable_lines.push_back(line_no);
  }
  if (last_unparsed != 0 && last_unparsed == last_read) {
    out.unreadable_lines.pop_back();
    out.torn_tail = true;
  }
  return out;
}

Status save_commits_log(const fs::path& repo_dir, const std::vector<Commit>& commits, CommitLogState& state) {
  const fs::path log = repo_dir / "commits.log";
  const uint64_t n = commits.size();
  if (state.history_rewritten) {
    if (auto st = rewrite_log(log, commits); !st) return st;
    state = CommitLogState{n, false, false};
    return {};
  }
  if (n <= state.commits_on_disk) return {};
  const auto fresh = std::span<const Commit>(commits).subspan(static_cast<size_t>(state.commits_on_disk));
  if (auto st = append_log(log, fresh); !st) return st;
  state.commits_on_disk = n;
  return {};
}

}  // namespace ptm

#include "store/working_scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "foundation/content_hash.h"
#include "foundation/files.h"
#include "foundation/time_text.h"
#include "records/record_file.h"

namespace ptm {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCacheFile = "worktree.json";

// Nanoseconds since 1970; none for a time before it.
std::optional<uint64_t> nanos_since_1970(const struct timespec& t) {
  if (t.tv_sec < 0) return std::nullopt;
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

uint64_t file_time(const struct stat& st) { return nanos_since_1970(st.st_mtim).value_or(0); }

uint64_t index_time(const fs::path& repo_dir) {
  struct stat st {};
  if (::stat((repo_dir / "index.json").c_str(), &st) != 0) return 0;
  return file_time(st);
}

// An interrupted write of the working file leaves "{file}.ptmtmp". Only after an hour without
// writes is it taken for abandoned: another process may be writing through it right now.
void remove_abandoned_temp(const fs::path& file) {
  fs::path temp = file;
  temp += ".ptmtmp";
  struct stat st {};
  if (::lstat(temp.c_str(), &st) != 0) return;
  const int64_t written = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (unix_nanos_now() - written > kLeftoverTempAgeNanos) ::unlink(temp.c_str());
}

// The cached digest when it still describes this very file: same path, size and time, and the
// file last written before the cache was.
std::optional<std::string> trusted_cached_hash(const fs::path& repo_dir, const std::string& rel, uint64_t size,
                                               uint64_t mtime) {
  const fs::path path = repo_dir / kCacheFile;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  auto bytes = read_regular_file(path);
  if (!bytes) return std::nullopt;
  auto cached = parse_json<Worktree>(as_text(*bytes));
  if (!cached) return std::nullopt;
  const std::optional<uint64_t> cache_time = nanos_since_1970(st.st_mtim);
  const bool trusted = cached->rel == rel && !(size == 0 && mtime == 0) && cached->size == size &&
                       cached->mtime == mtime && cache_time && mtime < *cache_time;
  if (!trusted) return std::nullopt;
  return std::move(cached->hash);
}

// Replaces worktree.json through a temporary file of this process; a failure only leaves the cache
// as it was. Writers within the process take turns, so the file never mixes two records.
void write_digest_cache(const fs::path& repo_dir, const Worktree& record) {
  static std::mutex writers;
  const std::string json = to_json(record);
  const fs::path path = repo_dir / kCacheFile;
  const fs::path temp = repo_dir / (std::string(kCacheFile) + "." + std::to_string(::getpid()) + ".tmp");
  std::lock_guard lock(writers);
  if (!write_file_in_place(temp, as_bytes(json)) || !rename_with_retry(temp, path)) ::unlink(temp.c_str());
}

struct Hashed {
  std::string hash;
  std::optional<Bytes> contents;
};

Result<Hashed> hash_file(const fs::path& file, uint64_t size, bool with_content) {
  if (!with_content || size > kScanContentMaxBytes) {
    // Streamed, so a large document never sits in memory only to be hashed.
    auto hash = file_content_hash(file);
    if (!hash) return std::move(hash).error();
    return Hashed{std::move(*hash), std::nullopt};
  }
  auto bytes = read_file(file);
  if (!bytes) return std::move(bytes).error();
  Hashed out{content_hash(*bytes), std::nullopt};
  if (bytes->size() <= kScanContentMaxBytes) out.contents = std::move(*bytes);
  return out;
}

SeenFile seen_in(const struct stat& st) {
  return SeenFile{true, static_cast<uint64_t>(st.st_size),
                  static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                  static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace

bool tracks_path(const Repository& repo, std::string_view rel) {
  // Creation names the document by its file name alone, so a relpath with a separator did not
  // come from there; safe_join refuses the rest (".", "..", drive letters, NUL).
  const std::string& tracked = repo.doc_meta().relpath;
  return rel == tracked && tracked.find_first_of("/\\") == std::string::npos &&
         safe_join(repo.work_dir(), tracked).ok();
}

bool names_tracked_paths(const Repository& repo, const Commit& version) {
  return std::all_of(version.files.begin(), version.files.end(),
                     [&](const CommittedFile& file) { return tracks_path(repo, file.path); });
}

Result<fs::path> working_file_path(const Repository& repo, std::string_view rel) {
  if (!tracks_path(repo, rel)) return CoreError(CoreError::UnsafePath, std::string(rel));
  return safe_join(repo.work_dir(), rel);
}

SeenFile see_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return seen_in(st);
}

Result<std::vector<FileChange>> scan_working_tree(const Repository& repo, bool with_content) {
  SeenFile seen;
  return scan_working_tree(repo, with_content, seen);
}

Result<std::vector<FileChange>> scan_working_tree(const Repository& repo, bool with_content, SeenFile& seen) {
  seen = SeenFile{};
  const uint64_t indexed_at = index_time(repo.repo_dir());
  const std::string& rel = repo.doc_meta().relpath;
  auto joined = working_file_path(repo, rel);
  if (!joined) return std::move(joined).error();
  const fs::path& file = *joined;
  remove_abandoned_temp(file);

  const auto found = repo.index().files.find(rel);
  const TrackedFile* entry = found == repo.index().files.end() ? nullptr : &found->second;
  std::vector<FileChange> changes;
  const auto report = [&](FileStatus status, uint64_t size, uint64_t mtime, std::string hash = {},
                          std::optional<Bytes> contents = std::nullopt) {
    changes.push_back(FileChange{rel, status, std::move(hash), std::move(contents), size, mtime, false});
    // Moved out: a copy would duplicate the document's bytes the scan hands to a saving caller.
    return std::move(changes);
  };

  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    const IoError error = IoError::from_last_errno();
    // Only a file that is truly not there counts as deleted; any other failure (no access, an
    // unreachable folder) would otherwise let the next save record the painting as removed.
    if (!error.not_found()) return map_io_error(file, error);
    if (entry) return report(FileStatus::Deleted, 0, 0);
    return changes;
  }
  seen = seen_in(st);
  if (!S_ISREG(st.st_mode)) {
    if (entry) return report(FileStatus::Deleted, 0, 0);
    return changes;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t mtime = file_time(st);

  if (!entry) {
    if (!with_content) return report(FileStatus::Unsaved, size, mtime);
  } else {
    const bool quick_match = size == entry->size && mtime == entry->mtime && !(size == 0 && mtime == 0) &&
                             mtime < indexed_at;
    if (quick_match) {
      if (!entry->partial) return changes;
      if (!with_content) return report(FileStatus::Modified, size, mtime);
    } else if (!with_content) {
      if (auto cached = trusted_cached_hash(repo.repo_dir(), rel, size, mtime)) {
        if (*cached != entry->hash) return report(FileStatus::Modified, size, mtime);
        return changes;
      }
    }
  }

  auto hashed = hash_file(file, size, with_content);
  if (!hashed) return std::move(hashed).error();
  if (!with_content) write_digest_cache(repo.repo_dir(), Worktree{rel, size, mtime, hashed->hash});
  if (!entry) return report(FileStatus::Unsaved, size, mtime, std::move(hashed->hash), std::move(hashed->contents));
  if (hashed->hash != entry->hash)
    return report(FileStatus::Modified, size, mtime, std::move(hashed->hash), std::move(hashed->contents));
  return changes;
}

Result<std::vector<std::pair<std::string, std::string>>> load_index_status(const Repository& repo) {
  SeenFile seen;
  return load_index_status(repo, seen);
}

Result<std::vector<std::pair<std::string, std::string>>> load_index_status(const Repository& repo, SeenFile& seen) {
  auto changes = scan_working_tree(repo, false, seen);
  if (!changes) return std::move(changes).error();
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(changes->size());
  for (FileChange& change : *changes) out.emplace_back(std::move(change.path), status_letter(change.status));
  return out;
}

}  // namespace ptm

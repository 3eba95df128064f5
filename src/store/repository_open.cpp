/*
 * Creates an artwork's repository folder and opens existing ones, either with the whole commit log
 * or without it. Creation checks the artwork and the store root first, then makes the folders and
 * writes the record files one by one, stopping at the first failure. Both openers locate the
 * repository, read the branch table and pass it to assemble, which reads the remaining records and
 * builds the handle. Only the full opener then parses the log and fills in the commits, the log
 * state and perhaps a note. A handle that leaves here with a note can be read, but save_repository
 * refuses it.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "foundation/files.h"
#include "foundation/time_text.h"
#include "foundation/utf8.h"
#include "records/commit_log.h"
#include "records/store_root.h"
#include "store/repository.h"
#include "store/working_scan.h"

namespace ptm {

namespace fs = std::filesystem;

namespace {

// Lower-cases byte by byte, so "Cat.KRA" passes while "cat-autosave.kra" is refused despite its
// ending.
bool is_kra_document_name(const fs::path& artwork) {
  std::string text = lossy_utf8(artwork.string());
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.ends_with(".kra") && !text.ends_with("-autosave.kra");
}

// Uses lstat, so a symbolic link counts as existing even when its target is gone.
bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A folder that already exists is no error, which lets a repeated creation pass over what an
// earlier attempt left.
IoStatus make_folders(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return IoError::from_errno(ec.value());
  return {};
}

}  // namespace

std::optional<std::string> unreadable_lines_note(const std::vector<uint64_t>& lines) {
  if (lines.empty()) return std::nullopt;
  if (lines.size() == 1) return "commits.log line " + std::to_string(lines.front()) + " is unreadable";
  std::string list;
  for (const uint64_t n : lines) {
    if (!list.empty()) list += ", ";
    list += std::to_string(n);
  }
  return "commits.log lines " + list + " are unreadable";
}

Status create_repository(const fs::path& artwork) {
  if (!is_kra_document_name(artwork)) return CoreError(CoreError::NotKraDocument, artwork);
  // Exactly a regular file: a folder or a symbolic link is not an artwork.
  if (!is_regular_no_follow(artwork)) return CoreError(CoreError::NotTracked, artwork);
  if (auto st = store_root_is_usable(); !st) return st;
  const fs::path repo_dir = repo_dir_for(artwork);
  // Tests config.json rather than the folder, so the remains of an interrupted creation do not
  // count as tracked.
  if (exists_no_follow(repo_dir / "config.json")) return CoreError(CoreError::AlreadyTracked, artwork);
  if (auto st = ensure_store_root_reachable(); !st) return st;

  const fs::path parent = repo_dir.parent_path();
  if (!parent.empty()) {
    if (auto st = make_folders(parent); !st) return map_io_error(parent, std::move(st).error());
    if (!store_root()) mark_history_folder(parent);
  }
  // Also creates repo_dir itself, as the parent of these. A failure is reported against repo_dir,
  // not the subfolder.
  for (const char* folder : {"objects", "cache", "chains"}) {
    if (auto st = make_folders(repo_dir / folder); !st) return map_io_error(repo_dir, std::move(st).error());
  }

  auto relpath = doc_relpath(artwork);
  if (!relpath) return std::move(relpath).error();
  const DocMeta meta{*relpath, *relpath, utc_now_text()};
  if (auto st = write_doc_meta(repo_dir / "doc.json", meta); !st) return st;
  if (auto st = write_index(repo_dir / "index.json", Index{}); !st) return st;
  if (auto st = write_atomic(repo_dir / "commits.log", ByteView{}); !st) return st;
  if (auto st = write_branches(repo_dir / "branches.json", default_branches()); !st) return st;
  // Readers take config.json for the sign that a repository exists, so it comes last: until it is
  // there, the folder is no repository and creating again simply writes everything anew.
  return write_config(repo_dir / "config.json", default_config());
}

Result<Repository> load_repository(const fs::path& artwork) {
  auto location = locate_repository(artwork);
  if (!location) return std::move(location).error();
  auto bytes = read_regular_file(location->repo_dir / "commits.log");
  if (!bytes) return std::move(bytes).error();
  auto branches = read_branches(location->repo_dir / "branches.json");
  if (!branches) return std::move(branches).error();
  // Moves the paths out of location, so both reads above must come first. Parsing has to wait
  // until after this call, because its check needs the handle's doc_meta and work_dir.
  auto repo = Repository::assemble(std::move(location->work_dir), std::move(location->repo_dir),
                                   std::move(*branches), std::nullopt);
  if (!repo) return std::move(repo).error();

  // A version naming any path but the tracked document is damage, read like an unreadable line:
  // the handle keeps a note and so can write no working file, and the check reports the line.
  CommitLogRead log =
      parse_commits_log(as_text(*bytes), [&](const Commit& c) { return names_tracked_paths(*repo, c); });
  // Counts only the versions that parsed. A torn tail sets history_rewritten but, unlike
  // rewrite_history, leaves branches_first alone, as no version is being removed on purpose.
  repo->log_.commits_on_disk = log.commits.size();
  repo->log_.history_rewritten = log.torn_tail;
  repo->records_.commits = std::move(log.commits);
  repo->records_.note = unreadable_lines_note(log.unreadable_lines);
  return repo;
}

// commits() stays empty here even when the log holds versions, so callers must not take that for
// an empty history.
Result<Repository> open_without_history(const fs::path& artwork) {
  auto location = locate_repository(artwork);
  if (!location) return std::move(location).error();
  auto branches = read_branches(location->repo_dir / "branches.json");
  if (!branches) return std::move(branches).error();
  return Repository::assemble(std::move(location->work_dir), std::move(location->repo_dir), std::move(*branches),
                              std::string(kWithoutHistoryNote));
}

Result<Repository> Repository::assemble(fs::path work_dir, fs::path repo_dir, Branches branches,
                                        std::optional<std::string> note) {
  auto meta = read_doc_meta(repo_dir);
  if (!meta) return std::move(meta).error();
  auto config = read_config(repo_dir / "config.json");
  if (!config) return std::move(config).error();
  auto index = load_index(repo_dir);
  if (!index) return std::move(index).error();
  auto stashes = load_stashes(repo_dir);
  if (!stashes) return std::move(stashes).error();

  // repo_dir is moved from here, so every read that needs it stands above.
  Repository repo(std::move(repo_dir));
  repo.records_ = Records{.work_dir = std::move(work_dir),
                          .doc_meta = std::move(*meta),
                          .commits = {},
                          .branches = std::move(branches),
                          .stashes = std::move(*stashes),
                          .note = std::move(note),
                          .config = *config,
                          .index = std::move(*index)};
  return repo;
}

}  // namespace ptm

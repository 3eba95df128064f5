/*
 * Moves the working folder from one stored version state to another, file by file. switch_worktree
 * runs its checks first, has state_difference pick the entries to write, passes each to
 * update_version_file and then deletes the paths the new state lacks. An update tries to reuse the
 * old document on disk before it falls back to a whole rebuild. The writes need a SeenFile such as
 * require_clean_worktree returns, so a scan has to come before them.
 */
#include "versions/worktree_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "documents/kra_rebuild.h"
#include "documents/kra_update.h"
#include "documents/manifest_cache.h"
#include "foundation/sidecar_write.h"
#include "foundation/unique_fd.h"
#include "kra/zip_writer.h"
#include "store/working_scan.h"

namespace ptm {

namespace fs = std::filesystem;

namespace {

// The working file rewritten from the old version into the new one, reusing what they share.
Result<ContentHash> rewrite_between_versions(Repository& repo, const CommittedFile& new_entry,
                                             const CommittedFile& old_entry, const fs::path& target,
                                             const SeenFile& seen) {
  // Both entries must have content, since the optionals are dereferenced below without a test;
  // update_version_file sees to that. The descriptor is only lent to the update and stays open
  // until the write is over.
  UniqueFd source(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source) return map_io_error(target, IoError::from_last_errno());
  return write_unless_changed(repo.env(), target, seen, [&](const Env& guarded) {
    return write_via_sidecar(
        target,
        [&](int fd) {
          FileZipSink sink(fd);
          return update_kra_between_versions(repo, new_entry.path, *new_entry.content, *old_entry.content,
                                             source.get(), sink);
        },
        guarded);
  });
}

// Compares optionals: two entries without content count as equal, one with and one without as
// different. Status and size play no part.
bool same_content(const CommittedFile& a, const CommittedFile& b) { return a.content == b.content; }

}  // namespace

Result<ContentHash> write_version_file(Repository& repo, const CommittedFile& entry, const fs::path& target,
                                       const SeenFile& seen) {
  if (!entry.content) return CoreError(CoreError::FileNotTracked, entry.path + " (no content)");
  return write_unless_changed(repo.env(), target, seen, [&](const Env& guarded) {
    return restore_kra_atomically(target, repo, entry.path, *entry.content, guarded);
  });
}

Result<ContentHash> update_version_file(Repository& repo, const CommittedFile& new_entry,
                                        const std::optional<CommittedFile>& old_entry, const fs::path& target,
                                        const SeenFile& seen) {
  if (new_entry.content && old_entry && old_entry->content) {
    // Any other failure here only costs the time spent: the whole write below gives the same
    // document. A working file changed since the scan would stop that write too.
    auto hash = rewrite_between_versions(repo, new_entry, *old_entry, target, seen);
    if (hash || hash.error().is(CoreError::UnsavedChanges)) return hash;
  }
  return write_version_file(repo, new_entry, target, seen);
}

Status require_tracked_paths(const Repository& repo, const VersionState& state) {
  for (const auto& [path, entry] : state) {
    if (!tracks_path(repo, path)) return CoreError(CoreError::UnsafePath, path);
  }
  return {};
}

// Paths found only in `from` are not reported; switch_worktree looks for those itself. With from
// {a:1, b:2} and to {a:1, b:3, c:4}, b and c are listed and their sizes summed. The pointers lead
// into `to`, which must outlive the result unchanged.
StateDifference state_difference(const VersionState& from, const VersionState& to) {
  StateDifference out;
  for (const auto& [path, entry] : to) {
    const auto old = from.find(path);
    if (old != from.end() && same_content(old->second, entry)) continue;
    out.to_write.push_back(&entry);
    out.bytes_needed += entry.original_size;
  }
  return out;
}

Status require_free_space(const Env& env, const fs::path& folder, uint64_t needed) {
  const std::optional<uint64_t> available = env.free_space(folder);
  // An unknown amount of free space passes, and so does an exact fit: with 100 bytes free, a need
  // of 100 is accepted and 101 refused.
  if (available && *available < needed) return CoreError::insufficient_disk_space(needed, *available);
  return {};
}

Status switch_worktree(Repository& repo, const VersionState& from, const VersionState& to, const SeenFile& seen) {
  if (repo.note()) return CoreError(CoreError::HistoryDamaged, *repo.note());
  // `from` is checked too, because its paths are the ones deleted at the end.
  if (auto st = require_tracked_paths(repo, from); !st) return st;
  if (auto st = require_tracked_paths(repo, to); !st) return st;
  const StateDifference difference = state_difference(from, to);
  if (auto st = require_free_space(repo.env(), repo.work_dir(), difference.bytes_needed); !st) return st;
  // Named so that it lasts until the function returns and covers the reads in the loop below.
  const VerifyScope verified(repo.objects(), true);

  for (const CommittedFile* entry : difference.to_write) {
    auto target = working_file_path(repo, entry->path);
    if (!target) return std::move(target).error();
    if (auto st = create_parent_folders(*target); !st) return st;
    const auto old = from.find(entry->path);
    auto hash = update_version_file(repo, *entry, old == from.end() ? std::nullopt : std::optional(old->second),
                                    *target, seen);
    if (!hash) return std::move(hash).error();
    // The index follows each file as it is written, so a failure at a later path leaves the
    // entries of finished files up to date.
    repo.edit_index().files.insert_or_assign(entry->path,
                                             tracked_after_write(*target, std::move(*hash), entry->is_kra));
  }
  // Deletions come after all the writes, so a failed write leaves the files of dropped paths in
  // place.
  for (const auto& [path, entry] : from) {
    if (to.contains(path)) continue;
    auto target = working_file_path(repo, path);
    if (!target) return std::move(target).error();
    if (auto st = delete_working_file(*target, seen); !st) return st;
    repo.edit_index().files.erase(path);
  }
  return {};
}

Result<Bytes> build_version_kra(Repository& repo, const CommittedFile& entry) {
  if (!entry.content) return CoreError(CoreError::FileNotTracked, entry.path + " (no content)");
  auto manifest = load_manifest(repo, entry.path, *entry.content);
  if (!manifest) return std::move(manifest).error();
  return write_kra_filtered(repo, entry.path, (*manifest)->entries, [](std::string_view) { return true; });
}

Result<SeenFile> require_clean_worktree(const Repository& repo) {
  SeenFile seen;
  // The scan fills `seen` as it goes; it is handed out only when no change was found.
  auto changes = load_index_status(repo, seen);
  if (!changes) return std::move(changes).error();
  if (!changes->empty()) return CoreError(CoreError::UnsavedChanges);
  return seen;
}

}  // namespace ptm

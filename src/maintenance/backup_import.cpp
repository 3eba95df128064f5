#include "maintenance/backup_import.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <set>
#include <system_error>

#include "foundation/core_error.h"
#include "foundation/files.h"
#include "foundation/sidecar_write.h"
#include "foundation/time_text.h"
#include "foundation/utf8.h"
#include "maintenance/backup_reading.h"
#include "records/history_removal.h"
#include "records/repo_lock.h"
#include "records/repo_records.h"
#include "records/store_root.h"
#include "store/repository.h"

namespace ptm {

namespace fs = std::filesystem;

namespace {

// More moved-aside copies of one stamp than anybody makes by hand.
constexpr int kMaxAsideCounter = 1000;

enum class Kind { Missing, Link, Folder, Other };

Kind kind_at(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Kind::Missing;
  if (S_ISLNK(st.st_mode)) return Kind::Link;
  return S_ISDIR(st.st_mode) ? Kind::Folder : Kind::Other;
}

bool regular_file_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void remove_quietly(const fs::path& path) { (void)remove_tree(path); }

using AsideName = std::function<fs::path(int)>;

// Gives `from` the first free name of `name_for(1)`, `name_for(2)`, ... through `attempt`, which
// never replaces what stands at a name: an earlier moved-aside copy of the same second stays.
Result<fs::path> first_free_name(const fs::path& from, const AsideName& name_for,
                                 const std::function<IoStatus(const fs::path&)>& attempt) {
  for (int n = 1; n <= kMaxAsideCounter; ++n) {
    const fs::path to = name_for(n);
    auto done = attempt(to);
    if (done) return to;
    const int code = done.error().os_code();
    if (code != EEXIST && code != ENOTEMPTY) return map_io_error(from, std::move(done).error());
  }
  return map_io_error(from, IoError::from_errno(EEXIST));
}

Result<fs::path> move_aside(const fs::path& from, const AsideName& name_for) {
  return first_free_name(from, name_for, [&](const fs::path& to) { return rename_no_replace_with_retry(from, to); });
}

// Where the old artwork went: a second name of the file still standing in its place (a hard link),
// or, on a file system without hard links, the file itself moved away.
struct ArtworkAside {
  fs::path path;
  bool linked = false;
};

// The old artwork gets its moved-aside name while it still stands in its place, so that the new one,
// renamed over it, takes the place in one step: whenever the process ends, the place holds a whole
// artwork, the old or the restored one. Without hard links the artwork is moved aside, and its place
// is empty until the new one is written.
Result<ArtworkAside> keep_artwork_aside(const fs::path& artwork, const AsideName& name_for) {
  bool linked = true;
  auto name = first_free_name(artwork, name_for, [&](const fs::path& to) -> IoStatus {
    if (linked) {
      if (::link(artwork.c_str(), to.c_str()) == 0) return {};
      const int code = errno;
      if (code != EPERM && code != EOPNOTSUPP && code != EMLINK) return IoError::from_errno(code);
      linked = false;
    }
    return rename_no_replace_with_retry(artwork, to);
  });
  if (!name) return std::move(name).error();
  return ArtworkAside{*name, linked};
}

// File systems that cannot swap two names in one step.
bool cannot_swap(const IoError& error) {
  return error.os_code() == EINVAL || error.os_code() == ENOSYS || error.os_code() == EOPNOTSUPP;
}

std::string counter_text(int n) { return n == 1 ? std::string() : "-" + std::to_string(n); }

// A leftover unpacking folder goes with everything in it; a link there is removed itself.
Status clear_leftover(const fs::path& path) {
  switch (kind_at(path)) {
    case Kind::Missing:
      return {};
    case Kind::Link:
      if (::unlink(path.c_str()) != 0) return map_io_error(path, IoError::from_last_errno());
      return {};
    case Kind::Folder:
      return remove_tree(path);
    case Kind::Other:
      break;
  }
  return map_io_error(path, IoError::from_errno(ENOTDIR));
}

Status write_entry_to(KraMember& member, int fd, const fs::path& target) {
  return stream_backup_entry(member, [&](ByteView piece) -> Status {
    if (auto written = write_all_fd(fd, piece); !written) return map_io_error(target, std::move(written).error());
    return {};
  });
}

// What one item has done so far, so a failure can undo it and say where things went.
struct ItemState {
  fs::path artwork;                     // P
  fs::path repo_dir;                    // R
  fs::path restoring;                   // T
  std::optional<fs::path> old_history;  // H
  std::optional<fs::path> old_artwork;  // A
  bool artwork_linked = false;          // A is a second name of the file still at P
};

class ItemImport {
 public:
  ItemImport(KraArchive& archive, const BackupEntry& entry, const ImportItem& item)
      : archive_(archive), entry_(entry), item_(item) {}

  ImportResult run() {
    auto st = steps();
    if (st) return success_;
    ImportResult failed = failure(st.error());
    failed.replaced_artwork = state_.old_artwork ? std::optional(display_path(*state_.old_artwork)) : std::nullopt;
    failed.replaced_history = state_.old_history ? std::optional(display_path(*state_.old_history)) : std::nullopt;
    return failed;
  }

 private:
  ImportResult failure(const CoreError& error) const {
    auto joined = safe_join(item_.dest_dir, entry_.relpath);
    const fs::path path = joined ? *joined : fs::path();
    return import_error_result(entry_.dir, joined ? display_path(path) : std::string(),
                               display_path(repo_dir_for(path)), core_error_message(error));
  }

  // Puts the unpacked history in the place of the one there, which gets the first free moved-aside
  // name. The unpacked history takes that name first and the two then swap names in one step, so
  // that the place holds a whole history, the old or the restored one, whenever the process ends
  // (and a history under a moved-aside name is kept, one under the unpacking name is not). Where
  // the file system cannot swap, the old history moves aside and the restored one follows into the
  // place.
  Status put_history_in_place(const AsideName& name_for) {
    auto aside = move_aside(state_.restoring, name_for);
    if (!aside) return std::move(aside).error();
    auto swapped = exchange_paths(*aside, state_.repo_dir);
    if (swapped) {
      state_.old_history = *aside;
      return {};
    }
    if (!rename_no_replace_with_retry(*aside, state_.restoring)) remove_quietly(*aside);
    if (!cannot_swap(swapped.error())) return map_io_error(state_.repo_dir, std::move(swapped).error());
    auto moved = move_aside(state_.repo_dir, name_for);
    if (!moved) return std::move(moved).error();
    state_.old_history = *moved;
    if (auto renamed = rename_no_replace_with_retry(state_.restoring, state_.repo_dir); !renamed) {
      if (put_back_replaced_history(state_.repo_dir, state_.old_history)) state_.old_history.reset();
      return map_io_error(state_.repo_dir, std::move(renamed).error());
    }
    return {};
  }

  // Undoes the artwork's move: its second name goes, or the moved file comes back.
  void put_back_artwork() {
    if (!state_.old_artwork) return;
    const bool back = state_.artwork_linked ? ::unlink(state_.old_artwork->c_str()) == 0
                                            : rename_with_retry(*state_.old_artwork, state_.artwork).ok();
    if (back) state_.old_artwork.reset();
  }

  // Undoes the history's move: the restored one goes, the old one comes back under its name.
  void roll_back_history() {
    remove_quietly(state_.repo_dir);
    if (put_back_replaced_history(state_.repo_dir, state_.old_history)) state_.old_history.reset();
  }

  Status steps() {
    if (auto problem = backup_entry_problem(entry_)) return std::move(*problem);
    // A restore never lands relative to whatever folder the program happens to run in.
    if (item_.dest_dir.empty() || !fs::path(item_.dest_dir).is_absolute()) {
      return CoreError::io(IoError::other("the folder to restore into must be a full path: \"" +
                                          lossy_utf8(item_.dest_dir) + "\""));
    }
    auto joined = safe_join(item_.dest_dir, entry_.relpath);
    if (!joined) return std::move(joined).error();
    state_.artwork = *joined;
    if (auto st = ensure_store_root_reachable(); !st) return st;
    const auto artwork_index = archive_.find_member(entry_.dir + "/" + entry_.relpath);
    if (!artwork_index) return kra_archive_error(kArchiveEntryNotFound);

    const fs::path dest_dir(item_.dest_dir);
    std::error_code ec;
    fs::create_directories(dest_dir, ec);
    if (ec) return map_io_error(dest_dir, IoError::from_errno(ec.value()));
    state_.repo_dir = repo_dir_for(state_.artwork);
    if (state_.repo_dir.has_parent_path()) {
      const fs::path parent = state_.repo_dir.parent_path();
      fs::create_directories(parent, ec);
      if (ec) return map_io_error(parent, IoError::from_errno(ec.value()));
      if (!store_root()) mark_history_folder(parent);
    }
    state_.restoring = path_with_suffix(state_.repo_dir, kRestoringSuffix);
    if (auto st = clear_leftover(state_.restoring); !st) return st;
    if (auto st = extract_backup_history(archive_, entry_.dir + "/.ptm/", state_.restoring, entry_.relpath); !st) {
      remove_quietly(state_.restoring);
      return st;
    }
    const std::string stamp = file_stamp();

    // Held from the probe until the restored history stands in the old one's place, so no writer
    // goes on writing into a history that is being moved aside.
    std::optional<RepoLock> lock;
    if (kind_at(state_.repo_dir) != Kind::Missing) {
      if (is_tracked(state_.artwork)) {
        auto taken = acquire_repo_lock(state_.artwork, lock_holder::kRestoringBackup);
        if (!taken) {
          remove_quietly(state_.restoring);
          return std::move(taken).error();
        }
        lock.emplace(std::move(*taken));
      }
      const auto name_for = [&](int n) {
        return path_with_suffix(state_.repo_dir, std::string(kReplacedInfix) + stamp + counter_text(n));
      };
      if (auto st = put_history_in_place(name_for); !st) {
        remove_quietly(state_.restoring);
        return st;
      }
    } else if (auto renamed = rename_no_replace_with_retry(state_.restoring, state_.repo_dir); !renamed) {
      remove_quietly(state_.restoring);
      return map_io_error(state_.repo_dir, std::move(renamed).error());
    }
    lock.reset();

    if (regular_file_at(state_.artwork)) {
      auto kept = keep_artwork_aside(state_.artwork, [&](int n) {
        return replaced_artwork_path(state_.artwork, stamp + counter_text(n));
      });
      if (!kept) {
        roll_back_history();
        return std::move(kept).error();
      }
      state_.old_artwork = kept->path;
      state_.artwork_linked = kept->linked;
    }
    auto member = archive_.open_member(*artwork_index);
    auto written = member ? write_via_sidecar(state_.artwork,
                                              [&](int fd) { return write_entry_to(*member, fd, state_.artwork); })
                          : Result<ContentHash>(std::move(member).error());
    if (!written) {
      put_back_artwork();
      roll_back_history();
      return std::move(written).error();
    }

    // From here the restored files stay, whatever the check says.
    auto repo = load_repository(state_.artwork);
    if (!repo) return std::move(repo).error();
    auto report = verify_history(*repo, false);
    if (!report) return std::move(report).error();
    success_.dir = entry_.dir;
    success_.path = display_path(state_.artwork);
    success_.name = entry_.relpath;
    success_.store = display_path(state_.repo_dir);
    success_.problems = problem_texts(report->problems);
    success_.replaced_artwork =
        state_.old_artwork ? std::optional(display_path(*state_.old_artwork)) : std::nullopt;
    success_.replaced_history =
        state_.old_history ? std::optional(display_path(*state_.old_history)) : std::nullopt;
    return {};
  }

  KraArchive& archive_;
  const BackupEntry& entry_;
  const ImportItem& item_;
  ItemState state_;
  ImportResult success_;
};

}  // namespace

Result<std::vector<ImportResult>> import_backup(const fs::path& archive_path, std::span<const ImportItem> items) {
  auto manifest = load_backup_manifest(archive_path);
  if (!manifest) return std::move(manifest).error();
  auto archive = open_backup_archive(archive_path);
  if (!archive) return std::move(archive).error();
  std::vector<ImportResult> results;
  results.reserve(items.size());
  for (const ImportItem& item : items) {
    const BackupEntry* entry = find_backup_entry(*manifest, item.dir);
    if (!entry) {
      results.push_back(import_error_result(item.dir, "", "", std::string(kNotInThisBackup)));
      continue;
    }
    results.push_back(ItemImport(*archive, *entry, item).run());
  }
  return results;
}

Status extract_backup_history(KraArchive& archive, std::string_view prefix, const fs::path& target,
                              std::string_view expected_relpath) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return map_io_error(target, IoError::from_errno(ec.value()));
  std::set<fs::path> written;
  for (uint64_t i = 0; i < archive.member_count(); ++i) {
    auto info = archive.member_info(i);
    if (!info) return std::move(info).error();
    const std::string_view name = info->name;
    if (!name.starts_with(prefix) || info->is_directory()) continue;
    const std::string_view rest = name.substr(prefix.size());
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) continue;
    const std::string_view rel = rest.substr(slash + 1);
    if (rel.empty() || rel.ends_with('/') || is_transient_repo_file(rel)) continue;

    auto member = archive.open_member(i);
    if (!member) return std::move(member).error();
    auto joined = safe_join(target, rel);
    if (!joined) return std::move(joined).error();
    const fs::path file = joined->lexically_normal();
    if (!written.insert(file).second) {
      return CoreError(CoreError::CorruptKra, "backup holds the file \"" + lossy_utf8(rel) + "\" twice");
    }
    const fs::path parent = file.parent_path();
    fs::create_directories(parent, ec);
    if (ec) return map_io_error(parent, IoError::from_errno(ec.value()));
    auto created = create_fresh_file(file);
    if (!created) return map_io_error(file, std::move(created).error());
    UniqueFd fd = std::move(*created);
    if (auto st = write_entry_to(*member, fd.get(), file); !st) return st;
    if (fd.close() != 0) return map_io_error(file, IoError::from_last_errno());
  }
  auto meta = read_doc_meta(target);
  if (!meta) return std::move(meta).error();
  if (meta->relpath != expected_relpath) {
    return CoreError(CoreError::CorruptIndex, "backup is inconsistent: its history is for " + meta->relpath +
                                                  ", but the archive holds " + std::string(expected_relpath));
  }
  return {};
}

ImportResult import_error_result(std::string dir, std::string path, std::string store, std::string error) {
  ImportResult r;
  r.dir = std::move(dir);
  r.name = display_path(fs::path(path).filename());
  r.path = std::move(path);
  r.store = std::move(store);
  r.error = std::move(error);
  return r;
}

fs::path replaced_artwork_path(const fs::path& artwork, std::string_view stamp) {
  const std::string stem = artwork.stem().native();
  return artwork.parent_path() / (stem + std::string(kReplacedInfix) + std::string(stamp) + ".kra");
}

fs::path path_with_suffix(const fs::path& path, std::string_view suffix) {
  return fs::path(path.native() + std::string(suffix));
}

bool put_back_replaced_history(const fs::path& repo_dir, const std::optional<fs::path>& moved) {
  if (!moved) return true;
  return rename_with_retry(*moved, repo_dir).ok();
}

std::vector<std::string> problem_texts(std::span<const CheckProblem> problems) {
  std::vector<std::string> out;
  out.reserve(problems.size());
  for (const CheckProblem& p : problems) out.push_back(p.kind + ": " + p.detail);
  return out;
}

}  // namespace ptm

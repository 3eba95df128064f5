#pragma once

// Where an artwork's repository lives: beside it in a ".ptm" folder, or under the store root
// that the user chose (kept in storeRoot.json in the application-data folder).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/result.h"

namespace ptm {

struct RepoLocation {
  std::filesystem::path work_dir;  // the artwork's folder as the caller wrote it; "." when it has none
  std::filesystem::path repo_dir;  // as repo_dir_for gives it
};

// The user's application-data folder: $LOCALAPPDATA when set, else $XDG_DATA_HOME, else
// ~/.local/share; none when none of them is known.
std::optional<std::filesystem::path> app_data_dir();

// "{app data}/com.tovrik.pentimo/storeRoot.json"; none without an application-data folder.
std::optional<std::filesystem::path> store_root_file();

// The store root in force, read once per process and again after each save_store_root. A
// missing, unreadable or odd settings file means no store root; this never fails.
std::optional<std::filesystem::path> store_root();

// Writes the setting ("{}" without a root) and makes the next store_root read it again. A root that
// is not a full path is refused as store_root_is_usable words it, and nothing is written.
Status save_store_root(const std::optional<std::filesystem::path>& root);

// Nothing when `root` can hold histories: a full path naming an existing folder in which this process
// can create a file. Otherwise the refusal, naming the folder. save_store_root does not ask this (a
// root that has gone is a state the operations report); whoever takes a new root from the user does.
Status check_store_root_folder(const std::filesystem::path& root);

// HistoryUnreachable when a store root is in force but is not an existing folder; before that, the
// refusal of a store root that is not a full path (see store_root_is_usable).
Status ensure_store_root_reachable();

// The artwork path in the one form that every repository operation is given, made once where a
// request comes in (the ptm program, the desktop commands): absolute, lexically normal, and, when it
// names a symbolic link, the file that the link leads to. The history found or created is then that
// of the file itself, whatever text named it, and writing the artwork updates that file while the
// link stays as it is. An empty path stays empty.
std::filesystem::path resolve_artwork_path(const std::filesystem::path& given);

// Nothing when no store root is in force or it is a full path. A relative store root would be taken
// from each program's own working folder and so name a different folder for every run: it is
// refused, naming it, wherever a history is looked for, locked or created.
Status store_root_is_usable();

// The repository folder's name for an artwork: a slug of its stem and the start of the digest
// of `key_prefix` followed by the file name.
std::string repo_folder_name(const std::filesystem::path& artwork, std::string_view key_prefix);

// The repository folder for an artwork; consults nothing on disk but the store root.
std::filesystem::path repo_dir_for(const std::filesystem::path& artwork);

// The repository of an artwork when its config.json is a plain file; else HistoryUnreachable
// (store root in force but gone) or NotTracked.
Result<RepoLocation> locate_repository(const std::filesystem::path& artwork);

// True exactly when locate_repository would find the repository.
bool is_tracked(const std::filesystem::path& artwork);

// The artwork's file name with "/" for every backslash; UnsafePath when the path has no file name.
Result<std::string> doc_relpath(const std::filesystem::path& artwork);

// Puts the explanatory README.txt into a ".ptm" folder unless one is there. Never fails; the
// leading dot already hides the folder here.
void mark_history_folder(const std::filesystem::path& folder);

// Files of a repository folder that backups leave out (caches, locks, temporaries).
bool is_transient_repo_file(std::string_view rel);

}  // namespace ptm

#pragma once

#include <filesystem>

#include "foundation/result.h"

namespace ptm {

// The desktop's trash, in the freedesktop.org layout, from which the user can bring an entry back: the
// entries sit in files/ and each has a record {name}.trashinfo in info/ saying where it came from and when.

// One trash folder, ready to take entries.
struct TrashPlace {
  std::filesystem::path dir;
  // The top folder of the volume whose trash this is: its records name paths from there. Empty for the
  // home trash, whose records hold absolute paths.
  std::filesystem::path top_dir;
};

// The trash of the volume mounted at `top_dir`: .Trash/{uid} when .Trash is a sticky folder and not a link
// (one folder per user, which an administrator set up), else .Trash-{uid}. Either is created when missing
// and refused when it is a link or belongs to another user.
Result<TrashPlace> volume_trash(const std::filesystem::path& top_dir);

// Writes the record of `path` (absolute, with its folders resolved) and renames it into the trash under a
// name that neither files/ nor info/ holds yet. The record is created exclusively first, so that two
// processes trashing at once never share a name; it is removed again when the rename fails.
Status move_into_trash(const TrashPlace& place, const std::filesystem::path& path);

// Moves a file or folder (a link itself, never its target) to the trash: the home trash
// ($XDG_DATA_HOME/Trash, by default ~/.local/share/Trash) when it lies on the same file system, else the
// trash of its own volume. Only ever one rename, never a copy: fails when no trash on its file system
// can take it.
Status move_to_trash(const std::filesystem::path& path);

}  // namespace ptm

#pragma once

// Folder listings as upkeep reads them: each entry with the kind, size and last-write time of the
// entry itself. Links are never followed, so a link to a folder is listed as a link and no walk
// built on these listings can leave the tree it was given or loop through a link.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ptm {

struct ListedEntry {
  std::filesystem::path path;
  std::string name;          // the entry's file name as raw bytes
  bool readable = false;     // false when the entry's metadata could not be read
  bool is_folder = false;    // a real folder, not a link to one
  uint64_t size = 0;
  int64_t mtime_nanos = 0;   // since 1970
};

// The entries of one folder in listing order; none when the folder cannot be listed.
std::optional<std::vector<ListedEntry>> list_folder(const std::filesystem::path& folder);

// Walks the tree below `root` depth first and hands every entry that is not a folder to `visit`;
// the folder `skip` (compared as a path) and what lies below it are left out. Folders and entries
// that cannot be read are passed over.
void walk_files(const std::filesystem::path& root, const std::filesystem::path& skip,
                const std::function<void(const ListedEntry&)>& visit);

// True when the name's extension is exactly `ext` ("pack", "tmp"): a dot that is not the first
// character, followed by exactly that text.
bool has_extension(const std::string& name, std::string_view ext);

}  // namespace ptm

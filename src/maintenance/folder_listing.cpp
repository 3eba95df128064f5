/*
 * Reads folders one level at a time with lstat, and builds the tree walk on those single listings
 * with its own stack of folders still to read.
 */
#include "maintenance/folder_listing.h"

#include <sys/stat.h>

#include <system_error>

namespace ptm {

std::optional<std::vector<ListedEntry>> list_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<ListedEntry> out;
  // Only a failure to open the folder gives none; an error part way ends the loop and returns the
  // entries read so far.
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    ListedEntry entry;
    entry.path = it->path();
    entry.name = entry.path.filename().string();
    struct stat st {};
    if (::lstat(entry.path.c_str(), &st) == 0) {
      entry.readable = true;
      entry.is_folder = S_ISDIR(st.st_mode);
      entry.size = static_cast<uint64_t>(st.st_size);
      entry.mtime_nanos = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

void walk_files(const std::filesystem::path& root, const std::filesystem::path& skip,
                const std::function<void(const ListedEntry&)>& visit) {
  // An explicit stack keeps deep trees off the call stack; subfolders are taken last listed first.
  std::vector<std::filesystem::path> stack{root};
  while (!stack.empty()) {
    const std::filesystem::path folder = std::move(stack.back());
    stack.pop_back();
    const auto listed = list_folder(folder);
    if (!listed) continue;
    for (const ListedEntry& entry : *listed) {
      if (!entry.is_folder) visit(entry);
      else if (skip.empty() || entry.path != skip) stack.push_back(entry.path);
    }
  }
}

bool has_extension(const std::string& name, std::string_view ext) {
  const size_t dot = name.rfind('.');
  // "a.b.pack" has extension "pack", since the last dot counts; ".pack" has none, since its dot
  // comes first.
  return dot != std::string::npos && dot != 0 && std::string_view(name).substr(dot + 1) == ext;
}

}  // namespace ptm

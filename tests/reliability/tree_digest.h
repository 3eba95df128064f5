#pragma once

// A digest of a folder tree: every entry by its relative path with its kind and, for files, the
// hash of its bytes. Two digests compare equal exactly when the trees are byte for byte the same.

#include <filesystem>
#include <map>
#include <string>

#include "foundation/content_hash.h"
#include "support/test_support.h"

namespace ptm::test {

using TreeDigest = std::map<std::string, std::string>;  // relative path -> "dir", "link:..." or the hash

// The lock file and its holder note are rewritten by every writer, even one that then refuses, and
// carry nothing of the history; they are left out.
inline bool is_lock_file(const std::filesystem::path& path) { return path.filename().string().rfind("ptm.lock", 0) == 0; }

inline TreeDigest digest_tree(const std::filesystem::path& root, bool skip_lock_files = true) {
  TreeDigest out;
  std::error_code ec;
  if (!std::filesystem::exists(root, ec)) return out;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    const std::filesystem::path& path = it->path();
    if (skip_lock_files && is_lock_file(path)) continue;
    const std::string rel = std::filesystem::relative(path, root).generic_string();
    if (it->is_symlink()) out[rel] = "link:" + std::filesystem::read_symlink(path).string();
    else if (it->is_directory()) out[rel] = "dir";
    else out[rel] = content_hash(read_all(path));
  }
  return out;
}

// What differs between two digests, one line per path; empty when they are equal.
inline std::string tree_difference(const TreeDigest& before, const TreeDigest& after) {
  std::string out;
  for (const auto& [path, value] : before) {
    auto it = after.find(path);
    if (it == after.end()) out += "removed: " + path + "\n";
    else if (it->second != value) out += "changed: " + path + "\n";
  }
  for (const auto& [path, value] : after)
    if (!before.count(path)) out += "added: " + path + "\n";
  return out;
}

}  // namespace ptm::test

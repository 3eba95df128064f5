#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "foundation/content_hash.h"
#include "maintenance/pack_consolidation.h"
#include "store/pack_file.h"
#include "support/test_support.h"

namespace ptm::test {

namespace fs = std::filesystem;

// A stored file name that no version records.
inline std::string unknown_name(int n) { return content_hash(as_bytes("unknown " + std::to_string(n))) + ".full"; }

// One pack of these entries in the objects folder; returns its path.
inline fs::path make_pack(const fs::path& objects, const std::vector<std::pair<std::string, Bytes>>& entries) {
  std::vector<PackItem> items;
  for (const auto& [name, bytes] : entries) items.push_back({name, bytes});
  PackIndexCache cache;
  EXPECT_TRUE(write_pack(cache, objects, items));
  return cache.pack_index(objects)->at(entries.front().first).pack->path;
}

// A pack of one entry whose file is exactly `size` bytes.
inline fs::path pack_of_size(const fs::path& objects, const std::string& name, uint64_t size) {
  uint64_t body = size - 100;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const fs::path scratch = objects.parent_path() / "scratch-objects";
    const fs::path p = make_pack(scratch, {{name, Bytes(body, 7)}});
    const uint64_t got = fs::file_size(p);
    fs::remove_all(scratch);
    if (got == size) return make_pack(objects, {{name, Bytes(body, 7)}});
    body = body + size - got;
  }
  ADD_FAILURE() << "no pack of " << size << " bytes";
  return {};
}

inline void set_mtime(const fs::path& p, std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Every file below the folder, as paths relative to it.
inline std::vector<std::string> files_below(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory()) out.push_back(it->path().lexically_relative(root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace ptm::test

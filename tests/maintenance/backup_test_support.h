#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "foundation/content_hash.h"
#include "foundation/cpu_pool.h"
#include "kra/kra_archive.h"
#include "kra/zip_writer.h"
#include "maintenance/backup_export.h"
#include "records/store_root.h"
#include "store/repository.h"
#include "support/scoped_env.h"
#include "support/test_support.h"
#include "versions/branch_ops.h"
#include "versions/commit.h"
#include "versions/stash.h"
#include "versions/versions_test_support.h"

namespace ptm::test {

namespace fs = std::filesystem;

using MemberList = std::vector<std::pair<std::string, Bytes>>;

// Writes members as an archive (deflated unless under objects/ or chains/); names may be anything.
// `before_last` may add members of its own before the last one.
inline void write_archive(const fs::path& path, const MemberList& members,
                          const std::function<void(ZipWriter&)>& before_last = {}) {
  MemoryZipSink sink;
  ZipWriter writer(sink);
  for (size_t i = 0; i < members.size(); ++i) {
    const auto& [name, bytes] = members[i];
    if (i + 1 == members.size() && before_last) before_last(writer);
    const bool stored = name.find("/objects/") != std::string::npos || name.find("/chains/") != std::string::npos;
    ASSERT_TRUE(writer.add_member(name, bytes, stored, kZipDefaultLevel)) << name;
  }
  ASSERT_TRUE(writer.finish());
  write_all(path, sink.bytes());
}

// The members of an archive in archive order.
inline MemberList member_list(const fs::path& path) {
  const Members m = members_of(path);
  MemberList out;
  for (const std::string& name : m.order) out.emplace_back(name, m.bytes.at(name));
  return out;
}

// A digest of everything below `root` (names, kinds, sizes, contents, link targets), leaving out
// `except` and what lies below it. Links are never followed.
inline std::string tree_digest(const fs::path& root, const fs::path& except) {
  std::string listing;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string rel = p.lexically_relative(root).string();
    if (!except.empty() && (p == except || rel.starts_with(except.lexically_relative(root).string() + "/"))) {
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    ::lstat(p.c_str(), &st);
    listing += rel + "|" + std::to_string(st.st_mode) + "|" + std::to_string(st.st_size) + "|";
    // Files too large to read whole in a test (the archives of the large-archive cases) count by
    // their size and last-write time.
    if (S_ISLNK(st.st_mode)) listing += fs::read_symlink(p).string();
    else if (S_ISREG(st.st_mode) && st.st_size > (off_t{64} << 20)) listing += std::to_string(mtime_nanos(p));
    else if (S_ISREG(st.st_mode)) listing += content_hash(read_all(p));
    listing += "\n";
  }
  return content_hash(as_bytes(listing));
}

// Histories of real saves, made through the project's own save path, with the application-data
// folder in a temporary folder and no store root unless a test sets one.
class BackupTest : public ::testing::Test {
 protected:
  BackupTest() : env_("LOCALAPPDATA", app_.path().c_str()) {}
  void SetUp() override { ASSERT_TRUE(save_store_root(std::nullopt)); }
  void TearDown() override { ASSERT_TRUE(save_store_root(std::nullopt)); }

  template <class F>
  auto in_pool(F&& body) {
    return cpu_pool()->run(std::forward<F>(body));
  }

  static void put(const fs::path& art, const fs::path& source) {
    fs::remove(art);
    write_all(art, read_all(source));
  }

  Repository load(const fs::path& art) {
    auto repo = load_repository(art);
    EXPECT_TRUE(repo) << core_error_message(repo.error());
    return repo ? std::move(*repo) : Repository(repo_dir_for(art));
  }

  // Saves the fixture as a version of the artwork; remembers which fixture each version holds.
  Commit save(const fs::path& art, int story_n, const std::string& message) {
    put(art, story(story_n));
    Repository repo = load(art);
    auto made = in_pool([&] { return commit_changes(repo, message, "Ada", std::nullopt, std::nullopt); });
    EXPECT_TRUE(made) << core_error_message(made.error());
    if (!made) return Commit{};
    saved_[made->id] = story(story_n);
    return *made;
  }

  // A tracked artwork with a first version only.
  fs::path small_artwork(const fs::path& folder, const std::string& name) {
    fs::create_directories(folder);
    const fs::path art = folder / name;
    put(art, story(1));
    EXPECT_TRUE(create_repository(art));
    save(art, 1, "Lineart");
    return art;
  }

  // Two lines of work, several versions and set-aside work.
  fs::path rich_artwork(const fs::path& folder, const std::string& name) {
    fs::create_directories(folder);
    const fs::path art = folder / name;
    put(art, story(1));
    EXPECT_TRUE(create_repository(art));
    save(art, 1, "Lineart and flats");
    save(art, 2, "Blue block");
    {
      Repository repo = load(art);
      EXPECT_TRUE(in_pool([&] { return start_branch(repo, "sketch", std::nullopt); }));
    }
    save(art, 3, "Sketch idea");
    {
      Repository repo = load(art);
      EXPECT_TRUE(in_pool([&] { return checkout_branch(repo, "main"); }));
    }
    save(art, 4, "Shading");
    put(art, story(5));
    {
      Repository repo = load(art);
      auto stash = in_pool([&] { return save_stash(repo, "try", "Ada", std::nullopt); });
      EXPECT_TRUE(stash) << core_error_message(stash.error());
    }
    return art;
  }

  Result<std::vector<std::string>> export_of(const std::vector<fs::path>& arts, const fs::path& dest) {
    return export_backup(arts, dest);
  }

  TempDir app_;
  ScopedEnv env_;
  TempDir tmp_;
  std::map<std::string, fs::path> saved_;  // version id -> the fixture it holds
};

}  // namespace ptm::test

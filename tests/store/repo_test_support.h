#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "records/store_root.h"
#include "store/repository.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace ptm::test {

// A tracked copy of a real document in a fresh work folder, with the application-data folder in a
// temporary folder and no store root.
class RepoTest : public ::testing::Test {
 protected:
  RepoTest() : env_("LOCALAPPDATA", app_.path().c_str()) {}
  void SetUp() override {
    ASSERT_TRUE(save_store_root(std::nullopt));
    art_ = work_ / "cat.kra";
    std::filesystem::copy_file(fixture("basic-rgba8.kra"), art_);
  }
  // Leaves the store-root cache unloaded, so no later test sees this test's root.
  void TearDown() override { ASSERT_TRUE(save_store_root(std::nullopt)); }

  std::filesystem::path repo_dir() const { return repo_dir_for(art_); }
  std::filesystem::path file(const std::string& name) const { return repo_dir() / name; }

  void create() { ASSERT_TRUE(create_repository(art_)); }
  Repository load() {
    auto repo = load_repository(art_);
    if (!repo) {
      ADD_FAILURE() << core_error_message(repo.error());
      return Repository(repo_dir());
    }
    return std::move(*repo);
  }

  TempDir app_;
  ScopedEnv env_;
  TempDir work_;
  std::filesystem::path art_;
};

// Makes a write of `dest` through its temporary file fail: a folder stands where the file goes.
inline void block_temp_of(const std::filesystem::path& temp) { std::filesystem::create_directories(temp); }

// Sets a file's last-write time, in nanoseconds since 1970 (negative: before it).
inline void set_mtime(const std::filesystem::path& path, int64_t nanos) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  int64_t sec = nanos / 1000000000, ns = nanos % 1000000000;
  if (ns < 0) {
    ns += 1000000000;
    --sec;
  }
  times[1].tv_sec = sec;
  times[1].tv_nsec = ns;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

inline uint64_t mtime_nanos(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u + static_cast<uint64_t>(st.st_mtim.tv_nsec);
}

inline Commit make_commit(const std::string& id, const std::string& message) {
  Commit c;
  c.id = id;
  c.hash = std::string(64, 'a');
  c.message = message;
  c.author = "Ada";
  c.timestamp = "2024-05-01T09:30:00Z";
  c.branch = "main";
  return c;
}

}  // namespace ptm::test

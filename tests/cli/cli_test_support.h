#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "cli/ptm_run.h"
#include "foundation/repo_lock.h"
#include "store/repo_test_support.h"

namespace ptm::test {

// The story fixtures: six saves of one artwork, each a typical edit of the one before.
inline std::filesystem::path story(int n) { return fixture("sequence/story-v" + std::to_string(n) + ".kra"); }

// A copy of a real document in a fresh work folder, tracked through the core library (the program
// itself cannot start a history), and ptm runs on it. The child processes inherit the test's
// application-data folder, so they see no store root either.
class CliTest : public RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    create();
  }

  std::string art() const { return art_.string(); }

  // Replaces the working document by a fixture's bytes (the copies keep no read-only mode).
  void put(const std::filesystem::path& source) {
    std::filesystem::remove(art_);
    write_all(art_, read_all(source));
  }

  PtmRun ptm(const std::vector<std::string>& args) { return run_ptm(args); }

  // Saves the working document as a version and returns its id.
  std::string commit(const std::string& message) {
    const std::string json = ptm({"commit", "--repo", art(), "--message", message, "--author", "Ada"}).json();
    std::smatch m;
    const std::regex id(R"(^\{"id":"([0-9a-f]{12})",)");
    EXPECT_TRUE(std::regex_search(json, m, id)) << json;
    return m.size() > 1 ? m[1].str() : std::string();
  }

  // Puts a fixture in place and saves it.
  std::string save(const std::filesystem::path& source, const std::string& message) {
    put(source);
    return commit(message);
  }

  // The repository lock is free: this process can take it (and lets it go again at once).
  void expect_lock_free() {
    auto lock = acquire_repo_lock(art_, "testing");
    EXPECT_TRUE(lock) << core_error_message(lock.error());
  }
};

}  // namespace ptm::test

#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "cli/ptm_run.h"
#include "records/repo_lock.h"
#include "versions/versions_test_support.h"

namespace ptm::test {

// A copy of a real document in a fresh work folder, tracked through the core library (the program
// itself cannot start a history), and ptm runs on it. The child processes inherit the test's
// application-data folder, so they see no store root either.
class CliTest : public VersionsTest {
 protected:
  std::string art() const { return art_.string(); }

  PtmRun ptm(const std::vector<std::string>& args) { return run_ptm(args); }

  // Saves the working document as a version and returns its id.
  std::string commit(const std::string& message) {
    const std::string json = ptm({"commit", "--repo", art(), "--message", message, "--author", "Ada"}).json();
    std::smatch m;
    const std::regex id(R"re(^\{"id":"([0-9a-f]{12})",)re");
    EXPECT_TRUE(std::regex_search(json, m, id)) << json;
    return m.size() > 1 ? m[1].str() : std::string();
  }

  // Puts a fixture in place and saves it with ptm.
  std::string commit_from(const std::filesystem::path& source, const std::string& message) {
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

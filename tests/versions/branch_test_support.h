#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "versions/branch_ops.h"
#include "versions_test_support.h"

namespace ptm::test {

// A tracked artwork whose tests move between branches, each step on a freshly loaded handle.
class Branching : public VersionsTest {
 protected:
  Status start(Repository& repo, std::string_view name, std::optional<std::string> base = std::nullopt) {
    return in_pool([&] { return start_branch(repo, name, base); });
  }
  Status start_at(Repository& repo, std::string_view name, std::string_view id) {
    return in_pool([&] { return start_branch_at(repo, name, id); });
  }
  Status checkout(Repository& repo, std::string_view name) {
    return in_pool([&] { return checkout_branch(repo, name); });
  }
  // Starts a branch at the current tip on a freshly loaded handle.
  void branch(const std::string& name) {
    Repository repo = load();
    ASSERT_TRUE(start(repo, name)) << name;
  }
  void switch_to(const std::string& name) {
    Repository repo = load();
    const Status st = checkout(repo, name);
    ASSERT_TRUE(st) << name << ": " << core_error_message(st.error());
  }
  // Writes a branch entry straight into the table, as damage or an older program could leave it.
  void put_branch(const std::string& name, const std::string& tip) {
    Repository repo = load();
    repo.edit_branches().branches[name] = tip;
    ASSERT_TRUE(save_repository(repo));
  }
  // The repository files a quick branch start must leave alone.
  std::map<std::string, Bytes> files_besides_branches() const {
    std::map<std::string, Bytes> out;
    for (const char* name : {"index.json", "commits.log", "stashes.json", "worktree.json"}) {
      if (std::filesystem::exists(file(name))) out[name] = read_all(file(name));
    }
    out["work"] = read_all(art_);
    return out;
  }
};

}  // namespace ptm::test

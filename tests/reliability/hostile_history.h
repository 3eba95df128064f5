#pragma once

// Set-up shared by the tests that treat a history folder as outside input (links planted in it,
// FIFOs and devices in place of its files, artworks named by odd paths): a history with two lines of
// work, and the ptm program run from a chosen working folder within a time limit.

#include <filesystem>
#include <string>
#include <vector>

#include "reliability/reliability_support.h"
#include "versions/branch_ops.h"

namespace ptm::test {

// The files (not folders) of a repository folder, relative to it: all of them, and those that the
// version on "other" added or changed, so that a test can aim at pieces switching there must read.
struct HistoryFiles {
  std::vector<std::string> all;
  std::vector<std::string> touched_by_other;
};

// "main" holds story 1, "other" story 2; the working file is back on main.
inline HistoryFiles make_two_branches(Scene& scene) {
  scene.create(story(1));
  scene.commit("first");
  const Status branched = scene.with_repo([](Repository& repo) { return start_branch(repo, "other", std::nullopt); });
  EXPECT_TRUE(branched) << core_error_message(branched.error());
  const TreeDigest before = digest_tree(scene.repo_dir());
  scene.put(story(2));
  scene.commit("painted");
  const TreeDigest after = digest_tree(scene.repo_dir());
  const Status back = scene.with_repo([](Repository& repo) { return checkout_branch(repo, "main"); });
  EXPECT_TRUE(back) << core_error_message(back.error());
  HistoryFiles files;
  for (const auto& [rel, kind] : after) {
    if (kind == "dir") continue;
    files.all.push_back(rel);
    const auto was = before.find(rel);
    if (was == before.end() || was->second != kind) files.touched_by_other.push_back(rel);
  }
  return files;
}

// The first of `files` that `wanted` accepts; empty when none does.
inline std::string first_of(const std::vector<std::string>& files, bool (*wanted)(const std::string&)) {
  for (const std::string& rel : files)
    if (wanted(rel)) return rel;
  return {};
}

inline bool is_loose_object(const std::string& rel) {
  return rel.starts_with("objects/") && !rel.starts_with("objects/pack/");
}
inline bool is_pack_file(const std::string& rel) { return rel.starts_with("objects/pack/") && rel.ends_with(".pack"); }
inline bool is_chain_shard(const std::string& rel) { return rel.starts_with("chains/") && rel.ends_with(".bin"); }

inline constexpr std::string_view kObjectMissing = "stored object missing from objects/: ";

// Runs ptm with `folder` as its working folder; a run that outlasts `timeout` is killed, which the
// result shows.
inline ChildResult run_ptm_in(const std::filesystem::path& folder, const std::vector<std::string>& args,
                              std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
  std::vector<std::string> shell = {"-c", "cd \"$0\" && exec \"$@\"", folder.string(), ptm_program()};
  shell.insert(shell.end(), args.begin(), args.end());
  return ChildProcess("/bin/sh", shell).finish(timeout);
}

}  // namespace ptm::test

// A restore over an artwork that has a history, killed at the moments it takes over their places
// (the command driver runs the restore as the desktop does). Whenever it ends, the artwork's place
// holds a whole document, the old or the restored one; the history there loads and checks clean;
// the old artwork and the old history are kept whole, in their places or moved aside; and a restore
// run again finishes the work.

#include "reliability/reliability_support.h"

namespace ptm::test {
namespace {

namespace fs = std::filesystem;

// The "dir" of the first artwork in a backup, read from the driver's answer.
std::string first_backup_dir(const fs::path& archive) {
  const ChildResult run = run_driver("read_backup_manifest", "{\"archive\":" + json_string(archive.string()) + "}");
  const std::string key = "\"dir\":\"";
  const size_t at = run.out.find(key);
  if (at == std::string::npos) return {};
  const size_t from = at + key.size();
  return run.out.substr(from, run.out.find('"', from) - from);
}

// The entries of a folder whose names begin with `prefix`.
std::vector<fs::path> named(const fs::path& folder, const std::string& prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.path().filename().string().rfind(prefix, 0) == 0) out.push_back(entry.path());
  return out;
}

class RestoreCrashTest : public ReliabilityTest {};

TEST_F(RestoreCrashTest, KilledWhileTakingOverThePlacesLosesNothing) {
  if (!driver_has_command("import_repository_zip")) GTEST_SKIP() << "the command driver is not in this build";

  // The backup holds story 1 to 3; the place it is restored over holds story 1 and 2.
  Scene source(root_.path() / "source");
  source.create(story(1));
  for (int n = 1; n <= 3; ++n) {
    source.put(story(n));
    source.commit("story " + std::to_string(n));
  }
  const fs::path archive = root_.path() / "backup.zip";
  ASSERT_TRUE(driver_ok(run_driver("export_repositories_zip", "{\"paths\":[" + json_string(source.art_text()) +
                                                                  "],\"dest\":" + json_string(archive.string()) + "}")));
  const std::string dir = first_backup_dir(archive);
  ASSERT_FALSE(dir.empty());
  Scene base(root_.path() / "base");
  base.create(story(1));
  base.commit("story 1");
  base.put(story(2));
  base.commit("story 2");
  const Document old_doc = document_of(base.art());
  const Document new_doc = document_of(story(3));
  const TreeDigest old_history = digest_tree(base.repo_dir());

  // Each moment is the first sight of a name the restore makes on its way.
  const std::string history_name = base.repo_dir().filename().string();
  const std::vector<std::pair<std::string, std::function<bool(const Scene&)>>> moments = {
      {"the history is unpacked", [&](const Scene& s) { return fs::exists(s.repo_dir().string() + ".restoring"); }},
      {"a history takes a moved-aside name",
       [&](const Scene& s) { return !named(s.repo_dir().parent_path(), history_name + ".replaced-").empty(); }},
      {"the artwork takes a moved-aside name", [&](const Scene& s) { return !named(s.work(), "story.replaced-").empty(); }},
      {"the restored artwork is written", [&](const Scene& s) { return fs::exists(s.art().string() + ".ptmtmp"); }},
  };
  const std::string request_tail = "\"items\":[{\"dir\":" + json_string(dir) + ",\"destDir\":";
  int landed = 0, total = 0;
  for (int round = 0; round < rounds(2); ++round) {
    for (const auto& [moment, seen] : moments) {
      Scene scene(root_.path() / ("round-" + std::to_string(total)));
      copy_tree(base.work(), scene.work());
      const std::string where = "killed when " + moment + " (round " + std::to_string(round) + ")";
      const std::string args = "{\"archive\":" + json_string(archive.string()) + "," + request_tail +
                               json_string(scene.work().string()) + "}]}";
      ChildProcess restore(driver_program(), {}, driver_request("import_repository_zip", args));
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!seen(scene) && std::chrono::steady_clock::now() < give_up) {
      }
      const ChildResult run = restore.kill_after(std::chrono::microseconds(0));
      ++total;
      if (run.killed) ++landed;

      const Document now = document_of(scene.art());
      EXPECT_TRUE(now == old_doc || now == new_doc) << where << ": the artwork's place holds " << (now.fault.empty() ? "another document" : now.fault);
      const ChildResult check = run_ptm({"check", "--repo", scene.art_text(), "--scrub", "true"});
      EXPECT_TRUE(check.ok() && check.out.find("\"problems\":[]") != std::string::npos) << where << ": " << check.describe();
      bool history_kept = digest_tree(scene.repo_dir()) == old_history;
      for (const fs::path& aside : named(scene.repo_dir().parent_path(), history_name + ".replaced-"))
        history_kept |= digest_tree(aside) == old_history;
      EXPECT_TRUE(history_kept) << where << ": the old history is neither in its place nor moved aside whole";
      bool artwork_kept = now == old_doc;
      for (const fs::path& aside : named(scene.work(), "story.replaced-")) artwork_kept |= document_of(aside) == old_doc;
      EXPECT_TRUE(artwork_kept) << where << ": the old artwork is neither in its place nor moved aside";

      const ChildResult again = ChildProcess(driver_program(), {}, driver_request("import_repository_zip", args)).finish();
      EXPECT_TRUE(driver_ok(again) && again.out.find("\"error\":null") != std::string::npos) << where << ", then again: " << again.out;
      EXPECT_TRUE(document_of(scene.art()) == new_doc) << where << ", then again";
      fs::remove_all(scene.work());
    }
  }
  std::cout << "[ figures  ] restore: " << landed << " of " << total << " kills landed before it ended\n";
}

}  // namespace
}  // namespace ptm::test

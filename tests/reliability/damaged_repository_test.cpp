// A repository with one of its files damaged, read and written through the real ptm program:
// readers (status, check) never change a file and never crash, the check names the damage, and a
// save either refuses clearly, leaving the folder as it was (an undecodable chain file aside, which
// is set aside by name), or stores a version that rebuilds to exactly the saved document.

#include <sstream>

#include "reliability/reliability_support.h"

namespace ptm::test {
namespace {

namespace fs = std::filesystem;

// The first plain file under `folder` (recursively) whose relative path satisfies `wanted`, in name
// order, so the choice is the same on every run.
fs::path first_file(const fs::path& folder, const std::function<bool(const std::string&)>& wanted) {
  std::vector<fs::path> found;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return {};
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file() && wanted(fs::relative(entry.path(), folder).generic_string())) found.push_back(entry.path());
  std::sort(found.begin(), found.end());
  return found.empty() ? fs::path() : found.front();
}

void flip_middle(const fs::path& file) {
  ASSERT_FALSE(file.empty()) << "no such file to damage";
  Bytes bytes = read_all(file);
  ASSERT_GT(bytes.size(), 8u) << file;
  for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 8 && i < bytes.size(); ++i) bytes[i] ^= 0xa5;
  write_all(file, bytes);
}

void flip_near_end(const fs::path& file) {
  ASSERT_FALSE(file.empty()) << "no such file to damage";
  Bytes bytes = read_all(file);
  ASSERT_GT(bytes.size(), 64u) << file;
  for (size_t i = bytes.size() - 48; i < bytes.size() - 40; ++i) bytes[i] ^= 0xa5;
  write_all(file, bytes);
}

void truncate_half(const fs::path& file) {
  ASSERT_FALSE(file.empty()) << "no such file to damage";
  Bytes bytes = read_all(file);
  bytes.resize(bytes.size() / 2);
  write_all(file, bytes);
}

bool is_loose(const std::string& rel) { return rel.starts_with("objects/") && !rel.starts_with("objects/pack/"); }
bool is_pack(const std::string& rel) { return rel.starts_with("objects/pack/") && rel.ends_with(".pack"); }
bool is_shard(const std::string& rel) { return rel.starts_with("chains/"); }

struct Damage {
  std::string name;
  std::function<void(const fs::path& repo_dir)> apply;
  bool detected = true;  // the check (with a scrub) must report it; false where a copy repairs it
  // A damaged stored piece: a later save whose document holds the same piece shares it (stored
  // content is never written twice), so the check must still report the damage after that save.
  bool stored_piece = false;
};

void PrintTo(const Damage& d, std::ostream* out) { *out << d.name; }

const std::vector<Damage>& damages() {
  static const std::vector<Damage> cases = {
      {"log_line_unreadable",
       [](const fs::path& d) {
         std::string text = text_of(d / "commits.log");
         text.replace(0, text.find('\n'), "{\"id\":");
         write_all(d / "commits.log", text);
       }},
      {"log_torn_last_line",
       [](const fs::path& d) {
         std::string text = text_of(d / "commits.log");
         write_all(d / "commits.log", text + "{\"id\":\"0123");
       },
       false},
      {"log_empty", [](const fs::path& d) { write_all(d / "commits.log", std::string()); }},
      {"log_not_utf8", [](const fs::path& d) { write_all(d / "commits.log", std::string("\xff\xfe\n\xc3\n")); }},
      {"branches_garbage_copy_sound", [](const fs::path& d) { write_all(d / "branches.json", std::string("{\"cur")); },
       false},
      {"branches_and_copy_garbage",
       [](const fs::path& d) {
         write_all(d / "branches.json", std::string("[]"));
         write_all(d / "branches.json.bak", std::string("\x01\x02"));
       }},
      {"index_and_copy_garbage",
       [](const fs::path& d) {
         write_all(d / "index.json", std::string("{\"files\":7}"));
         write_all(d / "index.json.bak", std::string("nul"));
       }},
      {"stashes_and_copy_garbage",
       [](const fs::path& d) {
         write_all(d / "stashes.json", std::string("{\"stashes\":[{}]}"));
         write_all(d / "stashes.json.bak", std::string("{"));
       }},
      {"config_garbage", [](const fs::path& d) { write_all(d / "config.json", std::string("{\"version\":\"two\"}")); }},
      {"doc_garbage", [](const fs::path& d) { write_all(d / "doc.json", std::string("\"story\"")); }},
      {"shard_garbage", [](const fs::path& d) { write_all(first_file(d, is_shard), std::string("not a shard")); }},
      {"shard_truncated", [](const fs::path& d) { truncate_half(first_file(d, is_shard)); }},
      {"pack_flipped", [](const fs::path& d) { flip_middle(first_file(d, is_pack)); }, true, true},
      {"pack_index_flipped", [](const fs::path& d) { flip_near_end(first_file(d, is_pack)); }, true, true},
      {"pack_truncated", [](const fs::path& d) { truncate_half(first_file(d, is_pack)); }, true, true},
      {"loose_object_flipped", [](const fs::path& d) { flip_middle(first_file(d, is_loose)); }, true, true},
      {"loose_object_truncated", [](const fs::path& d) { truncate_half(first_file(d, is_loose)); }, true, true},
      {"loose_object_empty", [](const fs::path& d) { write_all(first_file(d, is_loose), std::string()); }, true, true},
      {"loose_object_missing", [](const fs::path& d) { fs::remove(first_file(d, is_loose)); }, true, true},
  };
  return cases;
}

class DamagedRepositoryTest : public ReliabilityTest, public ::testing::WithParamInterface<Damage> {};

// The folder after a refused save: as before, except that an undecodable chain file is set aside
// under a new name, and that objects stored before the save was refused may stay unreferenced
// (storage cleanup removes them).
std::string unexpected_changes(const TreeDigest& before, const TreeDigest& after) {
  std::string out;
  std::istringstream lines(tree_difference(before, after));
  for (std::string line; std::getline(lines, line);) {
    const bool set_aside = line.starts_with("added: chains/") && line.find(".corrupt-") != std::string::npos;
    const bool moved = line.starts_with("removed: chains/");
    const bool unreferenced = line.starts_with("added: objects/");
    if (!set_aside && !moved && !unreferenced) out += line + "\n";
  }
  return out;
}

TEST_P(DamagedRepositoryTest, ReadersChangeNothingAndSavesRefuseOrStayWhole) {
  const Damage& damage = GetParam();
  Scene scene(root_.path() / "work");
  scene.create(story(1));
  scene.commit("first");
  scene.put(story(2));
  scene.commit("painted");
  const fs::path dir = scene.repo_dir();
  damage.apply(dir);
  if (HasFatalFailure()) {
    for (const auto& [path, kind] : digest_tree(dir)) std::cout << path << "\n";
    return;
  }
  const TreeDigest damaged = digest_tree(dir);
  const std::string art = scene.art_text();

  auto expect_clean_run = [&](const ChildResult& run, const std::string& what) {
    EXPECT_EQ(run.signal, 0) << what << ": " << run.describe();
    EXPECT_TRUE(run.exit_code == 0 || run.exit_code == 1) << what << ": " << run.describe();
    if (run.exit_code == 1) {
      EXPECT_FALSE(error_text(run).empty()) << what << ": " << run.describe();
      EXPECT_EQ(error_text(run).find("internal error"), std::string::npos) << what << ": " << run.describe();
    }
  };

  const ChildResult status = run_ptm({"status", "--repo", art});
  expect_clean_run(status, "status");
  EXPECT_EQ(tree_difference(damaged, digest_tree(dir)), "") << "status wrote";

  if (ptm_has_command("check")) {
    const ChildResult check = run_ptm({"check", "--repo", art, "--scrub", "true"});
    expect_clean_run(check, "check");
    EXPECT_EQ(tree_difference(damaged, digest_tree(dir)), "") << "check wrote";
    if (damage.detected && check.exit_code == 0) {
      EXPECT_NE(check.out.find("\"ok\":false"), std::string::npos) << "the check missed the damage: " << check.out;
    }
  }

  scene.put(story(3));
  const ChildResult commit = run_ptm({"commit", "--repo", art, "--message", "after", "--author", "Ada"});
  expect_clean_run(commit, "commit");
  if (commit.exit_code == 1) {
    EXPECT_EQ(unexpected_changes(damaged, digest_tree(dir)), "") << error_text(commit);
    return;
  }
  // A save over a damaged stored piece either shares the piece (its content is already stored, so
  // it is not written again), and then the check must go on reporting the damage, or it stores the
  // piece anew, and then the history must be whole again.
  if (damage.stored_piece && ptm_has_command("check")) {
    const ChildResult check = run_ptm({"check", "--repo", art, "--scrub", "true"});
    if (check.out.find("\"ok\":false") != std::string::npos) return;
    EXPECT_NE(check.out.find("\"ok\":true"), std::string::npos) << check.describe();
  }
  // A save that went through must have stored the document whole.
  auto repo = load_repository(scene.art());
  ASSERT_TRUE(repo) << core_error_message(repo.error());
  const std::string id = commit.out.substr(7, 12);
  const std::string content = version_content(*repo, id, scene.doc_path());
  ASSERT_FALSE(content.empty()) << commit.out;
  TempDir scratch;
  const Document got = rebuilt_document(*repo, scene.doc_path(), content, scratch / "new.kra");
  EXPECT_TRUE(got == document_of(story(3))) << "the saved version does not rebuild to the document: " << got.fault;
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedRepositoryTest, ::testing::ValuesIn(damages()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ptm::test

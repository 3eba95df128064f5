#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "foundation/cpu_pool.h"
#include "foundation/json_record.h"
#include "kra/composite_png.h"
#include "kra/kra_archive.h"
#include "records/branches.h"
#include "records/commit_log.h"
#include "records/ops_log.h"
#include "records/repo_records.h"
#include "store/repo_test_support.h"
#include "store/working_scan.h"
#include "support/test_env.h"
#include "versions/commit.h"

namespace ptm::test {

// The optional path and layer lists of the operations.
using PathList = std::optional<std::vector<std::string>>;

// The story fixtures: six saves of one artwork, each a typical edit of the one before.
inline std::filesystem::path story(int n) { return fixture("sequence/story-v" + std::to_string(n) + ".kra"); }

// The lines of an ops.log, each read as one entry.
inline std::vector<OpsLogEntry> read_ops_log(const std::filesystem::path& path) {
  std::vector<OpsLogEntry> out;
  if (!std::filesystem::exists(path)) return out;
  const Bytes bytes = read_all(path);
  std::string_view text = as_text(bytes);
  while (!text.empty()) {
    const size_t end = text.find('\n');
    EXPECT_NE(end, std::string_view::npos) << "ops.log ends without a line feed";
    auto entry = parse_json<OpsLogEntry>(text.substr(0, end));
    EXPECT_TRUE(entry) << text.substr(0, end);
    if (entry) out.push_back(std::move(*entry));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// Every member of an archive, uncompressed, by name; the archive's order in `order`.
struct Members {
  std::vector<std::string> order;
  std::map<std::string, Bytes> bytes;
};

inline Members members_of(const std::filesystem::path& path) {
  Members out;
  const Bytes data = read_all(path);
  auto archive = open_kra_archive(data);
  if (!archive) {
    ADD_FAILURE() << path << ": " << core_error_message(archive.error());
    return out;
  }
  for (uint64_t i = 0; i < archive->member_count(); ++i) {
    auto member = archive->open_member(i);
    if (!member) {
      ADD_FAILURE() << core_error_message(member.error());
      return out;
    }
    const std::string name = member->info().name;
    auto bytes = read_entry_capped(*member);
    if (!bytes) {
      ADD_FAILURE() << core_error_message(bytes.error());
      return out;
    }
    out.order.push_back(name);
    out.bytes[name] = std::move(*bytes);
  }
  return out;
}

// The working document holds what the original document held: the same members in the same order
// with the same bytes, and for the flattened image (kept as pixels) the same pixels.
inline void expect_same_document(const std::filesystem::path& written, const std::filesystem::path& original) {
  const Members got = members_of(written);
  const Members want = members_of(original);
  ASSERT_EQ(got.order, want.order) << written;
  for (const std::string& name : want.order) {
    if (name == "mergedimage.png") {
      const auto a = decode_composite_png(got.bytes.at(name));
      const auto b = decode_composite_png(want.bytes.at(name));
      ASSERT_TRUE(a && b) << name;
      EXPECT_EQ(a->width, b->width);
      EXPECT_EQ(a->height, b->height);
      EXPECT_TRUE(a->pixels == b->pixels) << name;
      continue;
    }
    EXPECT_TRUE(got.bytes.at(name) == want.bytes.at(name)) << name;
  }
}

// A repository tracking "cat.kra" in a fresh work folder, for the operations that save versions.
class VersionsTest : public RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    create();
  }

  // Replaces the working document by a fixture's bytes (the copies keep no read-only mode).
  void put(const std::filesystem::path& source) {
    std::filesystem::remove(art_);
    write_all(art_, read_all(source));
  }

  template <class F>
  auto in_pool(F&& body) {
    return cpu_pool()->run(std::forward<F>(body));
  }

  // Puts the document into the working file and saves it as a version.
  Commit save(const std::filesystem::path& source, const std::string& message) {
    put(source);
    Repository repo = load();
    auto made = in_pool([&] { return commit_changes(repo, message, "Ada", std::nullopt, std::nullopt); });
    EXPECT_TRUE(made) << core_error_message(made.error());
    return made ? *made : Commit{};
  }
  // Saves the removal of the working file.
  Commit save_deletion() {
    std::filesystem::remove(art_);
    Repository repo = load();
    auto made = in_pool([&] { return commit_changes(repo, "removed", "Ada", std::nullopt, std::nullopt); });
    EXPECT_TRUE(made) << core_error_message(made.error());
    return made ? *made : Commit{};
  }

  std::vector<Commit> log_on_disk() const {
    return parse_commits_log(as_text(read_all(file("commits.log")))).commits;
  }
  Index index_on_disk() const {
    auto index = read_index(file("index.json"));
    EXPECT_TRUE(index);
    return index ? *index : Index{};
  }
  Branches branches_on_disk() const {
    auto table = parse_branches(file("branches.json"));
    EXPECT_TRUE(table);
    return table ? *table : Branches{};
  }
  std::vector<OpsLogEntry> ops_on_disk() const { return read_ops_log(file("ops.log")); }

  std::vector<std::pair<std::string, std::string>> status(const Repository& repo) {
    auto changes = load_index_status(repo);
    EXPECT_TRUE(changes) << core_error_message(changes.error());
    return changes ? *changes : std::vector<std::pair<std::string, std::string>>{};
  }

  // No temporary file of a working document is left in the work folder.
  void expect_no_temp_files() const {
    for (const auto& item : std::filesystem::recursive_directory_iterator(work_.path())) {
      EXPECT_NE(item.path().extension(), ".ptmtmp") << item.path();
    }
  }
};

// Put on a handle, notes whether its store was checking its reads when a working file was renamed
// into place, that is, while the file an operation rebuilt was being written.
class VerifyAtRename {
 public:
  explicit VerifyAtRename(Repository& repo) {
    env_.on_rename = [this, &repo](const std::filesystem::path& from, const std::filesystem::path& to) {
      checked_ = repo.objects().verifies_reads();
      return default_env().rename(from, to);
    };
    repo.set_env(env_);
  }
  VerifyAtRename(const VerifyAtRename&) = delete;
  VerifyAtRename& operator=(const VerifyAtRename&) = delete;
  bool checked() const { return checked_; }

 private:
  TestEnv env_;
  bool checked_ = false;
};

}  // namespace ptm::test

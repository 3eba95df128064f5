#pragma once

// Reading the records of the change views at a glance in test expectations, and saving documents
// as versions of the test repository.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "documents/rebuild_test_support.h"
#include "versions/versions_test_support.h"
#include "views/document_diff.h"

namespace ptm::test {

// "kind path status", with the layer changes of an art record in brackets, bottom layer first.
inline std::string summary(const FileDiff& r) {
  std::string out = r.kind + " " + r.path + " " + r.status;
  if (r.kind != kFileDiffArt) return out;
  out += " [";
  for (size_t i = 0; i < r.layers.size(); ++i) out += (i ? "," : "") + r.layers[i].change;
  return out + "]";
}

inline std::string summary(const std::vector<FileDiff>& records) {
  std::string out;
  for (const FileDiff& r : records) out += (out.empty() ? "" : "; ") + summary(r);
  return out;
}

inline CommittedFile committed(std::string path, std::string status, std::optional<std::string> content) {
  CommittedFile f;
  f.path = std::move(path);
  f.status = std::move(status);
  f.content = std::move(content);
  f.is_kra = true;
  return f;
}

// A copy of a fixture without the member named `without` and with extra members after its own.
inline Bytes with_members(const std::filesystem::path& source, const std::vector<CraftedMember>& extra,
                          std::string_view without = "") {
  const Members members = members_of(source);
  std::vector<CraftedMember> all;
  for (const std::string& name : members.order)
    if (name != without) all.push_back({name, members.bytes.at(name)});
  all.insert(all.end(), extra.begin(), extra.end());
  return craft_kra(all);
}

// The repository of VersionsTest, saving whole documents given as bytes.
class SavedDocumentsTest : public VersionsTest {
 protected:
  // Puts the bytes into the working document, saves them and gives the version's entry for it.
  CommittedFile save_bytes(const Bytes& bytes) {
    std::filesystem::remove(art_);
    write_all(art_, bytes);
    Repository repo = load();
    auto made = in_pool([&] { return commit_changes(repo, "saved", "Ada", std::nullopt, std::nullopt); });
    EXPECT_TRUE(made) << core_error_message(made.error());
    last_commit_ = made ? *made : Commit{};
    return made && !made->files.empty() ? made->files.at(0) : CommittedFile{};
  }
  CommittedFile save_fixture(const std::filesystem::path& source) { return save_bytes(read_all(source)); }

  Commit last_commit_;
};

}  // namespace ptm::test

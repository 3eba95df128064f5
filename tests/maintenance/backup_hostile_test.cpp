// Backups crafted or damaged to write outside the chosen folder, or to be read more than once: each
// is refused with a text that says why, and nothing outside the chosen folder changes.

#include <gtest/gtest.h>

#include <cstdlib>

#include "maintenance/backup_import.h"
#include "maintenance/backup_reading.h"
#include "backup_test_support.h"
#include "records/backup_manifest.h"
#include "support/deflated_zeros.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;
using test::MemberList;

// One real backup of one artwork, taken apart so that cases can change it.
struct Backup {
  MemberList members;  // without MANIFEST.json
  BackupManifest manifest;
  std::string history_prefix;  // "{dir}/.ptm/{folder}/"

  Bytes& member(const std::string& suffix) {
    for (auto& [name, bytes] : members)
      if (name.ends_with(suffix)) return bytes;
    throw std::runtime_error("no member " + suffix);
  }
};

struct HostileCase {
  const char* what;
  std::function<void(Backup&)> craft;
  std::function<void(ZipWriter&, const Backup&)> add;  // members written as they are
  std::string refusal;  // part of the error text
  bool whole_call = false;
};

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

void add_entry(Backup& b, std::string name) { b.members.emplace_back(std::move(name), text_bytes("pwned")); }

const HostileCase kHostile[] = {
    {"a name climbing out with ../", [](Backup& b) { add_entry(b, b.history_prefix + "../../../../evil.txt"); }, {},
     "unsafe path outside the repository: ../../../../evil.txt"},
    {"an absolute name", [](Backup& b) { add_entry(b, b.history_prefix + "/tmp/evil.txt"); }, {},
     "unsafe path outside the repository: /tmp/evil.txt"},
    {"a name climbing out with ..\\", [](Backup& b) { add_entry(b, b.history_prefix + "..\\..\\..\\evil.txt"); },
     {}, "unsafe path outside the repository: ..\\..\\..\\evil.txt"},
    {"a name with a NUL before ../",
     [](Backup& b) { add_entry(b, b.history_prefix + std::string("objects\0/../../../evil.txt", 26)); }, {},
     "unsafe path outside the repository: objects /../../../evil.txt"},
    {"dir ..", [](Backup& b) { b.manifest.entries[0].dir = ".."; }, {}, "unusable backup entry \"..\""},
    {"dir a/b", [](Backup& b) { b.manifest.entries[0].dir = "a/b"; }, {}, "unusable backup entry \"a/b\""},
    {"an absolute dir", [](Backup& b) { b.manifest.entries[0].dir = "/tmp"; }, {}, "unusable backup entry \"/tmp\""},
    {"relpath ../x.kra", [](Backup& b) { b.manifest.entries[0].relpath = "../x.kra"; }, {},
     "its artwork name \"../x.kra\" must be a plain file name ending in .kra"},
    {"relpath .bashrc", [](Backup& b) { b.manifest.entries[0].relpath = ".bashrc"; }, {},
     "its artwork name \".bashrc\" must be a plain file name ending in .kra"},
    {"relpath sub/x.kra", [](Backup& b) { b.manifest.entries[0].relpath = "sub/x.kra"; }, {},
     "its artwork name \"sub/x.kra\" must be a plain file name ending in .kra"},
    {"a relative originalDir", [](Backup& b) { b.manifest.entries[0].original_dir = "art"; }, {},
     "its original folder \"art\" must be a full path"},
    {"a doc.json for another artwork",
     [](Backup& b) { b.member("/doc.json") = text_bytes(R"({"relpath":"other.kra","displayName":"other","createdAt":"x"})"); },
     {}, "backup is inconsistent: its history is for other.kra, but the archive holds cat.kra"},
    {"a deflate bomb",
     {},
     [](ZipWriter& w, const Backup& b) {
       static const test::DeflatedZeros zeros(uint64_t{3} << 30);
       ASSERT_TRUE(w.add_encoded(b.history_prefix + "objects/bomb", zeros.member()));
     },
     "archive entry is implausibly large (possible decompression bomb)"},
    {"an entry larger than its directory says",
     {},
     [](ZipWriter& w, const Backup& b) {
       static const test::DeflatedZeros zeros(uint64_t{1} << 20);
       ZipMemberData lying = zeros.member();
       lying.size = 1000;
       ASSERT_TRUE(w.add_encoded(b.history_prefix + "objects/liar", lying));
     },
     "holds more than the 1000 bytes its directory records"},
};

class Hostile : public test::BackupTest {
 protected:
  void SetUp() override {
    BackupTest::SetUp();
    const fs::path art = small_artwork(tmp_ / "studio", "cat.kra");
    ASSERT_TRUE(export_backup(std::vector<fs::path>{art}, tmp_ / "real.zip"));
    for (auto& [name, bytes] : test::member_list(tmp_ / "real.zip")) {
      if (name == "MANIFEST.json") {
        auto parsed = parse_backup_manifest(as_text(bytes));
        ASSERT_TRUE(parsed);
        base_.manifest = *parsed;
      } else {
        base_.members.emplace_back(name, std::move(bytes));
      }
    }
    base_.history_prefix =
        base_.manifest.entries[0].dir + "/.ptm/" + repo_dir_for(art).filename().string() + "/";
    chosen_ = tmp_ / "chosen";
    fs::create_directories(chosen_);
  }

  void write(const fs::path& path, const Backup& b, bool with_manifest,
             const std::function<void(ZipWriter&, const Backup&)>& add = {}) {
    MemberList members = b.members;
    if (with_manifest) members.emplace_back("MANIFEST.json", text_bytes(backup_manifest_json(b.manifest)));
    test::write_archive(path, members, add ? std::function<void(ZipWriter&)>([&](ZipWriter& w) { add(w, b); })
                                           : std::function<void(ZipWriter&)>());
  }

  // Imports the archive into the chosen folder and returns the refusal's text.
  std::string refusal_of(const fs::path& archive, const std::string& dir) {
    const std::vector<ImportItem> items{{dir, (chosen_ / "sub").string()}};
    auto results = import_backup(archive, items);
    if (!results) return core_error_message(results.error());
    if (results->size() != 1) return "wrong result count";
    return (*results)[0].error.value_or("");
  }

  Backup base_;
  fs::path chosen_;
};

TEST_F(Hostile, EveryCraftedBackupIsRefusedAndNothingOutsideTheChosenFolderChanges) {
  for (const HostileCase& c : kHostile) {
    SCOPED_TRACE(c.what);
    Backup b = base_;
    if (c.craft) c.craft(b);
    const fs::path archive = tmp_ / "hostile.zip";
    write(archive, b, true, c.add);
    const std::string before = test::tree_digest(tmp_.path(), chosen_);
    const std::string refusal = refusal_of(archive, b.manifest.entries[0].dir);
    EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
    EXPECT_EQ(test::tree_digest(tmp_.path(), chosen_), before);
    // Nothing restored or half-restored stays in the chosen folder either: folders at most, and the
    // note that explains a history folder.
    for (const auto& item : fs::recursive_directory_iterator(chosen_)) {
      EXPECT_TRUE(item.is_directory() || item.path().filename() == "README.txt") << item.path();
    }
  }
}

TEST_F(Hostile, AnArchiveThatCannotBeReadAsABackupFailsTheWholeCall) {
  struct Whole {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string refusal;
  };
  const Whole cases[] = {
      {"no manifest", [&](const fs::path& p) { write(p, base_, false); }, "specified file not found in archive"},
      {"a manifest without appVersion",
       [&](const fs::path& p) {
         Backup b = base_;
         std::string json = backup_manifest_json(b.manifest);
         const size_t at = json.find(",\"appVersion\":\"2.3.0\"");
         ASSERT_NE(at, std::string::npos);
         json.erase(at, std::string_view(",\"appVersion\":\"2.3.0\"").size());
         MemberList members = b.members;
         members.emplace_back("MANIFEST.json", text_bytes(json));
         test::write_archive(p, members);
       },
       "unreadable backup manifest: "},
      {"one name twice",
       [&](const fs::path& p) {
         Backup b = base_;
         add_entry(b, b.history_prefix + "ops.lo1");
         add_entry(b, b.history_prefix + "ops.lo2");
         write(p, b, true);
         // Both the local and the central records carry the name.
         Bytes bytes = test::read_all(p);
         const std::string from = b.history_prefix + "ops.lo2", to = b.history_prefix + "ops.lo1";
         for (auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end()); at != bytes.end();
              at = std::search(at, bytes.end(), from.begin(), from.end())) {
           std::copy(to.begin(), to.end(), at);
         }
         test::write_all(p, bytes);
       },
       "backup holds the entry \"" + base_.history_prefix + "ops.lo1\" twice"},
      {"no ZIP archive", [](const fs::path& p) { test::write_all(p, std::string("not a zip")); }, "corrupted or unreadable .kra archive: "},
  };
  for (const Whole& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path archive = tmp_ / "whole.zip";
    c.make(archive);
    const std::string before = test::tree_digest(tmp_.path(), chosen_);
    const std::vector<ImportItem> items{{base_.manifest.entries[0].dir, (chosen_ / "sub").string()}};
    auto results = import_backup(archive, items);
    ASSERT_FALSE(results);
    EXPECT_NE(core_error_message(results.error()).find(c.refusal), std::string::npos)
        << core_error_message(results.error());
    EXPECT_EQ(test::tree_digest(tmp_.path(), chosen_), before);
  }
}

// An archive past 4 GiB (its directory in the large-archive form) whose escaping entry lies beyond
// the 4 GiB mark, behind a sparse stored entry that is not part of a history.
TEST_F(Hostile, AnEscapeBehindFourGibibytesIsRefused) {
  if (const char* slow = std::getenv("PTM_SLOW_TESTS"); !slow || std::string(slow) != "1") {
    GTEST_SKIP() << "set PTM_SLOW_TESTS=1";
  }
  const fs::path sparse = tmp_ / "sparse.bin";
  {
    auto created = create_fresh_file(sparse);
    ASSERT_TRUE(created);
    UniqueFd fd = std::move(*created);
    ASSERT_EQ(::ftruncate(fd.get(), (off_t{9} << 29)), 0);  // 4.5 GiB of holes
  }
  const fs::path archive = tmp_ / "large.zip";
  {
    auto created = create_fresh_file(archive);
    ASSERT_TRUE(created);
    UniqueFd fd = std::move(*created);
    FileZipSink sink(fd.get());
    ZipWriter writer(sink);
    const std::string dir = base_.manifest.entries[0].dir;
    ASSERT_TRUE(add_file_to_backup(writer, dir + "/filler.bin", sparse, BackupCompression::Stored));
    for (const auto& [name, bytes] : base_.members) ASSERT_TRUE(writer.add_member(name, bytes, true, 0));
    ASSERT_TRUE(writer.add_member(base_.history_prefix + "../../../../evil.txt", text_bytes("pwned"), true, 0));
    ASSERT_TRUE(writer.add_member("MANIFEST.json", text_bytes(backup_manifest_json(base_.manifest)), false, 6));
    ASSERT_TRUE(writer.finish());
  }
  fs::remove(sparse);
  ASSERT_GT(fs::file_size(archive), uint64_t{4} << 30);
  const std::string before = test::tree_digest(tmp_.path(), chosen_);
  const std::string refusal = refusal_of(archive, base_.manifest.entries[0].dir);
  EXPECT_EQ(refusal, "unsafe path outside the repository: ../../../../evil.txt");
  EXPECT_EQ(test::tree_digest(tmp_.path(), chosen_), before);
  fs::remove(archive);
}

}  // namespace
}  // namespace ptm

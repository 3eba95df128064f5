#pragma once

// Backups crafted or damaged to write outside the chosen folder, or to be read more than once, made
// from one real backup of one artwork named "cat.kra". The core's import and the command layer run
// the same table.

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "backup_test_support.h"
#include "records/backup_manifest.h"
#include "support/deflated_zeros.h"

namespace ptm::test {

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

inline Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The backup at `archive` taken apart; `folder` is its artwork's repository folder name.
inline Backup take_apart(const fs::path& archive, const std::string& folder) {
  Backup b;
  for (auto& [name, bytes] : member_list(archive)) {
    if (name == "MANIFEST.json") {
      auto parsed = parse_backup_manifest(as_text(bytes));
      EXPECT_TRUE(parsed);
      if (parsed) b.manifest = *parsed;
    } else {
      b.members.emplace_back(name, std::move(bytes));
    }
  }
  if (!b.manifest.entries.empty()) b.history_prefix = b.manifest.entries[0].dir + "/.ptm/" + folder + "/";
  return b;
}

// Writes the backup again; `add` may add members of its own before the last one.
inline void write_backup(const fs::path& path, const Backup& b, bool with_manifest,
                         const std::function<void(ZipWriter&, const Backup&)>& add = {}) {
  MemberList members = b.members;
  if (with_manifest) members.emplace_back("MANIFEST.json", text_bytes(backup_manifest_json(b.manifest)));
  write_archive(path, members, add ? std::function<void(ZipWriter&)>([&](ZipWriter& w) { add(w, b); })
                                   : std::function<void(ZipWriter&)>());
}

// A backup whose one artwork must be refused on import, while the archive as a whole reads.
struct HostileCase {
  const char* what;
  std::function<void(Backup&)> craft;
  std::function<void(ZipWriter&, const Backup&)> add;  // members written as they are
  std::string refusal;  // part of the error text
};

inline void add_entry(Backup& b, std::string name) { b.members.emplace_back(std::move(name), text_bytes("pwned")); }

inline const std::vector<HostileCase>& hostile_cases() {
  static const std::vector<HostileCase> cases = {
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
       [](Backup& b) {
         b.member("/doc.json") = text_bytes(R"({"relpath":"other.kra","displayName":"other","createdAt":"x"})");
       },
       {}, "backup is inconsistent: its history is for other.kra, but the archive holds cat.kra"},
      {"a deflate bomb",
       {},
       [](ZipWriter& w, const Backup& b) {
         static const DeflatedZeros zeros(uint64_t{3} << 30);
         ASSERT_TRUE(w.add_encoded(b.history_prefix + "objects/bomb", zeros.member()));
       },
       "archive entry is implausibly large (possible decompression bomb)"},
      {"an entry larger than its directory says",
       {},
       [](ZipWriter& w, const Backup& b) {
         static const DeflatedZeros zeros(uint64_t{1} << 20);
         ZipMemberData lying = zeros.member();
         lying.size = 1000;
         ASSERT_TRUE(w.add_encoded(b.history_prefix + "objects/liar", lying));
       },
       "holds more than the 1000 bytes its directory records"},
  };
  return cases;
}

// An archive that cannot be read as a backup at all: every reading of it fails as a whole.
struct UnreadableCase {
  const char* what;
  std::function<void(const fs::path&, const Backup&)> make;
  std::string refusal;  // part of the error text; "{prefix}" stands for the history's prefix

  std::string refusal_for(const Backup& base) const {
    std::string out = refusal;
    if (const size_t at = out.find("{prefix}"); at != std::string::npos) out.replace(at, 8, base.history_prefix);
    return out;
  }
};

inline const std::vector<UnreadableCase>& unreadable_cases() {
  static const std::vector<UnreadableCase> cases = {
      {"no manifest", [](const fs::path& p, const Backup& base) { write_backup(p, base, false); },
       "specified file not found in archive"},
      {"a manifest without appVersion",
       [](const fs::path& p, const Backup& base) {
         std::string json = backup_manifest_json(base.manifest);
         const std::string_view app = ",\"appVersion\":\"2.3.0\"";
         const size_t at = json.find(app);
         ASSERT_NE(at, std::string::npos);
         json.erase(at, app.size());
         MemberList members = base.members;
         members.emplace_back("MANIFEST.json", text_bytes(json));
         write_archive(p, members);
       },
       "unreadable backup manifest: "},
      {"one name twice",
       [](const fs::path& p, const Backup& base) {
         Backup b = base;
         add_entry(b, b.history_prefix + "ops.lo1");
         add_entry(b, b.history_prefix + "ops.lo2");
         write_backup(p, b, true);
         // Both the local and the central records carry the name.
         Bytes bytes = read_all(p);
         const std::string from = b.history_prefix + "ops.lo2", to = b.history_prefix + "ops.lo1";
         for (auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end()); at != bytes.end();
              at = std::search(at, bytes.end(), from.begin(), from.end())) {
           std::copy(to.begin(), to.end(), at);
         }
         write_all(p, bytes);
       },
       "backup holds the entry \"{prefix}ops.lo1\" twice"},
      {"no ZIP archive", [](const fs::path& p, const Backup&) { write_all(p, std::string("not a zip")); },
       "corrupted or unreadable .kra archive: "},
  };
  return cases;
}

}  // namespace ptm::test

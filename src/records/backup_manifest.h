#pragma once

// MANIFEST.json of a backup archive.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json_record.h"

namespace ptm {

inline constexpr uint32_t kBackupManifestVersion = 2;
inline constexpr std::string_view kBackupAppVersion = "2.3.0";

// One artwork's history in the archive.
struct BackupEntry {
  std::string dir;           // its folder in the archive; unique within one manifest
  std::string relpath;       // doc_relpath of the artwork
  std::string original_dir;  // the folder the artwork was in
  std::string branch;        // current branch at backup time; "" when the history was unreadable
  std::string tip_commit;    // that branch's tip; "" when none

  bool operator==(const BackupEntry&) const = default;
};

struct BackupManifest {
  uint32_t version = kBackupManifestVersion;
  std::string timestamp;
  std::string app_version{kBackupAppVersion};
  std::vector<BackupEntry> entries;

  bool operator==(const BackupManifest&) const = default;
};

template <>
struct JsonRecord<BackupEntry> {
  static constexpr std::string_view kName = "BackupEntry";
  static constexpr auto kFields = std::make_tuple(
      json_field("dir", &BackupEntry::dir), json_field("relpath", &BackupEntry::relpath),
      json_field("originalDir", &BackupEntry::original_dir), json_field("branch", &BackupEntry::branch),
      json_field("tipCommit", &BackupEntry::tip_commit));
};

template <>
struct JsonRecord<BackupManifest> {
  static constexpr std::string_view kName = "BackupManifest";
  static constexpr auto kFields = std::make_tuple(
      json_field("version", &BackupManifest::version), json_field("timestamp", &BackupManifest::timestamp),
      json_field("appVersion", &BackupManifest::app_version), json_field("entries", &BackupManifest::entries));
};

std::string backup_manifest_json(const BackupManifest& manifest);
// Every key is required; the reader's error carries its message and position.
JsonResult<BackupManifest> parse_backup_manifest(std::string_view bytes);
bool parse_backup_entry(JsonReader& in, BackupEntry& out);

}  // namespace ptm

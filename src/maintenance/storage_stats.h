#pragma once

// How much space one history takes: per version its complete file set, the size of those files
// and the stored bytes it added; for the whole history what full copies would take beside what
// the store really holds. Reads only; takes no lock, so the figures are a snapshot.

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/json_record.h"
#include "store/repository.h"

namespace ptm {

struct VersionStorage {
  uint32_t version = 0;  // 1-based place in the commit list
  std::string commit_id;
  std::string message;
  uint32_t file_count = 0;
  uint64_t original_bytes = 0;
  uint64_t stored_bytes = 0;

  bool operator==(const VersionStorage&) const = default;
};

struct StorageStats {
  uint64_t naive_bytes = 0;
  uint64_t actual_bytes = 0;
  uint64_t saved_bytes = 0;
  std::vector<VersionStorage> per_version;

  bool operator==(const StorageStats&) const = default;
};

template <>
struct JsonRecord<VersionStorage> {
  static constexpr std::string_view kName = "VersionStorage";
  static constexpr auto kFields = std::make_tuple(
      json_field("version", &VersionStorage::version), json_field("commitId", &VersionStorage::commit_id),
      json_field("message", &VersionStorage::message), json_field("fileCount", &VersionStorage::file_count),
      json_field("originalBytes", &VersionStorage::original_bytes),
      json_field("storedBytes", &VersionStorage::stored_bytes));
};

template <>
struct JsonRecord<StorageStats> {
  static constexpr std::string_view kName = "StorageStats";
  static constexpr auto kFields = std::make_tuple(
      json_field("naiveBytes", &StorageStats::naive_bytes), json_field("actualBytes", &StorageStats::actual_bytes),
      json_field("savedBytes", &StorageStats::saved_bytes), json_field("perVersion", &StorageStats::per_version));
};

// Never fails: what cannot be listed or loaded counts 0 or is skipped. Commits that recorded their
// stored bytes report that figure; for the others it is the size of the object files the version
// is the first in the commit list to reference.
StorageStats storage_stats(Repository& repo);

}  // namespace ptm

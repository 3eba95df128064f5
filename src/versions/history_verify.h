#pragma once

// The check of a history for damage: it reports what it finds instead of failing. Only what the
// history still uses is checked; a scrub also rebuilds every stored version in use and compares it
// with its hash. Nothing is written.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json_record.h"
#include "foundation/result.h"
#include "store/repository.h"

namespace ptm {

// Problem kinds, as the report names them.
inline constexpr std::string_view kBadChains = "badChains";
inline constexpr std::string_view kBadLogLine = "badLogLine";
inline constexpr std::string_view kBadPack = "badPack";
inline constexpr std::string_view kBrokenChain = "brokenChain";
inline constexpr std::string_view kCorruptContent = "corruptContent";
inline constexpr std::string_view kDanglingTip = "danglingTip";
inline constexpr std::string_view kMissingObject = "missingObject";
inline constexpr std::string_view kMissingParent = "missingParent";

struct CheckProblem {
  std::string kind;
  std::string detail;

  auto operator<=>(const CheckProblem&) const = default;
};

struct CheckReport {
  uint64_t commits_checked = 0;    // distinct ids reached from the branch tips
  uint64_t objects_checked = 0;    // stored versions found in their chain and looked up
  bool scrub_performed = false;
  uint64_t versions_scrubbed = 0;  // stored versions rebuilt and found sound
  std::vector<CheckProblem> problems;  // by kind, then detail, in byte order

  bool operator==(const CheckReport&) const = default;
};

template <>
struct JsonRecord<CheckProblem> {
  static constexpr std::string_view kName = "CheckProblem";
  static constexpr auto kFields =
      std::make_tuple(json_field("kind", &CheckProblem::kind), json_field("detail", &CheckProblem::detail));
};

template <>
struct JsonRecord<CheckReport> {
  static constexpr std::string_view kName = "CheckReport";
  static constexpr auto kFields = std::make_tuple(
      json_field("commitsChecked", &CheckReport::commits_checked),
      json_field("objectsChecked", &CheckReport::objects_checked),
      json_field("scrubPerformed", &CheckReport::scrub_performed),
      json_field("versionsScrubbed", &CheckReport::versions_scrubbed),
      json_field("problems", &CheckReport::problems));
};

// Checks the loaded repository: branch tips and parents, every commits.log line, the manifests and
// stored versions in use (rebuilt and compared with their hash when `scrub`), the chain files and
// the pack files. Stored versions are read verified exactly when `scrub`;
// the store's setting is as it was afterwards. Fails only when commits.log cannot be read (PermissionDenied or IoAt).
Result<CheckReport> verify_history(Repository& repo, bool scrub);

}  // namespace ptm

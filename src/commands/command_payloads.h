#pragma once

// The JSON forms of the records the page receives that the core does not write itself. Keys are
// written in the order the page reads them, every one always present.

#include <string>
#include <utility>
#include <vector>

#include "foundation/json_record.h"
#include "versions/branch_ops.h"
#include "versions/stash.h"

namespace ptm {

// One element of scan_repository's answer; the page has no staging, so `staged` is always false.
// The page sees a scan's change ("M", "U" or "D") in the same form as a set-aside file's ("A", "M"
// or "D"): its path and status.
struct ScanEntry {
  StashChange change;
  bool staged = false;
};

// The scan's (path, status) pairs as the page's entries.
std::vector<ScanEntry> scan_entries(std::vector<std::pair<std::string, std::string>> changes);

template <>
struct JsonRecord<ScanEntry> {
  static constexpr std::string_view kName = "ScanEntry";
  static constexpr auto kFields =
      std::make_tuple(json_field("change", &ScanEntry::change), json_field("staged", &ScanEntry::staged));
};

template <>
struct JsonRecord<StashChange> {
  static constexpr std::string_view kName = "FileChange";
  static constexpr auto kFields =
      std::make_tuple(json_field("path", &StashChange::path), json_field("status", &StashChange::status));
};

template <>
struct JsonRecord<StashSummary> {
  static constexpr std::string_view kName = "StashSummary";
  static constexpr auto kFields = std::make_tuple(
      json_field("id", &StashSummary::id), json_field("label", &StashSummary::label),
      json_field("author", &StashSummary::author), json_field("timestamp", &StashSummary::timestamp),
      json_field("branch", &StashSummary::branch), json_field("changes", &StashSummary::changes));
};

// A branch without a version has a null tip; the empty text is never sent.
template <>
struct JsonRecord<BranchInfo> {
  static constexpr std::string_view kName = "BranchInfo";
  static constexpr auto kFields =
      std::make_tuple(json_field("name", &BranchInfo::name), json_field("tip", &BranchInfo::tip),
                      json_field("current", &BranchInfo::current));
};

}  // namespace ptm

#pragma once

// ops.log: one line per operation that threw something away, kept for people, read by nothing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/json_record.h"
#include "foundation/result.h"

namespace ptm {

struct OpsLogEntry {
  uint64_t ts_ms = 0;  // milliseconds since 1970
  std::string op;      // "cleanup", "branch_delete", "undo" or "discard"
  std::string branch;  // the current branch when written
  std::optional<std::string> tip_before;
  std::optional<std::string> tip_after;
  std::string detail;

  bool operator==(const OpsLogEntry&) const = default;
};

template <>
struct JsonRecord<OpsLogEntry> {
  static constexpr std::string_view kName = "OpsLogEntry";
  static constexpr auto kFields = std::make_tuple(
      json_field("tsMs", &OpsLogEntry::ts_ms), json_field("op", &OpsLogEntry::op),
      json_field("branch", &OpsLogEntry::branch), json_field("tipBefore", &OpsLogEntry::tip_before),
      json_field("tipAfter", &OpsLogEntry::tip_after), json_field("detail", &OpsLogEntry::detail));
};

// The log keeps its newer half once it has grown to this size.
inline constexpr uint64_t kOpsLogTrimBytes = 2097152;

// Appends one line to "{repo_dir}/ops.log", first dropping the older half of its lines when the
// file has reached kOpsLogTrimBytes. Callers ignore the result: the log never fails an operation.
Status append_ops_log(const std::filesystem::path& repo_dir, std::string_view branch, std::string_view op,
                      std::optional<std::string> tip_before, std::optional<std::string> tip_after,
                      std::string detail);

}  // namespace ptm

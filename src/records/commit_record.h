#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json_record.h"
#include "foundation/result.h"
#include "records/file_status.h"

namespace ptm {

// One file that a version (or set-aside work) changed.
struct CommittedFile {
  std::string path;                      // relative to the document folder, "/" separators
  std::string status;                    // a FileStatus letter: "A", "M", "D" or "C"; any other text is
                                         // kept as it stands
  std::optional<std::string> content;    // content id of the stored file; none on deletions
  bool is_kra = false;
  std::optional<std::string> file_hash;  // hash of the file's bytes; none on deletions
  uint64_t original_size = 0;

  bool operator==(const CommittedFile&) const = default;
};

// One saved version.
struct Commit {
  std::string id;
  std::string hash;
  std::string message;
  std::string author;
  std::string timestamp;  // "YYYY-MM-DDTHH:MM:SSZ"
  std::vector<std::string> parents;
  std::string branch;  // "" when none was recorded
  std::vector<CommittedFile> files;
  std::optional<std::string> restored_from;
  std::optional<uint64_t> stored_bytes;

  bool operator==(const Commit&) const = default;
};

template <>
struct JsonRecord<CommittedFile> {
  static constexpr std::string_view kName = "CommittedFile";
  static constexpr auto kFields = std::make_tuple(
      json_field("path", &CommittedFile::path), json_field("status", &CommittedFile::status),
      json_field("content", &CommittedFile::content, JsonUse::Optional),
      json_field("isKra", &CommittedFile::is_kra),
      json_field("fileHash", &CommittedFile::file_hash, JsonUse::Optional, JsonWrite::OmitEmpty),
      json_field("originalSize", &CommittedFile::original_size, JsonUse::Optional));
};

template <>
struct JsonRecord<Commit> {
  static constexpr std::string_view kName = "Commit";
  static constexpr auto kFields = std::make_tuple(
      json_field("id", &Commit::id), json_field("hash", &Commit::hash), json_field("message", &Commit::message),
      json_field("author", &Commit::author), json_field("timestamp", &Commit::timestamp),
      json_field("parents", &Commit::parents), json_field("branch", &Commit::branch, JsonUse::Optional),
      json_field("files", &Commit::files),
      json_field("restoredFrom", &Commit::restored_from, JsonUse::Optional, JsonWrite::OmitEmpty),
      json_field("storedBytes", &Commit::stored_bytes, JsonUse::Optional, JsonWrite::OmitEmpty));
};

// Appends the commit's compact JSON object (no line feed).
void commit_json(const Commit& commit, std::string& out);

// Each commit's JSON object followed by one line feed; CorruptIndex if the writer fails.
Result<std::string> commits_to_jsonl(std::span<const Commit> commits);

// One line of commits.log: a Commit object (or its positional form), white space around it.
JsonResult<Commit> parse_commit(std::string_view line);

// The `files` array at the reader, as a commit and a set-aside entry hold it.
bool parse_committed_file(JsonReader& in, std::vector<CommittedFile>& out);

}  // namespace ptm

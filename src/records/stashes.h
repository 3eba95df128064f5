#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json_record.h"
#include "foundation/result.h"
#include "records/commit_record.h"

namespace ptm {

// One piece of set-aside work.
struct Stash {
  std::string id;
  std::string label;
  std::string author;
  std::string timestamp;
  std::string branch;
  std::vector<CommittedFile> files;

  bool operator==(const Stash&) const = default;
};

// All set-aside work of a repository, oldest first.
struct Stashes {
  std::vector<Stash> stashes;

  bool operator==(const Stashes&) const = default;
};

template <>
struct JsonRecord<Stash> {
  static constexpr std::string_view kName = "Stash";
  static constexpr auto kFields = std::make_tuple(
      json_field("id", &Stash::id), json_field("label", &Stash::label), json_field("author", &Stash::author),
      json_field("timestamp", &Stash::timestamp), json_field("branch", &Stash::branch),
      json_field("files", &Stash::files));
};

template <>
struct JsonRecord<Stashes> {
  static constexpr std::string_view kName = "Stashes";
  static constexpr auto kFields = std::make_tuple(json_field("stashes", &Stashes::stashes));
};

// Serialises the list, refreshes "{path}.bak" from a main file that still reads, and replaces
// the file with write_atomic.
Status write_stashes(const std::filesystem::path& path, const Stashes& list);
// One file: map_io_error when it cannot be read, CorruptIndex when it is not a set-aside list.
Result<Stashes> read_stashes(const std::filesystem::path& path);
// The set-aside list of a repository being opened: empty when "{repo_dir}/stashes.json" does not
// exist or is not a plain file; any other failure to inspect or read it is an error, so that a
// later save cannot replace real set-aside work by an empty list. A corrupt file falls back to
// its ".bak" copy.
Result<Stashes> load_stashes(const std::filesystem::path& repo_dir);
// HistoryDamaged with the note when the handle has one (nothing written); else write_stashes.
Status save_stashes(const std::filesystem::path& repo_dir, const std::optional<std::string>& note,
                    const Stashes& list);

}  // namespace ptm

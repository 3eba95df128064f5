#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "foundation/json_record.h"
#include "foundation/result.h"

namespace ptm {

// The branch table of branches.json.
struct Branches {
  std::string current;                            // the branch the working folder follows
  std::map<std::string, std::string> branches;    // name to tip id ("" when it has no version), byte order
  uint64_t generation = 0;                        // raised by one by every save_branches

  bool operator==(const Branches&) const = default;
};

template <>
struct JsonRecord<Branches> {
  static constexpr std::string_view kName = "Branches";
  static constexpr auto kFields =
      std::make_tuple(json_field("current", &Branches::current), json_field("branches", &Branches::branches),
                      json_field("generation", &Branches::generation, JsonUse::Optional));
};

// "main" with no version, generation 0.
Branches default_branches();

// The current branch's tip; none when the branch is absent from the table or has no version.
std::optional<std::string> current_tip(const Branches& table);
// Sets the current branch's tip, adding the branch when the table lacks it.
void set_current_tip(Branches& table, std::string id);

// Writes exactly this table (no copy, no generation change) with write_atomic.
Status write_branches(const std::filesystem::path& path, const Branches& table);
// One file: map_io_error when it cannot be read, CorruptIndex when it is not a table.
Result<Branches> parse_branches(const std::filesystem::path& path);
// parse_branches, falling back to "{path}.bak" only when the main file is corrupt.
Result<Branches> read_branches(const std::filesystem::path& path);
// The generation of "{repo_dir}/branches.json": 0 when it is not a plain file.
Result<uint64_t> read_branches_generation(const std::filesystem::path& repo_dir);
// Raises the generation (in memory first, kept on failure), refreshes the ".bak" copy from a
// main file that still reads, and writes "{repo_dir}/branches.json".
Status save_branches(const std::filesystem::path& repo_dir, Branches& table);

}  // namespace ptm

/*
 * Keeps the branch table in memory and on disk. The tip helpers work on the table alone, through
 * the entry that `current` names. save_branches carries a change to branches.json and raises the
 * generation that read_branches_generation reports.
 */
#include "records/branches.h"

#include "records/record_file.h"

namespace ptm {

namespace fs = std::filesystem;

Branches default_branches() {
  Branches b;
  b.current = "main";
  b.branches.emplace("main", "");
  return b;
}

std::optional<std::string> current_tip(const Branches& table) {
  const auto it = table.branches.find(table.current);
  if (it == table.branches.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

void set_current_tip(Branches& table, std::string id) { table.branches.insert_or_assign(table.current, std::move(id)); }

Status write_branches(const fs::path& path, const Branches& table) { return write_record_file(path, table); }

Result<Branches> parse_branches(const fs::path& path) { return read_record_file<Branches>(path); }

Result<Branches> read_branches(const fs::path& path) { return read_record_file_or_bak<Branches>(path); }

Result<uint64_t> read_branches_generation(const fs::path& repo_dir) {
  const fs::path path = repo_dir / "branches.json";
  if (!is_plain_file(path)) return uint64_t{0};
  auto table = read_branches(path);
  if (!table) return std::move(table).error();
  return table->generation;
}

Status save_branches(const fs::path& repo_dir, Branches& table) {
  // A save that starts from generation 4 and fails leaves 5 in memory, so the next one writes 6.
  ++table.generation;
  return save_record_file_with_bak(repo_dir / "branches.json", table);
}

}  // namespace ptm

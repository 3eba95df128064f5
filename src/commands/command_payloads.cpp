/*
 * Turns scanned pairs into page entries in the same order, moving the strings out of the by-value
 * list.
 */
#include "commands/command_payloads.h"

namespace ptm {

std::vector<ScanEntry> scan_entries(std::vector<std::pair<std::string, std::string>> changes) {
  std::vector<ScanEntry> entries;
  entries.reserve(changes.size());
  for (auto& [path, status] : changes) entries.push_back(ScanEntry{StashChange{std::move(path), std::move(status)}});
  return entries;
}

}  // namespace ptm

/*
 * Turns an unreadable branch generation into 0, so two failed reads compare as equal.
 */
#include "commands/consistent_read.h"

#include "records/branches.h"

namespace ptm {

uint64_t branches_generation_or_zero(const std::filesystem::path& repo_dir) {
  auto generation = read_branches_generation(repo_dir);
  return generation ? *generation : 0;
}

}  // namespace ptm

#pragma once

// Readers take no lock, so a listing may run while a writer (in this process or the command-line
// program) changes the same repository. Every save raises the branch table's generation; a read
// that saw the same generation before and after it read from a table that did not change.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <type_traits>
#include <utility>

namespace ptm {

inline constexpr int kMaxConsistentAttempts = 3;

// The generation of the branch table in the repository folder; 0 when it cannot be read.
uint64_t branches_generation_or_zero(const std::filesystem::path& repo_dir);

// Runs `read` (returning a Result) until the generation is the same before and after it, at most
// kMaxConsistentAttempts times, and answers the last value read. A failed read ends at once.
template <class Read>
auto read_consistent(const std::filesystem::path& repo_dir, Read&& read) -> std::invoke_result_t<Read&> {
  using R = std::invoke_result_t<Read&>;
  std::optional<R> latest;
  for (int attempt = 0; attempt < kMaxConsistentAttempts; ++attempt) {
    const uint64_t before = branches_generation_or_zero(repo_dir);
    R value = read();
    if (!value) return value;
    if (branches_generation_or_zero(repo_dir) == before) return value;
    latest.emplace(std::move(value));
  }
  return std::move(*latest);
}

}  // namespace ptm

#pragma once

// The pattern of every writing command: the repository lock first (refused at once when another
// writer holds it), then the repository with its history, then the core operation on it. The
// handle goes before the lock, and both go before the command replies.

#include <filesystem>
#include <string_view>
#include <utility>

#include "foundation/repo_lock.h"
#include "foundation/result.h"
#include "store/repository.h"

namespace ptm {

// Runs `op(Repository&)` (returning a Result or Status) under the artwork's repository lock.
// Failures of the lock or the load are the answer, and `op` does not run.
template <class Op>
auto with_locked_repository(const std::filesystem::path& artwork, std::string_view holder, Op&& op)
    -> decltype(op(std::declval<Repository&>())) {
  auto lock = acquire_repo_lock(artwork, holder);
  if (!lock) return lock.error();
  auto repo = load_repository(artwork);
  if (!repo) return repo.error();
  return std::forward<Op>(op)(*repo);
}

}  // namespace ptm

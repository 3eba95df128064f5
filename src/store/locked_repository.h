#pragma once

// The pattern of every writing command, in the ptm program and the desktop's commands alike: the
// repository lock first (refused at once when another writer holds it), then the repository with
// its history, then the core operation on it. The handle goes before the lock, and both go before
// the command replies.

#include <filesystem>
#include <string_view>
#include <type_traits>
#include <utility>

#include "foundation/result.h"
#include "records/repo_lock.h"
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

// Runs `op` under the lock as above and, when it succeeds, answers `answer(repo)` from the handle
// it has just saved; the repository files are not read again.
template <class Op, class Answer>
auto with_locked_repository_then(const std::filesystem::path& artwork, std::string_view holder, Op&& op,
                                 Answer&& answer) -> Result<std::invoke_result_t<Answer&, const Repository&>> {
  using R = Result<std::invoke_result_t<Answer&, const Repository&>>;
  return with_locked_repository(artwork, holder, [&](Repository& repo) -> R {
    if (auto done = op(repo); !done) return done.error();
    return answer(repo);
  });
}

}  // namespace ptm

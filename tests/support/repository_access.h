#pragma once

#include "store/repository.h"

namespace ptm::test {

// Reaches a handle's records as they are held, for the states no operation makes: a damage note,
// a hand-made history, a handle on another folder, edited settings. The save's bookkeeping stays
// as it was, so a history changed here is saved as if it had always been so.
struct RepositoryAccess {
  static Repository::Records& records(Repository& repo) { return repo.records_; }
};

inline Repository::Records& records(Repository& repo) { return RepositoryAccess::records(repo); }

}  // namespace ptm::test

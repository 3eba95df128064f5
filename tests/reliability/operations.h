#pragma once

// The writing operations under attack, each with the repository it needs prepared: the ptm
// program's commit, switch, discard, stash and stash-pop, and the desktop commands undo, roll back
// and merge through the command driver.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "reliability/reliability_support.h"

namespace ptm::test {

// What the prepared repository holds.
struct Baseline {
  std::vector<KnownVersion> versions;  // in the order they were made
  Document working;                    // the working document before the operation
  std::string stash_id;
};

struct Operation {
  std::string name;
  bool through_driver = false;
  std::string command;  // the ptm command, or the driver's command name
  std::function<void(Scene&, Baseline&)> prepare;
  // The program's arguments (ptm), or the request's JSON arguments as the one element (driver).
  std::function<std::vector<std::string>(const Scene&, const Baseline&)> args;
  bool removes_last_version = false;  // undo
  // Errors that a repeated run may give when an interrupted run had already done the work.
  std::vector<std::string> done_already;

  bool available() const;
  std::unique_ptr<ChildProcess> start(const Scene& scene, const Baseline& base) const;
  bool succeeded(const ChildResult& run) const;
  std::string failure(const ChildResult& run) const;
  // What must hold afterwards, whether the run finished, failed or was killed: `after` is the
  // working document an uninterrupted run leaves.
  SoundState sound_state(const Baseline& base, const Document& after) const;
  // Set-aside work that the run lost: the working file put back with no entry holding the work, or
  // an entry taken away whose work is not in the working file.
  std::vector<std::string> lost_work(Scene& scene, const Baseline& base, const Document& after) const;
};

const std::vector<Operation>& operations();

inline void PrintTo(const Operation& op, std::ostream* out) { *out << op.name; }

inline std::string operation_test_name(const ::testing::TestParamInfo<Operation>& info) {
  std::string name = info.param.name;
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
}

}  // namespace ptm::test

#pragma once

// The changed files of one saved version as the page lists them: each Krita document compared with
// its parent's state as one "art" record and one "palette" record per palette inside it; any file
// that cannot be compared (deleted, without content, unreadable in the store, failing the
// comparison) named by one "text" record, so the list always covers every file of the version.

#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "records/commit_record.h"
#include "store/repository.h"
#include "versions/version_identity.h"
#include "views/document_diff.h"

namespace ptm {

// The records of one changed file against the parent's entry of the same path (null: none), at
// least one; nothing fails, a cause is dropped and the file falls back to its "text" record. Runs
// the comparison on the CPU pool.
std::vector<FileDiff> diff_changed_file(Repository& repo, const CommittedFile& file, const CommittedFile* previous,
                                        bool images);

// The records of a whole version, file after file in the version's order, each compared (pictures
// off) with the parent set's entry of the same path. A file is compared only when its first record
// is asked for. The repository must outlive the list.
class ChangedFileDiffs {
 public:
  ChangedFileDiffs(Repository& repo, std::vector<CommittedFile> files, VersionState parent);

  // The next record; none once every file is listed.
  std::optional<FileDiff> next();

  // The files compared so far (a file counts once its records are produced).
  size_t files_compared() const { return next_file_; }

 private:
  Repository* repo_;
  std::vector<CommittedFile> files_;
  VersionState parent_;
  size_t next_file_ = 0;
  std::deque<FileDiff> pending_;
};

// The lazy list of a version's records; `parent` is its first parent's file set, empty for a first
// version.
ChangedFileDiffs diff_changed_files(Repository& repo, std::vector<CommittedFile> files, VersionState parent);

}  // namespace ptm

#pragma once

// Bringing set-aside work back into the working folder. Every set-aside file is brought back in
// one of three ways: deleted again, rewritten whole when its working copy is as last saved, or, for
// a document changed meanwhile, merged layer by layer so that neither painting is lost. Everything
// is planned and rebuilt in memory first; only then is the working folder touched. No version is
// made and the index stays: what comes back is unsaved work again.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/files.h"
#include "foundation/result.h"
#include "records/commit_record.h"
#include "records/stashes.h"
#include "store/repository.h"
#include "versions/document_helpers.h"

namespace ptm {

// A changed document: the set-aside version merged into the working file, layer by layer.
struct MergeLayersAction {
  std::filesystem::path target;
  Bytes aside;                    // the whole set-aside document
  std::optional<Bytes> ancestor;  // the tip's version, reduced to maindoc.xml and the shared layers
};
// A file whose working copy is as last saved: written whole from the set-aside version.
struct RestoreAction {
  std::filesystem::path target;
  CommittedFile file;
};
// A file set aside as deleted.
struct DeleteAction {
  std::filesystem::path target;
};
using StashAction = std::variant<MergeLayersAction, RestoreAction, DeleteAction>;

// The member filter of the reduced ancestor document: "maindoc.xml" and the files of the named layers.
std::function<bool(std::string_view)> stash_entry_filter(std::string prefix, NameSet file_names);

// Brings back the first set-aside entry with this id and removes it from stashes.json; returns the
// entry as it stood. Errors: HistoryDamaged with the handle's note; NoSuchStash (id); the scan's;
// StashConflict with the sorted paths of set-aside files changed since (a changed document that
// comes back as content is merged instead); UnsafePath (a path the repository does not track); the
// errors of rebuilding stored versions and of the ancestor's maindoc.xml (StashMergeFailed); then
// those of merging, restoring, deleting (UnsavedChanges when the artist saved since the scan) and
// saving stashes.json. A failure before the first action leaves the folder untouched; later, the
// actions done stay done and the entry stays listed. The working files are written through
// repo.env(). Its reads are verified. Call inside the CPU pool.
Result<Stash> apply_stash(Repository& repo, std::string_view id);

}  // namespace ptm

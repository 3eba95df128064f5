#pragma once

// Saving a version: the unsaved changes of the working folder (all of them, chosen paths, or chosen
// layers of a document) become one new version on the current branch.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/result.h"
#include "records/commit_record.h"
#include "records/repo_records.h"
#include "store/repository.h"
#include "store/working_scan.h"
#include "versions/staged_document.h"
#include "versions/version_identity.h"

namespace ptm {

// Builds the document to store for a chosen-layer save: the saved version (content id) with the
// chosen layers taken from the working bytes.
using StageLayersFn = std::function<Result<Bytes>(Repository& repo, std::string_view path,
                                                  std::string_view saved_content_id, ByteView working,
                                                  const std::set<std::string>& chosen)>;

// A staging that refuses every chosen-layer save (LayerCommitFailed with kLayerStagingUnavailable),
// never storing the whole working file instead; for callers that must not stage.
inline constexpr std::string_view kLayerStagingUnavailable = "saving chosen layers is not available yet";
Result<Bytes> stage_layers_unavailable(Repository& repo, std::string_view path, std::string_view saved_content_id,
                                       ByteView working, const std::set<std::string>& chosen);

// Reasons of a refused chosen-layer save, shown inside the LayerCommitFailed message.
inline constexpr std::string_view kLayersNeedFirstVersion =
    "this is the first version of the artwork \u2014 save all of it once, then you can choose layers";
inline constexpr std::string_view kLayersNeedSavedVersion =
    "no saved version to compare against \u2014 save the whole artwork once first";
inline constexpr std::string_view kLayersNeedSavedContent = "the saved version has no content to compare against";

// What storing one change gives: the version's entry for it, and the index entry of its path (none
// for a deletion, whose index entry is to go).
struct StoredChange {
  CommittedFile file;
  std::optional<TrackedFile> tracked;
};

// Stores one change in the object store ("D" stores nothing). The bytes stored are the change's
// `contents` when it carries them (the scan's copy of the working file, or a staged document), else
// the working file read whole. The tip's manifest of the path, when it loads, lets members unchanged
// since then be taken over. Changes neither history nor index. The change's contents are dropped as
// soon as every member has been read from them, before the last members are stored. Call inside the
// CPU pool.
Result<StoredChange> store_changed_file(Repository& repo, FileChange& change, const VersionState& tip);

// Saves the working folder's changes as a new version on the current branch and saves the
// repository. `paths` keeps only the changes of those paths (an empty list keeps none); `layers`
// makes each changed document a chosen-layer save. Errors: HistoryDamaged with the handle's note,
// NothingToCommit, LayerCommitFailed, and those of scanning, staging, storing and saving; after an
// error nothing of the history, index or branches is saved. Call inside the CPU pool.
Result<Commit> commit_changes(Repository& repo, std::string_view message, std::string_view author,
                              const std::optional<std::vector<std::string>>& paths,
                              const std::optional<std::vector<std::string>>& layers,
                              const StageLayersFn& stage_layers = stage_chosen_layers);

// Keeps the changes whose path is one of `paths`, in scan order; all of them when `paths` is absent.
std::vector<FileChange> select_changes(std::vector<FileChange> changes,
                                       const std::optional<std::vector<std::string>>& paths);

}  // namespace ptm

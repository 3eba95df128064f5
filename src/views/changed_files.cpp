/*
 * Turns the changed files of a version into display records, comparing a file only when its
 * records are needed. diff_changed_file loads the manifests, then compares the pictures and the
 * palettes; a failure in loading or in the picture comparison gives a single text record instead.
 * ChangedFileDiffs::next feeds files through it one by one and queues the results in `pending_`.
 */
#include "views/changed_files.h"

#include <utility>

#include "documents/manifest_cache.h"
#include "foundation/cpu_pool.h"

namespace ptm {

std::vector<FileDiff> diff_changed_file(Repository& repo, const CommittedFile& file, const CommittedFile* previous,
                                        bool images) {
  const auto fallback = [&file] { return std::vector<FileDiff>{text_file_diff(file.path, file.status)}; };
  // Only a status of exactly "D" is a deletion; longer texts starting with it are compared as usual.
  if (file.status == "D" || !file.content) return fallback();

  auto later = load_manifest(repo, file.path, *file.content);
  if (!later) return fallback();
  SharedManifest earlier;
  if (previous && previous->content) {
    auto loaded = load_manifest(repo, file.path, *previous->content);
    // An earlier version that exists but cannot be loaded must not pass as absent: a null
    // `earlier` means there is nothing to compare with.
    if (!loaded) return fallback();
    earlier = std::move(*loaded);
  }

  const DocumentSource later_source = DocumentSource::stored(**later);
  std::optional<DocumentSource> earlier_source;
  if (earlier) earlier_source = DocumentSource::stored(*earlier);

  std::vector<FileDiff> out;
  const bool compared = cpu_pool()->run([&] {
    auto art = diff_document(repo, file.path, file.status, later_source, earlier.get(), images, {});
    if (!art) return false;
    out.push_back(std::move(*art));
    for (PaletteRecord& record :
         diff_document_palettes(repo, file.path, later_source, earlier_source ? &*earlier_source : nullptr))
      out.push_back(palette_file_diff(std::move(record)));
    return true;
  });
  if (!compared) return fallback();
  return out;
}

ChangedFileDiffs::ChangedFileDiffs(Repository& repo, std::vector<CommittedFile> files, VersionState parent)
    : repo_(&repo), files_(std::move(files)), parent_(std::move(parent)) {}

std::optional<FileDiff> ChangedFileDiffs::next() {
  // Each file yields at least one record, so one call compares at most one file. If the first file
  // yields three records, the first three calls hand them out and the fourth compares the second
  // file.
  while (pending_.empty() && next_file_ < files_.size()) {
    const CommittedFile& file = files_[next_file_++];
    const auto found = parent_.find(file.path);
    const CommittedFile* previous = found == parent_.end() ? nullptr : &found->second;
    for (FileDiff& record : diff_changed_file(*repo_, file, previous, false)) pending_.push_back(std::move(record));
  }
  if (pending_.empty()) return std::nullopt;
  FileDiff record = std::move(pending_.front());
  pending_.pop_front();
  return record;
}

ChangedFileDiffs diff_changed_files(Repository& repo, std::vector<CommittedFile> files, VersionState parent) {
  return ChangedFileDiffs(repo, std::move(files), std::move(parent));
}

}  // namespace ptm

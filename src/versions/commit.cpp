#include "versions/commit.h"

#include <algorithm>
#include <cctype>

#include "documents/manifest_cache.h"
#include "documents/snapshot.h"
#include "foundation/background_job.h"
#include "foundation/content_hash.h"
#include "foundation/files.h"
#include "foundation/time_text.h"
#include "records/branches.h"
#include "records/file_status.h"
#include "versions/working_files.h"

namespace ptm {

namespace {

bool ends_with_kra(std::string_view path) {
  if (path.size() < 4) return false;
  std::string tail(path.substr(path.size() - 4));
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
  return tail == ".kra";
}

CoreError layer_refusal(std::string_view reason) { return CoreError(CoreError::LayerCommitFailed, std::string(reason)); }

// The document bytes a change stands for: what it carries, else the working file, read into
// `read`. A view, not a copy: the document may be hundreds of megabytes.
Result<ByteView> change_bytes(const Repository& repo, const FileChange& change, Bytes& read) {
  if (change.contents) return ByteView(*change.contents);
  auto file = safe_join(repo.work_dir(), change.path);
  if (!file) return std::move(file).error();
  auto bytes = read_file(*file);
  if (!bytes) return std::move(bytes).error();
  read = std::move(*bytes);
  return ByteView(read);
}

// Turns a changed document into a chosen-layer save of it. Every refusal comes before anything is
// stored, so a refused save leaves the store as it was.
Status stage_change(Repository& repo, FileChange& change, const VersionState& tip, const std::set<std::string>& chosen,
                    const StageLayersFn& stage_layers) {
  if (!ends_with_kra(change.path) || change.status == FileStatus::Deleted) return {};
  if (change.status == FileStatus::Unsaved) return layer_refusal(kLayersNeedFirstVersion);
  const auto saved = tip.find(change.path);
  if (saved == tip.end() || !saved->second.is_kra) return layer_refusal(kLayersNeedSavedVersion);
  if (auto file = safe_join(repo.work_dir(), change.path); !file) return std::move(file).error();
  Bytes read;
  auto working = change_bytes(repo, change, read);
  if (!working) return std::move(working).error();
  if (!saved->second.content) return layer_refusal(kLayersNeedSavedContent);
  auto staged = stage_layers(repo, change.path, *saved->second.content, *working, chosen);
  if (!staged) return std::move(staged).error();
  change.hash = content_hash(*staged);
  change.size = staged->size();
  change.contents = std::move(*staged);
  change.partial = true;
  return {};
}

// The manifest of the path's document in the tip, through the process's cache; none when the tip
// holds no document there or its manifest cannot be loaded.
SharedManifest saved_manifest(Repository& repo, const VersionState& tip, const std::string& path) {
  const auto saved = tip.find(path);
  if (saved == tip.end() || !saved->second.is_kra || !saved->second.content) return {};
  auto loaded = load_manifest(repo, path, *saved->second.content);
  return loaded ? std::move(*loaded) : SharedManifest{};
}

// Chosen layers that changed nothing store a document equal to the saved one.
bool stages_saved_version(const FileChange& change, const VersionState& tip, const CommittedFile& stored) {
  if (!change.partial || tip.empty() || !stored.content) return false;
  const auto saved = tip.find(change.path);
  return saved != tip.end() && saved->second.content == stored.content;
}

}  // namespace

Result<Bytes> stage_layers_unavailable(Repository&, std::string_view, std::string_view, ByteView,
                                       const std::set<std::string>&) {
  return layer_refusal(kLayerStagingUnavailable);
}

std::vector<FileChange> select_changes(std::vector<FileChange> changes,
                                       const std::optional<std::vector<std::string>>& paths) {
  if (!paths) return changes;
  std::erase_if(changes, [&](const FileChange& change) {
    return std::find(paths->begin(), paths->end(), change.path) == paths->end();
  });
  return changes;
}

Result<StoredChange> store_changed_file(Repository& repo, FileChange& change, const VersionState& tip) {
  if (change.status == FileStatus::Deleted) {
    return StoredChange{
        CommittedFile{change.path, status_letter(FileStatus::Deleted), std::nullopt, false, std::nullopt, 0},
        std::nullopt};
  }
  auto file = safe_join(repo.work_dir(), change.path);
  if (!file) return std::move(file).error();
  Bytes read;
  auto bytes = change_bytes(repo, change, read);
  if (!bytes) return std::move(bytes).error();

  // Without the previous manifest every member is read and stored again; slower, never wrong.
  const SharedManifest previous = saved_manifest(repo, tip, change.path);
  const ContentHash hash = change.hash.empty() ? content_hash(*bytes) : change.hash;
  const auto release = [&] {
    Bytes().swap(read);
    change.contents.reset();
  };
  // The working file's bytes, unless layers were chosen, can be had from it again.
  DocumentReopen reopen;
  if (!change.partial) reopen = [&] { return open_kra_archive_file(*file); };
  auto content = snapshot_kra(repo, change.path, *bytes, previous.get(), release, reopen);
  if (!content) return std::move(content).error();
  // A chosen-layer save describes the staged document, but the index must recognise the working
  // file, so its size and time come from the file itself.
  const FileMeta meta = change.partial ? read_file_meta(*file) : FileMeta{change.size, change.mtime};
  return StoredChange{
      CommittedFile{change.path,
                    status_letter(change.status == FileStatus::Unsaved ? FileStatus::Added : FileStatus::Modified),
                    std::move(*content), true, hash, change.size},
      TrackedFile{hash, true, meta.size, meta.mtime, change.partial}};
}

Result<Commit> commit_changes(Repository& repo, std::string_view message, std::string_view author,
                              const std::optional<std::vector<std::string>>& paths,
                              const std::optional<std::vector<std::string>>& layers,
                              const StageLayersFn& stage_layers) {
  if (repo.note()) return CoreError(CoreError::HistoryDamaged, *repo.note());
  const VersionState tip = tip_state(repo);
  // The saved version's manifest is read beside the scan, which reads and hashes the working file;
  // the save then finds it in the process's cache. A one-stroke save of the Krita-made 2400 x 2400
  // painting, which waited about 8 ms for it after the scan, took 128 ms instead of 132 ms (medians
  // of 31 alternating saves, 8 processors, quiet machine).
  BackgroundJob manifest_read([&] { (void)saved_manifest(repo, tip, repo.doc_meta().relpath); });
  auto scanned = scan_working_tree(repo, true);
  manifest_read.wait();
  if (!scanned) return std::move(scanned).error();
  std::vector<FileChange> changes = select_changes(std::move(*scanned), paths);
  if (changes.empty()) return CoreError(CoreError::NothingToCommit);

  if (layers) {
    const std::set<std::string> chosen(layers->begin(), layers->end());
    for (FileChange& change : changes) {
      if (auto st = stage_change(repo, change, tip, chosen, stage_layers); !st) return std::move(st).error();
    }
  }

  repo.reset_stored_bytes();
  std::vector<CommittedFile> files;
  for (FileChange& change : changes) {
    auto stored = store_changed_file(repo, change, tip);
    if (!stored) return std::move(stored).error();
    if (stages_saved_version(change, tip, stored->file)) continue;
    if (stored->tracked) repo.edit_index().files.insert_or_assign(change.path, std::move(*stored->tracked));
    else repo.edit_index().files.erase(change.path);
    files.push_back(std::move(stored->file));
  }
  if (files.empty()) return CoreError(CoreError::NothingToCommit);

  const std::optional<std::string> parent = current_tip(repo.branches());
  Commit commit;
  commit.timestamp = utc_now_text();
  if (parent) commit.parents = single_parent(*parent);
  commit.id = version_id(commit.timestamp, message, commit.parents, files);
  commit.hash = commit.id;
  commit.message = std::string(message);
  commit.author = std::string(author);
  commit.branch = repo.branches().current;
  commit.files = std::move(files);
  commit.stored_bytes = repo.stored_bytes();

  repo.append_commit(commit);
  set_current_tip(repo.edit_branches(), commit.id);
  if (auto st = save_repository(repo); !st) return std::move(st).error();
  return commit;
}

}  // namespace ptm

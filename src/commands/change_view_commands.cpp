#include "commands/change_view_commands.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/change_payloads.h"
#include "commands/consistent_read.h"
#include "documents/manifest_cache.h"
#include "foundation/files.h"
#include "kra/layer_summary.h"
#include "records/store_root.h"
#include "render/image_cache.h"
#include "store/repository.h"
#include "versions/version_identity.h"
#include "views/changed_files.h"
#include "views/document_diff.h"
#include "views/image_roots.h"
#include "views/palette_diff.h"
#include "views/working_document.h"

namespace ptm {

namespace fs = std::filesystem;

namespace {

// Whether the name ends in ".kra" in any letter case. Besides A to Z, the one character whose
// lower case is an ASCII letter of that ending is the Kelvin sign (U+212A), lower-cased to "k".
bool names_krita_document(std::string_view file) {
  constexpr std::string_view kKelvin = "\xE2\x84\xAA";
  auto lower_ascii_end = [&](std::string_view tail) {
    if (file.size() < tail.size()) return false;
    const std::string_view end = file.substr(file.size() - tail.size());
    for (size_t i = 0; i < tail.size(); ++i) {
      char c = end[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != tail[i]) return false;
    }
    return true;
  };
  if (!lower_ascii_end("ra")) return false;
  file.remove_suffix(2);
  if (!lower_ascii_end("k")) {
    if (!file.ends_with(kKelvin)) return false;
    file.remove_suffix(kKelvin.size());
  } else {
    file.remove_suffix(1);
  }
  return file.ends_with('.');
}

// The first version of the history with exactly that id.
const Commit* find_version(const Repository& repo, std::string_view id) {
  for (const Commit& c : repo.commits()) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// The file set of the version's first parent; empty for a first version or a parent the history
// does not hold.
VersionState parent_state(const Repository& repo, const Commit& version) {
  if (version.parents.empty()) return {};
  auto state = version_state(repo.commits(), version.parents.front());
  return state ? std::move(*state) : VersionState{};
}

std::optional<CommittedFile> entry_in(const VersionState& state, std::string_view path) {
  const auto it = state.find(std::string(path));
  if (it == state.end()) return std::nullopt;
  return it->second;
}

LayerCallback channel_callback(const Channel& channel) {
  return [channel](LayerChange record) { send_layer_change(channel, record); };
}

void prune_after_stream(const Repository& repo) {
  prune_image_cache_if_due(image_cache_folder(repo.repo_dir()), repo.config().cache_max_bytes);
}

Result<Repository> load_for_view(const fs::path& path) {
  auto repo = load_repository(path);
  if (repo) register_image_root(repo->repo_dir());
  return repo;
}

// The working document against the current branch's tip, or the single status record when the
// document cannot be read or compared. Only a repository that cannot be loaded and an unsafe path
// are errors.
Result<std::vector<FileDiff>> working_diff_once(const fs::path& path, const std::string& file) {
  auto repo = load_for_view(path);
  if (!repo) return repo.error();
  auto joined = safe_join(repo->work_dir(), file);
  if (!joined) return joined.error();

  auto compared = [&]() -> Result<std::vector<FileDiff>> {
    auto document = load_working_document(*joined, repo->config().low_memory_diff, false);
    if (!document) return document.error();
    const auto earlier_entry = last_committed_file(*repo, file);
    const std::string status = earlier_entry ? "M" : "A";
    SharedManifest earlier;
    if (earlier_entry && earlier_entry->content) {
      auto loaded = load_manifest(*repo, file, *earlier_entry->content);
      if (!loaded) return loaded.error();
      earlier = std::move(*loaded);
    }
    const DocumentSource later = DocumentSource::working(**document);
    auto art = diff_document(*repo, file, status, later, earlier.get(), false, {});
    if (!art) return art.error();
    std::vector<FileDiff> out;
    out.push_back(std::move(*art));
    std::optional<DocumentSource> earlier_source;
    if (earlier) earlier_source = DocumentSource::stored(*earlier);
    for (PaletteRecord& p :
         diff_document_palettes(*repo, file, later, earlier_source ? &*earlier_source : nullptr))
      out.push_back(palette_file_diff(std::move(p)));
    return out;
  }();
  if (!compared) return std::vector<FileDiff>{file_status_record(file)};
  return compared;
}

Result<std::vector<FileDiff>> commit_diff_once(const fs::path& path, const std::string& commit_id) {
  auto repo = load_for_view(path);
  if (!repo) return repo.error();
  const Commit* version = find_version(*repo, commit_id);
  if (version == nullptr) return CoreError(CoreError::NoSuchCommit, commit_id);
  ChangedFileDiffs records = diff_changed_files(*repo, version->files, parent_state(*repo, *version));
  std::vector<FileDiff> out;
  while (auto record = records.next()) out.push_back(std::move(*record));
  return out;
}

}  // namespace

void add_change_view_commands(CommandRegistry& registry) {
  registry.add("working_layers", CommandMode::Heavy, [](ArgReader& args) {
    fs::path path = artwork_arg(args);
    auto file = args.required<std::string>("file");
    const Channel on_layer = args.channel("onLayer");
    return [=]() -> Status {
      // Anything but a Krita document has no layers to list; nothing is read for it.
      if (!names_krita_document(file)) return {};
      auto repo = load_for_view(path);
      if (!repo) return repo.error();
      // The record itself is not sent, so its whole-document pictures are not made: the page asks
      // for them with working_diff, which it sends beside this listing.
      auto diff = diff_working_file(*repo, file, true, channel_callback(on_layer), DocumentPictures::Leave);
      if (!diff) return diff.error();
      prune_after_stream(*repo);
      return {};
    };
  });

  registry.add("working_diff", CommandMode::Heavy, [](ArgReader& args) {
    fs::path path = artwork_arg(args);
    auto file = args.required<std::string>("file");
    return [=] { return read_consistent(repo_dir_for(path), [&] { return working_diff_once(path, file); }); };
  });

  registry.add("commit_layers", CommandMode::Heavy, [](ArgReader& args) {
    fs::path path = artwork_arg(args);
    auto commit_id = args.required<std::string>("commitId");
    auto file = args.required<std::string>("file");
    const Channel on_layer = args.channel("onLayer");
    return [=]() -> Status {
      auto repo = load_for_view(path);
      if (!repo) return repo.error();
      const Commit* version = find_version(*repo, commit_id);
      if (version == nullptr) return CoreError(CoreError::NoSuchCommit, commit_id);
      const CommittedFile* entry = nullptr;
      for (const CommittedFile& f : version->files) {
        if (f.path == file) {
          entry = &f;
          break;
        }
      }
      // Only a document this version wrote has layers of its own to list.
      if (entry == nullptr || !entry->is_kra || entry->status == "D") return {};
      const std::optional<CommittedFile> earlier = entry_in(parent_state(*repo, *version), file);
      auto diff = diff_committed_file(*repo, *entry, earlier ? &*earlier : nullptr, true, channel_callback(on_layer),
                                      DocumentPictures::Leave);
      if (!diff) return diff.error();
      prune_after_stream(*repo);
      return {};
    };
  });

  registry.add("commit_diff", CommandMode::Heavy, [](ArgReader& args) {
    fs::path path = artwork_arg(args);
    auto commit_id = args.required<std::string>("commitId");
    return [=] { return read_consistent(repo_dir_for(path), [&] { return commit_diff_once(path, commit_id); }); };
  });

  registry.add("layer_diff", CommandMode::Heavy, [](ArgReader& args) {
    fs::path path = artwork_arg(args);
    auto file = args.required<std::string>("file");
    auto old_commit = args.required<std::string>("oldCommit");
    auto new_commit = args.required<std::string>("newCommit");
    return [=]() -> Result<std::vector<LayerChangeSummary>> {
      auto repo = load_repository(path);
      if (!repo) return repo.error();
      auto older = layer_change_job(*repo, file, old_commit);
      if (!older) return older.error();
      auto newer = layer_change_job(*repo, file, new_commit);
      if (!newer) return newer.error();
      return summarize_layer_changes(*older, *newer);
    };
  });
}

}  // namespace ptm

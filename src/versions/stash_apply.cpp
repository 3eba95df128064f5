/*
 * Brings a set-aside entry back into the working folder. apply_stash looks up which paths have
 * changed, refuses those it cannot combine, and turns each file of the entry into a delete,
 * restore or merge action. The whole plan is built before run_action carries out its first step,
 * so an error while planning ends the call before any action has run. The SeenFile filled by the
 * status check goes along to each action, which ties the writes to the state that was looked at.
 * The entry leaves the list only after all actions have succeeded.
 */
#include "versions/stash_apply.h"

#include <algorithm>
#include <set>

#include "documents/kra_rebuild.h"
#include "documents/manifest_cache.h"
#include "foundation/utf8.h"
#include "records/file_status.h"
#include "store/working_scan.h"
#include "versions/layer_identity.h"
#include "versions/layer_merge.h"
#include "versions/version_identity.h"
#include "versions/working_files.h"
#include "versions/worktree_write.h"

namespace ptm {

namespace {

// The tip's version of the path, holding only maindoc.xml and the files of the top-level layers it
// shares (by uuid) with the set-aside document: all the merge needs to tell which set-aside layers
// changed. None when the tip does not hold the path with content.
Result<std::optional<Bytes>> reduced_ancestor(Repository& repo, const VersionState& tip, const std::string& path,
                                              ByteView aside) {
  const auto saved = tip.find(path);
  // An empty optional is a success, not an error: the merge action carries it on as a document
  // without an ancestor.
  if (saved == tip.end() || !saved->second.content) return std::optional<Bytes>();
  auto manifest = load_manifest(repo, path, *saved->second.content);
  if (!manifest) return std::move(manifest).error();
  const auto& entries = (*manifest)->entries;
  // The first pass fetches maindoc.xml alone, because the shared layers, and with them the files
  // worth fetching, are known only after both documents are parsed.
  auto maindoc_only = write_kra_filtered(repo, path, entries, [](std::string_view n) { return n == kMaindocName; });
  if (!maindoc_only) return std::move(maindoc_only).error();

  auto tip_bytes = member_text(*maindoc_only, kMaindocName);
  if (!tip_bytes) return std::move(tip_bytes).error();
  auto aside_bytes = member_text(aside, kMaindocName);
  if (!aside_bytes) return std::move(aside_bytes).error();
  if (!is_valid_utf8(as_text(*tip_bytes))) return stash_merge_error(std::string(kAncestorNotUtf8));
  if (!is_valid_utf8(as_text(*aside_bytes))) return stash_merge_error(std::string(kAsideNotUtf8));
  auto tip_doc = parse_xml(std::string(as_text(*tip_bytes)), CoreError::StashMergeFailed, kAncestorMaindocPrefix);
  if (!tip_doc) return std::move(tip_doc).error();
  auto aside_doc = parse_xml(std::string(as_text(*aside_bytes)), CoreError::StashMergeFailed, kAsideMaindocPrefix);
  if (!aside_doc) return std::move(aside_doc).error();

  auto tip_image = image_element_of(*tip_doc);
  if (!tip_image) return std::move(tip_image).error();
  auto aside_image = image_element_of(*aside_doc);
  if (!aside_image) return std::move(aside_image).error();
  auto aside_layers = layers_element_of(*aside_doc, *aside_image);
  if (!aside_layers) return std::move(aside_layers).error();
  const NameSet aside_uuids = uuid_set(*aside_doc, layer_children(*aside_doc, *aside_layers));
  auto tip_layers = layers_element_of(*tip_doc, *tip_image);
  if (!tip_layers) return std::move(tip_layers).error();

  NameSet file_names;
  for (size_t layer : layer_children(*tip_doc, *tip_layers)) {
    const auto uuid = tip_doc->element(layer).attribute_value("uuid");
    // With uuids a, b, c in the tip and b, c, d set aside, the files of b and c are kept. A layer
    // without a uuid is skipped; its name is not used instead, unlike in a chosen-layer save.
    if (!uuid || !aside_uuids.contains(std::string(*uuid))) continue;
    for (std::string& name : attr_values(*tip_doc, layer, "filename")) file_names.insert(std::move(name));
  }
  // The members being filtered come from the tip's archive, so the folder is that of the tip's
  // IMAGE name, which may differ from the set-aside one.
  const std::string prefix = layer_folder_prefix(attr_or_empty(*tip_doc, *tip_image, "name"));
  auto reduced = write_kra_filtered(repo, path, entries, stash_entry_filter(prefix, std::move(file_names)));
  if (!reduced) return std::move(reduced).error();
  return std::optional<Bytes>(std::move(*reduced));
}

Status run_action(Repository& repo, const StashAction& action, const SeenFile& seen) {
  return std::visit(
      [&](const auto& a) -> Status {
        if (auto st = create_parent_folders(a.target); !st) return st;
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, MergeLayersAction>) {
          // The merge has to write through the Env handed to the lambda. Using repo.env() inside
          // would bypass the check against the seen state.
          return write_unless_changed(repo.env(), a.target, seen, [&](const Env& guarded) {
            return merge_set_aside_layers(a.target, a.aside, a.ancestor, guarded);
          });
        } else if constexpr (std::is_same_v<A, RestoreAction>) {
          auto written = write_version_file(repo, a.file, a.target, seen);
          if (!written) return std::move(written).error();
          return {};
        } else {
          // Takes whatever is neither a merge nor a restore. A new kind of action with a target
          // would land here and have its file deleted, so give it a branch of its own first.
          return delete_working_file(a.target, seen);
        }
      },
      action);
}

}  // namespace

std::function<bool(std::string_view)> stash_entry_filter(std::string prefix, NameSet file_names) {
  return layer_files_filter(std::move(prefix), std::move(file_names));
}

Result<Stash> apply_stash(Repository& repo, std::string_view id) {
  // Checked before any work, because saving the shortened list at the end is refused for such a
  // handle, and by then the working files would already be changed.
  if (repo.note()) return CoreError(CoreError::HistoryDamaged, *repo.note());
  const auto& list = repo.stashes().stashes;
  const auto found = std::find_if(list.begin(), list.end(), [&](const Stash& s) { return s.id == id; });
  if (found == list.end()) return CoreError(CoreError::NoSuchStash, std::string(id));
  // An index instead of the iterator, because the erase at the end happens on a copy of the list.
  // Nothing in between may add or remove entries. The Stash itself is copied so that it can still
  // be returned after the list is replaced.
  const size_t position = static_cast<size_t>(found - list.begin());
  const Stash entry = *found;

  SeenFile seen;
  auto scanned = load_index_status(repo, seen);
  if (!scanned) return std::move(scanned).error();
  std::set<std::string> changed;
  for (auto& [path, status] : *scanned) changed.insert(std::move(path));

  std::vector<std::string> conflicts;
  for (const CommittedFile& file : entry.files) {
    // A changed path is acceptable only if layers can be merged into it. A changed document set
    // aside as modified is merged; the same document set aside as deleted is a conflict, and so is
    // any other changed file.
    const bool comes_back_as_document = file.is_kra && !has_status(file.status, FileStatus::Deleted);
    if (changed.contains(file.path) && !comes_back_as_document) conflicts.push_back(file.path);
  }
  if (!conflicts.empty()) {
    // Sorted so that the message does not depend on the order in which the entry stores its files.
    std::sort(conflicts.begin(), conflicts.end());
    std::string joined;
    for (const std::string& path : conflicts) joined += (joined.empty() ? "" : ", ") + path;
    return CoreError(CoreError::StashConflict, std::move(joined));
  }

  const VersionState tip = tip_state(repo);
  // Needs its name: an unnamed temporary would be destroyed at the end of this line instead of
  // lasting through the planning and the writes.
  const VerifyScope verified(repo.objects(), true);
  std::vector<StashAction> plan;
  for (const CommittedFile& file : entry.files) {
    auto target = working_file_path(repo, file.path);
    if (!target) return std::move(target).error();
    if (has_status(file.status, FileStatus::Deleted)) {
      plan.emplace_back(DeleteAction{std::move(*target)});
    } else if (!changed.contains(file.path)) {
      // The path has no unsaved changes, so the stored file can replace it whole and no merge is
      // needed.
      plan.emplace_back(RestoreAction{std::move(*target), file});
    } else {
      // Only documents that come back with content get this far, since the conflict check has
      // turned away all other changed paths. The merge target is the working file with its unsaved
      // changes.
      auto aside = build_version_kra(repo, file);
      if (!aside) return std::move(aside).error();
      auto ancestor = reduced_ancestor(repo, tip, file.path, *aside);
      if (!ancestor) return std::move(ancestor).error();
      plan.emplace_back(MergeLayersAction{std::move(*target), std::move(*aside), std::move(*ancestor)});
    }
  }

  // Actions run in the entry's file order and stop at the first failure. The list is not touched
  // in that case, so the entry can still be found by its id.
  for (const StashAction& action : plan) {
    if (auto st = run_action(repo, action, seen); !st) return std::move(st).error();
  }

  // Removed from a copy, so a refused save leaves the handle's list as it is on disk.
  Stashes remaining = repo.stashes();
  remaining.stashes.erase(remaining.stashes.begin() + static_cast<std::ptrdiff_t>(position));
  if (auto st = save_stashes(repo.repo_dir(), repo.note(), remaining); !st) return std::move(st).error();
  repo.edit_stashes() = std::move(remaining);
  return entry;
}

}  // namespace ptm

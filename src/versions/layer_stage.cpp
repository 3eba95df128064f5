/*
 * Cuts a saved version down to what a chosen-layer save needs from it. stage_layers fetches the
 * stored maindoc.xml by itself, loads it beside the working one, has select_layers pick a side for
 * each top-level layer, and writes the stored entries again with just the files of the layers kept
 * from the saved side. Layers are matched across the documents by the key of uuid_or_name, so the
 * chosen ids must be such keys too. Nothing is remembered between calls: the selection follows
 * from the two documents and the chosen ids, so a later step can work it out again.
 */
#include "versions/layer_stage.h"

#include <algorithm>
#include <unordered_map>

#include "documents/kra_rebuild.h"
#include "documents/manifest_cache.h"
#include "foundation/core_error.h"
#include "versions/maindoc_pair.h"

namespace ptm {

namespace {

constexpr CoreError::Kind kRefused = CoreError::LayerCommitFailed;

}  // namespace

std::string uuid_or_name(const XmlElement& layer) {
  if (const auto uuid = layer.attribute_value("uuid"); uuid && !uuid->empty()) return std::string(*uuid);
  return std::string(layer.attribute_value("name").value_or(std::string_view()));
}

LayerSelection select_layers(const XmlDocument& working, std::span<const size_t> working_layers,
                             const XmlDocument& saved, std::span<const size_t> saved_layers,
                             const std::set<std::string>& chosen) {
  std::unordered_map<std::string, size_t> saved_by_key;
  // When two saved layers share a key the later one wins: key A at element 5 and again at 9 is
  // looked up as 9.
  for (size_t layer : saved_layers) saved_by_key.insert_or_assign(uuid_or_name(saved.element(layer)), layer);
  NameSet working_keys;
  LayerSelection selection;
  for (size_t layer : working_layers) {
    std::string key = uuid_or_name(working.element(layer));
    // Copied before the branches below move the key away. The second pass uses this set to skip
    // saved layers that already had their turn.
    working_keys.insert(key);
    if (chosen.contains(key)) {
      selection.push_back(StagedLayer{std::move(key), LayerSource::working, layer});
    } else if (const auto found = saved_by_key.find(key); found != saved_by_key.end()) {
      selection.push_back(StagedLayer{std::move(key), LayerSource::saved, found->second});
    }
  }

  // Saved layers the working document lacks and nobody chose stay, next to the nearest earlier
  // saved layer that has a place.
  std::vector<std::string> saved_keys;
  saved_keys.reserve(saved_layers.size());
  for (size_t layer : saved_layers) saved_keys.push_back(uuid_or_name(saved.element(layer)));
  // With working layers A, C, saved layers A, B, C and nothing chosen, the first pass gives A, C.
  // B then finds A at position 0 and goes in at 1, giving A, B, C. Entries inserted here serve as
  // anchors for later ones, so a run of saved-only layers keeps its order.
  for (size_t i = 0; i < saved_layers.size(); ++i) {
    const std::string& key = saved_keys[i];
    // A chosen key that the working document lacks stands for a deleted layer: leaving it out is
    // what stores the deletion.
    if (working_keys.contains(key) || chosen.contains(key)) continue;
    size_t at = 0;
    // The test compares before it decrements, so the body sees i - 1 down to 0 and does not run
    // for i = 0. A test for j >= 0 would always hold, because size_t is unsigned.
    for (size_t j = i; j-- > 0;) {
      const auto anchor = std::find_if(selection.begin(), selection.end(),
                                       [&](const StagedLayer& e) { return e.key == saved_keys[j]; });
      if (anchor != selection.end()) {
        at = static_cast<size_t>(anchor - selection.begin()) + 1;
        break;
      }
    }
    selection.insert(selection.begin() + static_cast<std::ptrdiff_t>(at),
                     StagedLayer{key, LayerSource::saved, saved_layers[i]});
  }
  return selection;
}

Status check_chosen_ids(const XmlDocument& working, std::span<const size_t> working_layers, const XmlDocument& saved,
                        std::span<const size_t> saved_layers, const std::set<std::string>& chosen) {
  // An id that names nothing (a typo, or a layer's visible name where it has a uuid) would store
  // a version holding none of the artist's changes and call it a success.
  NameSet keys;
  for (size_t layer : working_layers) keys.insert(uuid_or_name(working.element(layer)));
  for (size_t layer : saved_layers) keys.insert(uuid_or_name(saved.element(layer)));
  for (const std::string& id : chosen) {
    if (!keys.contains(id))
      return CoreError(kRefused, std::string(kNoLayerPrefix) + id + std::string(kNoLayerSuffix));
  }
  return {};
}

NameSet layer_file_set(const XmlDocument& saved, const LayerSelection& selection) {
  NameSet out;
  for (const StagedLayer& entry : selection) {
    // The element index of a working entry belongs to the other document and would point at an
    // unrelated element here.
    if (entry.source != LayerSource::saved) continue;
    out.merge(attr_value_set(saved, entry.element, "filename"));
  }
  return out;
}

std::function<bool(std::string_view)> stage_entry_filter(std::string prefix, NameSet file_set) {
  return layer_files_filter(std::move(prefix), std::move(file_set));
}

Result<Bytes> read_maindoc(ByteView kra) { return member_text(kra, kMaindocName, kRefused); }

Result<Bytes> stage_layers(Repository& repo, std::string_view path, std::string_view saved_content_id,
                           ByteView working, const std::set<std::string>& chosen) {
  auto manifest = load_manifest(repo, path, saved_content_id);
  if (!manifest) return std::move(manifest).error();
  const auto& entries = (*manifest)->entries;
  // Which layer files are needed is known only once maindoc.xml is parsed, hence one filtered
  // write for it and a second at the end.
  auto maindoc_only = write_kra_filtered(repo, path, entries, [](std::string_view n) { return n == kMaindocName; });
  if (!maindoc_only) return std::move(maindoc_only).error();

  // The saved side first: a damaged saved version is named before anything of the working file.
  // The colour spaces are compared by combine_layers.
  const MaindocPairWording wording{kRefused, kSavedMaindocNotUtf8, kWorkingMaindocNotUtf8, kSavedMaindocPrefix,
                                   kWorkingMaindocPrefix, nullptr};
  // The saved side is the pair's first here; combine_layers loads the pair the other way round.
  auto pair = load_maindoc_pair(*maindoc_only, working, wording);
  if (!pair) return std::move(pair).error();
  const MaindocSide& saved = pair->first;
  const MaindocSide& work = pair->second;

  const std::vector<size_t> working_top = layer_children(work.doc, work.layers);
  const std::vector<size_t> saved_top = layer_children(saved.doc, saved.layers);
  // Must come before the selection, since select_layers passes over an unknown id without an
  // error.
  if (auto st = check_chosen_ids(work.doc, working_top, saved.doc, saved_top, chosen); !st)
    return std::move(st).error();
  const LayerSelection selection = select_layers(work.doc, working_top, saved.doc, saved_top, chosen);
  const std::string prefix = layer_folder_prefix(saved.image_name);
  return write_kra_filtered(repo, path, entries, stage_entry_filter(prefix, layer_file_set(saved.doc, selection)));
}

}  // namespace ptm

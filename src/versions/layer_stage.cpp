#include "versions/layer_stage.h"

#include <algorithm>
#include <unordered_map>

#include "documents/kra_rebuild.h"
#include "documents/manifest_cache.h"
#include "foundation/core_error.h"
#include "foundation/utf8.h"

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
  for (size_t layer : saved_layers) saved_by_key.insert_or_assign(uuid_or_name(saved.element(layer)), layer);
  NameSet working_keys;
  LayerSelection selection;
  for (size_t layer : working_layers) {
    std::string key = uuid_or_name(working.element(layer));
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
  for (size_t i = 0; i < saved_layers.size(); ++i) {
    const std::string& key = saved_keys[i];
    if (working_keys.contains(key) || chosen.contains(key)) continue;
    size_t at = 0;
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
    if (entry.source != LayerSource::saved) continue;
    out.merge(attr_value_set(saved, entry.element, "filename"));
  }
  return out;
}

std::function<bool(std::string_view)> stage_entry_filter(std::string prefix, NameSet file_set) {
  return layer_files_filter(std::move(prefix), std::move(file_set));
}

Result<Bytes> read_maindoc(ByteView kra) { return member_text(kra, kMaindocName, kRefused); }

Status check_maindoc_utf8(const Bytes& maindoc, LayerSource side) {
  if (is_valid_utf8(as_text(maindoc))) return {};
  return CoreError(kRefused, std::string(side == LayerSource::saved ? kSavedMaindocNotUtf8 : kWorkingMaindocNotUtf8));
}

Result<XmlDocument> parse_maindoc_side(const Bytes& maindoc, LayerSource side) {
  return parse_xml(std::string(as_text(maindoc)), kRefused,
                   side == LayerSource::saved ? kSavedMaindocPrefix : kWorkingMaindocPrefix);
}

Result<Bytes> stage_layers(Repository& repo, std::string_view path, std::string_view saved_content_id,
                           ByteView working, const std::set<std::string>& chosen) {
  auto manifest = load_manifest(repo, path, saved_content_id);
  if (!manifest) return std::move(manifest).error();
  const auto& entries = (*manifest)->entries;
  auto maindoc_only = write_kra_filtered(repo, path, entries, [](std::string_view n) { return n == kMaindocName; });
  if (!maindoc_only) return std::move(maindoc_only).error();

  auto saved_bytes = read_maindoc(*maindoc_only);
  if (!saved_bytes) return std::move(saved_bytes).error();
  auto working_bytes = read_maindoc(working);
  if (!working_bytes) return std::move(working_bytes).error();
  if (auto st = check_maindoc_utf8(*saved_bytes, LayerSource::saved); !st) return std::move(st).error();
  if (auto st = check_maindoc_utf8(*working_bytes, LayerSource::working); !st) return std::move(st).error();
  auto saved = parse_maindoc_side(*saved_bytes, LayerSource::saved);
  if (!saved) return std::move(saved).error();
  auto work = parse_maindoc_side(*working_bytes, LayerSource::working);
  if (!work) return std::move(work).error();
  auto saved_image = image_element_of(*saved, kRefused);
  if (!saved_image) return std::move(saved_image).error();
  auto working_image = image_element_of(*work, kRefused);
  if (!working_image) return std::move(working_image).error();
  auto working_layers = layers_element_of(*work, *working_image, kRefused);
  if (!working_layers) return std::move(working_layers).error();
  auto saved_layers = layers_element_of(*saved, *saved_image, kRefused);
  if (!saved_layers) return std::move(saved_layers).error();

  const std::vector<size_t> working_top = layer_children(*work, *working_layers);
  const std::vector<size_t> saved_top = layer_children(*saved, *saved_layers);
  if (auto st = check_chosen_ids(*work, working_top, *saved, saved_top, chosen); !st) return std::move(st).error();
  const LayerSelection selection = select_layers(*work, working_top, *saved, saved_top, chosen);
  const std::string prefix = layer_folder_prefix(attr_or_empty(*saved, *saved_image, "name"));
  return write_kra_filtered(repo, path, entries, stage_entry_filter(prefix, layer_file_set(*saved, selection)));
}

}  // namespace ptm

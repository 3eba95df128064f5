#pragma once

// Chosen-layer saves, first step: which layers the stored document lists and from which side, and
// the saved version reduced to what it contributes. Only maindoc.xml and the files of the saved
// layers that stay are ever fetched from the store.

#include <cstddef>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/result.h"
#include "kra/xml_tree.h"
#include "store/repository.h"
#include "versions/document_helpers.h"

namespace ptm {

// Reasons of a refused chosen-layer save (shown inside the LayerCommitFailed message).
inline constexpr std::string_view kSavedMaindocNotUtf8 = "the saved version's maindoc.xml is not UTF-8";
inline constexpr std::string_view kWorkingMaindocNotUtf8 = "maindoc.xml is not UTF-8";
inline constexpr std::string_view kSavedMaindocPrefix = "saved version's maindoc: ";
inline constexpr std::string_view kWorkingMaindocPrefix = "maindoc: ";
// "no layer {id} in this artwork"
inline constexpr std::string_view kNoLayerPrefix = "no layer ";
inline constexpr std::string_view kNoLayerSuffix = " in this artwork";

enum class LayerSource { working, saved };

// One top-level layer of the stored document.
struct StagedLayer {
  std::string key;
  LayerSource source = LayerSource::working;
  size_t element = 0;  // in the maindoc.xml of its source

  bool operator==(const StagedLayer&) const = default;
};
using LayerSelection = std::vector<StagedLayer>;

// The uuid when present and not empty, else the name, else the empty text.
std::string uuid_or_name(const XmlElement& layer);

// The layers the stored document lists, in order: the working document's order; chosen layers from
// the working side; unchosen layers both have from the saved side; unchosen layers only the saved
// document has right after their nearest earlier saved neighbour's entry (first when none has one);
// unchosen working-only and chosen saved-only layers left out.
LayerSelection select_layers(const XmlDocument& working, std::span<const size_t> working_layers,
                             const XmlDocument& saved, std::span<const size_t> saved_layers,
                             const std::set<std::string>& chosen);

// LayerCommitFailed "no layer {id} in this artwork" for the first chosen id (in byte order) that is
// the key of no top-level layer of either document.
Status check_chosen_ids(const XmlDocument& working, std::span<const size_t> working_layers, const XmlDocument& saved,
                        std::span<const size_t> saved_layers, const std::set<std::string>& chosen);

// The filename values on the saved-side entries and everything inside them.
NameSet layer_file_set(const XmlDocument& saved, const LayerSelection& selection);

// "maindoc.xml" and the members under the prefix whose stem is one of the file names.
std::function<bool(std::string_view)> stage_entry_filter(std::string prefix, NameSet file_set);

// The archive's maindoc.xml. CorruptKra for bytes that are no archive; LayerCommitFailed "missing
// maindoc.xml"; the errors of read_entry_capped.
Result<Bytes> read_maindoc(ByteView kra);

// The saved version (content id) reduced to maindoc.xml and the files of the saved layers the
// staged document keeps. Errors: those of load_manifest and write_kra_filtered, the
// LayerCommitFailed reasons of reading both maindoc.xml members and of check_chosen_ids,
// CorruptKra. Call inside the CPU pool.
Result<Bytes> stage_layers(Repository& repo, std::string_view path, std::string_view saved_content_id,
                           ByteView working, const std::set<std::string>& chosen);

}  // namespace ptm

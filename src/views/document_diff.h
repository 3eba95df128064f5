#pragma once

// Two states of one tracked Krita document compared: the later state (working file or saved
// version) against the earlier saved version, per layer, with the changed region and the
// composite pictures and their change highlight.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/content_hash.h"
#include "foundation/result.h"
#include "kra/maindoc.h"
#include "records/kra_manifest.h"
#include "store/repository.h"
#include "views/document_source.h"
#include "views/layer_change.h"
#include "views/layer_diff.h"
#include "views/palette_diff.h"
#include "views/tile_comparison.h"

namespace ptm {

inline constexpr std::string_view kFileDiffArt = "art";
inline constexpr std::string_view kFileDiffPalette = "palette";
inline constexpr std::string_view kFileDiffText = "text";

// One changed file as the page lists it. Of kind "art": the later state's canvas facts, its layers and
// pictures. Of kind "palette": one compared palette inside a document (columns, swatches). Of kind
// "text": a file that is only named (lines, always empty here). Fields of the other kinds stay empty.
struct FileDiff {
  std::string kind = std::string(kFileDiffArt);
  std::string path;
  std::string status;
  std::vector<std::string> lines;       // "text"
  uint32_t columns = 0;                 // "palette"
  std::vector<SwatchChange> swatches;   // "palette"
  uint32_t width = 0;
  uint32_t height = 0;
  double dpi = 0;
  std::string color_model;
  std::string color_profile;
  std::vector<LayerChange> layers;  // bottom of the stack first, removed layers before all
  std::vector<Region> regions;
  std::optional<std::string> before_image;  // SVG image fragments
  std::optional<std::string> after_image;
  std::optional<std::string> diff_image;
  std::optional<std::string> diff_outline;
};

// CorruptKra "no maindoc.xml": a document state without its layer list.
CoreError no_maindoc_error();

// A record of kind "text" for a file that is listed without being compared.
FileDiff text_file_diff(std::string_view path, std::string_view status);
// The record of kind "palette" of one compared palette.
FileDiff palette_file_diff(PaletteRecord record);

// Whether a comparison makes the whole document's pictures. The layer listings send layer records
// only, so they leave them out.
enum class DocumentPictures { Make, Leave };

// Fails on the first error of any step: a later state without "maindoc.xml" (CorruptKra "no
// maindoc.xml"), a maindoc.xml that does not parse, a store read or a render. The callback gets a
// copy of every layer record as soon as it is finished, later layers from worker threads; what it
// got stays given when the call fails. With DocumentPictures::Leave the record has no
// whole-document pictures (before, after, change highlight, outline) and none are read, drawn or
// cached. Call inside the CPU pool.
Result<FileDiff> diff_document(Repository& repo, std::string_view path, std::string_view status,
                               const DocumentSource& later, const KraManifest* earlier, bool images,
                               const LayerCallback& callback, DocumentPictures pictures = DocumentPictures::Make);

// The hash of the first entry of that name that is not tile data (blob or pixel hash).
std::optional<ContentHash> find_entry_by_name(const KraManifest& manifest, std::string_view name);
std::optional<ContentHash> find_merged_image_entry(const KraManifest& manifest);

// One step of the walk over the later layers that pairs member paths: from `position`, the next
// later layer with a file name gives (later member path, earlier member path or empty), and
// `position` moves past it; none at the end.
std::optional<std::pair<std::string, std::string>> next_layer_path(const MaindocInfo& later,
                                                                   const MaindocInfo& earlier, size_t& position);

// The identities of the layers that changed place: under another parent, or outside the longest
// run of siblings that kept their earlier order.
std::unordered_set<std::string> moved_layers(const MaindocInfo& later, const MaindocInfo& earlier);

}  // namespace ptm

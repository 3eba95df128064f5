#pragma once

// Bringing set-aside work back onto a working document that changed meanwhile: the working
// document stays as it is and gains, as new layers, every top-level layer of the set-aside
// document that changed since the version it was set aside from and that the working document
// does not already hold as it is (same uuid, properties and pixels). Each added layer is a copy with
// new file names, new uuids and, where its name is taken, a new name. Works on maindoc.xml text
// and archive members; no pixel is decoded and no member recompressed but maindoc.xml. The working
// document's composite and preview are left out: they picture its layers without the added ones.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/files.h"
#include "foundation/result.h"
#include "kra/xml_tree.h"
#include "kra/zip_writer.h"
#include "versions/document_helpers.h"

namespace ptm {

inline constexpr std::string_view kNoChangedLayers = "set-aside file has no changed layers to bring back";
inline constexpr std::string_view kLayersTagMalformed = "<layers> tag is malformed";

// "{" 8-4-4-4-12 "}" from the first 32 hex digits of BLAKE3("ptm-merge" NUL old NUL counter).
std::string merge_uuid(std::string_view old_uuid, uint64_t counter);

// "{name} [{n}]" for the first n from 2 on that is not taken.
std::string unique_layer_name(std::string_view name, const NameSet& taken);

// & first, then < > and "; apostrophes stay.
std::string xml_escape_attr(std::string_view text);

// The edit that gives the element's own name attribute the new value (escaped for its quotes);
// none when the element has no name attribute.
std::optional<TextEdit> set_name_attribute(const XmlDocument& doc, size_t element, std::string_view new_value);

// Where copies go into the layers element: just after its start tag, from the reader's offsets.
// StashMergeFailed "<layers> tag is malformed" when the offsets do not end on a ">".
Result<size_t> find_layers_element(const XmlDocument& doc, size_t layers);

// StashMergeFailed "base maindoc: {}" / "set-aside maindoc: {}" text prefixes.
inline constexpr std::string_view kBaseMaindocPrefix = "base maindoc: ";
inline constexpr std::string_view kAsideMaindocPrefix = "set-aside maindoc: ";
inline constexpr std::string_view kAsideNotUtf8 = "set-aside maindoc.xml is not UTF-8";

// The merged maindoc.xml text and what to copy for it.
struct MergedMaindoc {
  std::string text;
  std::string base_image_name;
  std::string aside_image_name;
  std::vector<FileRename> renames;  // in the order they were made
  // Every changed set-aside layer is in the working document already (as after a bring-back that
  // was cut short before the entry was removed): the work is back, and the file stays as it is.
  bool already_back = false;
};

// The working document's maindoc.xml with the changed set-aside layers spliced in as copies, and
// the renames of their files; `already_back` and nothing else when the working document holds every
// changed layer already. Errors are StashMergeFailed (see merge_set_aside_layers), CorruptKra
// for an archive that does not open, and those of ancestor_layer_index.
Result<MergedMaindoc> build_merged_maindoc(ByteView base, ByteView aside, const std::optional<Bytes>& ancestor);

// The base archive with maindoc.xml replaced by the new text (deflated, stamped now) and every
// other member copied raw in order, directory entries dropped; then the set-aside members of each
// renamed file copied raw under the new name into the base layer folder. CorruptKra for an archive
// that does not open and for the writer's refusals; Io for the sink's failures.
Status write_merged_kra(ByteView base, ByteView aside, const MergedMaindoc& merged, ZipSink& out);

// Replaces the working file at `target` with the merged document, through "{target}.ptmtmp".
// Errors: map_io_error with the temporary path (creating, flushing) or the target (reading it, the
// rename); StashMergeFailed for documents that cannot be merged ("set-aside file has no changed
// layers to bring back", "different color space (...)", the maindoc texts); CorruptKra; Io. On
// every failure the temporary file is removed and the working file left as it was. When the
// working file holds every changed layer already, it is left as it is and nothing is written.
Status merge_set_aside_layers(const std::filesystem::path& target, ByteView aside, const std::optional<Bytes>& ancestor,
                              const Env& env = default_env());

}  // namespace ptm

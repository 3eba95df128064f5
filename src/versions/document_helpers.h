#pragma once

// Small reads of Krita documents held in memory, shared by chosen-layer saves and by bringing
// set-aside work back: one member of an archive, the IMAGE and layers elements of maindoc.xml,
// attribute values over an element and everything inside it, and the layer-file stems of an
// archive. Also the in-place attribute rewriting both use to give copied layers new names: it
// edits an attribute's own source bytes, so a value that the reader un-escaped, a single-quoted
// value or the same text standing inside another attribute can never be missed or hit by mistake.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/result.h"
#include "kra/kra_archive.h"
#include "kra/xml_tree.h"
#include "kra/zip_writer.h"

namespace ptm {

using NameSet = std::unordered_set<std::string>;

inline constexpr std::string_view kMaindocName = "maindoc.xml";
inline constexpr std::string_view kNoImageElement = "maindoc.xml has no <IMAGE>";
inline constexpr std::string_view kNoLayersElement = "maindoc.xml has no <layers>";

// The bytes of one member of an in-memory .kra. CorruptKra when the bytes are no archive;
// `missing_kind` "missing {name}" when the member is absent or does not open; the errors of
// read_entry_capped.
Result<Bytes> member_text(ByteView kra, std::string_view name, CoreError::Kind missing_kind = CoreError::StashMergeFailed);

// Checks the member is UTF-8 (else `kind` with `not_utf8`) and parses it (else `kind` with
// `parse_prefix` and the reader's text).
Result<XmlDocument> parse_member_xml(const Bytes& member, CoreError::Kind kind, std::string_view not_utf8,
                                     std::string_view parse_prefix);

// The first IMAGE element in document order; `kind` "maindoc.xml has no <IMAGE>" otherwise.
Result<size_t> image_element_of(const XmlDocument& doc, CoreError::Kind kind = CoreError::StashMergeFailed);
// The first child `layers` element of the IMAGE; `kind` "maindoc.xml has no <layers>" otherwise.
Result<size_t> layers_element_of(const XmlDocument& doc, size_t image, CoreError::Kind kind = CoreError::StashMergeFailed);
// The direct `layer` children of a layers element, in document order (never the layers of groups).
std::vector<size_t> layer_children(const XmlDocument& doc, size_t layers);

// The element's attribute value, the empty text when it lacks the attribute.
std::string attr_or_empty(const XmlDocument& doc, size_t element, std::string_view name);

// The distinct values of the attribute on the element and every element inside it, in document
// order, first occurrence kept.
std::vector<std::string> attr_values(const XmlDocument& doc, size_t element, std::string_view name);
// attr_values as a set.
NameSet attr_value_set(const XmlDocument& doc, size_t element, std::string_view name);

// The uuid values of the elements; those without one add nothing.
NameSet uuid_set(const XmlDocument& doc, std::span<const size_t> elements);

// "{image name}/layers/": where the layers' member files lie.
std::string layer_folder_prefix(std::string_view image_name);

// The stem of a member under the prefix: the rest of its name cut before the first "." or "/";
// none for a member outside the prefix.
std::optional<std::string_view> member_stem(std::string_view member, std::string_view prefix);

// The non-empty stems of the archive's members under the image's layer folder. CorruptKra when the
// bytes are no archive.
Result<NameSet> layer_member_names(ByteView kra, std::string_view image_name);

// The largest N of the texts "layer{N}" / "layer+{N}" (decimal digits fitting 64 bits); none without any.
std::optional<uint64_t> next_layer_number(const NameSet& names);

// The first "layer{N}" from `counter` on (raising it past every number tried) that `taken` says is free.
std::string next_free_layer_name(uint64_t& counter, const std::function<bool(const std::string&)>& taken);

// `{name}="{value}"`, the value as given.
std::string attr_text(std::string_view name, std::string_view value);

// StashMergeFailed carrying the text: "couldn't merge set-aside work: {text}".
CoreError stash_merge_error(std::string text);

// A member filter for write_kra_filtered: "maindoc.xml", and the members under the prefix whose
// stem is one of the names.
std::function<bool(std::string_view)> layer_files_filter(std::string prefix, NameSet names);

// One replacement in a document's text: the bytes [begin, end) become `text`.
struct TextEdit {
  size_t begin = 0;
  size_t end = 0;
  std::string text;
};

// The value, escaped for an attribute enclosed in `quote`: & < > and " always, ' too when it is the quote.
std::string escape_attr_value(std::string_view value, char quote);

// Edits that set the attribute to `new_value` on the element and every element inside it whose
// value of that attribute is `old_value`; appended to `edits`. Returns how many were found.
size_t rename_attribute_values(const XmlDocument& doc, size_t element, std::string_view name,
                               std::string_view old_value, std::string_view new_value, std::vector<TextEdit>& edits);

// The edit that sets the element's own attribute to the value; none when it lacks the attribute.
std::optional<TextEdit> set_attribute_value(const XmlDocument& doc, size_t element, std::string_view name,
                                            std::string_view new_value);

// The element's markup with the edits applied (each edit inside the element, none overlapping).
std::string edited_markup(const XmlDocument& doc, size_t element, std::vector<TextEdit> edits);

// One layer file name of a copied layer and the name its files get in the new document.
struct FileRename {
  std::string old_name;
  std::string new_name;

  bool operator==(const FileRename&) const = default;
};

// "mergedimage.png" and "preview.png": the document's layers flattened, by the program that saved
// it. A document put together from the layers of others has no such picture of its own: carried
// over, one would show the layers it was made from, not the layers it holds.
bool is_flattened_picture(std::string_view member_name);

// Writes the archive's members in its order: directory entries and the names `keep` refuses are
// dropped, maindoc.xml is written anew from `maindoc` (deflated at `level`, stamped now) and every
// other member is copied raw. Errors: the archive's (CorruptKra) and the writer's.
Status copy_members_with_maindoc(const KraArchive& from, std::string_view maindoc, int level,
                                 const std::function<bool(std::string_view)>& keep, ZipWriter& zip);

// Copies raw, in the archive's order, every member under `from_prefix` whose stem is an old name
// of the renames, as `to_prefix` + new name + the rest of its name; once per distinct new name of
// that old name, so every copied element finds its own files. Directory entries are skipped.
Status copy_renamed_layer_files(const KraArchive& from, std::string_view from_prefix, std::string_view to_prefix,
                                const std::vector<FileRename>& renames, ZipWriter& zip);

}  // namespace ptm

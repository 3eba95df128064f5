#pragma once

// Whether a layer of set-aside work changed since the version it was set aside from: two values
// per layer, one for its properties and one for its pixel data, compared with the same layer (by
// uuid) of that version. The pixel value ignores member names, member order and tile order, so
// two saves of the same painting compare equal.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/result.h"
#include "kra/xml_tree.h"
#include "versions/document_helpers.h"

namespace ptm {

// One layer of the ancestor document.
struct AncestorLayer {
  std::string summary;          // layer_attr_summary
  std::vector<Bytes> contents;  // layer_data_digest

  bool operator==(const AncestorLayer&) const = default;
};

// The ancestor's top-level layers by uuid; a later layer of one uuid replaces an earlier one.
using AncestorLayerIndex = std::unordered_map<std::string, AncestorLayer>;

// name, opacity, compositeop, visible, x and y as "{attr}={value}", joined by NUL bytes.
std::string layer_attr_summary(const XmlElement& layer);

// The canonical bytes of every member under the image's layer folder whose stem is one of the
// names (directory entries aside), sorted. A tile-data block counts as its header and its tiles in
// position order; any other member as its bytes. CorruptKra for an unreadable archive or member;
// the errors of read_entry_capped.
Result<std::vector<Bytes>> layer_data_digest(ByteView kra, std::string_view image_name, const NameSet& names);

// The canonical form of one member's bytes.
Bytes canonical_member(ByteView member);

// StashMergeFailed "ancestor maindoc: {reader's text}".
inline constexpr std::string_view kAncestorMaindocPrefix = "ancestor maindoc: ";
inline constexpr std::string_view kAncestorNotUtf8 = "ancestor maindoc.xml is not UTF-8";

// The index of the ancestor document's top-level layers that carry a uuid. Errors: those of
// member_text; StashMergeFailed "ancestor maindoc.xml is not UTF-8", "ancestor maindoc: {}", no
// IMAGE, no layers; those of layer_data_digest.
Result<AncestorLayerIndex> ancestor_layer_index(ByteView kra);

}  // namespace ptm

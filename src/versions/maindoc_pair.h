#pragma once

// The two maindoc.xml texts that a chosen-layer save and bringing set-aside work back both combine:
// one document's layers element receives layers copied from the other. Loading the pair, checking
// it, renaming the copied layers' files and splicing the copies in are the same steps for both;
// only the error kind, the wording and which document comes first differ.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/core_error.h"
#include "foundation/result.h"
#include "kra/xml_tree.h"
#include "versions/document_helpers.h"

namespace ptm {

// How one caller words the failures of load_maindoc_pair, for the first and the second document.
struct MaindocPairWording {
  CoreError::Kind kind;
  std::string_view first_not_utf8;
  std::string_view second_not_utf8;
  std::string_view first_parse_prefix;
  std::string_view second_parse_prefix;
  // The refusal text for two different colour spaces, given as shown ("?" for none); without one
  // the colour spaces are not compared.
  std::function<std::string(const std::string& first_space, const std::string& second_space)> colour_spaces_differ;
};

// One side's parsed maindoc.xml with its IMAGE and layers elements.
struct MaindocSide {
  XmlDocument doc;
  size_t image = 0;
  size_t layers = 0;
  std::string image_name;  // the IMAGE's name attribute, "" without one
};

struct MaindocPair {
  MaindocSide first;
  MaindocSide second;
};

// Both archives' maindoc.xml, read, checked and parsed, for `first` and then `second` at each
// step: the member ("missing maindoc.xml"), UTF-8, syntax, the IMAGE element; then the colour
// spaces, which must be equal when the wording says how to refuse them; then the layers elements.
// Every error has the wording's kind; CorruptKra for bytes that are no archive.
Result<MaindocPair> load_maindoc_pair(ByteView first, ByteView second, const MaindocPairWording& wording);

// Gives the layer file `old_name` the name `new_name` on the element and every element inside it,
// appending the edits. `kind` "layer file {old_name} could not be renamed" when no attribute holds
// it, since the copy would then name the files of another layer.
Status rename_layer_file(const XmlDocument& doc, size_t layer, const std::string& old_name,
                         const std::string& new_name, CoreError::Kind kind, std::vector<TextEdit>& edits);

// The document's text with each of `copies` put after a line feed just behind the layers element's
// start tag, and the text from `resume_at` on after them (the start tag's end keeps every layer,
// a later offset drops what lies between). The start tag must be whole (see find_layers_start).
std::string splice_layers(const XmlDocument& doc, size_t layers, size_t resume_at, std::span<const std::string> copies);

// The offset just behind the layers element's start tag; none when the reader's offsets do not end
// on a ">".
std::optional<size_t> find_layers_start(const XmlDocument& doc, size_t layers);

}  // namespace ptm

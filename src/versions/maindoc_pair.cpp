/*
 * Loads two maindoc.xml texts as a checked pair and supplies the text operations that carry layers
 * from one into the other. The element indexes in a MaindocSide have meaning only with the doc of
 * that same side. A caller collects the markup of the layers to copy, lets rename_layer_file add
 * edits where a file name clashes, gets the insertion offset from find_layers_start and passes the
 * finished copies to splice_layers. The parsed documents stay as they are: edits are collected in
 * a list and the spliced text is a new string.
 */
#include "versions/maindoc_pair.h"

#include "foundation/utf8.h"

namespace ptm {

namespace {

std::string shown_colour_space(const std::string& value) { return value.empty() ? "?" : value; }

}  // namespace

Result<MaindocPair> load_maindoc_pair(ByteView first, ByteView second, const MaindocPairWording& wording) {
  const CoreError::Kind kind = wording.kind;
  auto first_bytes = member_text(first, kMaindocName, kind);
  if (!first_bytes) return std::move(first_bytes).error();
  auto second_bytes = member_text(second, kMaindocName, kind);
  if (!second_bytes) return std::move(second_bytes).error();
  if (!is_valid_utf8(as_text(*first_bytes))) return CoreError(kind, std::string(wording.first_not_utf8));
  if (!is_valid_utf8(as_text(*second_bytes))) return CoreError(kind, std::string(wording.second_not_utf8));
  auto first_doc = parse_xml(std::string(as_text(*first_bytes)), kind, wording.first_parse_prefix);
  if (!first_doc) return std::move(first_doc).error();
  auto second_doc = parse_xml(std::string(as_text(*second_bytes)), kind, wording.second_parse_prefix);
  if (!second_doc) return std::move(second_doc).error();

  MaindocPair pair{MaindocSide{std::move(*first_doc), 0, 0, {}}, MaindocSide{std::move(*second_doc), 0, 0, {}}};
  // Kept apart from the loop over the layers elements, so that a missing IMAGE on either side and
  // differing colour spaces are reported before a missing layers element.
  for (MaindocSide* side : {&pair.first, &pair.second}) {
    auto image = image_element_of(side->doc, kind);
    if (!image) return std::move(image).error();
    side->image = *image;
  }
  if (wording.colour_spaces_differ) {
    const std::string first_space = attr_or_empty(pair.first.doc, pair.first.image, "colorspacename");
    const std::string second_space = attr_or_empty(pair.second.doc, pair.second.image, "colorspacename");
    if (first_space != second_space)
      return CoreError(kind, wording.colour_spaces_differ(shown_colour_space(first_space), shown_colour_space(second_space)));
  }
  for (MaindocSide* side : {&pair.first, &pair.second}) {
    side->image_name = attr_or_empty(side->doc, side->image, "name");
    auto layers = layers_element_of(side->doc, side->image, kind);
    if (!layers) return std::move(layers).error();
    side->layers = *layers;
  }
  return pair;
}

Status rename_layer_file(const XmlDocument& doc, size_t layer, const std::string& old_name,
                         const std::string& new_name, CoreError::Kind kind, std::vector<TextEdit>& edits) {
  if (rename_attribute_values(doc, layer, "filename", old_name, new_name, edits) == 0)
    return CoreError(kind, "layer file " + old_name + " could not be renamed");
  return {};
}

std::optional<size_t> find_layers_start(const XmlDocument& doc, size_t layers) {
  const XmlSpan& span = doc.element(layers).span;
  // The first test also keeps the - 1 from wrapping around when the offset is 0.
  if (span.start_tag_end <= span.begin || doc.text()[span.start_tag_end - 1] != '>') return std::nullopt;
  return span.start_tag_end;
}

std::string splice_layers(const XmlDocument& doc, size_t layers, size_t resume_at, std::span<const std::string> copies) {
  const XmlElement& element = doc.element(layers);
  const std::string& text = doc.text();
  const size_t insert_at = element.span.start_tag_end;
  // A layers element written as one empty-element tag gets an end tag, so the copies land inside it.
  const bool expand = element.span.is_empty_element();
  // Room for the expanded tag: one closing bracket, then the end tag, which is the name plus three
  // characters. For a name of 6 characters that is 10. The two characters cut below are not
  // subtracted, so this is an upper bound.
  size_t size = text.size() + (expand ? element.name.size() + 4 : 0);
  for (const std::string& c : copies) size += c.size() + 1;
  std::string out;
  out.reserve(size);
  // An empty-element tag ends in a slash and a bracket. Stepping back 2 cuts both, and the bracket
  // appended next turns it into an ordinary start tag.
  out.append(text, 0, expand ? insert_at - 2 : insert_at);
  if (expand) out += '>';
  for (const std::string& c : copies) {
    out += '\n';
    out += c;
  }
  if (expand) out += "</" + element.name + ">";
  out.append(text, resume_at, std::string::npos);
  return out;
}

}  // namespace ptm

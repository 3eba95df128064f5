#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"

namespace ptm {

// Where one element stands in its source text, as byte offsets. Code that rewrites a document cuts and
// splices at these offsets instead of searching the text for a ">", which may stand inside a value.
struct XmlSpan {
  size_t begin = 0;          // the "<" of the start tag
  size_t start_tag_end = 0;  // just past the ">" that ends the start tag (or the empty-element tag)
  size_t end = 0;            // just past the ">" that ends the end tag (or the empty-element tag)

  bool is_empty_element() const { return start_tag_end == end; }  // written as <name .../>
};

// One attribute as written in its start tag.
struct XmlAttribute {
  std::string name;   // as written, prefix included
  std::string value;  // references resolved and white space normalised, as XML reads it
  size_t begin = 0;        // the first byte of the name in the source text
  size_t value_begin = 0;  // the first byte after the opening quote
  size_t value_end = 0;    // the closing quote; the attribute's source ends one byte later
};

// One element with its place in the tree. Elements are numbered in document order, so the elements inside
// element i are exactly those numbered i + 1 up to (not including) its subtree_end.
struct XmlElement {
  std::string name;  // as written, prefix included
  std::vector<XmlAttribute> attributes;  // in source order; DTD defaults are not added
  std::optional<size_t> parent;          // none for the root element
  std::vector<size_t> children;          // child elements in document order
  size_t subtree_end = 0;
  XmlSpan span;

  // The name without its namespace prefix; elements are matched by it.
  std::string_view local_name() const;
  // The attribute of that exact, unprefixed name, or null.
  const XmlAttribute* attribute(std::string_view plain_name) const;
  // Its value, or none when the element lacks it.
  std::optional<std::string_view> attribute_value(std::string_view plain_name) const;
};

// A parsed XML text: the text itself and its elements in document order.
class XmlDocument {
 public:
  XmlDocument(std::string text, std::vector<XmlElement> elements)
      : text_(std::move(text)), elements_(std::move(elements)) {}

  const std::string& text() const { return text_; }
  const std::vector<XmlElement>& elements() const { return elements_; }
  const XmlElement& element(size_t index) const { return elements_[index]; }
  size_t size() const { return elements_.size(); }

  // The element's whole markup, start tag to end tag, nested elements included.
  std::string_view markup(size_t index) const;
  // Its start tag alone (the whole markup for an empty-element tag).
  std::string_view start_tag(size_t index) const;

  // The first element, in document order, with that local name.
  std::optional<size_t> find_first(std::string_view local_name) const;
  // The first child element of `parent` with that local name.
  std::optional<size_t> find_child(size_t parent, std::string_view local_name) const;

 private:
  std::string text_;
  std::vector<XmlElement> elements_;
};

// Whether a text may carry a document type declaration at all. Krita's documents name one; formats that
// never do are read with declarations refused outright.
enum class XmlDoctype { AllowedWithoutEntities, Refused };

// Parses UTF-8 text (whatever its declaration says) into an XmlDocument. A document type declaration is
// accepted (unless `doctype` refuses any), but one that declares entities is refused, and no external entity or
// DTD is ever read: the text comes from documents of unknown origin, and every element must have its own bytes in
// the text. A failure is CoreError `kind` carrying `prefix` followed by the reader's error text; callers that need
// their own text for bytes that are not UTF-8 check that first.
Result<XmlDocument> parse_xml(std::string text, CoreError::Kind kind, std::string_view prefix,
                              XmlDoctype doctype = XmlDoctype::AllowedWithoutEntities);

}  // namespace ptm

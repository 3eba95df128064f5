#include "kra/xml_tree.h"

#include <expat.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace ptm {

namespace {

constexpr std::string_view kEntityDeclarations = "entity declarations are not allowed";
constexpr std::string_view kDoctypeDeclarations = "document type declarations are not allowed";
constexpr std::string_view kNoSourceBytes = "an element has no bytes of its own in the text";
constexpr std::string_view kUnreadableStartTag = "unreadable start tag";

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_predefined_entity(std::string_view name) {
  return name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos";
}

// Every "&name;" in an attribute's source must be a character reference or one of the five predefined
// entities. Expat silently drops an undefined entity from a value when the document names an external DTD; a
// value that no longer matches its source would mislead code that rewrites attributes in place.
bool references_are_defined(std::string_view source) {
  size_t at = source.find('&');
  while (at != std::string_view::npos) {
    const size_t semi = source.find(';', at);
    if (semi == std::string_view::npos) return false;
    const std::string_view name = source.substr(at + 1, semi - at - 1);
    if (name.empty() || (name[0] != '#' && !is_predefined_entity(name))) return false;
    at = source.find('&', semi);
  }
  return true;
}

struct ScannedAttribute {
  size_t begin, name_end, value_begin, value_end;
};

// Finds the attributes in the source of a start tag that Expat has already accepted as well-formed, so only
// the layout needs following: name, optional blanks, "=", optional blanks, a quoted value in which the other
// quote character and ">" may stand.
bool scan_start_tag(std::string_view text, size_t begin, size_t end, std::vector<ScannedAttribute>& out) {
  out.clear();
  size_t i = begin + 1;
  while (i < end && !is_xml_space(text[i]) && text[i] != '/' && text[i] != '>') ++i;
  for (;;) {
    while (i < end && is_xml_space(text[i])) ++i;
    if (i >= end) return false;
    if (text[i] == '/' || text[i] == '>') return true;
    ScannedAttribute a{};
    a.begin = i;
    while (i < end && !is_xml_space(text[i]) && text[i] != '=') ++i;
    a.name_end = i;
    while (i < end && is_xml_space(text[i])) ++i;
    if (i >= end || text[i] != '=') return false;
    ++i;
    while (i < end && is_xml_space(text[i])) ++i;
    if (i >= end || (text[i] != '"' && text[i] != '\'')) return false;
    const char quote = text[i];
    a.value_begin = ++i;
    while (i < end && text[i] != quote) ++i;
    if (i >= end) return false;
    a.value_end = i++;
    out.push_back(a);
  }
}

struct Builder {
  XML_Parser parser = nullptr;
  std::string_view text;
  std::vector<XmlElement> elements;
  std::vector<size_t> open;
  std::vector<ScannedAttribute> scanned;
  // Set when a handler refused the text; Expat then only reports that it was aborted.
  std::string refusal;
  unsigned long refusal_line = 0, refusal_column = 0;

  void refuse(std::string_view why) {
    if (!refusal.empty()) return;
    refusal = why;
    refusal_line = XML_GetCurrentLineNumber(parser);
    refusal_column = XML_GetCurrentColumnNumber(parser);
    XML_StopParser(parser, XML_FALSE);
  }

  // The current event's bytes, when it is one whole tag in the text.
  bool event_range(size_t& begin, size_t& end) const {
    const XML_Index index = XML_GetCurrentByteIndex(parser);
    const int count = XML_GetCurrentByteCount(parser);
    if (index < 0 || count <= 0) return false;
    begin = static_cast<size_t>(index);
    end = begin + static_cast<size_t>(count);
    return end <= text.size() && text[begin] == '<' && text[end - 1] == '>';
  }

  void start(const XML_Char* name, const XML_Char** atts) {
    if (!refusal.empty()) return;  // Expat may still report the rest of the current token
    size_t begin = 0, end = 0;
    if (!event_range(begin, end)) return refuse(kNoSourceBytes);
    if (!scan_start_tag(text, begin, end, scanned)) return refuse(kUnreadableStartTag);
    const int specified = XML_GetSpecifiedAttributeCount(parser);
    if (specified < 0 || static_cast<size_t>(specified) != 2 * scanned.size()) return refuse(kUnreadableStartTag);

    XmlElement e;
    e.name = name;
    e.span.begin = begin;
    e.span.start_tag_end = end;
    e.attributes.reserve(scanned.size());
    for (size_t k = 0; k < scanned.size(); ++k) {
      const ScannedAttribute& s = scanned[k];
      const std::string_view source_name = text.substr(s.begin, s.name_end - s.begin);
      // Expat lists specified attributes in source order; look further only if that ever changes.
      size_t found = 2 * k;
      if (source_name != atts[found]) {
        found = static_cast<size_t>(specified);
        for (size_t j = 0; j < static_cast<size_t>(specified); j += 2)
          if (source_name == atts[j]) found = j;
        if (found == static_cast<size_t>(specified)) return refuse(kUnreadableStartTag);
      }
      if (!references_are_defined(text.substr(s.value_begin, s.value_end - s.value_begin)))
        return refuse(XML_ErrorString(XML_ERROR_UNDEFINED_ENTITY));
      e.attributes.push_back(
          XmlAttribute{std::string(source_name), std::string(atts[found + 1]), s.begin, s.value_begin, s.value_end});
    }
    const size_t index = elements.size();
    if (!open.empty()) {
      e.parent = open.back();
      elements[open.back()].children.push_back(index);
    }
    elements.push_back(std::move(e));
    open.push_back(index);
  }

  void end() {
    if (!refusal.empty()) return;
    if (open.empty()) return refuse(kNoSourceBytes);
    XmlElement& e = elements[open.back()];
    open.pop_back();
    e.subtree_end = elements.size();
    // Expat reports no bytes for the end of an empty-element tag: the start tag was the whole element.
    if (XML_GetCurrentByteCount(parser) == 0) {
      e.span.end = e.span.start_tag_end;
      return;
    }
    size_t begin = 0, end = 0;
    if (!event_range(begin, end) || begin < e.span.start_tag_end) return refuse(kNoSourceBytes);
    e.span.end = end;
  }
};

void XMLCALL on_start(void* user, const XML_Char* name, const XML_Char** atts) {
  static_cast<Builder*>(user)->start(name, atts);
}

void XMLCALL on_end(void* user, const XML_Char*) { static_cast<Builder*>(user)->end(); }

// Entities are the road to expansion bombs and to elements that have no bytes of their own; Krita never
// declares any, so a text that does is refused outright.
void XMLCALL on_entity_decl(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                            const XML_Char*, const XML_Char*, const XML_Char*) {
  static_cast<Builder*>(user)->refuse(kEntityDeclarations);
}

// Called for a reference to an entity that is not declared (Expat lets that pass when an external DTD is
// named, which Krita's documents do); nothing here may depend on a DTD that is never read.
void XMLCALL on_skipped_entity(void* user, const XML_Char*, int) {
  static_cast<Builder*>(user)->refuse(XML_ErrorString(XML_ERROR_UNDEFINED_ENTITY));
}

void XMLCALL on_doctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<Builder*>(user)->refuse(kDoctypeDeclarations);
}

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

std::string position_text(std::string_view what, unsigned long line, unsigned long column) {
  return std::string(what) + " at line " + std::to_string(line) + ", column " + std::to_string(column + 1);
}

}  // namespace

std::string_view XmlElement::local_name() const {
  const size_t colon = name.rfind(':');
  return colon == std::string::npos ? std::string_view(name) : std::string_view(name).substr(colon + 1);
}

const XmlAttribute* XmlElement::attribute(std::string_view plain_name) const {
  for (const XmlAttribute& a : attributes)
    if (a.name == plain_name) return &a;
  return nullptr;
}

std::optional<std::string_view> XmlElement::attribute_value(std::string_view plain_name) const {
  const XmlAttribute* a = attribute(plain_name);
  if (!a) return std::nullopt;
  return std::string_view(a->value);
}

std::string_view XmlDocument::markup(size_t index) const {
  const XmlSpan& s = elements_[index].span;
  return std::string_view(text_).substr(s.begin, s.end - s.begin);
}

std::string_view XmlDocument::start_tag(size_t index) const {
  const XmlSpan& s = elements_[index].span;
  return std::string_view(text_).substr(s.begin, s.start_tag_end - s.begin);
}

std::optional<size_t> XmlDocument::find_first(std::string_view local_name) const {
  for (size_t i = 0; i < elements_.size(); ++i)
    if (elements_[i].local_name() == local_name) return i;
  return std::nullopt;
}

std::optional<size_t> XmlDocument::find_child(size_t parent, std::string_view local_name) const {
  for (size_t child : elements_[parent].children)
    if (elements_[child].local_name() == local_name) return child;
  return std::nullopt;
}

Result<XmlDocument> parse_xml(std::string text, CoreError::Kind kind, std::string_view prefix, XmlDoctype doctype) {
  auto fail = [&](const std::string& what) { return CoreError(kind, std::string(prefix) + what); };

  // The encoding is fixed to UTF-8 so that a declaration naming another one cannot change how bytes read;
  // namespace processing stays off, since elements are matched by local name and attributes by plain name.
  std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate("UTF-8"));
  if (!parser) return fail("out of memory");
  Builder b;
  b.parser = parser.get();
  b.text = text;
  XML_SetUserData(b.parser, &b);
  XML_SetElementHandler(b.parser, on_start, on_end);
  XML_SetEntityDeclHandler(b.parser, on_entity_decl);
  XML_SetSkippedEntityHandler(b.parser, on_skipped_entity);
  XML_SetParamEntityParsing(b.parser, XML_PARAM_ENTITY_PARSING_NEVER);
  if (doctype == XmlDoctype::Refused) XML_SetStartDoctypeDeclHandler(b.parser, on_doctype);

  // XML_Parse takes an int length; larger texts go in pieces, and Expat's byte indexes stay absolute.
  constexpr size_t kPiece = size_t{1} << 30;
  size_t fed = 0;
  do {
    const size_t n = std::min(kPiece, text.size() - fed);
    const bool last = fed + n == text.size();
    if (XML_Parse(b.parser, text.data() + fed, static_cast<int>(n), last ? XML_TRUE : XML_FALSE) !=
        XML_STATUS_OK) {
      if (!b.refusal.empty()) return fail(position_text(b.refusal, b.refusal_line, b.refusal_column));
      return fail(position_text(XML_ErrorString(XML_GetErrorCode(b.parser)), XML_GetCurrentLineNumber(b.parser),
                                XML_GetCurrentColumnNumber(b.parser)));
    }
    fed += n;
  } while (fed < text.size());

  b.text = {};
  auto elements = std::move(b.elements);
  return XmlDocument(std::move(text), std::move(elements));
}

}  // namespace ptm

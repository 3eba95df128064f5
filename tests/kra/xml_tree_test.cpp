/*
 * Parses short XML texts and real fixture documents, then checks the resulting element tree
 * against the exact bytes it came from. Elements are numbered in document order, and the tests use
 * those numbers for parents, children and subtree ends. Byte offsets count into the text that the
 * document holds, so a span can be cut out and compared with the source. Texts expected to parse
 * mostly go through parse_ok, while the refusal tests call parse_xml directly and look at the
 * kind, prefix and wording of the error.
 */
#include "kra/xml_tree.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/core_error.h"
#include "support/test_support.h"
#include "unzip_member.h"

namespace ptm {
namespace {

constexpr std::string_view kKritaDoctype =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE DOC PUBLIC '-//KDE//DTD krita 2.0//EN' 'http://www.calligra.org/DTD/krita-2.0.dtd'>\n";

// Throws on a parse failure, which fails the calling test with the parser's own message instead of
// letting it read a document that is not there.
XmlDocument parse_ok(std::string text) {
  auto doc = parse_xml(std::move(text), CoreError::CorruptKra, "test: ");
  if (!doc) throw std::runtime_error(core_error_message(doc.error()));
  return std::move(*doc);
}

TEST(XmlTree, SpansCoverEachElementsOwnBytes) {
  // ">" and quotes inside values, an empty-element tag, an element with an empty body, and nesting.
  const std::string text =
      "<?xml version=\"1.0\"?>\n"
      "<r>\n"
      " <a name=\"x &gt; y\" note='say \"hi\" > bye'><b/><c></c></a>\n"
      " <d k = \"1\"\n   j=\"2\" />\n"
      "</r>\n";
  const XmlDocument doc = parse_ok(text);
  // Document order gives r=0, a=1, b=2, c=3 and d=4, which are the indexes used in the cases.
  ASSERT_EQ(doc.size(), 5u);

  struct SpanCase {
    size_t index;
    const char* markup;
    const char* start_tag;
    // True for the "/>" form alone: <c></c> has nothing in it but still has two tags, so it counts
    // as false.
    bool empty_element;
  };
  const SpanCase cases[] = {
      {0, nullptr, "<r>", false},
      {1, "<a name=\"x &gt; y\" note='say \"hi\" > bye'><b/><c></c></a>",
       "<a name=\"x &gt; y\" note='say \"hi\" > bye'>", false},
      {2, "<b/>", "<b/>", true},
      {3, "<c></c>", "<c>", false},
      {4, "<d k = \"1\"\n   j=\"2\" />", "<d k = \"1\"\n   j=\"2\" />", true},
  };
  for (const auto& c : cases) {
    // The root's markup is the bulk of the text, so its case holds null here and is checked after
    // the loop.
    if (c.markup) {
      EXPECT_EQ(doc.markup(c.index), c.markup) << c.index;
    }
    EXPECT_EQ(doc.start_tag(c.index), c.start_tag) << c.index;
    EXPECT_EQ(doc.element(c.index).span.is_empty_element(), c.empty_element) << c.index;
  }
  // The root runs from "<r>" through the last ">" of the text. The +1 takes in that ">", and the
  // final newline stays outside.
  EXPECT_EQ(doc.markup(0), std::string_view(text).substr(text.find("<r>"), text.rfind('>') + 1 - text.find("<r>")));
}

TEST(XmlTree, AttributesKeepTheirValuesAndSourceBytes) {
  const XmlDocument doc = parse_ok("<a name=\"x &amp; y &#65;\" note='&quot;q&quot;' k = \"v\"/>");
  const XmlElement& a = doc.element(0);
  struct AttrCase {
    const char* name;
    const char* value;
    const char* value_source;
    const char* whole_source;
  };
  const AttrCase cases[] = {
      {"name", "x & y A", "x &amp; y &#65;", "name=\"x &amp; y &#65;\""},
      {"note", "\"q\"", "&quot;q&quot;", "note='&quot;q&quot;'"},
      {"k", "v", "v", "k = \"v\""},
  };
  ASSERT_EQ(a.attributes.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const XmlAttribute& at = a.attributes[i];
    // The value range leaves out the quotes, so value_end is the position of the closing quote and
    // value_end + 1 takes it in. For k = "v" the whole source is 7 bytes, spaces around the equals
    // sign included, and the value source is the single byte v.
    const std::string& t = doc.text();
    EXPECT_EQ(at.name, cases[i].name);
    EXPECT_EQ(at.value, cases[i].value);
    EXPECT_EQ(t.substr(at.value_begin, at.value_end - at.value_begin), cases[i].value_source);
    EXPECT_EQ(t.substr(at.begin, at.value_end + 1 - at.begin), cases[i].whole_source);
  }
}

TEST(XmlTree, ParentsChildrenAndSubtreesFollowDocumentOrder) {
  const XmlDocument doc = parse_ok("<r><a><b/><c><d/></c></a><e/></r>");
  // r=0 a=1 b=2 c=3 d=4 e=5
  EXPECT_FALSE(doc.element(0).parent);
  // Children are direct ones only: b, c and d lie under a, so the root lists just 1 and 5.
  EXPECT_EQ(doc.element(0).children, (std::vector<size_t>{1, 5}));
  EXPECT_EQ(doc.element(1).children, (std::vector<size_t>{2, 3}));
  EXPECT_EQ(doc.element(4).parent, 3u);
  // subtree_end is one past the last descendant's index. Element a holds 2 to 4, so its end is 5,
  // and the leaf b ends at its own index plus one.
  EXPECT_EQ(doc.element(0).subtree_end, 6u);
  EXPECT_EQ(doc.element(1).subtree_end, 5u);
  EXPECT_EQ(doc.element(2).subtree_end, 3u);
  EXPECT_EQ(doc.find_first("d"), 4u);
  // find_first looks through the whole document, while find_child stops at direct children. That
  // is why d is found above but not as a child of the root.
  EXPECT_EQ(doc.find_child(0, "e"), 5u);
  EXPECT_FALSE(doc.find_child(0, "d"));
}

TEST(XmlTree, DeepNestingNeedsNoRecursion) {
  // Deep enough that a parser or destructor using one stack frame per level could run out of
  // stack.
  constexpr size_t kDepth = 50000;
  std::string text;
  for (size_t i = 0; i < kDepth; ++i) text += "<a>";
  for (size_t i = 0; i < kDepth; ++i) text += "</a>";
  const XmlDocument doc = parse_ok(std::move(text));
  ASSERT_EQ(doc.size(), kDepth);
  EXPECT_EQ(doc.element(kDepth - 1).parent, kDepth - 2);
  // Each "<a>" takes 3 bytes, so the innermost element starts at 3 * 49999 = 149997. The outermost
  // one ends with the text, at 7 * 50000 = 350000.
  EXPECT_EQ(doc.element(kDepth - 1).span.begin, 3 * (kDepth - 1));
  EXPECT_EQ(doc.element(0).span.end, doc.text().size());
}

TEST(XmlTree, NamesMatchLocallyAndAttributesOnlyUnprefixed) {
  const XmlDocument doc =
      parse_ok("<k:DOC xmlns:k=\"urn:k\" xmlns=\"urn:d\"><k:IMAGE k:name=\"prefixed\"/><IMAGE name=\"plain\"/></k:DOC>");
  // The prefix is dropped for element names, so k:IMAGE is the first IMAGE. Attributes are
  // stricter: k:name does not answer to "name", and only the second IMAGE has a plain one.
  EXPECT_EQ(doc.element(1).local_name(), "IMAGE");
  EXPECT_EQ(doc.find_first("IMAGE"), 1u);
  EXPECT_FALSE(doc.element(1).attribute_value("name"));
  EXPECT_EQ(doc.element(2).attribute_value("name"), "plain");
}

TEST(XmlTree, ReadsUtf8WhateverTheDeclarationSays) {
  // With a byte order mark, offsets still count from the first byte of the text.
  const std::string text = "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a n=\"caf\xC3\xA9\"/>";
  // Were the declared ISO-8859-1 obeyed, the two bytes of the accented letter would turn into two
  // characters. Were the three mark bytes left out of the offsets, the markup would be cut in the
  // wrong place.
  const XmlDocument doc = parse_ok(text);
  EXPECT_EQ(doc.element(0).attribute_value("n"), "caf\xC3\xA9");
  EXPECT_EQ(doc.markup(0), "<a n=\"caf\xC3\xA9\"/>");
}

TEST(XmlTree, AcceptsKritasDoctypeWithoutReadingIt) {
  const XmlDocument doc = parse_ok(std::string(kKritaDoctype) + "<DOC><IMAGE/></DOC>");
  EXPECT_EQ(doc.size(), 2u);
}

TEST(XmlTree, RefusesEveryDoctypeWhenAskedTo) {
  // The three forms are an external identifier, an internal subset and a bare name.
  for (const std::string& text : {std::string(kKritaDoctype) + "<DOC/>", std::string("<!DOCTYPE a [<!ATTLIST a n CDATA \"7\">]><a/>"),
                                 std::string("<!DOCTYPE a><a/>")}) {
    auto doc = parse_xml(text, CoreError::CorruptKra, "p: ", XmlDoctype::Refused);
    ASSERT_FALSE(doc) << text;
    EXPECT_EQ(doc.error().text().rfind("p: document type declarations are not allowed at line ", 0), 0u)
        << doc.error().text();
  }
  // The same characters inside a comment are not a declaration, so a plain text search for
  // "<!DOCTYPE" would wrongly refuse this one.
  EXPECT_TRUE(parse_xml("<?xml version=\"1.0\"?><!-- <!DOCTYPE a> --><a/>", CoreError::CorruptKra, "p: ",
                        XmlDoctype::Refused));
}

TEST(XmlTree, DtdDefaultsAddNoAttributes) {
  const XmlDocument doc =
      parse_ok("<!DOCTYPE a [<!ATTLIST a opacity CDATA \"7\">]><a name=\"n\"/>");
  // A reader that applied the declared default would report a second attribute, opacity="7", that
  // has no bytes in the source to point at.
  ASSERT_EQ(doc.element(0).attributes.size(), 1u);
  EXPECT_FALSE(doc.element(0).attribute("opacity"));
}

struct RefusalCase {
  const char* what;
  std::string text;
  const char* reader_text;  // expected start of the reader's error
};

TEST(XmlTree, RefusesEntitiesAndBrokenText) {
  // l2 is built from references to l, so each level multiplies the text. The expected error names
  // the declaration, so the refusal does not depend on how far an expansion would grow.
  const std::string lol = "<!DOCTYPE a [<!ENTITY l \"lol\"><!ENTITY l2 \"&l;&l;&l;&l;&l;&l;&l;&l;&l;&l;\">]>";
  // The nul case passes its length, 3 + 1 + 4 = 8 bytes, because a string built from the bare
  // literal would stop at the nul.
  const RefusalCase cases[] = {
      {"expansion bomb", lol + "<a>&l2;</a>", "entity declarations are not allowed"},
      {"internal entity in a value", "<!DOCTYPE a [<!ENTITY e \"<b/>\">]><a n=\"&e;\"/>",
       "entity declarations are not allowed"},
      {"external entity", "<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>",
       "entity declarations are not allowed"},
      {"parameter entity", "<!DOCTYPE a [<!ENTITY % p SYSTEM \"http://example.invalid/x.dtd\"> %p;]><a/>",
       "entity declarations are not allowed"},
      {"undeclared entity in text under an external DTD", std::string(kKritaDoctype) + "<DOC>&nope;</DOC>",
       "undefined entity"},
      {"undeclared entity in a value under an external DTD",
       std::string(kKritaDoctype) + "<DOC><layer name=\"a&nope;b\"/></DOC>", "undefined entity"},
      {"undeclared entity without a DTD", "<a>&nope;</a>", "undefined entity"},
      {"unclosed element", "<a><b></a>", "mismatched tag"},
      {"empty text", "", "no element found"},
      {"text after the root", "<a/><b/>", "junk after document element"},
      {"nul byte", std::string("<a>\0</a>", 8), "not well-formed"},
      {"invalid utf-8", "<a n=\"\xFF\"/>", "not well-formed"},
  };
  for (const auto& c : cases) {
    // The kind and prefix differ from those in parse_ok, which shows that the caller's choice of
    // both reaches the error.
    auto doc = parse_xml(c.text, CoreError::StashMergeFailed, "base maindoc: ");
    ASSERT_FALSE(doc) << c.what;
    EXPECT_EQ(doc.error().kind(), CoreError::StashMergeFailed) << c.what;
    // rfind with position 0 can match only at the start, so this is a prefix test that does not
    // search the rest of the message.
    EXPECT_EQ(doc.error().text().rfind(std::string("base maindoc: ") + c.reader_text, 0), 0u)
        << c.what << ": " << doc.error().text();
    EXPECT_NE(doc.error().text().find(" at line "), std::string::npos) << c.what;
  }
}

TEST(XmlTree, EveryFixtureElementSpanIsWellFormedMarkup) {
  const char* fixtures[] = {"basic-rgba8.kra", "layers-mixed.kra", "edges.kra", "layers/scene-saved.kra"};
  for (const char* name : fixtures) {
    const Bytes maindoc = test::unzip_member(test::fixture(name), "maindoc.xml");
    const XmlDocument doc = parse_ok(std::string(as_text(maindoc)));
    // Guards the loop below, which would pass without checking anything if the document came out
    // empty.
    ASSERT_GT(doc.size(), 10u) << name;
    for (size_t i = 0; i < doc.size(); ++i) {
      const XmlElement& e = doc.element(i);
      const std::string_view markup = doc.markup(i);
      // The extra character is the "<" before the name. With the matching end below, this catches
      // a span that is off by even one byte at either side.
      EXPECT_EQ(markup.substr(0, e.name.size() + 1), "<" + e.name) << name << " " << i;
      const std::string close = e.span.is_empty_element() ? "/>" : "</" + e.name + ">";
      EXPECT_TRUE(markup.ends_with(close)) << name << " " << i;
      // Children lie inside their parent's body.
      if (e.parent) {
        const XmlSpan& p = doc.element(*e.parent).span;
        // A first child may begin right where its parent's start tag ends, hence GE. The parent's
        // closing tag still has to follow the last child, hence LT.
        EXPECT_GE(e.span.begin, p.start_tag_end);
        EXPECT_LT(e.span.end, p.end);
      }
    }
  }
}

}  // namespace
}  // namespace ptm

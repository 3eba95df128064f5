/*
 * Tests the helpers that read and edit a document's XML and archive members, using small inputs
 * built in memory and no repository. Elements are addressed by their index in document order, with
 * the root at 0. Lookups return values or indexes, while attribute changes return text edits
 * against the original markup, which edited_markup applies together at the end.
 */
#include "versions/document_helpers.h"

#include <gtest/gtest.h>

#include "layer_test_support.h"

namespace ptm {
namespace {

using test::make_kra;
using test::parse;

// The result is the highest number already in use, not the next free one, and it is absent when no
// name qualifies.
TEST(NextLayerNumber, CountsOnlyLayerAndDigits) {
  struct Case {
    NameSet names;
    std::optional<uint64_t> want;
  };
  // A plus sign and leading zeros are accepted; a minus sign, trailing letters and a capital L are
  // not. The first set therefore yields 3, 12 and 7, and the answer is 12. A number one above the
  // 64-bit maximum is skipped rather than wrapped, which leaves 2 from "layer2".
  const Case cases[] = {
      {{"layer3", "layer+12", "layer07", "Layer99", "layerX", "layer"}, 12},
      {{"layer07"}, 7},
      {{"layer", "layer+", "layer-3", "layer1x", "Background"}, std::nullopt},
      {{"layer18446744073709551615"}, UINT64_MAX},
      {{"layer18446744073709551616", "layer2"}, 2},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(next_layer_number(c.names), c.want);
}

TEST(DocumentHelpers, MemberTextTellsAMissingMemberFromNoArchive) {
  const Bytes kra = make_kra({{"mimetype", "application/x-krita"}});
  auto missing = member_text(kra, "maindoc.xml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(core_error_message(missing.error()), "couldn't merge set-aside work: missing maindoc.xml");
  // The caller picks the error kind for a missing member, so the message names the operation that
  // failed. Without the argument it speaks of set-aside work.
  auto refused = member_text(kra, "maindoc.xml", CoreError::LayerCommitFailed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(core_error_message(refused.error()), "couldn't save just those layers: missing maindoc.xml");
  // Bytes that can't be opened as an archive give a different error kind from a missing member, so
  // callers can tell the two apart.
  auto garbage = member_text(as_bytes("not a zip"), "maindoc.xml");
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().is(CoreError::CorruptKra));
  auto found = member_text(kra, "mimetype");
  ASSERT_TRUE(found);
  EXPECT_EQ(as_text(*found), "application/x-krita");
}

TEST(DocumentHelpers, TopLevelLayersAndValuesOverGroups) {
  // The group's own layers element comes first in document order; only IMAGE's own child counts.
  const XmlDocument doc = parse(
      "<DOC><IMAGE name=\"img\"><layers>"
      "<layer name=\"G\" uuid=\"g\" filename=\"layer6\"><layers>"
      "<layer name=\"A\" uuid=\"a\" filename=\"layer5\"/><layer name=\"B\" filename=\"layer4\"/>"
      "<layer name=\"C\" filename=\"layer5\"/></layers>"
      "<masks><mask filename=\"mask1\"/></masks></layer>"
      "<layer name=\"Top\" uuid=\"t\" filename=\"layer1\"/>"
      "</layers></IMAGE></DOC>");
  auto image = image_element_of(doc);
  ASSERT_TRUE(image);
  auto layers = layers_element_of(doc, *image);
  ASSERT_TRUE(layers);
  const std::vector<size_t> top = layer_children(doc, *layers);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(attr_or_empty(doc, top[0], "name"), "G");
  EXPECT_EQ(attr_or_empty(doc, top[1], "name"), "Top");
  // The values come from the element itself and everything below it, masks included, in document
  // order. "layer5" is used by both A and C but is listed once, at its first place.
  EXPECT_EQ(attr_values(doc, top[0], "filename"), (std::vector<std::string>{"layer6", "layer5", "layer4", "mask1"}));
  // Only the elements passed in are read, so the uuid "a" of the nested layer is absent.
  EXPECT_EQ(uuid_set(doc, top), (NameSet{"g", "t"}));

  const XmlDocument no_image = parse("<DOC><layers/></DOC>");
  auto none = image_element_of(no_image);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "maindoc.xml has no <IMAGE>");
  // A layers element inside a group is not the image's.
  const XmlDocument nested = parse("<IMAGE><x><layers/></x></IMAGE>");
  // Index 0 is the root, which is the IMAGE element in this markup.
  auto no_layers = layers_element_of(nested, 0, CoreError::LayerCommitFailed);
  ASSERT_FALSE(no_layers);
  EXPECT_TRUE(no_layers.error().is(CoreError::LayerCommitFailed));
  EXPECT_EQ(no_layers.error().text(), "maindoc.xml has no <layers>");
}

TEST(DocumentHelpers, LayerMemberStems) {
  const Bytes kra = make_kra({{"img/layers/layer3", "a"},
                              {"img/layers/layer3.defaultpixel", "b"},
                              {"img/layers/layer10", "c"},
                              {"img/layers/.hidden", "d"},
                              {"other/layers/layer7", "e"},
                              {"img/annotations/icc", "f"}});
  // A stem ends at the first dot, so "layer3" and "layer3.defaultpixel" give one name. ".hidden"
  // has an empty stem and gives none, and members outside "img/layers/" are ignored.
  auto stems = layer_member_names(kra, "img");
  ASSERT_TRUE(stems);
  EXPECT_EQ(*stems, (NameSet{"layer3", "layer10"}));

  const auto keep = layer_files_filter("img/layers/", {"layer3"});
  struct Case {
    const char* member;
    bool kept;
  };
  // After the stem, only the end of the name, a dot or a slash counts as a match, so "layer30" is
  // not taken for "layer3". The filter keeps maindoc.xml too, although it is no layer file, but
  // drops mergedimage.png.
  const Case cases[] = {{"maindoc.xml", true},           {"img/layers/layer3", true},
                        {"img/layers/layer3.icc", true},   {"img/layers/layer3/extra", true},
                        {"img/layers/layer30", false},     {"other/layers/layer3", false},
                        {"mergedimage.png", false}};
  for (const Case& c : cases) EXPECT_EQ(keep(c.member), c.kept) << c.member;
}

TEST(DocumentHelpers, AttrTextIsNotEscaped) {
  EXPECT_EQ(attr_text("filename", "layer3"), "filename=\"layer3\"");
  // The inner quote is copied as it is, so a value that may hold quotes or markup has to be
  // escaped before the call.
  EXPECT_EQ(attr_text("name", "a\"b"), "name=\"a\"b\"");
}

// Renaming works on each attribute's own source bytes: values written with references or in
// single quotes are found, and the same text inside another attribute is left alone.
TEST(DocumentHelpers, RenamesEditTheAttributesThemselves) {
  const XmlDocument doc = parse(
      "<layer name=\"filename=&quot;a&amp;b&quot;\" filename=\"a&amp;b\">"
      "<layer filename='a&amp;b' uuid='u'/><layer filename=\"other\"/></layer>");
  std::vector<TextEdit> edits;
  // The old value is given decoded, "a&b", and matches the source text "a&amp;b" on the root and
  // its first child, hence 2. New edits are added to the list, so several renames can share it.
  EXPECT_EQ(rename_attribute_values(doc, 0, "filename", "a&b", "layer9", edits), 2u);
  EXPECT_EQ(rename_attribute_values(doc, 0, "filename", "missing", "layer10", edits), 0u);
  auto name = set_attribute_value(doc, 0, "name", "it's \"new\" & <odd>");
  ASSERT_TRUE(name);
  edits.push_back(*name);
  auto uuid = set_attribute_value(doc, 1, "uuid", "it's");
  ASSERT_TRUE(uuid);
  edits.push_back(*uuid);
  // The third element has no name attribute. Setting a value replaces an existing attribute and
  // never adds one, so there is no edit to collect.
  EXPECT_FALSE(set_attribute_value(doc, 2, "name", "x"));
  const std::string out = edited_markup(doc, 0, edits);
  // Each attribute keeps its own quote character, and escaping follows it: the apostrophe stays
  // plain between double quotes but becomes a reference between single quotes.
  EXPECT_EQ(out,
            "<layer name=\"it's &quot;new&quot; &amp; &lt;odd&gt;\" filename=\"layer9\">"
            "<layer filename='layer9' uuid='it&apos;s'/><layer filename=\"other\"/></layer>");
  const XmlDocument again = parse(out);
  EXPECT_EQ(attr_or_empty(again, 0, "name"), "it's \"new\" & <odd>");
  EXPECT_EQ(attr_or_empty(again, 1, "uuid"), "it's");
}

}  // namespace
}  // namespace ptm

/*
 * Checks how the XML of a Krita maindoc.xml becomes an image description and a flat list of
 * layers. Input comes from the fixture archives or from short texts, most of them wrapped by
 * maindoc_with, and goes through parse_maindoc_info; several tests give the same bytes to
 * parse_maindoc_layers and compare the two answers. Layers are listed in document order, and the
 * tree survives as two optional indexes into that list. Numbers that can't be read fall back to a
 * default, whereas invalid UTF-8, broken XML, a missing IMAGE or an oversized canvas fails the
 * parse.
 */
#include "kra/maindoc.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "support/test_support.h"
#include "unzip_member.h"

namespace ptm {
namespace {

// Gives the bytes of the archive member as stored, before any XML parsing, so offsets in a parsed
// span can be checked against them.
Bytes fixture_maindoc(const std::string& name) { return test::unzip_member(test::fixture(name), "maindoc.xml"); }

// A maindoc.xml as Krita writes it, with the IMAGE attributes and the layer tree given.
std::string maindoc_with(const std::string& image_attributes, const std::string& layers) {
  // The DOCTYPE names an external DTD but declares no entities, and such a document parses. One
  // that declares an entity inside its DOCTYPE is refused, as ErrorsCarryTheirTexts shows. Both
  // arguments are pasted in unescaped, so callers write entities such as &amp; themselves.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE DOC PUBLIC '-//KDE//DTD krita 2.0//EN' 'http://www.calligra.org/DTD/krita-2.0.dtd'>\n"
         "<DOC xmlns=\"http://www.calligra.org/DTD/krita\" syntaxVersion=\"2.0\">\n"
          " <IMAGE " +
         image_attributes + ">\n  <layers>\n" + layers + "  </layers>\n </IMAGE>\n</DOC>\n";
}

// Many callers pass a temporary string that is gone by the time they look at the result, so the
// numbers and error texts they read from it must not depend on the input still being there.
Result<MaindocInfo> info_of(const std::string& text) { return parse_maindoc_info(as_bytes(text)); }

TEST(MaindocInfo, ReadsTheMixedLayersFixture) {
  const auto info = parse_maindoc_info(fixture_maindoc("layers-mixed.kra"));
  ASSERT_TRUE(info) << core_error_message(info.error());
  EXPECT_EQ(info->name, "mixed");
  EXPECT_EQ(info->width, 512);
  EXPECT_EQ(info->height, 384);
  EXPECT_EQ(info->x_res, 300.0);
  EXPECT_EQ(info->colorspacename, "RGBA");
  EXPECT_EQ(info->profile, "sRGB-elle-V2-srgbtrc.icc");

  struct LayerRow {
    const char* name;
    const char* nodetype;
    const char* compositeop;
    int64_t opacity;
    bool visible;
    const char* filename;
    // Both are positions in the flat list, not among siblings. Sky is the seventh top-level layer,
    // yet its top is 8, because Shadow and Ink take places 6 and 7 inside Figures. An empty parent
    // marks a layer that sits directly in the root.
    std::optional<size_t> top, parent;
  };
  const LayerRow rows[] = {
      {"Ink copy", "clonelayer", "normal", 90, true, "layer2", 0, std::nullopt},
      {"Soften", "adjustmentlayer", "copy", 255, true, "layer3", 1, std::nullopt},
      {"Shapes", "shapelayer", "normal", 255, true, "layer4", 2, std::nullopt},
      {"Locked", "paintlayer", "normal", 255, true, "layer5", 3, std::nullopt},
      {"Sketch (hidden)", "paintlayer", "normal", 255, false, "layer6", 4, std::nullopt},
      {"Figures", "grouplayer", "normal", 255, true, "layer7", 5, std::nullopt},
      {"Shadow", "paintlayer", "multiply", 128, true, "layer8", 5, 5},
      {"Ink", "paintlayer", "normal", 255, true, "layer9", 5, 5},
      {"Sky", "paintlayer", "normal", 255, true, "layer10", 8, std::nullopt},
      {"Background", "paintlayer", "normal", 255, true, "layer11", 9, std::nullopt},
  };
  // Must stop the test on a mismatch, since the loop below indexes both lists with the same i.
  ASSERT_EQ(info->layers.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const MaindocLayer& l = info->layers[i];
    const LayerRow& r = rows[i];
    EXPECT_EQ(l.name, r.name);
    EXPECT_EQ(l.nodetype, r.nodetype) << r.name;
    EXPECT_EQ(l.compositeop, r.compositeop) << r.name;
    EXPECT_EQ(l.opacity, r.opacity) << r.name;
    EXPECT_EQ(l.visible, r.visible) << r.name;
    EXPECT_EQ(l.filename, r.filename) << r.name;
    EXPECT_EQ(l.top_level_index, r.top) << r.name;
    EXPECT_EQ(l.parent_index, r.parent) << r.name;
    EXPECT_EQ(l.uuid.size(), 38u) << r.name;
  }
}

// Runs both parsers over the same bytes and requires the same layers in the same order, so that an
// index found through one list can be used in the other.
TEST(MaindocInfo, EveryFixtureReadsAndAgreesWithTheFlatList) {
  const char* fixtures[] = {"basic-rgba8.kra",        "layers-mixed.kra",        "rgba16.kra",
                            "rgbaf32.kra",            "graya8.kra",              "edges.kra",
                            "sparse-4000x3000.kra",   "sequence/story-v1.kra",   "sequence/story-v6.kra",
                            "layers/scene-saved.kra", "layers/scene-working.kra"};
  for (const char* name : fixtures) {
    // Kept in a variable because the span check below cuts text out of these same bytes.
    const Bytes maindoc = fixture_maindoc(name);
    const auto info = parse_maindoc_info(maindoc);
    ASSERT_TRUE(info) << name << ": " << core_error_message(info.error());
    const auto nodes = parse_maindoc_layers(maindoc);
    ASSERT_TRUE(nodes) << name;
    ASSERT_EQ(info->layers.size(), nodes->size()) << name;
    EXPECT_GT(info->width, 0) << name;
    EXPECT_FALSE(info->canvas_is_empty()) << name;
    for (size_t i = 0; i < nodes->size(); ++i) {
      EXPECT_EQ((*nodes)[i].uuid, info->layers[i].uuid) << name;
      EXPECT_EQ((*nodes)[i].span.begin, info->layers[i].span.begin) << name;
      // Holds for layers inside groups too: they carry the index of their outermost group, so in
      // these documents no layer lies outside the image's layer root.
      EXPECT_TRUE(info->layers[i].top_level_index) << name << " " << info->layers[i].name;
      // The span is the element itself.
      EXPECT_EQ(as_text(maindoc).substr(info->layers[i].span.begin, 7), "<layer ") << name;
    }
  }
  const auto sparse = parse_maindoc_info(fixture_maindoc("sparse-4000x3000.kra"));
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->width, 4000);
  EXPECT_EQ(sparse->height, 3000);
}

struct ImageCase {
  const char* attributes;
  int64_t width, height;
  double x_res;
};

// An unreadable size or resolution is no error: the parse succeeds and the field is 0. An integer
// must be an optional single sign followed by digits and nothing else, so "+7" gives 7, while
// "12px", " 12" and "+-3" give 0.
TEST(MaindocInfo, ImageSizeAndResolutionTakeDefaultsWhenUnreadable) {
  // Out-of-range values become 0 rather than the nearest limit: 9223372036854775808 is one above
  // the int64_t maximum and reads as 0, while -9223372036854775808 is exactly the minimum and is
  // kept. The resolution takes exponents, so "+2.5e2" is 250, but "1e999" overflows a double and
  // gives 0, as does "nan".
  const ImageCase cases[] = {
      {"width=\"32768\" height=\"32768\" x-res=\"300.0\"", 32768, 32768, 300.0},
      {"height=\"10\"", 0, 10, 0.0},
      {"width=\"-5\" height=\"+7\" x-res=\"72\"", -5, 7, 72.0},
      {"width=\"\" height=\"-\" x-res=\"\"", 0, 0, 0.0},
      {"width=\"+\" height=\"+-3\" x-res=\"300dpi\"", 0, 0, 0.0},
      {"width=\"12px\" height=\" 12\" x-res=\" 300\"", 0, 0, 0.0},
      {"width=\"9223372036854775808\" height=\"-9223372036854775809\" x-res=\"1e999\"", 0, 0, 0.0},
      {"width=\"-9223372036854775808\" height=\"1\"", std::numeric_limits<int64_t>::min(), 1, 0.0},
      {"width=\"0x10\" height=\"1.5\" x-res=\"+2.5e2\"", 0, 0, 250.0},
      {"width=\"1\" height=\"1\" x-res=\"nan\"", 1, 1, 0.0},
  };
  for (const auto& c : cases) {
    const auto info = info_of(maindoc_with(c.attributes, ""));
    ASSERT_TRUE(info) << c.attributes << ": " << core_error_message(info.error());
    EXPECT_EQ(info->width, c.width) << c.attributes;
    EXPECT_EQ(info->height, c.height) << c.attributes;
    // Exact comparison works because the expected values are all whole numbers that a double holds
    // exactly. A NaN let through would fail here, as it equals nothing.
    EXPECT_EQ(info->x_res, c.x_res) << c.attributes;
  }
}

// The limit applies to each side by itself and is inclusive: 32768x32768 passes, 32769x100 does
// not. Sides are compared as signed numbers, so -40000 passes although its magnitude is larger,
// and -1x99999 is refused for its height alone.
TEST(MaindocInfo, RefusesCanvasesAboveTheLimitButNotNegativeOnes) {
  struct LimitCase {
    const char* attributes;
    const char* error;  // null: accepted
  };
  const LimitCase cases[] = {
      {"width=\"32768\" height=\"32768\"", nullptr},
      {"width=\"32769\" height=\"100\"", "maindoc: canvas 32769x100 exceeds the 32768px limit"},
      {"width=\"100\" height=\"32769\"", "maindoc: canvas 100x32769 exceeds the 32768px limit"},
      {"width=\"-40000\" height=\"-1\"", nullptr},
      {"width=\"-1\" height=\"99999\"", "maindoc: canvas -1x99999 exceeds the 32768px limit"},
      {"width=\"9223372036854775807\" height=\"1\"",
       "maindoc: canvas 9223372036854775807x1 exceeds the 32768px limit"},
  };
  for (const auto& c : cases) {
    const auto info = info_of(maindoc_with(c.attributes, ""));
    if (!c.error) {
      EXPECT_TRUE(info) << c.attributes;
      continue;
    }
    // The message quotes both sides as they were read, sign included, even when just one is over
    // the limit.
    ASSERT_FALSE(info) << c.attributes;
    EXPECT_EQ(info.error().kind(), CoreError::CorruptKra);
    EXPECT_EQ(info.error().text(), c.error);
  }
}

// One side of zero or less is enough to make the canvas empty. The last case leaves the width out,
// which reads as 0. Such an image still parses, so callers have to ask canvas_is_empty themselves.
TEST(MaindocInfo, ZeroOrNegativeCanvasesAreEmpty) {
  const std::pair<const char*, bool> cases[] = {
      {"width=\"1\" height=\"1\"", false}, {"width=\"0\" height=\"5\"", true},
      {"width=\"5\" height=\"-5\"", true}, {"height=\"5\"", true},
  };
  for (const auto& [attributes, empty] : cases) {
    const auto info = info_of(maindoc_with(attributes, ""));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->canvas_is_empty(), empty) << attributes;
  }
}

// The blend mode has two columns because the parsers differ when the attribute is missing:
// MaindocLayer gets "normal", LayerNode gets an empty string. An attribute that is present but
// empty stays empty in both.
struct LayerAttrCase {
  const char* attributes;
  int64_t opacity;
  const char* info_compositeop;
  const char* node_compositeop;
  bool visible;
};

// Opacity falls back to 255, not 0, when missing or unreadable, so "128 " with its trailing blank
// gives 255. Readable values aren't clamped: -1 and 300 come through. A layer is hidden only by
// the exact text "0"; "false", "00" and an empty value leave it visible.
TEST(MaindocLayers, AttributesTakeTheirDefaults) {
  const LayerAttrCase cases[] = {
      {"", 255, "normal", "", true},
      {"opacity=\"abc\" compositeop=\"\"", 255, "", "", true},
      {"opacity=\"\" visible=\"\"", 255, "normal", "", true},
      {"opacity=\"-1\" visible=\"0\"", -1, "normal", "", false},
      {"opacity=\"300\" visible=\"false\" compositeop=\"multiply\"", 300, "multiply", "multiply", true},
      {"opacity=\"128 \" visible=\"00\"", 255, "normal", "", true},
      {"opacity=\"+12\" visible=\"1\"", 12, "normal", "", true},
  };
  for (const auto& c : cases) {
    const std::string text = maindoc_with("width=\"8\" height=\"8\"",
                                          std::string("   <layer name=\"L\" ") + c.attributes + "/>\n");
    const auto info = info_of(text);
    const auto nodes = parse_maindoc_layers(as_bytes(text));
    ASSERT_TRUE(info && nodes) << c.attributes;
    ASSERT_EQ(info->layers.size(), 1u);
    ASSERT_EQ(nodes->size(), 1u);
    const MaindocLayer& l = info->layers[0];
    const LayerNode& n = (*nodes)[0];
    EXPECT_EQ(l.opacity, c.opacity) << c.attributes;
    EXPECT_EQ(n.opacity, c.opacity) << c.attributes;
    EXPECT_EQ(l.compositeop, c.info_compositeop) << c.attributes;
    EXPECT_EQ(n.compositeop, c.node_compositeop) << c.attributes;
    EXPECT_EQ(l.visible, c.visible) << c.attributes;
    EXPECT_EQ(l.name, "L");
    EXPECT_EQ(l.uuid, "");
    EXPECT_EQ(l.filename, "");
    // Missing text attributes read as empty strings, so a layer without a nodetype is still listed
    // and is no error.
    EXPECT_EQ(n.nodetype, "");
  }
}

// A moved layer's offset is read like every other number: missing or unreadable gives 0.
TEST(MaindocLayers, OffsetsReadAsSignedNumbers) {
  struct Case {
    const char* attributes;
    LayerOffset want;
  };
  // The two coordinates are read independently: a bad one turns to 0 and leaves the other alone.
  // In the last case x is one above the int64_t maximum and gives 0, while y is the minimum and is
  // kept.
  const Case cases[] = {
      {"", {0, 0}},
      {"x=\"-70\" y=\"-40\"", {-70, -40}},
      {"x=\"+12\" y=\"3\"", {12, 3}},
      {"x=\"5\"", {5, 0}},
      {"x=\"1.5\" y=\" 7\"", {0, 0}},
      {"x=\"\" y=\"0x10\"", {0, 0}},
      {"x=\"9223372036854775808\" y=\"-9223372036854775808\"", {0, std::numeric_limits<int64_t>::min()}},
  };
  for (const auto& c : cases) {
    const auto info = info_of(maindoc_with("width=\"8\" height=\"8\"",
                                           std::string("   <layer name=\"L\" ") + c.attributes + "/>\n"));
    ASSERT_TRUE(info) << c.attributes;
    ASSERT_EQ(info->layers.size(), 1u);
    EXPECT_EQ(info->layers[0].offset, c.want) << c.attributes;
  }
  const auto edges = parse_maindoc_info(fixture_maindoc("edges.kra"));
  ASSERT_TRUE(edges);
  ASSERT_EQ(edges->layers.size(), 3u);
  EXPECT_EQ(edges->layers[0].offset, (LayerOffset{0, 0}));    // "Corner"
  EXPECT_EQ(edges->layers[1].offset, (LayerOffset{-70, -40}));  // "Stroke", moved up and left
}

// The list holds every layer element of the document, but only a chain of layers leading up to the
// image's own root gives indexes. A folder element in between breaks that chain for D, and E lies
// outside IMAGE, so both have neither index.
TEST(MaindocLayers, TreeIndexesFollowTheImagesLayerRoot) {
  // A group A holding B, then C; a layer under a non-layer element of the root; a layer outside IMAGE.
  const std::string text =
      "<DOC>\n"
      " <IMAGE name=\"img\" width=\"4\" height=\"4\">\n"
      "  <layers>\n"
      "   <layer name=\"A\" nodetype=\"grouplayer\"><layers><layer name=\"B\"/></layers></layer>\n"
      "   <layer name=\"C\"/>\n"
      "   <folder><layer name=\"D\"/></folder>\n"
      "  </layers>\n"
      " </IMAGE>\n"
      " <layer name=\"E\"/>\n"
      "</DOC>\n";
  const auto info = info_of(text);
  ASSERT_TRUE(info) << core_error_message(info.error());
  struct Row {
    const char* name;
    std::optional<size_t> top, parent;
  };
  // C has top index 2, not 1, because B comes before it in document order and takes place 1.
  const Row rows[] = {
      {"A", 0, std::nullopt}, {"B", 0, 0}, {"C", 2, std::nullopt}, {"D", std::nullopt, std::nullopt},
      {"E", std::nullopt, std::nullopt},
  };
  ASSERT_EQ(info->layers.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(info->layers[i].name, rows[i].name);
    EXPECT_EQ(info->layers[i].top_level_index, rows[i].top) << rows[i].name;
    EXPECT_EQ(info->layers[i].parent_index, rows[i].parent) << rows[i].name;
  }
}

TEST(MaindocLayers, DeeplyNestedGroupsAreIndexedInLinearTime) {
  // Finding each layer's top-level ancestor by walking up from it took time quadratic in the depth:
  // a megabyte of nested groups held a commit for seconds, ten megabytes for minutes.
  constexpr size_t kDepth = 10000;
  std::string layers;
  // Each round opens two elements, so the innermost layer lies about 20,000 levels deep; the
  // parser has to cope with that depth as well as the indexing.
  for (size_t i = 0; i < kDepth; ++i) layers += "<layer nodetype=\"grouplayer\"><layers>";
  for (size_t i = 0; i < kDepth; ++i) layers += "</layers></layer>";
  const auto info = info_of(maindoc_with("width=\"4\" height=\"4\"", layers));
  ASSERT_TRUE(info) << core_error_message(info.error());
  ASSERT_EQ(info->layers.size(), kDepth);
  EXPECT_FALSE(info->layers[0].parent_index);
  for (size_t i = 0; i < kDepth; ++i) {
    // All share the outermost group, and each one's parent is the layer just before it. ASSERT
    // rather than EXPECT stops at the first wrong index instead of reporting up to 10,000 of them.
    ASSERT_EQ(info->layers[i].top_level_index, 0u) << i;
    if (i > 0) {
      ASSERT_EQ(info->layers[i].parent_index, i - 1) << i;
    }
  }
}

// Only a layers element directly inside IMAGE counts as the root. In the first and third texts
// that root is empty and in the second there is none; X is outside it each time, even when another
// layers element holds it. X is still listed, without indexes.
TEST(MaindocLayers, WithoutALayerRootNoLayerHasATopLevelIndex) {
  const char* texts[] = {
      "<DOC><IMAGE width=\"1\" height=\"1\"><layers/></IMAGE><layer name=\"X\"/></DOC>",
      "<DOC><IMAGE width=\"1\" height=\"1\"/><layers><layer name=\"X\"/></layers></DOC>",
      "<DOC><layers><layer name=\"X\"/></layers><IMAGE width=\"1\" height=\"1\"><layers/></IMAGE></DOC>",
  };
  for (const char* text : texts) {
    const auto info = info_of(text);
    ASSERT_TRUE(info) << text;
    ASSERT_EQ(info->layers.size(), 1u) << text;
    EXPECT_FALSE(info->layers[0].top_level_index) << text;
    EXPECT_FALSE(info->layers[0].parent_index) << text;
  }
}

// Entities are decoded in names and uuids, and multi-byte UTF-8 passes through unchanged. The bare
// ">" in the note attribute is legal XML and must not be taken for the end of the tag, or the
// opacity after it would be lost.
TEST(MaindocLayers, MarkupCharactersInValuesReadAsText) {
  const std::string layer =
      "   <layer name=\"a &gt; b &amp; c \xC3\x89\xF0\x9F\x8E\xA8\" note=\"x > y\" uuid=\"{u&amp;}\" opacity=\"7\"/>\n";
  const std::string text = maindoc_with("width=\"8\" height=\"8\" name=\"A &amp; B\"", layer);
  const auto info = info_of(text);
  ASSERT_TRUE(info) << core_error_message(info.error());
  EXPECT_EQ(info->name, "A & B");
  ASSERT_EQ(info->layers.size(), 1u);
  EXPECT_EQ(info->layers[0].name, "a > b & c \xC3\x89\xF0\x9F\x8E\xA8");
  EXPECT_EQ(info->layers[0].uuid, "{u&}");
  EXPECT_EQ(info->layers[0].opacity, 7);
  const XmlSpan& span = info->layers[0].span;
  // The span covers the source text with its entities still encoded. substr(3) drops the three
  // blanks of indentation, and the added line feed stands for the one that follows the element and
  // isn't part of it.
  EXPECT_EQ(text.substr(span.begin, span.end - span.begin) + "\n", layer.substr(3));
  EXPECT_TRUE(span.is_empty_element());
}

// Compares the failures of the two parsers on the same text. Encoding is reported under its own
// message, without the "maindoc: " prefix. A missing IMAGE fails only parse_maindoc_info, and
// element names are case-sensitive, so <image/> doesn't count as one.
TEST(Maindoc, ErrorsCarryTheirTexts) {
  struct ErrorCase {
    std::string text;
    const char* info_error;    // exact, or the start of it when it ends in ": "
    const char* layers_error;  // null: parse_maindoc_layers succeeds
  };
  const ErrorCase cases[] = {
      {"<DOC name=\"caf\xE9\"/>", "non-utf8 maindoc", "non-utf8 maindoc"},
      {"<DOC>\xC0\xAF</DOC>", "non-utf8 maindoc", "non-utf8 maindoc"},  // an overlong "/"
      {"<DOC>\xED\xA0\x80</DOC>", "non-utf8 maindoc", "non-utf8 maindoc"},  // a surrogate
      {"<DOC>\xF0\x9F\x8E</DOC>", "non-utf8 maindoc", "non-utf8 maindoc"},  // cut short
      {"<DOC><layer name=\"x\"/></DOC>", "maindoc: no <IMAGE>", nullptr},
      {"<DOC><image/></DOC>", "maindoc: no <IMAGE>", nullptr},
      {"<DOC><IMAGE></DOC>", "maindoc: ", "maindoc: "},
      {"", "maindoc: ", "maindoc: "},
      {"<!DOCTYPE DOC [<!ENTITY b \"boom\">]><DOC><IMAGE/></DOC>", "maindoc: ", "maindoc: "},
  };
  for (const auto& c : cases) {
    const auto info = info_of(c.text);
    ASSERT_FALSE(info) << c.text;
    EXPECT_EQ(info.error().kind(), CoreError::CorruptKra);
    const std::string expected = c.info_error;
    // After the prefix comes the detail of the XML error. Its wording isn't fixed here, but it
    // must not be empty, hence the size check.
    if (expected.ends_with(": "))
      EXPECT_TRUE(info.error().text().starts_with(expected) && info.error().text().size() > expected.size())
          << info.error().text();
    else
      EXPECT_EQ(info.error().text(), expected);
    EXPECT_EQ(core_error_message(info.error()), "corrupted or unreadable .kra archive: " + info.error().text());

    const auto nodes = parse_maindoc_layers(as_bytes(c.text));
    if (!c.layers_error) {
      EXPECT_TRUE(nodes) << c.text;
      continue;
    }
    ASSERT_FALSE(nodes) << c.text;
    EXPECT_TRUE(nodes.error().text().starts_with(c.layers_error)) << nodes.error().text();
  }
}

TEST(MaindocLayers, NextLayerNodeStepsThroughLayersOnly) {
  // Layers spelled inside a comment or character data are text, not elements.
  const auto doc = parse_xml(
      "<r><layer name=\"a\"/><!-- <layer name=\"c\"/> --><mask name=\"m\"/>"
      "<x><![CDATA[<layer name=\"d\"/>]]><layer name=\"b\"/></x></r>",
      CoreError::CorruptKra, "maindoc: ");
  ASSERT_TRUE(doc);
  // The cursor is read and advanced by each call. Counting elements from r as 0, layer a is 1, so
  // the cursor stands at 2, just past the layer returned, and the next search begins with the
  // mask.
  size_t position = 0;
  const auto a = next_layer_node(*doc, position);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name, "a");
  EXPECT_EQ(position, 2u);
  const auto b = next_layer_node(*doc, position);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->name, "b");
  EXPECT_FALSE(next_layer_node(*doc, position));
  // Asking again after the end gives nothing once more, so a loop may call past the last layer.
  EXPECT_FALSE(next_layer_node(*doc, position));
}

}  // namespace
}  // namespace ptm

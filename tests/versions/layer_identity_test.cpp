/*
 * Checks how a layer is recognised across saves: by a summary of its attributes and by a digest of
 * its stored data that doesn't depend on member names or tile order. Small archives are built in
 * memory, digested, and compared with each other or with literal values. The last tests cover
 * ancestor_layer_index, which brings summary and digest together under the uuid of each top-level
 * layer, and the errors it gives for archives it can't use.
 */
#include "versions/layer_identity.h"

#include <gtest/gtest.h>

#include "kra/tile_block.h"
#include "layer_test_support.h"

namespace ptm {
namespace {

using test::layer;
using test::maindoc;
using test::make_kra;
using test::parse;

// DATA 2 agrees with the two tiles that each block in these tests holds.
const std::string kHeader = "VERSION 2\nTILEWIDTH 64\nTILEHEIGHT 64\nPIXELSIZE 4\nDATA 2\n";

std::string block(const std::string& header, std::vector<TileData> tiles) {
  const Bytes bytes = write_tile_block(TileBlock{header, std::move(tiles)});
  return std::string(as_text(bytes));
}

TileData tile(int64_t x, int64_t y, const std::string& compression, const std::string& payload) {
  return TileData{x, y, compression, to_bytes(payload)};
}

// With the default image name, members are looked up under "img/layers/". A failure is recorded
// and gives an empty list, which a caller could mistake for a layer without data.
std::vector<Bytes> digest(const std::vector<std::pair<std::string, std::string>>& members, const NameSet& names,
                          const std::string& image = "img") {
  auto got = layer_data_digest(make_kra(members), image, names);
  EXPECT_TRUE(got) << core_error_message(got.error());
  return got ? *got : std::vector<Bytes>{};
}

TEST(LayerIdentity, AttributeSummary) {
  const XmlDocument doc = parse("<a><layer name=\"Sky\" opacity=\"255\" compositeop=\"normal\" visible=\"1\" "
                                "filename=\"layer2\"/><layer name=\"S&amp;ky\" x=\"-3\" y=\"4\" visible=\"0\"/></a>");
  using namespace std::string_literals;
  // Element 0 is the enclosing <a>, so the layers are 1 and 2. Absent attributes keep their place
  // with an empty value, and filename is left out. The s suffix is needed because a plain literal
  // would end at the first \0; a digit right after \0 would be read as part of the escape.
  EXPECT_EQ(layer_attr_summary(doc.element(1)),
            "name=Sky\0opacity=255\0compositeop=normal\0visible=1\0x=\0y="s);
  // The entity is decoded, so the summary holds "S&ky" and not the XML spelling.
  EXPECT_EQ(layer_attr_summary(doc.element(2)), "name=S&ky\0opacity=\0compositeop=\0visible=0\0x=-3\0y=4"s);
}

// The pixel value ignores where the data is stored and in which order the tiles come, and sees
// every byte that makes up the pixels.
TEST(LayerIdentity, ContentsIgnoreNamesAndOrderButNotData) {
  const std::string a = block(kHeader, {tile(0, 0, "LZF", "one"), tile(64, 0, "LZF", "two")});
  const std::string defaults = "\x01\x02\x03\x04";
  const auto base = digest({{"img/layers/layer3", a}, {"img/layers/layer3.defaultpixel", defaults}}, {"layer3"});
  // One value for the tile data and one for the default pixel. Without this check, an empty base
  // would equal any digest that failed and came back empty.
  ASSERT_EQ(base.size(), 2u);

  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> members;
    NameSet names;
    bool equal;
  };
  // Each case changes one thing from the base. The first two change only what must be ignored; the
  // others change a payload, a compression word, the header or a tile position, and must give
  // another digest.
  const Case cases[] = {
      {"tiles in another order",
       {{"img/layers/layer3", block(kHeader, {tile(64, 0, "LZF", "two"), tile(0, 0, "LZF", "one")})},
        {"img/layers/layer3.defaultpixel", defaults}},
       {"layer3"},
       true},
      {"other member names and order",
       {{"img/layers/layer9.defaultpixel", defaults}, {"img/layers/layer9", a}},
       {"layer9"},
       true},
      {"one payload differs",
       {{"img/layers/layer3", block(kHeader, {tile(0, 0, "LZF", "one"), tile(64, 0, "LZF", "TWO")})},
        {"img/layers/layer3.defaultpixel", defaults}},
       {"layer3"},
       false},
      {"compression word differs",
       {{"img/layers/layer3", block(kHeader, {tile(0, 0, "LZF", "one"), tile(64, 0, "RAW", "two")})},
        {"img/layers/layer3.defaultpixel", defaults}},
       {"layer3"},
       false},
      {"header differs",
       {{"img/layers/layer3",
         block("VERSION 2\nTILEWIDTH 64\nTILEHEIGHT 64\nPIXELSIZE 8\nDATA 2\n",
               {tile(0, 0, "LZF", "one"), tile(64, 0, "LZF", "two")})},
        {"img/layers/layer3.defaultpixel", defaults}},
       {"layer3"},
       false},
      {"a tile moved",
       {{"img/layers/layer3", block(kHeader, {tile(0, 64, "LZF", "one"), tile(64, 0, "LZF", "two")})},
        {"img/layers/layer3.defaultpixel", defaults}},
       {"layer3"},
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(digest(c.members, c.names) == base, c.equal) << c.what;
}

TEST(LayerIdentity, WhichMembersBelongToALayer) {
  // The name must match whole: "layer3" takes in its ".defaultpixel" and what lies under
  // "layer3/", but not "layer30" or the same name under another image. The empty "layer3/" entry
  // adds no value.
  const std::vector<std::pair<std::string, std::string>> members = {
      {"img/layers/layer3", "pixels"},    {"img/layers/layer3.defaultpixel", "dflt"},
      {"img/layers/layer3/extra", "ex"},  {"img/layers/layer30", "no"},
      {"img/layers/layer3/", ""},         {"other/layers/layer3", "no"},
      {"/layers/layer3", "unnamed"}};
  // Values are sorted by their bytes, not by member name: "pixels" comes first in the archive and
  // last here. Data that isn't a tile block is used as it stands.
  EXPECT_EQ(digest(members, {"layer3"}), (std::vector<Bytes>{to_bytes("dflt"), to_bytes("ex"), to_bytes("pixels")}));
  EXPECT_TRUE(digest(members, {}).empty());
  // An image without a name keeps its layers under "/layers/".
  EXPECT_EQ(digest(members, {"layer3"}, ""), (std::vector<Bytes>{to_bytes("unnamed")}));
}

TEST(LayerIdentity, AncestorIndexOfTopLevelLayers) {
  // Two top-level layers share the uuid u1, one has none, and a group holds an inner layer.
  const std::string text = maindoc(
      "name=\"img\"",
      layer("Sky", "u1", "layer1") + "\n<layer name=\"No id\" filename=\"layer2\"/>" +
          "\n<layer name=\"Group\" uuid=\"g\" filename=\"layer3\"><layers>" + layer("Inner", "i", "layer4") +
          "</layers></layer>" + layer("Again", "u1", "layer5"));
  const Bytes kra = make_kra({{"maindoc.xml", text},
                              {"img/layers/layer1", "sky"},
                              {"img/layers/layer3", "group"},
                              {"img/layers/layer4", "inner"},
                              {"img/layers/layer5", "again"}});
  auto index = ancestor_layer_index(kra);
  ASSERT_TRUE(index) << core_error_message(index.error());
  EXPECT_EQ(index->size(), 2u);  // the layer without uuid and the group's inner layer have no entry
  ASSERT_TRUE(index->contains("u1"));
  // For a repeated uuid the later layer wins: "again" from layer5 replaces "sky" from layer1, and
  // the summary below changes with it.
  EXPECT_EQ(index->at("u1").contents, (std::vector<Bytes>{to_bytes("again")}));
  EXPECT_EQ(index->at("u1").summary.substr(0, 10), "name=Again");
  ASSERT_TRUE(index->contains("g"));
  // A group's digest includes the data of the layers inside it, so a change to an inner layer
  // shows on the group, though that layer has no entry of its own.
  EXPECT_EQ(index->at("g").contents, (std::vector<Bytes>{to_bytes("group"), to_bytes("inner")}));
  EXPECT_FALSE(index->contains("i"));
}

TEST(LayerIdentity, AncestorIndexErrors) {
  struct Case {
    const char* what;
    Bytes kra;
    std::string message;
  };
  const std::string prefix = "couldn't merge set-aside work: ";
  // Each archive gets one step further than the one before: no maindoc, then bytes that aren't
  // UTF-8, then no <IMAGE>, then no <layers>.
  const Case cases[] = {
      {"no maindoc", make_kra({{"mimetype", "x"}}), prefix + "missing maindoc.xml"},
      {"not UTF-8", make_kra({{"maindoc.xml", "<DOC>\xff</DOC>"}}), prefix + "ancestor maindoc.xml is not UTF-8"},
      {"no IMAGE", make_kra({{"maindoc.xml", "<DOC/>"}}), prefix + "maindoc.xml has no <IMAGE>"},
      {"no layers", make_kra({{"maindoc.xml", "<DOC><IMAGE/></DOC>"}}), prefix + "maindoc.xml has no <layers>"},
  };
  for (const Case& c : cases) {
    auto index = ancestor_layer_index(c.kra);
    ASSERT_FALSE(index) << c.what;
    EXPECT_EQ(core_error_message(index.error()), c.message) << c.what;
  }
  // Unclosed XML is checked apart from the table because only the start of its message is fixed
  // here; what follows the prefix is left open.
  auto malformed = ancestor_layer_index(make_kra({{"maindoc.xml", "<DOC><IMAGE>"}}));
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().is(CoreError::StashMergeFailed));
  EXPECT_TRUE(malformed.error().text().starts_with("ancestor maindoc: ")) << malformed.error().text();
  // Bytes that aren't an archive at all keep the CorruptKra error and aren't turned into a failed
  // merge.
  EXPECT_TRUE(ancestor_layer_index(as_bytes("no archive")).error().is(CoreError::CorruptKra));
}

}  // namespace
}  // namespace ptm

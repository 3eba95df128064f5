/*
 * Checks how changed layers of a set-aside .kra are brought back into a working one. Most tests
 * build small archives in memory, pass the base, the set-aside file and an optional ancestor to
 * build_merged_maindoc, and compare the merged text, the file renames or the refusal. Two of them
 * go on to write_merged_kra, with the same base and set-aside bytes, and read the finished archive
 * back. The on-disk test runs merge_set_aside_layers on a real file and looks at what is left
 * after success and failure.
 */
#include "versions/layer_merge.h"

#include <gtest/gtest.h>

#include "layer_test_support.h"
#include "support/test_support.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;
using test::archive_members;
using test::layer;
using test::maindoc;
using test::make_kra;
using test::member_names;
using test::parse;

// The name is also the folder of the layer files, as in Cat/layers/layer1. Documents that share
// these attributes pass the colour space comparison.
const std::string kCat = "name=\"Cat\" colorspacename=\"RGBA\"";

// The Cat document: layers layer1 to layer3, each with its pixels and default pixel.
Bytes cat_base(const std::string& layers, const std::string& image = kCat) {
  // Member order matters: maindoc.xml is member 1, and TheCatExample reads it by that index. The
  // files layer1 to layer3 are there whatever markup is passed.
  return make_kra({{"mimetype", "application/x-krita"},
                   {"maindoc.xml", maindoc(image, layers)},
                   {"Cat/layers/layer1", "p1"},
                   {"Cat/layers/layer2", "p2"},
                   {"Cat/layers/layer2.defaultpixel", "d2"},
                   {"Cat/layers/layer3", "p3"},
                   {"mergedimage.png", "png"},
                   {"preview.png", "prev"}});
}

const std::string kBaseLayers = layer("Ear", "{b1}", "layer1") + layer("Whisker", "{b2}", "layer2") +
                                layer("Tail", "{b3}", "layer3");

// Replaces the first occurrence only. The text must contain from: otherwise find returns npos and
// replace throws std::out_of_range, so a typo can't pass as an unchanged layer.
std::string with(std::string text, const std::string& from, const std::string& to) {
  return text.replace(text.find(from), from.size(), to);
}

std::string merged_text(const Bytes& base, const Bytes& aside, const std::optional<Bytes>& ancestor = std::nullopt) {
  auto merged = build_merged_maindoc(base, aside, ancestor);
  EXPECT_TRUE(merged) << core_error_message(merged.error());
  return merged ? merged->text : "";
}

TEST(LayerMerge, NamingHelpers) {
  // 36 characters of uuid text and two braces make 38. With a brace at index 0, groups of 8, 4, 4,
  // 4 and 12 put the dashes at 9, 14, 19 and 24.
  const std::string uuid = merge_uuid("{U}", 0);
  ASSERT_EQ(uuid.size(), 38u);
  EXPECT_EQ(uuid.front(), '{');
  EXPECT_EQ(uuid.back(), '}');
  for (size_t dash : {9u, 14u, 19u, 24u}) EXPECT_EQ(uuid[dash], '-') << uuid;
  // The number changes the uuid, and equal input gives equal output, so later tests can compute
  // the uuid they expect.
  EXPECT_NE(merge_uuid("{U}", 1), uuid);
  EXPECT_EQ(merge_uuid("{U}", 0), uuid);

  EXPECT_EQ(unique_layer_name("Sky", {"Sky"}), "Sky [2]");
  // The lowest free number from 2 up is taken: [2] is in use and [3] is not, so [4] plays no part.
  EXPECT_EQ(unique_layer_name("Sky", {"Sky", "Sky [2]", "Sky [4]"}), "Sky [3]");
  EXPECT_EQ(xml_escape_attr("A & <B> \"C\" 'D'"), "A &amp; &lt;B&gt; &quot;C&quot; 'D'");
}

// A changed layer of the set-aside Cat comes back as a copy with fresh identity, its files after
// every base member, and nothing of the base document changes but maindoc.xml and its flattened
// pictures, which go.
TEST(LayerMerge, TheCatExample) {
  const Bytes base = cat_base(kBaseLayers);
  // Uuid U is not in the base, so this Whisker counts as new work although its name is taken. No
  // layer here names the layer1 member, so its bytes must not reach the result.
  const Bytes aside = make_kra({{"maindoc.xml", maindoc(kCat, layer("Whisker", "U", "layer2"))},
                                {"Cat/layers/layer2", "changed"},
                                {"Cat/layers/layer2.defaultpixel", "d2"},
                                {"Cat/layers/layer1", "not copied"}});
  auto merged = build_merged_maindoc(base, aside, std::nullopt);
  ASSERT_TRUE(merged) << core_error_message(merged.error());
  // Each pair holds the set-aside file name and the name in the merged document. The base uses
  // layer1 to layer3, so the copy gets layer4.
  EXPECT_EQ(merged->renames, (std::vector<FileRename>{{"layer2", "layer4"}}));
  const std::string copy = "<layer name=\"Whisker [2]\" uuid=\"" + merge_uuid("U", 0) +
                           "\" filename=\"layer4\" opacity=\"255\" compositeop=\"normal\" visible=\"1\"/>";
  // The copy becomes the first child, on a line of its own without the set-aside file's
  // indentation. The base layers follow unchanged, each with its own leading newline and spaces.
  EXPECT_EQ(merged->text, maindoc(kCat, "\n" + copy + kBaseLayers));

  MemoryZipSink sink;
  ASSERT_TRUE(write_merged_kra(base, aside, *merged, sink));
  const auto got = archive_members(sink.bytes());
  // The base document's composite and preview would picture it without the copy: they are left out.
  auto want = archive_members(base);
  std::erase_if(want, [](const auto& member) { return member.first == "mergedimage.png" || member.first == "preview.png"; });
  // Guards the filter: unless exactly two members went, the comparison below would use the wrong
  // list.
  ASSERT_EQ(want.size(), archive_members(base).size() - 2);
  ASSERT_EQ(got.size(), want.size() + 2);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].first);
    if (want[i].first != "maindoc.xml") {
      EXPECT_EQ(got[i].second, want[i].second) << want[i].first;
    }
  }
  EXPECT_EQ(as_text(got[1].second), merged->text);
  EXPECT_EQ(got[want.size()], (std::pair<std::string, Bytes>{"Cat/layers/layer4", to_bytes("changed")}));
  EXPECT_EQ(got[want.size() + 1], (std::pair<std::string, Bytes>{"Cat/layers/layer4.defaultpixel", to_bytes("d2")}));
}

TEST(LayerMerge, AGroupCopyNamesTheFilesOfItsOwnData) {
  // Old file numbers fall in document order, 6, 5 and 4, while new ones are handed out upwards
  // from 4. So layer6 becomes layer4 and layer4 becomes layer6: each rename must be looked up once
  // by the original name, as applying them one after another would turn a file back. The numbers
  // for new uuids also follow document order: G is 0, n1 is 1 and n2 is 2.
  const std::string group = "\n<layer name=\"G\" uuid=\"g\" filename=\"layer6\" nodetype=\"grouplayer\"><layers>" +
                            layer("Sky", "n1", "layer5") + layer("Sky", "n2", "layer4") + "</layers></layer>";
  const Bytes aside = make_kra({{"maindoc.xml", maindoc(kCat, group)},
                                {"Cat/layers/layer4", "four"},
                                {"Cat/layers/layer5", "five"},
                                {"Cat/layers/layer6", "six"}});
  const Bytes base = cat_base(kBaseLayers);
  auto merged = build_merged_maindoc(base, aside, std::nullopt);
  ASSERT_TRUE(merged) << core_error_message(merged.error());
  EXPECT_EQ(merged->renames,
            (std::vector<FileRename>{{"layer6", "layer4"}, {"layer5", "layer5"}, {"layer4", "layer6"}}));
  const XmlDocument doc = parse(merged->text);
  std::map<std::string, std::string> file_of;  // uuid -> filename
  for (size_t i = 0; i < doc.size(); ++i) {
    if (doc.element(i).local_name() != "layer") continue;
    // The layer name is the key, and file names are appended with a space, so the two Sky layers
    // give "layer5 layer6 ".
    file_of[attr_or_empty(doc, i, "name")] += attr_or_empty(doc, i, "filename") + " ";
  }
  // The nested layers keep their names; the group itself is free and keeps its own.
  EXPECT_EQ(file_of["G"], "layer4 ");
  EXPECT_EQ(file_of["Sky"], "layer5 layer6 ");
  EXPECT_EQ(merged->text.find("uuid=\"n1\""), std::string::npos);
  EXPECT_NE(merged->text.find("uuid=\"" + merge_uuid("n2", 2) + "\""), std::string::npos);

  MemoryZipSink sink;
  ASSERT_TRUE(write_merged_kra(base, aside, *merged, sink));
  const auto got = archive_members(sink.bytes());
  // Each content spells the old file number, so the bytes show their origin: layer4 must hold
  // "six". Entries are erased as they are found, and an empty map at the end means that all three
  // arrived with the right content.
  std::map<std::string, std::string> copied(
      {{"Cat/layers/layer4", "six"}, {"Cat/layers/layer5", "five"}, {"Cat/layers/layer6", "four"}});
  for (const auto& [name, bytes] : got) {
    const auto want = copied.find(name);
    if (want != copied.end() && as_text(bytes) == want->second) copied.erase(want);
  }
  EXPECT_TRUE(copied.empty());
}

TEST(LayerMerge, NamesTakenTwiceAndEscaped) {
  const Bytes base = cat_base(layer("Sky", "{b1}", "layer1") + layer("A &amp; B", "{b2}", "layer2"));
  // The first Sky takes [2], and that name then counts as used, so the second takes [3]. The
  // ampersand must come out escaped exactly once, with the number after the whole name. The
  // archive holds no layer files, which build_merged_maindoc accepts.
  const Bytes aside = make_kra({{"maindoc.xml", maindoc(kCat, layer("Sky", "s1", "layer1") +
                                                                   layer("Sky", "s2", "layer2") +
                                                                   layer("A &amp; B", "s3", "layer3"))}});
  const std::string text = merged_text(base, aside);
  EXPECT_NE(text.find("name=\"Sky [2]\""), std::string::npos);
  EXPECT_NE(text.find("name=\"Sky [3]\""), std::string::npos);
  EXPECT_NE(text.find("name=\"A &amp; B [2]\""), std::string::npos) << text;
}

// Unchanged means same uuid, same properties and same pixels as in the ancestor.
TEST(LayerMerge, OnlyChangedLayersComeBack) {
  const Bytes base = cat_base(kBaseLayers);
  const std::string ancestor_doc = maindoc(kCat, layer("Ear", "{b1}", "layer1") + layer("Whisker", "{b2}", "layer2"));
  const Bytes ancestor = make_kra({{"maindoc.xml", ancestor_doc}, {"Cat/layers/layer1", "p1"}, {"Cat/layers/layer2", "p2"}});
  struct Case {
    const char* what;
    std::string layers;
    std::vector<std::pair<std::string, std::string>> files;
    const char* expected_name;  // the one layer that comes back, or null for none
  };
  // Another file name alone is no change. A hidden layer keeps its pixels p2, and visible going
  // from 1 to 0 is enough to bring it back. Nose is unknown to the ancestor and its name is free
  // in the base, so it comes back without a number.
  const Case cases[] = {
      {"unchanged under another file name", layer("Ear", "{b1}", "layer7"), {{"Cat/layers/layer7", "p1"}}, nullptr},
      {"pixels changed", layer("Ear", "{b1}", "layer1"), {{"Cat/layers/layer1", "new"}}, "Ear [2]"},
      {"opacity changed", with(layer("Ear", "{b1}", "layer1"), "opacity=\"255\"", "opacity=\"128\""),
       {{"Cat/layers/layer1", "p1"}}, "Ear [2]"},
      {"hidden", with(layer("Whisker", "{b2}", "layer2"), "visible=\"1\"", "visible=\"0\""),
       {{"Cat/layers/layer2", "p2"}}, "Whisker [2]"},
      {"no uuid in the ancestor", layer("Nose", "{n}", "layer1"), {{"Cat/layers/layer1", "p1"}}, "Nose"},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> members{{"maindoc.xml", maindoc(kCat, c.layers)}};
    members.insert(members.end(), c.files.begin(), c.files.end());
    auto merged = build_merged_maindoc(base, make_kra(members), ancestor);
    if (!c.expected_name) {
      // With every layer unchanged since the ancestor, the merge is an error, not a document
      // without copies.
      ASSERT_FALSE(merged) << c.what;
      EXPECT_EQ(core_error_message(merged.error()),
                "couldn't merge set-aside work: set-aside file has no changed layers to bring back")
          << c.what;
      continue;
    }
    ASSERT_TRUE(merged) << c.what << ": " << core_error_message(merged.error());
    EXPECT_NE(merged->text.find(std::string("name=\"") + c.expected_name + "\""), std::string::npos) << c.what;
  }
  // Without an ancestor every set-aside layer comes back that the working document lacks.
  EXPECT_NE(merged_text(base, make_kra({{"maindoc.xml", maindoc(kCat, layer("Ear", "{a1}", "layer1"))},
                                         {"Cat/layers/layer1", "p1"}}))
                .find("Ear [2]"),
            std::string::npos);
}

TEST(LayerMerge, RefusedDocuments) {
  // core_error_message puts this before the error's own text; error().text(), used further down,
  // comes without it.
  const std::string prefix = "couldn't merge set-aside work: ";
  const std::string one = layer("Ear", "{x}", "layer1");
  struct Case {
    const char* what;
    Bytes base;
    Bytes aside;
    std::string message;
  };
  // A question mark stands for a missing colorspacename. In the first UTF-8 case both documents
  // are invalid and the base is the one reported, so it is checked first.
  const Case cases[] = {
      {"colour spaces", cat_base(kBaseLayers), make_kra({{"maindoc.xml", maindoc("name=\"Cat\" colorspacename=\"GRAYA\"", one)}}),
       prefix + "different color space (RGBA vs GRAYA) \u2014 bring the set-aside work back onto a clean file"},
      {"colour space on one side", cat_base(kBaseLayers), make_kra({{"maindoc.xml", maindoc("name=\"Cat\"", one)}}),
       prefix + "different color space (RGBA vs ?) \u2014 bring the set-aside work back onto a clean file"},
      {"base not UTF-8", make_kra({{"maindoc.xml", "<DOC>\xfe</DOC>"}}), make_kra({{"maindoc.xml", "\xff"}}),
       prefix + "base maindoc.xml is not UTF-8"},
      {"set-aside not UTF-8", cat_base(kBaseLayers), make_kra({{"maindoc.xml", "\xff"}}),
       prefix + "set-aside maindoc.xml is not UTF-8"},
      {"set-aside without maindoc", cat_base(kBaseLayers), make_kra({{"mimetype", "x"}}), prefix + "missing maindoc.xml"},
      {"set-aside without IMAGE", cat_base(kBaseLayers), make_kra({{"maindoc.xml", "<DOC/>"}}),
       prefix + "maindoc.xml has no <IMAGE>"},
      {"no layers at all", cat_base(kBaseLayers), make_kra({{"maindoc.xml", maindoc(kCat, "")}}),
       prefix + "set-aside file has no changed layers to bring back"},
  };
  for (const Case& c : cases) {
    auto merged = build_merged_maindoc(c.base, c.aside, std::nullopt);
    ASSERT_FALSE(merged) << c.what;
    EXPECT_EQ(core_error_message(merged.error()), c.message) << c.what;
  }
  auto bad = build_merged_maindoc(cat_base(kBaseLayers), make_kra({{"maindoc.xml", "<DOC"}}), std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("set-aside maindoc: ")) << bad.error().text();
}

// A ">" inside an attribute of the layers start tag is not its end, and an empty layers tag is
// opened up so the copies land inside it.
TEST(LayerMerge, InsertionPointFromTheReadersOffsets) {
  const std::string aside_doc = maindoc(kCat, layer("Ear", "{x}", "layer1"));
  const Bytes aside = make_kra({{"maindoc.xml", aside_doc}});
  // Searching for the first ">" after the tag name would stop inside note and put the copy into
  // the attribute value. The result must parse and have two children, the copied Ear and Tail.
  const std::string quirky = "<DOC><IMAGE name=\"Cat\" colorspacename=\"RGBA\"><layers note=\"a>b\">" +
                             layer("Tail", "{t}", "layer3") + "</layers></IMAGE></DOC>";
  const std::string text = merged_text(make_kra({{"maindoc.xml", quirky}}), aside);
  const XmlDocument doc = parse(text);
  ASSERT_TRUE(doc.find_first("layers"));
  EXPECT_EQ(layer_children(doc, *doc.find_first("layers")).size(), 2u) << text;

  // A self-closing tag has no inside, so it must become a start and an end tag around the copy.
  // Ear keeps its name because this base has no other Ear.
  const std::string empty = "<DOC><IMAGE name=\"Cat\" colorspacename=\"RGBA\"><layers /></IMAGE></DOC>";
  const std::string opened = merged_text(make_kra({{"maindoc.xml", empty}}), aside);
  const XmlDocument doc2 = parse(opened);
  ASSERT_TRUE(doc2.find_first("layers"));
  EXPECT_EQ(layer_children(doc2, *doc2.find_first("layers")).size(), 1u) << opened;
  EXPECT_EQ(attr_or_empty(doc2, layer_children(doc2, *doc2.find_first("layers"))[0], "name"), "Ear");
}

TEST(LayerMerge, TheWorkingFileIsReplacedOrLeftAlone) {
  test::TempDir dir;
  const fs::path target = dir / "cat.kra";
  const Bytes base = cat_base(kBaseLayers);
  test::write_all(target, base);
  // Serves as both set-aside file and ancestor, so nothing differs and the first merge is refused.
  // Its uuid {e1} is not in the base, so the same bytes merge below once no ancestor is given.
  const Bytes unchanged = make_kra({{"maindoc.xml", maindoc(kCat, layer("Ear", "{e1}", "layer1"))}, {"Cat/layers/layer1", "p1"}});
  const Bytes ancestor = unchanged;
  auto refused = merge_set_aside_layers(target, unchanged, ancestor);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "set-aside file has no changed layers to bring back");
  EXPECT_EQ(test::read_all(target), base);
  EXPECT_FALSE(fs::exists(dir / "cat.kra.ptmtmp"));

  ASSERT_TRUE(merge_set_aside_layers(target, unchanged, std::nullopt));
  // Copied files go after every base member, and this layer has a single file, so layer4 is the
  // last name.
  EXPECT_EQ(member_names(test::read_all(target)).back(), "Cat/layers/layer4");
  EXPECT_FALSE(fs::exists(dir / "cat.kra.ptmtmp"));

  fs::remove(target);
  auto gone = merge_set_aside_layers(target, unchanged, std::nullopt);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(CoreError::IoAt));
  EXPECT_FALSE(fs::exists(dir / "cat.kra.ptmtmp"));
}

// A set-aside layer that the working document already holds as it is (same uuid, properties and
// pixels, whatever its file is called) is not added a second time.
TEST(LayerMerge, ALayerTheWorkingDocumentAlreadyHoldsIsSkipped) {
  const Bytes base = cat_base(kBaseLayers);
  // Nose is new in each case, so the merge has something to add and succeeds; whether Whisker was
  // added shows in the name "Whisker [2]".
  const std::string other = layer("Nose", "{n}", "layer5");
  struct Case {
    const char* what;
    std::string layer;
    std::string file;
    std::string pixels;
    bool added;
  };
  const std::string unnamed =
      "\n<layer name=\"Whisker\" filename=\"layer2\" opacity=\"255\" compositeop=\"normal\" visible=\"1\"/>";
  // Uuid, properties and pixels must all agree for a skip. The same pixels p2 under uuid {w}, or
  // with no uuid, still count as another layer, while layer9 as file name makes no difference.
  const Case cases[] = {
      {"the same layer", layer("Whisker", "{b2}", "layer2"), "layer2", "p2", false},
      {"the same layer under another file name", layer("Whisker", "{b2}", "layer9"), "layer9", "p2", false},
      {"other pixels", layer("Whisker", "{b2}", "layer2"), "layer2", "p2 repainted", true},
      {"another opacity", with(layer("Whisker", "{b2}", "layer2"), "opacity=\"255\"", "opacity=\"128\""), "layer2",
       "p2", true},
      {"another uuid", layer("Whisker", "{w}", "layer2"), "layer2", "p2", true},
      {"no uuid", unnamed, "layer2", "p2", true},
  };
  for (const Case& c : cases) {
    // The base holds layer2 with its default pixel; the set-aside layer has the same one.
    const Bytes aside = make_kra({{"maindoc.xml", maindoc(kCat, other + c.layer)},
                                  {"Cat/layers/layer5", "nose"},
                                  {"Cat/layers/" + c.file, c.pixels},
                                  {"Cat/layers/" + c.file + ".defaultpixel", "d2"}});
    const std::string text = merged_text(base, aside);
    EXPECT_NE(text.find("name=\"Nose\""), std::string::npos) << c.what;
    EXPECT_EQ(text.find("name=\"Whisker [2]\"") != std::string::npos, c.added) << c.what << "\n" << text;
  }
  // With every changed layer there already, the work is back: nothing to add, and no refusal.
  auto back = build_merged_maindoc(base, make_kra({{"maindoc.xml", maindoc(kCat, layer("Whisker", "{b2}", "layer7"))},
                                                    {"Cat/layers/layer7", "p2"},
                                                    {"Cat/layers/layer7.defaultpixel", "d2"}}),
                                   std::nullopt);
  ASSERT_TRUE(back) << core_error_message(back.error());
  // Changed work that is already there counts as success and sets this flag, unlike layers
  // unchanged since the ancestor, which are refused in OnlyChangedLayersComeBack.
  EXPECT_TRUE(back->already_back);
  EXPECT_TRUE(back->renames.empty());
}

}  // namespace
}  // namespace ptm

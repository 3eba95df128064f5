/*
 * Checks saving only some top-level layers of an artwork. select_layers decides for each layer
 * whether the working or the saved side supplies it, and combine_layers turns such a choice into
 * one archive. The ChosenLayerSave tests go through a repository: a first commit supplies the
 * saved side, the chosen layers are named by uuid, and the results are compared with the two
 * source documents.
 */
#include "versions/layer_stage.h"

#include <gtest/gtest.h>


#include "documents/kra_rebuild.h"
#include "layer_test_support.h"
#include "versions/layer_identity.h"
#include "versions/staged_document.h"
#include "versions/worktree_write.h"
#include "versions_test_support.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;
using test::fixture;
using test::layer;
using test::maindoc;
using test::make_kra;
using test::parse;
using test::read_all;

fs::path scene(const std::string& name) { return fixture("layers/scene-" + name + ".kra"); }

XmlDocument maindoc_of(const Bytes& kra) {
  auto bytes = read_kra_member(kra, "maindoc.xml");
  EXPECT_TRUE(bytes);
  return parse(bytes ? std::string(as_text(*bytes)) : "");
}

// Returns element indexes that hold for this document only. Both lookups are dereferenced
// unchecked, so the document needs an IMAGE with a layers element.
std::vector<size_t> top_layers(const XmlDocument& doc) {
  return layer_children(doc, *layers_element_of(doc, *image_element_of(doc)));
}

// The selection as "name/side" texts.
std::vector<std::string> described(const XmlDocument& working, const XmlDocument& saved, const LayerSelection& s) {
  std::vector<std::string> out;
  for (const StagedLayer& e : s) {
    // The element index belongs to the document of its own side, so the name must be read there;
    // in the other document the same index may be a different element.
    const bool from_working = e.source == LayerSource::working;
    out.push_back(attr_or_empty(from_working ? working : saved, e.element, "name") + (from_working ? "/w" : "/s"));
  }
  return out;
}

// Takes the first element of that name at any depth, and gives an empty text when there is none.
std::string uuid_of(const XmlDocument& doc, const std::string& name) {
  for (size_t i = 0; i < doc.size(); ++i)
    if (attr_or_empty(doc, i, "name") == name) return attr_or_empty(doc, i, "uuid");
  return "";
}

TEST(SelectLayers, TheSceneExample) {
  const XmlDocument saved = maindoc_of(read_all(scene("saved")));
  const XmlDocument working = maindoc_of(read_all(scene("working")));
  const std::string sun = uuid_of(working, "Sun");
  const std::string cloud = uuid_of(saved, "Cloud");
  // Sun is missing from the saved document. Chosen, it comes from the working side and lands
  // between Cloud and Sky, while the other layers stay as saved.
  EXPECT_EQ(described(working, saved, select_layers(working, top_layers(working), saved, top_layers(saved), {sun})),
            (std::vector<std::string>{"Hill/s", "Cloud/s", "Sun/w", "Sky/s", "Tree/s", "Background/s"}));
  // Cloud exists only in the saved document, so choosing its uuid takes over its removal and it
  // drops out. In the case above it was not chosen and therefore stayed.
  EXPECT_EQ(
      described(working, saved, select_layers(working, top_layers(working), saved, top_layers(saved), {sun, cloud})),
      (std::vector<std::string>{"Hill/s", "Sun/w", "Sky/s", "Tree/s", "Background/s"}));
  EXPECT_EQ(described(working, saved, select_layers(working, top_layers(working), saved, top_layers(saved), {})),
            (std::vector<std::string>{"Hill/s", "Cloud/s", "Sky/s", "Tree/s", "Background/s"}));
}

TEST(SelectLayers, KeysAndPlaces) {
  // Layers named by key: uuid when not empty, else name.
  const auto doc = [](const std::string& layers) { return parse(maindoc("name=\"i\"", layers)); };
  struct Case {
    const char* what;
    std::string saved, working;
    std::set<std::string> chosen;
    std::vector<std::string> want;
  };
  // Only top-level layers are matched: choosing "in", the uuid of a nested layer, leaves all of G
  // on the saved side. First and Second share the key k, so they yield one place, and Second fills
  // it. The choice "A" finds its layer by name although the file differs, and the working side is
  // used.
  const Case cases[] = {
      {"a saved-only layer without earlier neighbour goes first",
       layer("Gone", "g", "layer1") + layer("A", "a", "layer2"), layer("A", "a", "layer2"), {}, {"Gone/s", "A/s"}},
      {"an empty uuid keys by name", layer("A", "", "layer1"), layer("A", "", "layer9"), {"A"}, {"A/w"}},
      {"a new working layer that is not chosen stays out", layer("A", "a", "layer1"),
       layer("New", "n", "layer2") + layer("A", "a", "layer1"), {"a"}, {"A/w"}},
      {"a nested id matches nothing",
       "\n<layer name=\"G\" uuid=\"g\" filename=\"layer1\"><layers>" + layer("In", "in", "layer2") + "</layers></layer>",
       "\n<layer name=\"G\" uuid=\"g\" filename=\"layer1\"><layers>" + layer("In", "in", "layer3") + "</layers></layer>",
       {"in"}, {"G/s"}},
      {"the later of two saved layers of one key counts", layer("First", "k", "layer1") + layer("Second", "k", "layer2"),
       layer("W", "k", "layer1"), {}, {"Second/s"}},
  };
  for (const Case& c : cases) {
    const XmlDocument saved = doc(c.saved);
    const XmlDocument working = doc(c.working);
    EXPECT_EQ(described(working, saved, select_layers(working, top_layers(working), saved, top_layers(saved), c.chosen)),
              c.want)
        << c.what;
  }
}

TEST(CombineLayers, Refusals) {
  const std::string prefix = "couldn't save just those layers: ";
  const Bytes saved = make_kra({{"maindoc.xml", maindoc("name=\"i\" colorspacename=\"RGBA\"", layer("A", "a", "layer1"))}});
  struct Case {
    const char* what;
    Bytes working;
    Bytes saved;
    std::string message;
  };
  // The colour space message names the saved side first, then the working one, with a question
  // mark for a missing value. In the case of the invalid saved text the working document has no
  // colorspacename either, yet the encoding is reported, so that check comes before the
  // comparison.
  const Case cases[] = {
      {"colour space", make_kra({{"maindoc.xml", maindoc("name=\"i\" colorspacename=\"GRAYA\"", layer("A", "a", "layer1"))}}),
       saved, prefix + "this artwork's color space changed (RGBA \u2192 GRAYA) \u2014 save the whole artwork instead"},
      {"colour space missing", make_kra({{"maindoc.xml", maindoc("name=\"i\"", layer("A", "a", "layer1"))}}), saved,
       prefix + "this artwork's color space changed (RGBA \u2192 ?) \u2014 save the whole artwork instead"},
      {"self-closing layers",
       make_kra({{"maindoc.xml", "<DOC><IMAGE name=\"i\" colorspacename=\"RGBA\"><layers/></IMAGE></DOC>"}}),
       make_kra({{"maindoc.xml", maindoc("name=\"i\" colorspacename=\"RGBA\"", layer("A", "a", "layer1"))}}),
       prefix + "this artwork has no layers to choose from"},
      {"no maindoc", make_kra({{"mimetype", "x"}}), saved, prefix + "missing maindoc.xml"},
      {"working not UTF-8", make_kra({{"maindoc.xml", "\xff"}}), saved, prefix + "maindoc.xml is not UTF-8"},
      {"saved not UTF-8", make_kra({{"maindoc.xml", maindoc("name=\"i\"", "")}}), make_kra({{"maindoc.xml", "\xff"}}),
       prefix + "the saved version's maindoc.xml is not UTF-8"},
      {"no IMAGE", make_kra({{"maindoc.xml", "<DOC/>"}}), saved, prefix + "maindoc.xml has no <IMAGE>"},
  };
  for (const Case& c : cases) {
    auto staged = combine_layers(c.working, c.saved, {"a"});
    ASSERT_FALSE(staged) << c.what;
    EXPECT_EQ(core_error_message(staged.error()), c.message) << c.what;
  }
  auto bad = combine_layers(make_kra({{"maindoc.xml", "<DOC"}}), saved, {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("maindoc: ")) << bad.error().text();
}

// A saved layer whose file name a chosen layer uses gets a new one, in its text and its files;
// the layers element's own text after the last layer stays.
TEST(CombineLayers, ClashingFileNamesAndAnEmptyList) {
  // The two documents have different image names, w and s, so the result shows which folder is
  // used: that of the working document.
  const std::string image = "name=\"w\" colorspacename=\"RGBA\"";
  const Bytes working = make_kra({{"mimetype", "application/x-krita"},
                                  {"maindoc.xml", maindoc(image, layer("New", "n", "layer3") + layer("Old", "o", "layer8"))},
                                  {"w/layers/layer3", "new pixels"},
                                  {"w/layers/layer8", "old, repainted"},
                                  {"preview.png", "p"},
                                  {"mergedimage.png", "m"}});
  // Old is saved as layer3, the name that the chosen New has in the working document, so Old must
  // move. It becomes layer9, one past the highest number in the working document, although layer8
  // itself is not taken over.
  const Bytes saved = make_kra({{"maindoc.xml", maindoc("name=\"s\" colorspacename=\"RGBA\"", layer("Old", "o", "layer3"))},
                                {"s/layers/layer3", "old pixels"},
                                {"s/layers/layer3.defaultpixel", "dflt"}});
  auto staged = combine_layers(working, saved, {"n"});
  ASSERT_TRUE(staged) << core_error_message(staged.error());
  const auto members = test::archive_members(*staged);
  std::vector<std::string> names;
  for (const auto& [n, b] : members) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"mimetype", "maindoc.xml", "w/layers/layer3", "w/layers/layer9",
                                             "w/layers/layer9.defaultpixel"}));
  // Member 3 is layer9. It must hold the saved pixels, not the repainted ones that the working
  // document has for Old.
  EXPECT_EQ(as_text(members[3].second), "old pixels");
  // layer() begins with a newline and three spaces, four characters in all. The combined list has
  // only a newline before each layer, so this swaps the four for one.
  const auto bare = [](const std::string& markup) { return "\n" + markup.substr(4); };
  EXPECT_EQ(as_text(members[1].second),
            maindoc(image, bare(layer("New", "n", "layer3")) + bare(layer("Old", "o", "layer9"))));

  // An empty choice is accepted. Without New there is no clash, so Old keeps layer3, still under
  // the folder w.
  auto none_chosen = combine_layers(working, saved, {});
  ASSERT_TRUE(none_chosen);
  EXPECT_EQ(test::member_names(*none_chosen),
            (std::vector<std::string>{"mimetype", "maindoc.xml", "w/layers/layer3", "w/layers/layer3.defaultpixel"}));
}

class ChosenLayerSave : public test::VersionsTest {};

// The worked example on real documents: the stored document lists Hill, Cloud, Sun, Sky, Tree and
// Background, each pointing at the pixels of the side it came from, and the file stays changed.
TEST_F(ChosenLayerSave, StoresTheSceneWithTheChosenLayer) {
  // This commit has to come before the working scene is put in place: it is the saved side that
  // the chosen layer is combined with.
  const Commit first = save(scene("saved"), "v1");
  put(scene("working"));
  const Bytes working_bytes = read_all(scene("working"));
  const Bytes saved_bytes = read_all(scene("saved"));
  const XmlDocument working_doc = maindoc_of(working_bytes);
  const XmlDocument saved_doc = maindoc_of(saved_bytes);
  const std::string sun = uuid_of(working_doc, "Sun");

  Repository repo = load();
  auto made = in_pool([&] { return commit_changes(repo, "sun", "Ada", std::nullopt, std::vector<std::string>{sun}); });
  ASSERT_TRUE(made) << core_error_message(made.error());
  ASSERT_EQ(made->files.size(), 1u);
  EXPECT_EQ(made->files[0].status, "M");
  // The stored document mixes both sides, so it differs from the file on disk. The index marks it
  // as partial, the status still says M, and the artwork itself is not rewritten.
  EXPECT_EQ(index_on_disk().files.at("cat.kra").partial, true);
  EXPECT_EQ(status(load()), (std::vector<std::pair<std::string, std::string>>{{"cat.kra", "M"}}));
  EXPECT_EQ(read_all(art_), working_bytes);

  // A fresh load works from what the commit left on disk, not from the state held in repo.
  Repository again = load();
  auto stored = in_pool([&] { return build_version_kra(again, made->files[0]); });
  ASSERT_TRUE(stored) << core_error_message(stored.error());
  const std::vector<std::string> names = test::member_names(*stored);
  EXPECT_EQ(names.front(), "mimetype");
  // Both pictures would show a whole document, not this mix of layers.
  EXPECT_EQ(std::count(names.begin(), names.end(), "preview.png"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "mergedimage.png"), 0);

  const XmlDocument doc = maindoc_of(*stored);
  std::vector<std::string> order;
  for (size_t l : top_layers(doc)) {
    const std::string name = attr_or_empty(doc, l, "name");
    order.push_back(name);
    const bool from_working = name == "Sun";
    const XmlDocument& source_doc = from_working ? working_doc : saved_doc;
    const Bytes& source = from_working ? working_bytes : saved_bytes;
    std::string source_file;
    // Combining may rename a layer's file, so the source file is found through the layer name. The
    // digests then compare the data behind the two file names.
    for (size_t s : top_layers(source_doc))
      if (attr_or_empty(source_doc, s, "name") == name) source_file = attr_or_empty(source_doc, s, "filename");
    auto got = layer_data_digest(*stored, "scene", {attr_or_empty(doc, l, "filename")});
    auto want = layer_data_digest(source, "scene", {source_file});
    ASSERT_TRUE(got && want);
    // Two empty digests would be equal too, so a layer whose data was not found must fail here.
    EXPECT_FALSE(got->empty()) << name;
    EXPECT_EQ(*got, *want) << name;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Hill", "Cloud", "Sun", "Sky", "Tree", "Background"}));
  (void)first;
}

// Only maindoc.xml and the files of the saved layers that stay are fetched; the staged archive
// keeps the working document's members in place, mimetype stored as it was.
TEST_F(ChosenLayerSave, TheReducedSavedDocumentAndTheStagedArchive) {
  const Commit first = save(scene("saved"), "v1");
  const Bytes working = read_all(scene("working"));
  const XmlDocument working_doc = maindoc_of(working);
  // Sun and Hill come from the working side, which leaves Cloud, Sky, Tree and Background to be
  // fetched from the saved version.
  const std::set<std::string> chosen{uuid_of(working_doc, "Sun"), uuid_of(working_doc, "Hill")};
  Repository repo = load();
  auto reduced = in_pool([&] { return stage_layers(repo, "cat.kra", *first.files[0].content, working, chosen); });
  ASSERT_TRUE(reduced) << core_error_message(reduced.error());
  std::vector<std::string> names = test::member_names(*reduced);
  std::sort(names.begin(), names.end());
  // Four layers with three files each, plus maindoc.xml, make 13 members. The names were sorted
  // because their order is not what is tested.
  EXPECT_EQ(names, (std::vector<std::string>{"maindoc.xml", "scene/layers/layer2", "scene/layers/layer2.defaultpixel",
                                             "scene/layers/layer2.icc", "scene/layers/layer4",
                                             "scene/layers/layer4.defaultpixel", "scene/layers/layer4.icc",
                                             "scene/layers/layer5", "scene/layers/layer5.defaultpixel",
                                             "scene/layers/layer5.icc", "scene/layers/layer6",
                                             "scene/layers/layer6.defaultpixel", "scene/layers/layer6.icc"}));

  auto staged = combine_layers(working, *reduced, chosen);
  ASSERT_TRUE(staged) << core_error_message(staged.error());
  auto staged_zip = open_kra_archive(*staged);
  auto working_zip = open_kra_archive(working);
  ASSERT_TRUE(staged_zip && working_zip);
  // Raw members are compared by method and compressed bytes, so a mimetype packed in another way
  // would show even if its content were equal.
  auto staged_mimetype = staged_zip->raw_member(0);
  auto working_mimetype = working_zip->raw_member(0);
  ASSERT_TRUE(staged_mimetype && working_mimetype);
  EXPECT_EQ(staged_mimetype->name, "mimetype");
  EXPECT_EQ(staged_mimetype->data.method, working_mimetype->data.method);
  EXPECT_TRUE(std::ranges::equal(staged_mimetype->data.compressed, working_mimetype->data.compressed));
  const std::vector<std::string> staged_names = test::member_names(*staged);
  EXPECT_EQ(std::vector<std::string>(staged_names.begin(), staged_names.begin() + 4),
            (std::vector<std::string>{"mimetype", "maindoc.xml", "documentinfo.xml", "scene/layers/layer2"}));
}

// Saving the same chosen layers again stores a document equal to the last one.
TEST_F(ChosenLayerSave, TheSameChoiceTwiceIsNothingToCommit) {
  save(scene("saved"), "v1");
  put(scene("working"));
  const std::vector<std::string> sun{uuid_of(maindoc_of(read_all(scene("working"))), "Sun")};
  Repository repo = load();
  auto made = in_pool([&] { return commit_changes(repo, "sun", "Ada", std::nullopt, sun); });
  ASSERT_TRUE(made) << core_error_message(made.error());
  // Loaded again so that the second commit starts from the index the first one wrote.
  Repository again = load();
  auto twice = in_pool([&] { return commit_changes(again, "sun", "Ada", std::nullopt, sun); });
  // The artwork still differs from the last commit, because its other layers were not saved. What
  // counts is the combined document, and that comes out the same, so there is nothing to store.
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().is(CoreError::NothingToCommit)) << core_error_message(twice.error());
  // The two entries are v1 and the first "sun"; the refused commit adds none.
  EXPECT_EQ(log_on_disk().size(), 2u);
}

}  // namespace
}  // namespace ptm

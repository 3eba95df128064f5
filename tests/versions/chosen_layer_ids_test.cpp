#include <gtest/gtest.h>

#include <map>

#include "documents/kra_rebuild.h"
#include "layer_test_support.h"
#include "versions/layer_stage.h"
#include "versions/worktree_write.h"
#include "versions_test_support.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;
using test::fixture;
using test::read_all;
using test::story;

// Every file of the history folder with its bytes, but the scan's digest cache, which a refused
// save may rewrite.
std::map<std::string, Bytes> history_files(const fs::path& dir) {
  std::map<std::string, Bytes> out;
  for (const auto& item : fs::recursive_directory_iterator(dir)) {
    if (!item.is_regular_file() || item.path().filename() == "worktree.json") continue;
    out[fs::relative(item.path(), dir).string()] = read_all(item.path());
  }
  return out;
}

std::vector<std::string> top_layer_names(const Bytes& kra) {
  auto bytes = read_kra_member(kra, "maindoc.xml");
  EXPECT_TRUE(bytes);
  const XmlDocument doc = test::parse(bytes ? std::string(as_text(*bytes)) : "");
  std::vector<std::string> out;
  for (size_t l : layer_children(doc, *layers_element_of(doc, *image_element_of(doc))))
    out.push_back(attr_or_empty(doc, l, "name"));
  return out;
}

const std::string kColour = "{88c87929-7e12-48ed-a7b4-23d393772c6e}";  // "Colour" of the story
const std::string kInk = "{122ad07b-ac0f-4932-ba46-88453f416ff0}";     // inside the group "Figures"
const std::string kFigures = "{5cf0d539-726c-4806-b998-73dfc59a0733}";
const std::string kCloud = "{7ae4e160-8930-4ac9-9ad6-e54378e90a4f}";  // deleted in the working scene

class ChosenLayerIds : public test::VersionsTest {};

// An id that names no top-level layer of either document is refused before anything is stored,
// whatever else was chosen with it; ids of either side keep their meaning.
TEST_F(ChosenLayerIds, AnIdNamingNoLayerIsRefusedBeforeAnythingIsStored) {
  struct Case {
    const char* what;
    fs::path saved, working;
    std::vector<std::string> ids;
    const char* unknown;  // the id the refusal names, or null when the save goes through
  };
  const Case cases[] = {
      {"a layer's visible name where it has a uuid", story(1), story(2), {"Colour"}, "Colour"},
      {"a typo", story(1), story(2), {kColour.substr(1)}, "88c87929-7e12-48ed-a7b4-23d393772c6e}"},
      {"a known id beside an unknown one", story(1), story(2), {kColour, "{nope}"}, "{nope}"},
      {"a layer nested in a group", fixture("edges.kra"), fixture("layers-mixed.kra"), {kInk}, kInk.c_str()},
      {"the group itself", fixture("edges.kra"), fixture("layers-mixed.kra"), {kFigures}, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case tracks an artwork of its own, beside the fixture's.
    const fs::path art = work_ / ("case" + std::to_string(n++) + ".kra");
    test::write_all(art, read_all(c.saved));
    ASSERT_TRUE(create_repository(art));
    auto first = load_repository(art);
    ASSERT_TRUE(first);
    ASSERT_TRUE(in_pool([&] { return commit_changes(*first, "v1", "Ada", std::nullopt, std::nullopt); }));
    fs::remove(art);
    test::write_all(art, read_all(c.working));

    const fs::path history = repo_dir_for(art);
    const auto before = history_files(history);
    auto repo = load_repository(art);
    ASSERT_TRUE(repo);
    auto made = in_pool([&] { return commit_changes(*repo, "chosen", "Ada", std::nullopt, c.ids); });
    if (!c.unknown) {
      ASSERT_TRUE(made) << core_error_message(made.error());
      continue;
    }
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().is(CoreError::LayerCommitFailed));
    EXPECT_EQ(core_error_message(made.error()),
              std::string("couldn't save just those layers: no layer ") + c.unknown + " in this artwork");
    EXPECT_EQ(history_files(history), before) << "something was stored";
    EXPECT_EQ(read_all(art), read_all(c.working));
  }
}

// Choosing a layer that the working document deleted saves the deletion.
TEST_F(ChosenLayerIds, ChoosingALayerOnlyTheSavedSideHasDeletesIt) {
  save(fixture("layers/scene-saved.kra"), "v1");
  put(fixture("layers/scene-working.kra"));
  Repository repo = load();
  auto made = in_pool([&] { return commit_changes(repo, "no cloud", "Ada", std::nullopt, std::vector<std::string>{kCloud}); });
  ASSERT_TRUE(made) << core_error_message(made.error());
  Repository again = load();
  auto stored = in_pool([&] { return build_version_kra(again, made->files[0]); });
  ASSERT_TRUE(stored) << core_error_message(stored.error());
  EXPECT_EQ(top_layer_names(*stored), (std::vector<std::string>{"Hill", "Sky", "Tree", "Background"}));
}

}  // namespace
}  // namespace ptm

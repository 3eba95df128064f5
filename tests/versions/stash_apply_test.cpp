#include "versions/stash_apply.h"

#include <gtest/gtest.h>

#include "documents/kra_rebuild.h"
#include "layer_test_support.h"
#include "support/repository_access.h"
#include "versions/layer_identity.h"
#include "versions/layer_merge.h"
#include "versions/stash.h"
#include "versions_test_support.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;
using test::fixture;
using test::parse;
using test::read_all;

fs::path scene(const std::string& name) { return fixture("layers/scene-" + name + ".kra"); }

XmlDocument maindoc_of(const fs::path& path) {
  auto bytes = read_kra_member(read_all(path), "maindoc.xml");
  EXPECT_TRUE(bytes);
  return parse(bytes ? std::string(as_text(*bytes)) : "");
}

struct LayerLine {
  std::string name, uuid, filename;
  bool operator==(const LayerLine&) const = default;
};

std::vector<LayerLine> layer_lines(const XmlDocument& doc) {
  std::vector<LayerLine> out;
  for (size_t l : layer_children(doc, *layers_element_of(doc, *image_element_of(doc))))
    out.push_back({attr_or_empty(doc, l, "name"), attr_or_empty(doc, l, "uuid"), attr_or_empty(doc, l, "filename")});
  return out;
}

class ApplyStash : public test::VersionsTest {
 protected:
  // Saves the scene, sets the given document aside as work, and returns the entry.
  Stash set_aside(const fs::path& work) {
    save(scene("saved"), "v1");
    put(work);
    Repository repo = load();
    auto stash = in_pool([&] { return save_stash(repo, "aside", "Ada", std::nullopt); });
    EXPECT_TRUE(stash) << core_error_message(stash.error());
    return stash ? *stash : Stash{};
  }
  Result<Stash> apply(Repository& repo, const std::string& id) {
    return in_pool([&] { return apply_stash(repo, id); });
  }
};

// The aside scene has a new Moon and a repainted Sky; meanwhile Tree was repainted. Both come
// back as copies on top of the working document, which keeps every member it had.
TEST_F(ApplyStash, MergesOntoAChangedDocumentLayerByLayer) {
  const Stash stash = set_aside(scene("aside"));
  put(scene("meanwhile"));
  const std::vector<Commit> history = log_on_disk();
  Repository repo = load();
  auto back = apply(repo, stash.id);
  ASSERT_TRUE(back) << core_error_message(back.error());
  EXPECT_EQ(*back, stash);

  const std::vector<LayerLine> aside = layer_lines(maindoc_of(scene("aside")));
  const std::vector<LayerLine> meanwhile = layer_lines(maindoc_of(scene("meanwhile")));
  std::vector<LayerLine> want = {{"Moon", merge_uuid(aside[0].uuid, 0), "layer7"},
                                 {"Sky [2]", merge_uuid(aside[1].uuid, 1), "layer8"}};
  want.insert(want.end(), meanwhile.begin(), meanwhile.end());
  EXPECT_EQ(layer_lines(maindoc_of(art_)), want);

  // The meanwhile document's members, but its composite and preview: they picture it without the
  // layers that came back, so Krita flattens it anew when it opens it.
  const test::Members got = test::members_of(art_);
  test::Members base = test::members_of(scene("meanwhile"));
  std::erase_if(base.order, [](const std::string& name) { return name == "mergedimage.png" || name == "preview.png"; });
  ASSERT_EQ(base.order.size(), test::members_of(scene("meanwhile")).order.size() - 2);
  ASSERT_GE(got.order.size(), base.order.size());
  for (size_t i = 0; i < base.order.size(); ++i) {
    ASSERT_EQ(got.order[i], base.order[i]);
    if (base.order[i] != "maindoc.xml") {
      EXPECT_EQ(got.bytes.at(base.order[i]), base.bytes.at(base.order[i])) << i;
    }
  }
  const std::vector<std::string> added(got.order.begin() + static_cast<std::ptrdiff_t>(base.order.size()), got.order.end());
  EXPECT_EQ(added, (std::vector<std::string>{"scene/layers/layer7", "scene/layers/layer7.defaultpixel",
                                             "scene/layers/layer7.icc", "scene/layers/layer8",
                                             "scene/layers/layer8.defaultpixel", "scene/layers/layer8.icc"}));
  const Bytes merged = read_all(art_);
  const Bytes aside_bytes = read_all(scene("aside"));
  EXPECT_EQ(*layer_data_digest(merged, "scene", {"layer8"}), *layer_data_digest(aside_bytes, "scene", {"layer3"}));

  EXPECT_TRUE(load().stashes().stashes.empty());
  EXPECT_EQ(log_on_disk(), history);
  EXPECT_EQ(status(load()), (std::vector<std::pair<std::string, std::string>>{{"cat.kra", "M"}}));
  expect_no_temp_files();
}

TEST_F(ApplyStash, AnUnchangedWorkingFileIsRewrittenWhole) {
  const Stash stash = set_aside(scene("aside"));
  Repository repo = load();
  ASSERT_TRUE(apply(repo, stash.id));
  test::expect_same_document(art_, scene("aside"));
  EXPECT_TRUE(load().stashes().stashes.empty());
}

// Without an ancestor every set-aside layer comes back that the working document does not hold as
// it is: Moon, Sky with its stroke and Tree as it was before it was repainted meanwhile.
TEST_F(ApplyStash, WithoutAnAncestorEveryLayerComesBack) {
  const Stash stash = set_aside(scene("aside"));
  put(scene("meanwhile"));
  Repository repo = load();
  test::records(repo).commits.back().files[0].content.reset();  // the tip then holds the path without content
  ASSERT_TRUE(apply(repo, stash.id));
  std::vector<std::string> names;
  for (const LayerLine& l : layer_lines(maindoc_of(art_))) names.push_back(l.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Moon", "Sky [2]", "Tree [2]", "Sky", "Hill", "Cloud", "Tree",
                                             "Background"}));
}

// Work whose layers all equal the saved ones (only its preview changed) has nothing to bring back
// onto a document changed meanwhile; the working file and the entry stay.
TEST_F(ApplyStash, NoChangedLayersLeavesEverythingAsItWas) {
  const Bytes saved = read_all(scene("saved"));
  auto archive = open_kra_archive(saved);
  ASSERT_TRUE(archive);
  MemoryZipSink sink;
  ZipWriter zip(sink);
  for (uint64_t i = 0; i < archive->member_count(); ++i) {
    auto raw = archive->raw_member(i);
    ASSERT_TRUE(raw);
    if (raw->name == "preview.png") {
      ASSERT_TRUE(zip.add_member(raw->name, as_bytes("another preview"), true, 0));
    } else {
      ASSERT_TRUE(zip.add_encoded(raw->name, raw->data));
    }
  }
  ASSERT_TRUE(zip.finish());
  const fs::path aside = work_ / "aside.kra";
  test::write_all(aside, sink.bytes());

  const Stash stash = set_aside(aside);
  put(scene("meanwhile"));
  Repository repo = load();
  auto back = apply(repo, stash.id);
  ASSERT_FALSE(back);
  EXPECT_EQ(core_error_message(back.error()),
            "couldn't merge set-aside work: set-aside file has no changed layers to bring back");
  EXPECT_EQ(read_all(art_), read_all(scene("meanwhile")));
  EXPECT_EQ(load().stashes().stashes.size(), 1u);
  expect_no_temp_files();
}

TEST_F(ApplyStash, ADeletionComesBack) {
  save(scene("saved"), "v1");
  const auto set_aside_deletion = [&] {
    fs::remove(art_);
    Repository repo = load();
    auto stash = in_pool([&] { return save_stash(repo, "gone", "Ada", std::nullopt); });
    EXPECT_TRUE(stash) << core_error_message(stash.error());
    EXPECT_TRUE(fs::exists(art_));
    return stash ? *stash : Stash{};
  };
  const Stash first = set_aside_deletion();
  Repository repo = load();
  ASSERT_TRUE(apply(repo, first.id));
  EXPECT_FALSE(fs::exists(art_));
  EXPECT_TRUE(load().stashes().stashes.empty());

  // A file set aside as deleted but changed since is a conflict, not a deletion.
  const Stash second = set_aside_deletion();
  put(scene("meanwhile"));
  Repository changed = load();
  auto conflict = apply(changed, second.id);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(core_error_message(conflict.error()),
            "stash conflict: cat.kra changed since you set this aside \u2014 save or discard first");
  EXPECT_EQ(load().stashes().stashes.size(), 1u);
  EXPECT_EQ(read_all(art_), read_all(scene("meanwhile")));
}

TEST_F(ApplyStash, Refusals) {
  const Stash stash = set_aside(scene("aside"));
  {
    Repository repo = load();
    auto unknown = apply(repo, "000000000000");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(core_error_message(unknown.error()), "no such stash: 000000000000");
  }
  {
    Repository repo = load();
    test::records(repo).note = "commits.log line 2 is unreadable";
    auto damaged = apply(repo, stash.id);
    ASSERT_FALSE(damaged);
    EXPECT_NE(core_error_message(damaged.error()).find("version history is damaged"), std::string::npos);
  }
  {
    fs::remove(art_);
    Repository repo = load();
    auto gone = apply(repo, stash.id);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().is(CoreError::IoAt)) << core_error_message(gone.error());
  }
  EXPECT_EQ(load().stashes().stashes.size(), 1u);
  expect_no_temp_files();
}

// With an entry listed twice under one id, the oldest comes back and only it goes.
TEST_F(ApplyStash, TheFirstOfTwoEqualIdsComesBack) {
  const Stash stash = set_aside(scene("aside"));
  Repository repo = load();
  Stash copy = stash;
  copy.label = "second";
  repo.edit_stashes().stashes.push_back(copy);
  auto back = apply(repo, stash.id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->label, "aside");
  ASSERT_EQ(load().stashes().stashes.size(), 1u);
  EXPECT_EQ(load().stashes().stashes[0].label, "second");
}

// A copy of a document with one member's bytes replaced by a member of another document.
Bytes with_member_of(const fs::path& document, const std::string& member, const fs::path& other,
                     const std::string& other_member) {
  auto replacement = read_kra_member(read_all(other), other_member);
  EXPECT_TRUE(replacement);
  const Bytes bytes = read_all(document);
  auto archive = open_kra_archive(bytes);
  EXPECT_TRUE(archive);
  MemoryZipSink sink;
  ZipWriter zip(sink);
  for (uint64_t i = 0; archive && replacement && i < archive->member_count(); ++i) {
    auto raw = archive->raw_member(i);
    EXPECT_TRUE(raw);
    if (!raw) break;
    if (raw->name == member) {
      EXPECT_TRUE(zip.add_member(raw->name, *replacement, false, 1));
    } else {
      EXPECT_TRUE(zip.add_encoded(raw->name, raw->data));
    }
  }
  EXPECT_TRUE(zip.finish());
  return sink.take();
}

// Work brought back onto a working file that already holds some of it: the set-aside layers the
// working file has as they are (same uuid, properties and pixels) are not stacked on top again. When
// it holds all of them (a bring-back cut short before the entry went), the work is back as it is.
TEST_F(ApplyStash, LayersTheWorkingFileAlreadyHoldsAreNotAddedAgain) {
  struct Case {
    const char* what;
    std::string member;  // of the aside scene, replaced by the other scene's member
    std::string other;
    std::string other_member;
    std::vector<std::string> added;
  };
  const Case cases[] = {
      {"every change already there, and Tree repainted since", "scene/layers/layer6", "meanwhile",
       "scene/layers/layer5", {}},
      {"Moon already there, Sky's stroke not", "scene/layers/layer3", "saved", "scene/layers/layer2", {"Sky [2]"}},
  };
  save(scene("saved"), "v1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put(scene("aside"));
    Repository setting = load();
    auto stash = in_pool([&] { return save_stash(setting, "aside", "Ada", std::nullopt); });
    ASSERT_TRUE(stash) << core_error_message(stash.error());
    const Bytes working = with_member_of(scene("aside"), c.member, scene(c.other), c.other_member);
    fs::remove(art_);
    test::write_all(art_, working);
    Repository repo = load();
    auto back = apply(repo, stash->id);
    ASSERT_TRUE(back) << core_error_message(back.error());
    EXPECT_TRUE(load().stashes().stashes.empty());
    if (c.added.empty()) {
      EXPECT_EQ(read_all(art_), working);
    } else {
      std::vector<std::string> names;
      for (const LayerLine& l : layer_lines(maindoc_of(art_))) names.push_back(l.name);
      std::vector<std::string> want = c.added;
      for (const LayerLine& l : layer_lines(maindoc_of(scene("aside")))) want.push_back(l.name);
      EXPECT_EQ(names, want);
    }
    expect_no_temp_files();
  }
}

}  // namespace
}  // namespace ptm

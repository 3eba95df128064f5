/*
 * Pins the exact JSON text of layer changes and file diffs: the order of keys, which are left out
 * or written as null when unset, and how numbers are printed. Two helpers turn records into text,
 * and the tests compare that with literal strings. One fully filled layer serves twice, whole in
 * the first test and stripped of most optional values in the last.
 */
#include "commands/change_payloads.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace ptm {
namespace {

// The writer appends to the string it was given, so the string is declared first and returned once
// writing has been checked.
std::string layer_json(const LayerChange& record) {
  std::string out;
  JsonWriter w(out);
  layer_change_json(record, w);
  EXPECT_FALSE(w.failed());
  return out;
}

// A failure gives an empty string, which equals none of the expected texts, so the caller's
// comparison fails too and no missing value is read.
std::string diffs_json(const std::vector<FileDiff>& diffs) {
  auto text = file_diffs_json(diffs);
  EXPECT_TRUE(text.ok());
  return text ? *text : std::string();
}

// A layer modified in every way, inside a group: every optional key present.
LayerChange modified_layer() {
  // The parent and the top-level id are the same because the layer sits directly in a top-level
  // group. The quotes in the name check escaping, and the picture strings differ so that swapped
  // keys would show.
  LayerChange r;
  r.id = "u-ink";
  r.top_level_id = "u-figures";
  r.parent_id = "u-figures";
  r.name = "Ink \"final\"";
  r.opacity = 50;
  r.blend_mode = "multiply";
  r.blend_op = "multiply";
  r.change = "modified";
  r.changes = {"pixels", "opacity", "renamed"};
  // In order: name, opacity, blend mode, blend op, visible, parent id, parent name. Visible is
  // false here and true on the layer itself, so mixing up the two would fail.
  r.prev = LayerPrev{"Ink", 100, "normal", "normal", false, "u-old", "Old group"};
  r.visible = true;
  r.layer_type = "paintlayer";
  r.bounds = Bounds{-64, 0, 128, 64};
  r.before = "<b/>";
  r.after = "<a/>";
  r.before_thumb = "<bt/>";
  r.after_thumb = "<at/>";
  r.diff_image = "<d/>";
  r.diff_outline = "M0 0Z";
  // Region values are floats: 0 is printed as 0.0 and a third as 0.3333333333333333, while bounds
  // stay whole numbers such as -64. A missing label drops its key.
  r.regions = {Region{0.25, 0, 0.5, 1.0 / 3, std::nullopt}};
  return r;
}

TEST(ChangePayloads, LayerChangeKeysInOrderWithEveryOptionalPresent) {
  // The adjacent literals join into one string without spaces, so a moved key or an added blank
  // fails the test.
  EXPECT_EQ(layer_json(modified_layer()),
            R"({"id":"u-ink","topLevelId":"u-figures","parentId":"u-figures","name":"Ink \"final\"","opacity":50,)"
            R"("blendMode":"multiply","blendOp":"multiply","change":"modified","changes":["pixels","opacity","renamed"],)"
            R"("prev":{"name":"Ink","opacity":100,"blendMode":"normal","blendOp":"normal","visible":false,)"
            R"("parentId":"u-old","parentName":"Old group"},"visible":true,"layerType":"paintlayer",)"
            R"("bounds":{"x":-64,"y":0,"w":128,"h":64},"before":"<b/>","after":"<a/>","beforeThumb":"<bt/>",)"
            R"("afterThumb":"<at/>","diffImage":"<d/>","diffOutline":"M0 0Z",)"
            R"("regions":[{"x":0.25,"y":0.0,"w":0.5,"h":0.3333333333333333}]})");
}

// Absent pictures: before/after are null, the rest of the optional keys are not written at all.
TEST(ChangePayloads, LayerChangeLeavesOutOrNullsWhatIsNone) {
  // Visible is not set here, yet the expected JSON says true, so that is the value a new record
  // starts with.
  LayerChange added;
  added.id = "Sun";
  // A layer outside any group is its own top level and has no parent id, so that key is missing
  // from the JSON.
  added.top_level_id = "Sun";
  added.name = "Sun";
  added.opacity = 100;
  added.blend_mode = "normal";
  added.blend_op = "normal";
  added.change = "added";
  added.layer_type = "paintlayer";
  added.after = "<a/>";

  LayerChange unchanged = added;
  unchanged.change = "unchanged";
  // The two empty values at the end drop parentId and parentName from the prev object instead of
  // writing them as null.
  unchanged.prev = LayerPrev{"Sun", 100, "normal", "normal", true, std::nullopt, std::nullopt};
  // The copy brought a picture along; clearing it leaves both before and after to be written as
  // null.
  unchanged.after.reset();
  unchanged.visible = false;

  LayerChange labelled = added;
  // JSON has no form for NaN or infinity, so x and y of the second region become null. The other
  // two show the float format: 1e-7 is written as 1e-07 and 2 as 2.0.
  labelled.regions = {Region{0, 0, 1, 1, "stroke"}, Region{std::numeric_limits<double>::quiet_NaN(),
                                                           std::numeric_limits<double>::infinity(), 1e-7, 2, {}}};

  const struct {
    const char* what;
    LayerChange record;
    const char* json;
  } cases[] = {
      {"added: before null, no prev, no changes", added,
       R"({"id":"Sun","topLevelId":"Sun","name":"Sun","opacity":100,"blendMode":"normal","blendOp":"normal",)"
       R"("change":"added","visible":true,"layerType":"paintlayer","before":null,"after":"<a/>"})"},
      {"unchanged: prev present, no changes or regions key, both pictures null", unchanged,
       R"({"id":"Sun","topLevelId":"Sun","name":"Sun","opacity":100,"blendMode":"normal","blendOp":"normal",)"
       R"("change":"unchanged","prev":{"name":"Sun","opacity":100,"blendMode":"normal","blendOp":"normal",)"
       R"("visible":true},"visible":false,"layerType":"paintlayer","before":null,"after":null})"},
      {"a region's label follows h; floats that are not finite are null", labelled,
       R"({"id":"Sun","topLevelId":"Sun","name":"Sun","opacity":100,"blendMode":"normal","blendOp":"normal",)"
       R"("change":"added","visible":true,"layerType":"paintlayer","before":null,"after":"<a/>",)"
       R"("regions":[{"x":0.0,"y":0.0,"w":1.0,"h":1.0,"label":"stroke"},{"x":null,"y":null,"w":1e-07,"h":2.0}]})"},
  };
  // The label is printed on a mismatch, which tells the three cases apart.
  for (const auto& c : cases) EXPECT_EQ(layer_json(c.record), c.json) << c.what;
}

TEST(ChangePayloads, ArtRecordsLeaveOutWhatTheDocumentDoesNotName) {
  // Layers and regions stay empty and are still written as [], whereas a layer without regions
  // drops that key.
  FileDiff bare;
  bare.path = "art.kra";
  bare.status = "A";
  bare.width = 320;
  bare.height = 240;

  FileDiff full = bare;
  full.status = "M";
  full.dpi = 300;
  full.color_model = "RGBA";
  full.color_profile = "sRGB-elle-V2-srgbtrc.icc";
  // The filled layer is stripped below, which checks that cleared values lose their keys inside a
  // file record too. Only before stays, as null.
  full.layers = {modified_layer()};
  full.layers[0].changes.clear();
  full.layers[0].prev.reset();
  full.layers[0].parent_id.reset();
  full.layers[0].before.reset();
  full.layers[0].before_thumb.reset();
  full.layers[0].after_thumb.reset();
  full.layers[0].diff_image.reset();
  full.layers[0].diff_outline.reset();
  full.layers[0].regions.clear();
  full.layers[0].bounds.reset();
  full.regions = {Region{0.5, 0.5, 0.25, 0.25, {}}};
  full.before_image = "<B/>";
  full.after_image = "<A/>";
  full.diff_image = "<D/>";
  full.diff_outline = "M0 0Z";

  // A dpi that is set but not finite is written as null, while the unset one in the bare record
  // writes no key.
  FileDiff odd_dpi = bare;
  odd_dpi.dpi = std::numeric_limits<double>::infinity();

  EXPECT_EQ(diffs_json({}), "[]");
  EXPECT_EQ(diffs_json({bare}),
            R"([{"kind":"art","path":"art.kra","status":"A","width":320,"height":240,"layers":[],"regions":[]}])");
  // Two records in one call check the comma between them. The dpi is a float, so 300 is printed as
  // 300.0, while width and height stay whole.
  EXPECT_EQ(diffs_json({full, odd_dpi}),
            R"([{"kind":"art","path":"art.kra","status":"M","width":320,"height":240,"dpi":300.0,)"
            R"("colorModel":"RGBA","colorProfile":"sRGB-elle-V2-srgbtrc.icc","layers":[{"id":"u-ink",)"
            R"("topLevelId":"u-figures","name":"Ink \"final\"","opacity":50,"blendMode":"multiply",)"
            R"("blendOp":"multiply","change":"modified","visible":true,"layerType":"paintlayer","before":null,)"
            R"("after":"<a/>"}],"regions":[{"x":0.5,"y":0.5,"w":0.25,"h":0.25}],"beforeImage":"<B/>",)"
            R"("afterImage":"<A/>","diffImage":"<D/>","diffOutline":"M0 0Z"},)"
            R"({"kind":"art","path":"art.kra","status":"A","width":320,"height":240,"dpi":null,"layers":[],)"
            R"("regions":[]}])");
}

}  // namespace
}  // namespace ptm

/*
 * Checks the list of layer changes obtained by comparing an earlier and a later maindoc.xml. One
 * test takes the texts from a sequence of saved documents, the others from small handwritten XML,
 * and each table row gives two texts with the exact records or the error expected. A record
 * carries the layer's name, the kind of change and a list of details, and the order of both
 * records and details counts.
 */
#include "kra/layer_summary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"
#include "unzip_member.h"

namespace ptm {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// LayerChangeSummary and not in the unnamed one below. A failed comparison then prints, for
// example, {Sky, modified, opacity 1 -> 2}.
void PrintTo(const LayerChangeSummary& s, std::ostream* os) {
  *os << "{" << s.name << ", " << s.change;
  for (const auto& d : s.details) *os << ", " << d;
  *os << "}";
}

namespace {

using Summary = std::vector<LayerChangeSummary>;

Bytes story(int version) {
  return test::unzip_member(test::fixture("sequence/story-v" + std::to_string(version) + ".kra"), "maindoc.xml");
}

TEST(LayerSummary, ReportsEachEditOfTheStorySequence) {
  struct StepCase {
    int from, to;
    Summary expected;
  };
  // Only the two end states are compared. From 1 to 6 Highlights is simply added, though its
  // opacity and blend mode changed on the way. Going from 6 to 1 turns added into removed and
  // swaps the names in the rename.
  const StepCase cases[] = {
      {1, 2, {}},  // pixels only
      {2, 3, {{"Highlights", "added", {}}}},
      {3, 4, {{"Flats", "modified", {"renamed Colour -> Flats"}}, {"Lineart", "removed", {}}}},
      // Visibility is not among the compared attributes: the hidden Background is not listed.
      {4, 5, {{"Highlights", "modified", {"opacity 255 -> 100", "blend normal -> overlay"}}}},
      {5, 6, {}},  // reordered only
      {1, 6,
       {{"Flats", "modified", {"renamed Colour -> Flats"}},
        {"Highlights", "added", {}},
        {"Lineart", "removed", {}}}},
      {6, 1,
       {{"Colour", "modified", {"renamed Flats -> Colour"}}, {"Lineart", "added", {}}, {"Highlights", "removed", {}}}},
  };
  for (const auto& c : cases) {
    const auto summary = summarize_layer_changes(story(c.from), story(c.to));
    ASSERT_TRUE(summary) << core_error_message(summary.error());
    EXPECT_EQ(*summary, c.expected) << "v" << c.from << " -> v" << c.to;
  }
}

// Wraps the given layer elements in the nesting the other documents use, so that a case shows only
// what differs.
std::string doc(const std::string& layers) {
  return "<DOC xmlns=\"http://www.calligra.org/DTD/krita\"><IMAGE name=\"i\"><layers>" + layers +
         "</layers></IMAGE></DOC>";
}

TEST(LayerSummary, MatchesByUuidThenNameAndOrdersRecords) {
  struct CraftedCase {
    const char* what;
    std::string earlier, later;
    Summary expected;
  };
  // Records follow the order of the later text, and removed layers come last. A layer is matched
  // by its uuid, or by its name if the uuid is missing or empty, so a rename can be recognised
  // only when there is a uuid. Details come as opacity, blend mode, then name.
  const CraftedCase cases[] = {
      {"identical texts", doc("<layer uuid=\"u1\" name=\"Sky\"/>"), doc("<layer uuid=\"u1\" name=\"Sky\"/>"), {}},
      {"renamed under its uuid", doc("<layer uuid=\"u1\" name=\"Sky\"/>"), doc("<layer uuid=\"u1\" name=\"Sky copy\"/>"),
       {{"Sky copy", "modified", {"renamed Sky -> Sky copy"}}}},
      {"all three details in order",
       doc("<layer uuid=\"u\" name=\"A\" opacity=\"255\" compositeop=\"normal\"/>"),
       doc("<layer uuid=\"u\" name=\"B\" opacity=\"128\" compositeop=\"multiply\"/>"),
       {{"B", "modified", {"opacity 255 -> 128", "blend normal -> multiply", "renamed A -> B"}}}},
      {"a missing blend mode is empty, not normal", doc("<layer uuid=\"u\" name=\"A\"/>"),
       doc("<layer uuid=\"u\" name=\"A\" compositeop=\"normal\"/>"), {{"A", "modified", {"blend  -> normal"}}}},
      {"a missing opacity is 255", doc("<layer uuid=\"u\" name=\"A\"/>"),
       doc("<layer uuid=\"u\" name=\"A\" opacity=\"255\"/>"), {}},
      {"renamed without uuid is removed and added", doc("<layer name=\"Sky\"/>"), doc("<layer name=\"Sea\"/>"),
       {{"Sea", "added", {}}, {"Sky", "removed", {}}}},
      {"an empty uuid falls back to the name", doc("<layer uuid=\"\" name=\"Sky\" opacity=\"1\"/>"),
       doc("<layer name=\"Sky\" opacity=\"2\"/>"), {{"Sky", "modified", {"opacity 1 -> 2"}}}},
      {"the first of repeated earlier keys is compared, neither is removed",
       doc("<layer name=\"Dup\" opacity=\"10\"/><layer name=\"Dup\" opacity=\"20\"/>"),
       doc("<layer name=\"Dup\" opacity=\"20\"/>"), {{"Dup", "modified", {"opacity 10 -> 20"}}}},
      {"added where it stands, removed after everything else",
       doc("<layer uuid=\"a\" name=\"A\"/><layer uuid=\"gone\" name=\"Gone\"/><layer uuid=\"b\" name=\"B\"/>"),
       doc("<layer uuid=\"new\" name=\"New\"/><layer uuid=\"b\" name=\"B2\"/><layer uuid=\"a\" name=\"A\"/>"),
       {{"New", "added", {}}, {"B2", "modified", {"renamed B -> B2"}}, {"Gone", "removed", {}}}},
      {"nested layers count like any other",
       doc("<layer uuid=\"g\" name=\"G\"><layers><layer uuid=\"n\" name=\"N\"/></layers></layer>"),
       doc("<layer uuid=\"g\" name=\"G\"><layers><layer uuid=\"n\" name=\"N\" opacity=\"5\"/></layers></layer>"),
       {{"N", "modified", {"opacity 255 -> 5"}}}},
      {"negative and unclamped opacities are shown as stored", doc("<layer uuid=\"u\" name=\"A\" opacity=\"-1\"/>"),
       doc("<layer uuid=\"u\" name=\"A\" opacity=\"300\"/>"), {{"A", "modified", {"opacity -1 -> 300"}}}},
      {"no IMAGE is no error here", "<r><layer name=\"A\"/></r>", "<r/>", {{"A", "removed", {}}}},
  };
  for (const auto& c : cases) {
    const auto summary = summarize_layer_changes(as_bytes(c.earlier), as_bytes(c.later));
    ASSERT_TRUE(summary) << c.what << ": " << core_error_message(summary.error());
    EXPECT_EQ(*summary, c.expected) << c.what;
  }
}

TEST(LayerSummary, TheEarlierTextFailsFirst) {
  const std::string good = doc("<layer name=\"A\"/>");
  // The byte 0xFF cannot occur in valid UTF-8, while the next text is valid UTF-8 but leaves its
  // elements unclosed. That gives two failures with different messages.
  const std::string not_utf8 = doc("<layer name=\"\xFF\"/>");
  const std::string broken = "<DOC><layers>";
  struct FailCase {
    std::string earlier, later;
    const char* error_start;
  };
  // The first two rows hold the same pair of bad texts in both orders, and the earlier one decides
  // the message. In the second row the earlier text's XML error wins over the later text's bad
  // encoding, so the earlier text is fully parsed before the later one is judged. The last two
  // rows show that a good earlier text does not hide a bad later one.
  const FailCase cases[] = {
      {not_utf8, broken, "non-utf8 maindoc"},
      {broken, not_utf8, "maindoc: "},
      {good, not_utf8, "non-utf8 maindoc"},
      {good, broken, "maindoc: "},
  };
  for (const auto& c : cases) {
    const auto summary = summarize_layer_changes(as_bytes(c.earlier), as_bytes(c.later));
    ASSERT_FALSE(summary) << c.error_start;
    EXPECT_EQ(summary.error().kind(), CoreError::CorruptKra);
    EXPECT_TRUE(summary.error().text().starts_with(c.error_start)) << summary.error().text();
  }
}

}  // namespace
}  // namespace ptm

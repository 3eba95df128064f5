/*
 * Checks palette comparison in three steps: pairing the swatches of two parsed palettes, reducing
 * archive member names to the key that identifies a palette, and diffing the palettes of two
 * document states. Expected results are written as compact text, so swatches_of and records_of
 * flatten what the code returns before it is compared. Most documents are crafted in memory,
 * opened as working files and passed on as a DocumentSource; the last test takes its earlier state
 * from a snapshot saved in the fixture's repository instead.
 */
#include "views/palette_diff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "documents/rebuild_test_support.h"
#include "documents/working_kra.h"
#include "foundation/cpu_pool.h"
#include "support/test_support.h"
#include "views/palette_test_support.h"

namespace ptm {
namespace {

using test::CraftedMember;

// "name:before>after:change" per swatch, "-" for a missing colour.
std::string swatches_of(const std::vector<SwatchChange>& changes) {
  std::string out;
  for (const SwatchChange& c : changes) {
    if (!out.empty()) out += ", ";
    // The dash keeps a missing colour apart from black, which prints as #000000. A removed red
    // swatch reads red:#FF0000>-:removed.
    out += c.name + ":" + c.before.value_or("-") + ">" + c.after.value_or("-") + ":" + c.change;
  }
  return out;
}

// A column count of 0 means that the palette names none, which is what lets the other palette's
// count through in the column test below.
Palette palette(std::vector<Swatch> swatches, uint32_t columns = 0) { return Palette{columns, std::move(swatches)}; }

TEST(ComparePalettes, PairsSwatchesByNameInOrder) {
  struct Case {
    const char* what;
    std::optional<Palette> earlier, later;
    std::string want;
  };
  const Swatch red{"red", 255, 0, 0}, dark_red{"red", 128, 0, 0}, blue{"blue", 0, 0, 255};
  // Records follow the order of the later palette, and earlier swatches left without a partner
  // come last. Pairing goes by name and position, not by colour: with #FF0000 and #800000 earlier
  // and only #800000 later, all named red, the first earlier swatch gets the partner and counts as
  // modified, while the second is removed although its colour is the one that stayed.
  const Case cases[] = {
      {"kept and changed", palette({red, blue}), palette({blue, dark_red}),
       "blue:#0000FF>#0000FF:unchanged, red:#FF0000>#800000:modified"},
      {"renamed swatch: added, then removed at the end", palette({red, blue}),
       palette({{"crimson", 255, 0, 0}, blue}),
       "crimson:->#FF0000:added, blue:#0000FF>#0000FF:unchanged, red:#FF0000>-:removed"},
      {"two earlier of one name, one later", palette({red, dark_red}), palette({dark_red}),
       "red:#FF0000>#800000:modified, red:#800000>-:removed"},
      {"duplicates pair up in order", palette({red, dark_red}), palette({dark_red, red}),
       "red:#FF0000>#800000:modified, red:#800000>#FF0000:modified"},
      {"names compare byte for byte", palette({red}), palette({{"Red", 255, 0, 0}}),
       "Red:->#FF0000:added, red:#FF0000>-:removed"},
      {"no earlier palette", std::nullopt, palette({red}), "red:->#FF0000:added"},
      {"no later palette", palette({red}), std::nullopt, "red:#FF0000>-:removed"},
  };
  for (const auto& c : cases) EXPECT_EQ(swatches_of(compare_palettes(c.earlier, c.later).first), c.want) << c.what;
}

TEST(ComparePalettes, ColumnsComeFromTheLaterPaletteUnlessItHasNone) {
  const Swatch s{"s", 1, 2, 3};
  struct Case {
    std::optional<Palette> earlier, later;
    uint32_t want;
  };
  // A later count of 0 falls back to the earlier one, so 8 and 0 give 8, while 8 and 4 give 4.
  // Without a later palette the earlier 6 is used, and when neither side has a count the result
  // stays 0.
  const Case cases[] = {
      {palette({s}, 8), palette({s}, 0), 8},  {palette({s}, 8), palette({s}, 4), 4},
      {std::nullopt, palette({s}, 0), 0},     {palette({s}, 6), std::nullopt, 6},
      {std::nullopt, palette({s}, 5), 5},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_palettes(c.earlier, c.later).second, c.want);
}

TEST(SwatchChange, WritesItsKeysInOrderWithNullForAMissingColour) {
  std::string out;
  JsonWriter json(out);
  json.begin_array();
  write_swatch_change(json, {"new", std::nullopt, "#FF0000", std::string(kSwatchAdded)});
  write_swatch_change(json, {"old", "#00FF00", std::nullopt, std::string(kSwatchRemoved)});
  json.end_array();
  // Comparing the whole text fixes the order of the keys and the null values, which a comparison
  // of parsed JSON could let slip.
  EXPECT_EQ(out, "[{\"name\":\"new\",\"before\":null,\"after\":\"#FF0000\",\"change\":\"added\"},"
                 "{\"name\":\"old\",\"before\":\"#00FF00\",\"after\":null,\"change\":\"removed\"}]");
}

TEST(PaletteKey, IgnoresCaseFolderExtensionAndATrailingNumber) {
  struct Case {
    const char* member;
    const char* key;
  };
  // The key drops the folder and the case, then one palette extension, then one all-digit part
  // after a dot. So default.2.kpl loses .kpl and then .2, but x.12a.gpl stops at x.12a because 12a
  // is not a number, and 7.kpl keeps its 7 because no dot stands before it. A name without a
  // palette extension, such as notes.txt, stays whole.
  const Case cases[] = {
      {"palettes/Default.kpl", "default"}, {"palettes/default.2.kpl", "default"}, {"PALETTES/X.GPL", "x"},
      {"a/b/c.aco", "c"},                  {"c.ase", "c"},                        {"v1.0.kpl", "v1"},
      {"name.kpl.kpl", "name.kpl"},        {"notes.txt", "notes.txt"},            {"x.12a.gpl", "x.12a"},
      {"x..gpl", "x."},                    {"7.kpl", "7"},                        {"palettes/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(palette_key(c.member), c.key) << c.member;
  // The flag ignores case while the name comes back with its own spelling. Pairs compare by the
  // flag first and then by the text, so such a value ranks a .kpl name above one of another
  // format.
  EXPECT_EQ(is_kpl_name("a/B.KPL"), std::make_pair(true, std::string("a/B.KPL")));
  EXPECT_EQ(is_kpl_name("a.gpl"), std::make_pair(false, std::string("a.gpl")));
}

std::string gpl(const std::string& body) { return "GIMP Palette\nName: t\n" + body; }

// The columns text is pasted right behind the name attribute, so it must begin with a space, as in
// " columns=\"4\"".
Bytes kpl_of(const std::string& entries, const std::string& columns = "") {
  return test::kpl("<ColorSet name=\"t\"" + columns + ">" + entries + "</ColorSet>");
}

// Components are fractions of full intensity given as text, so "1" becomes 255 and shows as FF.
std::string kpl_entry(const std::string& name, const char* r, const char* g, const char* b) {
  return "<ColorSetEntry name=\"" + name + "\"><RGB r=\"" + r + "\" g=\"" + g + "\" b=\"" + b + "\"/></ColorSetEntry>";
}

// A document with the given members beside a maindoc, opened as a working file.
struct WorkingDoc {
  ParsedKra kra;
  // Must be declared after kra, since members are initialised in that order and the source is made
  // from kra. At this point kra is still empty; the constructor body fills the same object
  // afterwards.
  DocumentSource source = DocumentSource::working(kra);

  WorkingDoc(const std::vector<CraftedMember>& members, bool low_memory = false) {
    std::vector<CraftedMember> all = {{"maindoc.xml", to_bytes("<DOC/>")}};
    all.insert(all.end(), members.begin(), members.end());
    const Bytes bytes = test::craft_kra(all);
    auto opened = cpu_pool()->run([&] { return open_working_kra(bytes, low_memory); });
    // An ASSERT macro returns from the function and cannot be used in a constructor. After a
    // failure here kra stays empty and the test runs on.
    EXPECT_TRUE(opened.ok());
    if (opened.ok()) kra = std::move(*opened);
  }
  // A copy would carry a source that was made from the other object's kra.
  WorkingDoc(const WorkingDoc&) = delete;
  WorkingDoc& operator=(const WorkingDoc&) = delete;
};

// Gives one line per record: status, path, columns in brackets, then the swatches. No records give
// an empty string, which is how a case states that a palette is left out.
std::string records_of(const std::vector<PaletteRecord>& records) {
  std::string out;
  for (const PaletteRecord& r : records) {
    out += r.status + " " + r.path + " [" + std::to_string(r.columns) + "] " + swatches_of(r.swatches) + "\n";
  }
  return out;
}

TEST(ListDocumentPalettes, OneMemberPerKeyKplFirstThenTheGreaterName) {
  WorkingDoc doc({{"palettes/b.gpl", to_bytes("")},
                  {"palettes/B.kpl", to_bytes("")},
                  {"palettes/b.2.gpl", to_bytes("")},
                  {"palettes/c.1.gpl", to_bytes("")},
                  {"palettes/c.2.gpl", to_bytes("")},
                  {"palettes/C.gpl", to_bytes("")},
                  {"palettes/readme.txt", to_bytes("")},
                  {"swatches.ase", to_bytes("")},
                  {"notes.txt", to_bytes("")}});
  // The members are empty because the names alone decide. For key b the .kpl wins over both .gpl
  // files. For key c the greatest name in byte order wins: 2 sorts after 1, and a lower-case c
  // after the upper-case C. Inside palettes/ even readme.txt is listed, while notes.txt outside it
  // is not.
  const PaletteList want = {{"b", "palettes/B.kpl"}, {"c", "palettes/c.2.gpl"}, {"readme.txt", "palettes/readme.txt"},
                            {"swatches", "swatches.ase"}};
  EXPECT_EQ(list_document_palettes(doc.source), want);
}

class DiffDocumentPalettes : public ::testing::Test {
 protected:
  std::vector<PaletteRecord> diff(const WorkingDoc& later, const WorkingDoc* earlier) {
    return diff_document_palettes(dir_.repo(), "art/cat.kra", later.source, earlier ? &earlier->source : nullptr);
  }
  test::RepoDir dir_;
};

TEST_F(DiffDocumentPalettes, ComparesEachPaletteOfTheTwoStates) {
  const std::string swatches = "255 0 0 red\n0 0 255 blue\n";
  struct Case {
    const char* what;
    std::vector<CraftedMember> earlier, later;
    std::string want;
  };
  // Differing bytes lead to a record as long as one side can be read. Both readable give M, even
  // when no swatch changed, only the later one gives A, and only the earlier one gives D. The path
  // shows the later member's name whenever there is a later member, readable or not.
  const Case cases[] = {
      {"same bytes: no record", {{"palettes/p.gpl", to_bytes(gpl(swatches))}},
       {{"palettes/p.gpl", to_bytes(gpl(swatches))}}, ""},
      {"only a comment changed",
       {{"palettes/p.gpl", to_bytes(gpl(swatches))}},
       {{"palettes/p.gpl", to_bytes(gpl("# new comment\n" + swatches))}},
       "M art/cat.kra::p.gpl [0] red:#FF0000>#FF0000:unchanged, blue:#0000FF>#0000FF:unchanged\n"},
      {"added", {}, {{"palettes/p.gpl", to_bytes(gpl(swatches))}},
       "A art/cat.kra::p.gpl [0] red:->#FF0000:added, blue:->#0000FF:added\n"},
      {"deleted: named by the earlier member", {{"palettes/old.gpl", to_bytes(gpl(swatches))}}, {},
       "D art/cat.kra::old.gpl [0] red:#FF0000>-:removed, blue:#0000FF>-:removed\n"},
      {"a numbered copy of the palette is the same palette",
       {{"palettes/Default.kpl", kpl_of(kpl_entry("a", "1", "0", "0"))}},
       {{"palettes/Default.1.kpl", kpl_of(kpl_entry("a", "1", "0", "0") + kpl_entry("b", "0", "0", "0"))}},
       "M art/cat.kra::Default.1.kpl [0] a:#FF0000>#FF0000:unchanged, b:->#000000:added\n"},
      {"of a .gpl and a .kpl of one key only the .kpl counts",
       {{"palettes/p.kpl", kpl_of(kpl_entry("a", "1", "0", "0"))}},
       {{"palettes/p.gpl", to_bytes(gpl("1 1 1 z\n"))}, {"palettes/p.kpl", kpl_of(kpl_entry("a", "0", "1", "0"))}},
       "M art/cat.kra::p.kpl [0] a:#FF0000>#00FF00:modified\n"},
      {"the earlier columns when the later has none",
       {{"palettes/p.gpl", to_bytes(gpl("Columns: 8\n1 2 3 a\n"))}},
       {{"palettes/p.gpl", to_bytes(gpl("1 2 3 a\n"))}}, "M art/cat.kra::p.gpl [8] a:#010203>#010203:unchanged\n"},
      {"a broken earlier file: every swatch added",
       {{"palettes/p.kpl", to_bytes("not a zip")}},
       {{"palettes/p.kpl", kpl_of(kpl_entry("a", "1", "0", "0"), " columns=\"4\"")}},
       "A art/cat.kra::p.kpl [4] a:->#FF0000:added\n"},
      {"a broken later file: every swatch removed, named by the later member",
       {{"palettes/p.gpl", to_bytes(gpl("1 2 3 a\n"))}}, {{"palettes/P.gpl", to_bytes("no swatches")}},
       "D art/cat.kra::P.gpl [0] a:#010203>-:removed\n"},
      {"both broken, and non-palettes inside palettes/: left out",
       {{"palettes/p.gpl", to_bytes("x")}, {"palettes/readme.txt", to_bytes("a")}},
       {{"palettes/p.gpl", to_bytes("y")}, {"palettes/readme.txt", to_bytes("b")}}, ""},
      {"later keys first, then the earlier-only keys",
       {{"palettes/z.gpl", to_bytes(gpl("1 1 1 z\n"))}, {"palettes/b.gpl", to_bytes(gpl("2 2 2 b\n"))}},
       {{"palettes/c.gpl", to_bytes(gpl("3 3 3 c\n"))}, {"palettes/a.gpl", to_bytes(gpl("4 4 4 a\n"))}},
       "A art/cat.kra::a.gpl [0] a:->#040404:added\nA art/cat.kra::c.gpl [0] c:->#030303:added\n"
       "D art/cat.kra::b.gpl [0] b:#020202>-:removed\nD art/cat.kra::z.gpl [0] z:#010101>-:removed\n"},
  };
  for (const auto& c : cases) {
    const WorkingDoc earlier(c.earlier), later(c.later);
    // The earlier document is passed even when it has no palettes, so the "added" row covers an
    // empty earlier state, not an absent one.
    EXPECT_EQ(records_of(diff(later, &earlier)), c.want) << c.what;
  }
}

TEST_F(DiffDocumentPalettes, WithoutAnEarlierStateEveryPaletteIsAdded) {
  // The final argument opens this document with low_memory set. The swatch record in q.aco has no
  // name, so its colour text #808080 stands in for one in the expected result.
  const WorkingDoc later({{"palettes/p.gpl", to_bytes(gpl("1 2 3 a\n"))}, {"q.aco", test::aco({{7, {0, 0, 0, 0}}})}},
                         true);
  EXPECT_EQ(records_of(diff(later, nullptr)),
            "A art/cat.kra::p.gpl [0] a:->#010203:added\nA art/cat.kra::q.aco [0] #808080:->#808080:added\n");
}

TEST_F(DiffDocumentPalettes, ReadsASavedVersionAsTheEarlierState) {
  const std::vector<CraftedMember> members = {{"maindoc.xml", to_bytes("<DOC/>")},
                                              {"palettes/same.gpl", to_bytes(gpl("1 2 3 a\n"))},
                                              {"palettes/p.gpl", to_bytes(gpl("1 2 3 a\n"))}};
  const Bytes saved = test::craft_kra(members);
  const KraManifest manifest =
      test::manifest_of(dir_.repo(), cpu_pool()->run([&] { return test::snapshot_id(dir_.repo(), saved); }));
  // The source is built from the manifest of the saved snapshot. The palette same.gpl has equal
  // bytes in both states and must give no record, so equality has to hold between a stored and a
  // working source too.
  const DocumentSource earlier = DocumentSource::stored(manifest);
  const WorkingDoc later({{"palettes/same.gpl", to_bytes(gpl("1 2 3 a\n"))}, {"palettes/p.gpl", to_bytes(gpl("9 9 9 a\n"))}});
  const auto records = cpu_pool()->run([&] { return diff_document_palettes(dir_.repo(), test::kDoc, later.source, &earlier); });
  EXPECT_EQ(records_of(records), "M art/cat.kra::p.gpl [0] a:#010203>#090909:modified\n");
}

}  // namespace
}  // namespace ptm

/*
 * Compares a Krita artwork's working file, or a saved version, with what came before it, through
 * the commands a page would call. The diff commands answer with one JSON array of records, while
 * the layer commands answer null and send each layer as a channel message. The fixture holds one
 * driver and one artwork: a test tracks it, saves versions from whatever lies on disk, changes the
 * file and asks again, so the order of these steps decides which sides are compared. The helpers
 * at the top shorten pictures and pick out single members, which lets whole answers be compared as
 * text.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "commands/command_test_support.h"
#include "commands/driver_session.h"
#include "views/file_diff_test_support.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;
using test::Answer;
using test::Args;
using test::Artwork;
using test::path_args;
using test::read_all;
using test::TempDir;
using test::write_all;

// Pictures and outlines are whole PNGs and long paths: goldens show where they are, not what.
// (A hand-made scan: the library's regular expressions recurse per character of a picture.)
std::string shown(const std::string& json) {
  // The markers are spelled as they stand inside an escaped JSON string. The first begins with the
  // value's opening quote and the second ends with its closing quote, so the whole value is
  // replaced, quotes included.
  constexpr std::string_view kImage = R"("<image href=\")";
  constexpr std::string_view kImageEnd = R"( preserveAspectRatio=\"xMidYMid meet\"/>")";
  constexpr std::string_view kOutline = R"("diffOutline":")";
  std::string out;
  size_t at = 0;
  while (at < json.size()) {
    const std::string_view rest = std::string_view(json).substr(at);
    if (rest.starts_with(kImage)) {
      // A picture without the expected ending is not shortened. It is copied character by
      // character below, so a change in the picture's markup shows up as a golden mismatch.
      const size_t end = rest.find(kImageEnd);
      if (end != std::string_view::npos) {
        out += "\"<img>\"";
        at += end + kImageEnd.size();
        continue;
      }
    }
    if (rest.starts_with(kOutline)) {
      // The search starts just past the value's opening quote, 15 characters in, so the key's own
      // quotes are not mistaken for the end. The next quote is taken as the closing one, so the
      // outline must hold no escaped quotes.
      const size_t end = rest.find('"', kOutline.size());
      out += "\"diffOutline\":\"<path>\"";
      at += end + 1;
      continue;
    }
    out += json[at++];
  }
  return out;
}

// Walks the top level of the object only, since the values of other keys are skipped whole, and
// stops at the first match. A missing key, malformed JSON and a value that is no object all give
// an empty string, so an empty result does not prove that the member was there.
std::string string_member(std::string_view object, std::string_view key) {
  JsonReader in(object);
  JsonCursor cursor;
  if (!in.begin_object()) return {};
  for (;;) {
    std::string_view k;
    bool done;
    if (!in.next_member(cursor, k, done) || done) return {};
    if (k == key) {
      std::string out;
      return in.read_text(out) ? out : std::string("<not a string>");
    }
    if (!in.skip_value()) return {};
  }
}

// An artwork with a history, talked to through one driver.
class ChangeViews : public ::testing::Test {
 protected:
  // The document has to be on disk before the repository is started for it. No version is saved
  // here, so a test can still look at the state before the first save. ASSERT_TRUE leaves only
  // this helper on failure, not the test that called it.
  void track(const fs::path& first) {
    test::put_document(first, art_.path);
    ASSERT_TRUE(driver_.call("init_repository", path_args(art_.path)).ok);
  }
  // Saves the working file as it is and gives the new version's id.
  std::string save(const fs::path& from) {
    test::put_document(from, art_.path);
    return save_bytes();
  }
  // Commits the disk as it stands, even when the artwork has been removed, which is how a deletion
  // gets recorded. A refused commit is noted by EXPECT without stopping the test, and the id then
  // comes back empty unless the answer happens to hold one.
  std::string save_bytes() {
    const Answer a = driver_.call(
        "commit_snapshot", Args().text("path", art_.path.string()).text("message", "m").text("author", "Ann"));
    EXPECT_TRUE(a.ok) << a;
    return string_member(a.text, "id");
  }
  // The default name matches the one given to art_ below. The layers themselves arrive in the
  // Answer's messages, while its text holds the final reply or the error.
  Answer working_layers(std::string_view file = "scene.kra") {
    return driver_.call("working_layers", Args()
                                              .text("path", art_.path.string())
                                              .text("file", file)
                                              .text("onLayer", "__CHANNEL__:3"));
  }
  Answer working_diff(std::string_view file = "scene.kra") {
    return driver_.call("working_diff", Args().text("path", art_.path.string()).text("file", file));
  }
  Answer commit_layers(const std::string& id, std::string_view file = "scene.kra") {
    return driver_.call("commit_layers", Args()
                                             .text("path", art_.path.string())
                                             .text("commitId", id)
                                             .text("file", file)
                                             .text("onLayer", "__CHANNEL__:9"));
  }
  // Takes no file name, unlike commit_layers: the answer is one array for the version, and tests
  // pick their record out of it by position.
  Answer commit_diff(const std::string& id) {
    return driver_.call("commit_diff", Args().text("path", art_.path.string()).text("commitId", id));
  }
  // This file appears once a stream that sent layers has finished. Diffs, refusals, null answers
  // and streams that fail part way leave it absent, so the tests use it to tell a completed stream
  // from everything else.
  fs::path cache_marker() const { return test::repo_dir_in(art_.dir) / "cache" / ".last-prune"; }

  test::DriverSession driver_;
  // The second argument names the copy on disk. The goldens' "path" members and the default file
  // arguments rely on it being scene.kra.
  Artwork art_{test::fixture("layers/scene-saved.kra"), "scene.kra"};
};

// The reversed layer list (the removed Cloud first, then bottom to top), null pictures without the
// image flag, the canvas facts with dpi 300.0 and the float regions.
constexpr const char* kSceneWorkingDiff =
    R"([{"kind":"art","path":"scene.kra","status":"M","width":320,"height":240,"dpi":300.0,"colorModel":"RGBA",)"
    R"("colorProfile":"sRGB-elle-V2-srgbtrc.icc","layers":[)"
    R"({"id":"{7ae4e160-8930-4ac9-9ad6-e54378e90a4f}","topLevelId":"{7ae4e160-8930-4ac9-9ad6-e54378e90a4f}",)"
    R"("name":"Cloud","opacity":100,"blendMode":"normal","blendOp":"normal","change":"removed","visible":true,)"
    R"("layerType":"paintlayer","bounds":{"x":0,"y":0,"w":192,"h":64},"before":null,"after":null},)"
    R"({"id":"{a239539e-d2ac-4aff-9fbe-12af6489e5ef}","topLevelId":"{a239539e-d2ac-4aff-9fbe-12af6489e5ef}",)"
    R"("name":"Background","opacity":100,"blendMode":"normal","blendOp":"normal","change":"unchanged",)"
    R"("visible":true,"layerType":"paintlayer","before":null,"after":null},)"
    R"({"id":"{594cbd27-4503-4038-9ec1-7829ca7df08d}","topLevelId":"{594cbd27-4503-4038-9ec1-7829ca7df08d}",)"
    R"("name":"Tree","opacity":100,"blendMode":"normal","blendOp":"normal","change":"modified",)"
    R"("changes":["pixels"],"visible":true,"layerType":"paintlayer","bounds":{"x":192,"y":64,"w":128,"h":176},)"
    R"("before":null,"after":null,"regions":[{"x":0.75,"y":0.4583333333333333,"w":0.0625,"h":0.08333333333333333}]},)"
    R"({"id":"{f5f74f6a-6832-4394-a0b0-7f00be2c906b}","topLevelId":"{f5f74f6a-6832-4394-a0b0-7f00be2c906b}",)"
    R"("name":"Sky","opacity":100,"blendMode":"normal","blendOp":"normal","change":"modified","changes":["moved"],)"
    R"("prev":{"name":"Sky","opacity":100,"blendMode":"normal","blendOp":"normal","visible":true},"visible":true,)"
    R"("layerType":"paintlayer","bounds":{"x":0,"y":0,"w":320,"h":192},"before":null,"after":null},)"
    R"({"id":"{35679067-1cf9-4115-baaf-a90968b5db88}","topLevelId":"{35679067-1cf9-4115-baaf-a90968b5db88}",)"
    R"("name":"Sun","opacity":100,"blendMode":"normal","blendOp":"normal","change":"added","visible":true,)"
    R"("layerType":"paintlayer","bounds":{"x":256,"y":0,"w":64,"h":64},"before":null,"after":null,)"
    R"("regions":[{"x":0.8125,"y":0.08333333333333333,"w":0.125,"h":0.16666666666666666}]},)"
    R"({"id":"{20f69afb-4f5d-4dd3-a410-2e11a95af25b}","topLevelId":"{20f69afb-4f5d-4dd3-a410-2e11a95af25b}",)"
    R"("name":"Hill","opacity":100,"blendMode":"normal","blendOp":"normal","change":"unchanged","visible":true,)"
    R"("layerType":"paintlayer","bounds":{"x":0,"y":128,"w":320,"h":112},"before":null,"after":null}],)"
    R"("regions":[{"x":0.75,"y":0.08333333333333333,"w":0.1875,"h":0.4583333333333333}],"beforeImage":"<img>",)"
    R"("afterImage":"<img>","diffImage":"<img>","diffOutline":"<path>"}])";

// The diff has to come first: it parses the working file and leaves the document behind for one
// later listing. The file is then spoiled on disk, so a listing that succeeds can only have used
// that kept document, and a second listing shows that it was handed over, not shared.
TEST_F(ChangeViews, WorkingDiffGoldenThenTheLayerStreamFromTheSameParse) {
  track(test::fixture("layers/scene-saved.kra"));
  save_bytes();
  // The saved fixture is now the before side. The working fixture is only put on disk, not
  // committed, and becomes the after side.
  test::put_document(test::fixture("layers/scene-working.kra"), art_.path);

  const Answer diff = working_diff();
  ASSERT_TRUE(diff.ok) << diff;
  // Regions are fractions of the 320 by 240 canvas. Tree's x 0.75 and y 0.4583 are pixel 240,110
  // with a size of 20 by 20, and Sun's region is 260,20 with a size of 40 by 40. The record's own
  // region is the box around both: 240,20 with a size of 60 by 110, hence the width 0.1875 and the
  // height 0.4583.
  EXPECT_EQ(shown(diff.text), kSceneWorkingDiff);
  EXPECT_TRUE(diff.messages.empty());

  // Same size and time, other bytes: only a document kept from the diff's parse still reads.
  const auto stamp = fs::last_write_time(art_.path);
  const auto size = fs::file_size(art_.path);
  // A run of one repeated byte is no archive, so a fresh read of this file has to fail.
  write_all(art_.path, Bytes(size, 0x5a));
  // The time is put back after the write, because writing changes it. With another time the kept
  // document would no longer count as current, and the listing would read the spoiled bytes.
  fs::last_write_time(art_.path, stamp);

  // The diff alone must not have left the marker, otherwise finding it after the stream would
  // prove nothing.
  ASSERT_FALSE(fs::exists(cache_marker()));
  const Answer layers = working_layers();
  ASSERT_TRUE(layers.ok) << layers;
  EXPECT_EQ(layers.text, "null");
  // Five layers of the working document (Background, Tree, Sky, Sun, Hill) and the removed Cloud.
  ASSERT_EQ(layers.messages.size(), 6u);
  // A set, so that a layer sent twice would leave fewer than six ids.
  std::set<std::string> ids;
  for (const std::string& m : layers.messages) {
    ids.insert(string_member(m, "id"));
    EXPECT_EQ(test::keys_of(m).front(), "id") << m;
  }
  EXPECT_EQ(ids.size(), 6u);
  // The removed layer comes after every layer of the working document.
  EXPECT_EQ(string_member(layers.messages.back(), "change"), "removed");
  // The diff's record lists Cloud first, but the stream sends it last. The two orders differ on
  // purpose of the checks here, so neither can be derived from the other.
  EXPECT_EQ(string_member(layers.messages.back(), "name"), "Cloud");
  // Writing i + 1 < size() leaves out the last message and, unlike size() - 1, cannot wrap around
  // on an empty list.
  for (size_t i = 0; i + 1 < layers.messages.size(); ++i)
    EXPECT_NE(string_member(layers.messages[i], "change"), "removed") << layers.messages[i];
  // With pictures: the added layer has an after picture and a null before, the removed the reverse.
  for (const std::string& m : layers.messages) {
    const std::string s = shown(m);
    if (string_member(m, "change") == "added") {
      // The two sides are treated differently from their thumbnails: a missing picture is written
      // as null, while its thumbnail key is left out altogether.
      EXPECT_NE(s.find(R"("before":null,"after":"<img>","afterThumb":"<img>")"), std::string::npos) << s;
      EXPECT_EQ(s.find("beforeThumb"), std::string::npos) << s;
    }
    if (string_member(m, "change") == "removed") {
      EXPECT_NE(s.find(R"("before":"<img>","after":null,"beforeThumb":"<img>")"), std::string::npos) << s;
      EXPECT_EQ(s.find("afterThumb"), std::string::npos) << s;
    }
  }
  EXPECT_TRUE(fs::exists(cache_marker()));

  // The stream took the document out of the memo: the next one reads the file, and fails on it.
  const Answer again = working_layers();
  EXPECT_FALSE(again.ok);
  EXPECT_NE(again.text.find("corrupted or unreadable .kra archive"), std::string::npos) << again;
  // working_diff never fails on the document: one text record stands for it.
  EXPECT_EQ(working_diff().text, R"([{"kind":"text","path":"scene.kra","status":"M","lines":[]}])");
}

// Takes one artwork through three states in turn: nothing saved, working file equal to the saved
// version, and working file gone. The file name cases at the end depend on the last state.
TEST_F(ChangeViews, WorkingCommandsChooseTheirSides) {
  track(test::fixture("layers/scene-saved.kra"));
  // Nothing saved yet: status A and every layer added.
  const Answer unsaved = working_diff();
  ASSERT_TRUE(unsaved.ok) << unsaved;
  // at(0) throws on an empty array, so an answer without records fails the test instead of reading
  // past the end.
  EXPECT_EQ(string_member(test::elements_of(unsaved.text).at(0), "status"), "A");
  EXPECT_EQ(test::elements_of(unsaved.text).size(), 1u);
  // Searching the whole text covers all layers at once. With these three values ruled out, "added"
  // is what is left of the changes seen in this suite.
  for (const char* change : {"\"modified\"", "\"unchanged\"", "\"removed\""})
    EXPECT_EQ(unsaved.text.find(std::string("\"change\":") + change), std::string::npos) << change;

  save_bytes();
  const Answer same = working_diff();
  // The status is M although nothing differs. It says that the saved version already holds the
  // file, not that its content changed, so the layers' own "change" members have to be read for
  // that.
  EXPECT_EQ(string_member(test::elements_of(same.text).at(0), "status"), "M");
  for (const char* change : {"\"modified\"", "\"added\"", "\"removed\""})
    EXPECT_EQ(same.text.find(std::string("\"change\":") + change), std::string::npos) << change;

  // A missing working file is one text record, not an error.
  fs::remove(art_.path);
  EXPECT_EQ(working_diff().text, R"([{"kind":"text","path":"scene.kra","status":"M","lines":[]}])");

  struct Case {
    const char* file;
    bool ok;
    std::string text;
  };
  // The working file is gone by now, which separates names that are answered up front from names
  // that are read: notes.txt still gives null, while SCENE.KRA counts as a document and fails.
  const Case cases[] = {
      {"../scene.kra", false, "unsafe path outside the repository: ../scene.kra"},
      {"notes.txt", true, "null"},
      {"SCENE.KRA", false, ""},  // a document, read and missing
  };
  for (const auto& c : cases) {
    const Answer a = working_layers(c.file);
    EXPECT_EQ(a.ok, c.ok) << c.file << ": " << a;
    // An empty text in the table means that only the ok flag is fixed, not the wording of the
    // error.
    if (!c.text.empty()) {
      EXPECT_EQ(a.text, c.text) << c.file;
    }
    EXPECT_TRUE(a.messages.empty()) << c.file;
  }
  EXPECT_EQ(working_diff("../x.kra").text, "unsafe path outside the repository: ../x.kra");
  // No listing in this test sent a layer, and the diffs do not leave the marker.
  EXPECT_FALSE(fs::exists(cache_marker()));
}

// A .txt name is answered without reading anything, even where nothing is tracked; .KRA is a
// document and needs a history.
TEST(ChangeViewCommands, OnlyKritaNamesReachTheRepository) {
  // The directory holds neither an artwork nor a repository, so any name that gets past the check
  // on its ending has to run into "not tracked yet".
  test::DriverSession driver;
  TempDir nowhere;
  const std::string path = (nowhere.path() / "art.kra").string();
  auto layers = [&](std::string_view file) {
    return driver.call("working_layers",
                       Args().text("path", path).text("file", file).text("onLayer", "__CHANNEL__:1"));
  };
  EXPECT_EQ(layers("notes.txt").text, "null");
  // Only the last ending counts: art.kra.txt is a text file although .kra appears in it.
  EXPECT_EQ(layers("art.kra.txt").text, "null");
  for (const char* file : {"art.KRA", "art.Kra", "art.kra"}) {
    const Answer a = layers(file);
    EXPECT_FALSE(a.ok) << file;
    // The error quotes the path argument, not the file argument, so it reads the same for all
    // three spellings.
    EXPECT_EQ(a.text, "not tracked yet: " + path) << file;
  }
  // Asking about an untracked place must not create a repository there.
  EXPECT_FALSE(fs::exists(nowhere.path() / ".ptm"));
}

// The first version is compared with nothing and the second with the first. The second holds the
// same two documents as the working file test, so both tests share one golden.
TEST_F(ChangeViews, SavedVersionsAgainstTheirParents) {
  track(test::fixture("layers/scene-saved.kra"));
  const std::string first = save_bytes();
  const std::string second = save(test::fixture("layers/scene-working.kra"));

  // The first version has no parent: every layer added, on the channel and in the records.
  const Answer layers = commit_layers(first);
  ASSERT_TRUE(layers.ok) << layers;
  EXPECT_EQ(layers.text, "null");
  // Cloud, Background, Tree, Sky and Hill. Sun exists only in the second version.
  ASSERT_EQ(layers.messages.size(), 5u);
  for (const std::string& m : layers.messages) EXPECT_EQ(string_member(m, "change"), "added") << m;
  EXPECT_TRUE(fs::exists(cache_marker()));

  const Answer first_diff = commit_diff(first);
  ASSERT_TRUE(first_diff.ok) << first_diff;
  EXPECT_EQ(string_member(test::elements_of(first_diff.text).at(0), "status"), "A");
  // "prev" holds a layer's earlier values, as for the moved Sky in the golden, so it has no place
  // where there is no parent.
  EXPECT_EQ(first_diff.text.find("\"prev\""), std::string::npos);

  // The second against the first: the same records the working file gave against it.
  const Answer second_diff = commit_diff(second);
  ASSERT_TRUE(second_diff.ok) << second_diff;
  EXPECT_EQ(shown(second_diff.text), kSceneWorkingDiff);
  const Answer second_layers = commit_layers(second);
  ASSERT_EQ(second_layers.messages.size(), 6u);
  EXPECT_EQ(string_member(second_layers.messages.back(), "change"), "removed");

  struct Case {
    std::string id;
    std::string file;
    bool ok;
    std::string text;
  };
  // An unknown version is an error, but a name the version does not hold is answered with null.
  // Ids must be given whole, since the first six characters of a real one are refused. Names are
  // matched by exact case, so Scene.kra is not scene.kra, even though the ending alone may be
  // written in capitals.
  const Case cases[] = {
      {"000000000000", "scene.kra", false, "no such commit: 000000000000"},
      {second.substr(0, 6), "scene.kra", false, "no such commit: " + second.substr(0, 6)},
      {second, "other.kra", true, "null"},
      {second, "Scene.kra", true, "null"},
  };
  for (const auto& c : cases) {
    const Answer a = commit_layers(c.id, c.file);
    EXPECT_EQ(a.ok, c.ok) << c.id << " " << c.file << ": " << a;
    EXPECT_EQ(a.text, c.text) << c.id << " " << c.file;
    EXPECT_TRUE(a.messages.empty());
  }
  EXPECT_EQ(commit_diff("000000000000").text, "no such commit: 000000000000");
}

// The layer listings draw only the layer pictures they send: the whole document's pictures (before,
// after, change highlight) are the diff commands' to make, so the diff after a listing still finds
// them missing from the cache.
TEST_F(ChangeViews, LayerListingsLeaveTheWholeDocumentsPicturesToTheDiffs) {
  track(test::fixture("layers/scene-saved.kra"));
  const fs::path cache = test::repo_dir_in(art_.dir) / "cache";
  // Counts the .png files by adding a bool for each entry. The marker is not counted, because a
  // name that only starts with a dot has no extension. The directory has to exist, or the iterator
  // throws, so this is first called after a listing.
  const auto pictures = [&] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(cache)) n += e.path().extension() == ".png";
    return n;
  };
  // Removes the entries but keeps the directory, which the next count opens again.
  const auto empty_cache = [&] {
    for (const auto& e : fs::directory_iterator(cache)) fs::remove(e.path());
  };
  save_bytes();
  test::put_document(test::fixture("layers/scene-working.kra"), art_.path);

  ASSERT_TRUE(working_layers().ok);
  const size_t after_listing = pictures();
  EXPECT_GT(after_listing, 0u);
  ASSERT_TRUE(working_diff().ok);
  // Exactly three new files show that the listing had made none of the whole-document pictures:
  // any it had already cached would make the difference smaller.
  EXPECT_EQ(pictures(), after_listing + 3) << "before, after and highlight";

  const std::string second = save_bytes();
  // The version saved here has the same content as the working file just compared. Pictures left
  // from the first half could be found again and would upset the second count.
  empty_cache();
  ASSERT_TRUE(commit_layers(second).ok);
  const size_t after_version_listing = pictures();
  EXPECT_GT(after_version_listing, 0u);
  ASSERT_TRUE(commit_diff(second).ok);
  EXPECT_EQ(pictures(), after_version_listing + 3) << "before, after and highlight";
}

// A version that recorded the artwork as deleted has no layers to stream and one text record.
TEST_F(ChangeViews, ADeletedDocumentIsOneTextRecordAndNoStream) {
  track(test::fixture("layers/scene-saved.kra"));
  save_bytes();
  fs::remove(art_.path);
  // save would put a document back first, so the deletion is committed with save_bytes.
  const std::string deleted = save_bytes();
  // save_bytes gives an empty id when the commit fails, and the calls below would then be asking
  // about no version at all.
  ASSERT_FALSE(deleted.empty());
  EXPECT_EQ(commit_diff(deleted).text, R"([{"kind":"text","path":"scene.kra","status":"D","lines":[]}])");
  const Answer layers = commit_layers(deleted);
  EXPECT_EQ(layers.text, "null");
  EXPECT_TRUE(layers.messages.empty());
  // The call succeeds, but nothing was streamed, so the marker stays absent.
  EXPECT_FALSE(fs::exists(cache_marker()));
}

// Palettes inside the document follow its art record, each in the palette form.
TEST_F(ChangeViews, PaletteRecordsFollowTheArtRecord) {
  const fs::path scene = test::fixture("layers/scene-saved.kra");
  track(scene);
  const std::string base = save_bytes();
  // Adds a palette to the same archive and leaves the picture alone. The record's path joins the
  // document's name and the palette's file name with "::" and drops the palettes/ directory. A
  // line such as "255 0 0 red" becomes the swatch red with #FF0000.
  write_all(art_.path, test::with_members(scene, {{"palettes/inks.gpl", to_bytes("GIMP Palette\nName: inks\n"
                                                                                "Columns: 4\n255 0 0 red\n0 0 255 blue\n")}}));
  const std::string with_palette = save_bytes();
  const Answer diff = commit_diff(with_palette);
  ASSERT_TRUE(diff.ok) << diff;
  const auto records = test::elements_of(diff.text);
  ASSERT_EQ(records.size(), 2u) << diff;
  EXPECT_EQ(string_member(records[0], "kind"), "art");
  EXPECT_EQ(records[1],
            R"({"kind":"palette","path":"scene.kra::inks.gpl","status":"A","columns":4,"swatches":[)"
            R"({"name":"red","before":null,"after":"#FF0000","change":"added"},)"
            R"({"name":"blue","before":null,"after":"#0000FF","change":"added"}]})");
  // The working file without it: the palette's swatches are removed.
  write_all(art_.path, read_all(scene));
  // The working file is compared with the latest version, the one with the palette, and not with
  // the first save that never had it. This is why the palette shows as D, with its columns and
  // colours taken from the saved side.
  const Answer working = working_diff();
  const auto now = test::elements_of(working.text);
  ASSERT_EQ(now.size(), 2u) << working;
  EXPECT_EQ(now[1],
            R"({"kind":"palette","path":"scene.kra::inks.gpl","status":"D","columns":4,"swatches":[)"
            R"({"name":"red","before":"#FF0000","after":null,"change":"removed"},)"
            R"({"name":"blue","before":"#0000FF","after":null,"change":"removed"}]})");
  (void)base;
}

// Gives bare file names without their directories, so that the lists of two repositories can be
// subtracted from each other. The objects directory must exist, or the iterator throws.
std::set<std::string> object_files(const fs::path& repo) {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(repo / "objects"))
    if (e.is_regular_file()) {
      names.insert(e.path().filename().string());
    }
  return names;
}

// When a layer fails after others were sent, the page keeps what it got and the call answers the
// failure. Here the removed layer, rendered last from the saved version, finds its tiles gone.
TEST(ChangeViewCommands, AStreamFailingPartWayKeepsWhatWasSent) {
  const fs::path source = test::fixture("basic-rgba8.kra");
  test::DriverSession driver;
  // Returns the whole commit answer, not just the id, because the manifest's id is read out of it
  // below.
  auto save = [&](const Artwork& art) {
    EXPECT_TRUE(driver.call("init_repository", path_args(art.path)).ok);
    const Answer a = driver.call("commit_snapshot",
                                 Args().text("path", art.path.string()).text("message", "m").text("author", "Ann"));
    EXPECT_TRUE(a.ok) << a;
    return a.text;
  };
  Artwork art(source);
  const std::string saved = save(art);
  // The same document with "Paint 1" empty: what only its tiles need is what the two stores differ by.
  Artwork empty(source);
  // "DATA 0" declares a layer without tiles. The member is named again as the last argument
  // because it is replaced, not added.
  write_all(empty.path, test::with_members(source, {{"basic/layers/layer2", to_bytes("VERSION 2\nTILEWIDTH 64\n"
                                                                                      "TILEHEIGHT 64\nPIXELSIZE 4\nDATA 0\n")}},
                                           "basic/layers/layer2"));
  save(empty);
  std::set<std::string> doomed = object_files(test::repo_dir_in(art.dir));
  // What both stores hold also serves Background or the document as a whole and has to survive, or
  // the stream would fail before sending anything.
  for (const std::string& kept : object_files(test::repo_dir_in(empty.dir))) doomed.erase(kept);
  // The manifest stays: only the layer's own pieces go.
  const std::string manifest = test::parsed<Commit>(saved).files.at(0).content.value();
  // Matches by prefix, so a file whose name carries more after the manifest's id is kept as well.
  std::erase_if(doomed, [&](const std::string& n) { return n.starts_with(manifest); });
  // With nothing to delete the stream would succeed, and the failure below would not be tested.
  ASSERT_FALSE(doomed.empty());

  // The working file without "Paint 1": Background is compared, then Paint 1 is the removed layer.
  const Bytes original = test::members_of(source).bytes.at("maindoc.xml");
  std::string maindoc(original.begin(), original.end());
  // The space after "<layer" keeps the search from stopping at a "<layers>" element.
  const size_t at = maindoc.find("<layer ");
  // Cuts from the tag's start through its "/>". With the tag at 100 and "/>" at 180, 180 + 2 - 100
  // = 82 characters go. This needs the first layer to be Paint 1 and to close itself, and the next
  // assertion checks the name.
  maindoc.erase(at, maindoc.find("/>", at) + 2 - at);
  ASSERT_EQ(maindoc.find("Paint 1"), std::string::npos);
  write_all(art.path, test::with_members(source, {{"maindoc.xml", to_bytes(maindoc)}}, "maindoc.xml"));
  // The time is moved clearly ahead, so that the rewritten file cannot pass for the one saved a
  // moment ago on a clock with coarse steps.
  fs::last_write_time(art.path, fs::file_time_type::clock::now() + std::chrono::seconds(30));

  // Asked while the objects are still there, to show that Paint 1 really takes part in the
  // comparison. Only then are its pieces deleted.
  const Answer diff = driver.call("working_diff", Args().text("path", art.path.string()).text("file", "art.kra"));
  ASSERT_NE(diff.text.find(R"("name":"Paint 1")"), std::string::npos) << diff;
  for (const auto& e : fs::recursive_directory_iterator(test::repo_dir_in(art.dir) / "objects"))
    if (doomed.contains(e.path().filename().string())) {
      fs::remove(e.path());
    }

  const Answer layers = driver.call(
      "working_layers", Args().text("path", art.path.string()).text("file", "art.kra").text("onLayer", "__CHANNEL__:4"));
  EXPECT_FALSE(layers.ok) << layers;
  EXPECT_FALSE(layers.text.empty());
  // Background was sent before the failure and is kept. Paint 1 gets no message, not even a
  // partial one, and the error stands in the answer's text.
  ASSERT_EQ(layers.messages.size(), 1u) << layers;
  EXPECT_EQ(string_member(layers.messages[0], "name"), "Background");
  EXPECT_FALSE(fs::exists(test::repo_dir_in(art.dir) / "cache" / ".last-prune"));
}

// Compares saved versions with each other by id, without pictures or a channel. The three saves
// run in story order, and the table then pairs them up.
TEST_F(ChangeViews, LayerDiffSummarisesTwoVersions) {
  track(test::fixture("sequence/story-v3.kra"));
  const std::string v3 = save_bytes();
  const std::string v4 = save(test::fixture("sequence/story-v4.kra"));
  const std::string v5 = save(test::fixture("sequence/story-v5.kra"));
  auto layer_diff = [&](const std::string& file, const std::string& older, const std::string& newer) {
    return driver_.call("layer_diff", Args()
                                          .text("path", art_.path.string())
                                          .text("file", file)
                                          .text("oldCommit", older)
                                          .text("newCommit", newer));
  };
  struct Case {
    std::string file, older, newer;
    bool ok;
    std::string text;
  };
  // Two equal versions give an empty list. An unknown id is refused on either side, and an
  // untracked name is an error here, where commit_layers answers null. The empty text for v4 to v5
  // leaves its wording to the check after the loop.
  const Case cases[] = {
      {"scene.kra", v4, v4, true, "[]"},
      {"scene.kra", v3, v4, true, R"([{"name":"Flats","change":"modified","details":["renamed Colour -> Flats"]},)"
                                  R"({"name":"Lineart","change":"removed","details":[]}])"},
      {"scene.kra", v4, v5, true, ""},
      {"scene.kra", "nope", v5, false, "no such commit: nope"},
      {"scene.kra", v4, "nope", false, "no such commit: nope"},
      {"other.kra", v4, v5, false, "file not tracked: other.kra"},
  };
  for (const auto& c : cases) {
    const Answer a = layer_diff(c.file, c.older, c.newer);
    EXPECT_EQ(a.ok, c.ok) << c.older << ".." << c.newer << ": " << a;
    if (!c.text.empty()) {
      EXPECT_EQ(a.text, c.text) << c.older << ".." << c.newer;
    }
  }
  const Answer props = layer_diff("scene.kra", v4, v5);
  // The search text stops after "opacity", so only the start of the first detail is fixed, not its
  // numbers.
  EXPECT_NE(props.text.find(R"("details":["opacity)"), std::string::npos) << props;
  EXPECT_FALSE(fs::exists(cache_marker()));
}

}  // namespace
}  // namespace ptm

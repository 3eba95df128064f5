// Krita itself as the judge of the documents this system writes: it must open them, and show the
// picture of the save they stand for. Krita takes seconds to start, so every document goes through
// one run of it. Skipped where Krita, a display (or xvfb-run) or ImageMagick is missing.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "documents/kra_rebuild.h"
#include "documents/kra_update.h"
#include "kra/zip_writer.h"
#include "versions/worktree_write.h"
#include "versions_test_support.h"

namespace ptm {
namespace {

namespace fs = std::filesystem;
using test::fixture;
using test::read_all;
using test::story;

bool on_path(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Krita needs a display even to export; a virtual one keeps it off the developer's screen.
bool has_virtual_display() { return on_path("xvfb-run") && on_path("xauth"); }

// Why Krita cannot judge here; empty when it can.
std::string krita_missing() {
#if defined(__SANITIZE_ADDRESS__)
  return "Krita runs in the release build only: it is slow to start, and once is enough";
#endif
  if (!on_path("kritarunner")) return "Krita is not installed (no kritarunner)";
  // Krita's scripting runs on the system's Python with PyQt5.
  if (std::system("/usr/bin/python3 -c 'import PyQt5.QtCore' >/dev/null 2>&1") != 0)
    return "Krita's scripting needs PyQt5 (python3-pyqt5)";
  if (!has_virtual_display() && !std::getenv("DISPLAY")) return "no display, and no xvfb-run with xauth to make one";
  if (!on_path("compare")) return "ImageMagick is not installed (no compare)";
  return "";
}

// Everything a shell command prints, and whether it exited with 0.
struct Ran {
  bool ok = false;
  std::string output;
};
Ran run(const std::string& command) {
  Ran ran;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return ran;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) ran.output.append(buffer, n);
  ran.ok = ::pclose(pipe) == 0;
  return ran;
}

std::string shell_quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Opens each document in Krita and exports its picture, all in one run of Krita. Loading and
// exporting run in the background; each waits for the one before.
constexpr const char* kExportScript = R"(import sys
from krita import Krita, InfoObject

def main(args):
    app = Krita.instance()
    app.setBatchmode(True)
    for pair in args:
        source, target = pair.split("=", 1)
        doc = app.openDocument(source)
        if doc is None:
            sys.stderr.write("cannot open %s\n" % source)
            continue
        doc.setBatchmode(True)
        doc.waitForDone()
        if not doc.exportImage(target, InfoObject()):
            sys.stderr.write("cannot export %s\n" % source)
        doc.waitForDone()
        doc.close()
)";

Ran export_with_krita(const fs::path& dir, const std::vector<std::pair<fs::path, fs::path>>& documents) {
  test::write_all(dir / "ptm_export.py", std::string_view(kExportScript));
  std::string command = "cd " + shell_quoted(dir) + " && PYTHONPATH=" + shell_quoted(dir) + " timeout 900 ";
  if (has_virtual_display()) command += "xvfb-run -a ";
  command += "kritarunner -s ptm_export -f main";
  for (const auto& [source, target] : documents) command += " " + shell_quoted(source.string() + "=" + target.string());
  return run(command);
}

class KritaExport : public test::VersionsTest {
 protected:
  Bytes stored(Repository& repo, const Commit& version) {
    auto bytes = in_pool([&]() -> Result<Bytes> {
      MemoryZipSink sink;
      if (auto st = write_stored_kra(repo, "cat.kra", *version.files[0].content, sink); !st) return std::move(st).error();
      return sink.take();
    });
    EXPECT_TRUE(bytes) << core_error_message(bytes.error());
    return bytes ? std::move(*bytes) : Bytes{};
  }
  Bytes rewritten(Repository& repo, const Commit& from, const fs::path& working, const Commit& to) {
    const Bytes source = read_all(working);
    auto bytes = in_pool([&]() -> Result<Bytes> {
      MemoryZipSink sink;
      if (auto st = update_kra_between_versions(repo, "cat.kra", *to.files[0].content, *from.files[0].content, source,
                                                sink);
          !st)
        return std::move(st).error();
      return sink.take();
    });
    EXPECT_TRUE(bytes) << core_error_message(bytes.error());
    return bytes ? std::move(*bytes) : Bytes{};
  }
};

// A document rebuilt from a stored version and one rewritten between versions show exactly the
// picture of the save, pixel for pixel; the document of a chosen-layer save opens.
TEST_F(KritaExport, WrittenDocumentsShowThePictureOfTheSave) {
  const std::string missing = krita_missing();
  if (!missing.empty()) GTEST_SKIP() << missing;

  struct Document {
    std::string name;
    Bytes kra;
    std::string picture_of;  // the original whose picture it must show; empty: it must only open
  };
  std::vector<Document> documents;
  const std::vector<fs::path> saves = {story(1), story(4), fixture("edges.kra"), fixture("layers-mixed.kra"),
                                       fixture("rgba16.kra"), fixture("graya8.kra")};
  std::vector<Commit> versions;
  for (size_t i = 0; i < saves.size(); ++i) versions.push_back(save(saves[i], "v" + std::to_string(i)));
  Repository repo = load();
  for (size_t i = 0; i < saves.size(); ++i) {
    const std::string original = "original" + std::to_string(i);
    documents.push_back({original, read_all(saves[i]), ""});
    documents.push_back({"rebuilt" + std::to_string(i), stored(repo, versions[i]), original});
  }
  // Between versions that share most members, and between unrelated documents.
  for (const auto& [from, to] : std::vector<std::pair<size_t, size_t>>{{0, 1}, {1, 0}, {2, 3}}) {
    documents.push_back({"rewritten" + std::to_string(from) + "to" + std::to_string(to),
                         rewritten(repo, versions[from], saves[from], versions[to]), "original" + std::to_string(to)});
  }

  save(fixture("layers/scene-saved.kra"), "scene");
  put(fixture("layers/scene-working.kra"));
  Repository scene = load();
  auto chosen = in_pool([&] {
    return commit_changes(scene, "sun", "Ada", std::nullopt,
                          std::vector<std::string>{"{35679067-1cf9-4115-baaf-a90968b5db88}"});
  });
  ASSERT_TRUE(chosen) << core_error_message(chosen.error());
  Repository again = load();
  auto staged = in_pool([&] { return build_version_kra(again, chosen->files[0]); });
  ASSERT_TRUE(staged) << core_error_message(staged.error());
  documents.push_back({"staged", std::move(*staged), ""});

  test::TempDir out;
  std::vector<std::pair<fs::path, fs::path>> exports;
  for (const Document& d : documents) {
    test::write_all(out / (d.name + ".kra"), d.kra);
    exports.emplace_back(out / (d.name + ".kra"), out / (d.name + ".png"));
  }
  const Ran krita = export_with_krita(out.path(), exports);
  for (const Document& d : documents) {
    const fs::path picture = out / (d.name + ".png");
    ASSERT_TRUE(fs::exists(picture)) << d.name << " was not exported; Krita said:\n" << krita.output;
    if (d.picture_of.empty()) continue;
    const Ran differing = run("compare -metric AE " + shell_quoted(picture) + " " + shell_quoted(out / (d.picture_of + ".png")) +
                              " null:");
    EXPECT_TRUE(differing.ok) << d.name << " differs from " << d.picture_of << ": " << differing.output;
    EXPECT_EQ(differing.output, "0") << d.name;
  }
}

}  // namespace
}  // namespace ptm

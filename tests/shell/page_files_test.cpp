/*
 * Checks the page files built into the program against their sources on disk, and the path from a
 * request to an answer: page_file_path turns the request into a relative name, find looks it up,
 * and the entry carries its MIME type. It also checks that the script hashes made by the build
 * reach the content security policy unchanged.
 */
#include "shell/page_files.h"

#include <gtest/gtest.h>

#include <string>

#include "shell/app_settings.h"
#include "shell/mime_types.h"
#include "support/test_support.h"

namespace ptm {
namespace {

// The fixture page embedded into this test program by the build.
const PageFiles& page() { return embedded_page_files(); }

// Reads the original from the source tree at run time, so the embedded copy is compared with the
// real file.
std::string fixture_text(const std::string& rel) {
  return test::text_of(std::filesystem::path(PTM_SOURCE_TESTS) / "shell" / "page_fixture" / rel);
}

TEST(PageFiles, EveryFileComesBackWholeWithItsType) {
  const std::pair<const char*, const char*> files[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"assets/app.js", "text/javascript; charset=utf-8"},
      {"assets/font file.woff2", "font/woff2"},
  };
  // The count catches files that were embedded but are not in the table, which the loop below
  // would miss.
  ASSERT_EQ(page().entries().size(), std::size(files));
  for (const auto& [path, mime] : files) {
    const PageFileEntry* entry = page().find(path);
    ASSERT_NE(entry, nullptr) << path;
    EXPECT_STREQ(entry->mime, mime);
    EXPECT_EQ(page().contents(*entry), fixture_text(path)) << path;
  }
  // find wants the exact relative name, in the same letter case and without a leading slash;
  // directories and the empty name are no files.
  for (const char* missing : {"", "index.htm", "assets", "assets/", "/index.html", "INDEX.HTML"})
    EXPECT_EQ(page().find(missing), nullptr) << missing;
}

TEST(PageFiles, TheBuildHashesEachInlineScriptOfIndexExactly) {
  // SHA-256 of "window.first = 1;" and of the module script's text with its line ends, in Base64.
  const std::string expected =
      "'sha256-zNRG+3FNcAc3J2NLImWFqTeU7m72PetsptJqkxWCv0A=' 'sha256-d5omAvHFvC4/sp1nc91eLIibUXi2Xt1Xa3BzjEyy0yI='";
  // Browsers hash an inline script's exact text, so a single changed line end would give another
  // hash and the script would be blocked.
  EXPECT_EQ(page().script_hashes(), expected);
  EXPECT_NE(content_security_policy(page().script_hashes()).find("script-src 'self' " + expected + ";"),
            std::string::npos);
}

TEST(PageFiles, RequestPathsNameFiles) {
  // The query and fragment are cut off, leading slashes dropped and percent escapes decoded. A
  // broken escape stays as written: "/a%2" gives "a%2".
  const std::pair<const char*, const char*> cases[] = {
      {"/", "index.html"},          {"", "index.html"},
      {"/assets/app.js?v=2", "assets/app.js"}, {"//assets/app.js#x", "assets/app.js"},
      {"/assets/font%20file.woff2", "assets/font file.woff2"}, {"/a%2", "a%2"}, {"/a%zz", "a%zz"},
  };
  for (const auto& [request, path] : cases) EXPECT_EQ(page_file_path(request), path) << request;
}

TEST(MimeTypes, ByExtensionIgnoringCase) {
  // A dot in a directory name does not count as an extension, so "dir.d/file" gets the same
  // fallback type as "noext".
  const std::pair<const char*, const char*> cases[] = {
      {"a.JS", "text/javascript; charset=utf-8"}, {"logo.svg", "image/svg+xml"}, {"x.css", "text/css; charset=utf-8"},
      {"f.woff", "font/woff"}, {"noext", "application/octet-stream"}, {"dir.d/file", "application/octet-stream"},
      {"a.map", "application/json"},
  };
  for (const auto& [path, mime] : cases) EXPECT_EQ(mime_type_for(path), mime) << path;
}

}  // namespace
}  // namespace ptm

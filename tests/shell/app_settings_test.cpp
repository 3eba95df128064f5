/*
 * Pins down string rules of the shell with exact texts and case tables: the content security
 * policy, which addresses count as the app's own, which URLs count as openable, and the patterns
 * for file extensions. Each table pairs an input with its expected answer and prints the input
 * when a case fails.
 */
#include "shell/app_settings.h"

#include <gtest/gtest.h>

#include "shell/dialogs.h"

namespace ptm {
namespace {

TEST(ContentSecurityPolicy, OwnOriginWithHashedBootScriptsImagesOfTheSchemeAndNothingElse) {
  EXPECT_EQ(content_security_policy("'sha256-AAA=' 'sha256-BBB='"),
            "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: ptmimg:; connect-src 'self'; object-src 'none'; base-uri 'none'; "
            "form-action 'none'");
  // Equal positions mean that, without hashes, the first script-src is followed by 'self' and the
  // semicolon at once, with no stray space between.
  EXPECT_EQ(content_security_policy("").find("script-src 'self';"), content_security_policy("").find("script-src"));
}

TEST(AppOrigin, OnlyTheAppsOwnSchemeAndHost) {
  // The host must match to its end: "localhost.evil" and "localhost:8080" begin alike and are
  // refused, while a slash or a fragment may follow.
  const std::pair<const char*, bool> cases[] = {
      {"pentimo://localhost", true},          {"pentimo://localhost/", true},
      {"pentimo://localhost/index.html?x", true}, {"pentimo://localhost#a", true},
      {"pentimo://localhost.evil/", false},   {"pentimo://localhost:8080/", false},
      {"pentimo://other/", false},            {"file:///tmp/cat.kra", false},
      {"http://localhost/", false},           {"ptmimg://localhost/ab/cd.png", false},
      {"", false},
  };
  for (const auto& [uri, app] : cases) EXPECT_EQ(is_app_uri(uri), app) << uri;
}

TEST(OpenableUrls, WebMailAndPhoneOnly) {
  // The scheme matches in either letter case, but a web URL also needs its two slashes:
  // "http:relative" is refused.
  const std::pair<const char*, bool> cases[] = {
      {"https://example.org/", true}, {"HTTP://example.org", true}, {"mailto:a@b.c", true}, {"tel:+4930", true},
      {"file:///etc/passwd", false},  {"javascript:alert(1)", false}, {"http:relative", false},
      {"pentimo://localhost/", false}, {"ftp://x/", false}, {"no scheme", false}, {"", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(is_openable_url(url), ok) << url;
}

TEST(DialogFilters, ExtensionsMatchInAnyLetterCase) {
  EXPECT_EQ(extension_pattern("kra"), "*.[kK][rR][aA]");
  EXPECT_EQ(extension_pattern("7z"), "*.7[zZ]");
  // The star is escaped so that it stands for itself in the pattern instead of matching any run of
  // characters.
  EXPECT_EQ(extension_pattern("a*"), "*.[aA]\\*");
}

}  // namespace
}  // namespace ptm

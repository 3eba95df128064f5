/*
 * Builds the page's content security policy and sorts URIs into the app's own and those the system
 * may open, by text checks that keep no state.
 */
#include "shell/app_settings.h"

#include <cctype>

#include "render/image_ref.h"

namespace ptm {

std::string content_security_policy(std::string_view script_hashes) {
  std::string policy = "default-src 'self'; script-src 'self'";
  if (!script_hashes.empty()) {
    policy += ' ';
    policy += script_hashes;
  }
  policy += "; style-src 'self' 'unsafe-inline'; img-src 'self' data: ";
  policy += kImageScheme;
  policy += ":; connect-src 'self'";
  if (kDevelopmentBuild) policy += " ws://localhost:1420";
  policy += "; object-src 'none'; base-uri 'none'; form-action 'none'";
  return policy;
}

bool is_app_uri(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  const std::string_view rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool is_openable_url(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Web URLs also need the slashes: "http:page" is refused.
  if (scheme == "http" || scheme == "https") return url.substr(colon + 1).starts_with("//");
  return scheme == "mailto" || scheme == "tel";
}

}  // namespace ptm

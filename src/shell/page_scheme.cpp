/*
 * Answers requests on the app's scheme from the embedded files. Registration builds the policy
 * text once and keeps it in a heap PageScheme, which WebKit passes to serve_page_file and hands to
 * the deleter when it no longer needs it.
 */
#include "shell/page_scheme.h"

#include <string>

#include "shell/app_settings.h"
#include "shell/scheme_response.h"

namespace ptm {

namespace {

struct PageScheme {
  const PageFiles* files;
  std::string policy;
};

void serve_page_file(WebKitURISchemeRequest* request, gpointer data) {
  const PageScheme& scheme = *static_cast<const PageScheme*>(data);
  const std::string path = page_file_path(webkit_uri_scheme_request_get_path(request));
  const PageFileEntry* entry = scheme.files->find(path);
  // Empty both for an unknown path and for an entry that does not decompress, so either ends as a
  // 404.
  auto bytes = entry ? scheme.files->contents(*entry) : std::nullopt;
  if (!bytes) {
    finish_scheme_request(request, 404, {}, std::string());
    return;
  }
  SchemeHeaders headers = {{"Content-Type", entry->mime}};
  if (path == kIndexPage) headers.emplace_back("Content-Security-Policy", scheme.policy);
  finish_scheme_request(request, 200, headers, std::move(*bytes));
}

}  // namespace

void register_page_scheme(WebKitWebContext* context, const PageFiles& files) {
  auto* scheme = new PageScheme{&files, content_security_policy(files.script_hashes())};
  webkit_web_context_register_uri_scheme(context, std::string(kPageScheme).c_str(), serve_page_file, scheme,
                                         [](gpointer data) { delete static_cast<PageScheme*>(data); });
}

}  // namespace ptm

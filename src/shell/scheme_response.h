#pragma once

// Finishing a request of one of our URI schemes with a status, headers in the given order and a
// body. Main thread only, like everything of the web view.

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ptm {

using SchemeHeaders = std::vector<std::pair<std::string, std::string>>;

// Takes over `body`.
void finish_scheme_request_with(WebKitURISchemeRequest* request, unsigned status, const SchemeHeaders& headers,
                                GBytes* body);

// Takes over the body without copying it. A "Content-Type" header also sets the response's type.
template <class Buffer>  // std::string or Bytes
void finish_scheme_request(WebKitURISchemeRequest* request, unsigned status, const SchemeHeaders& headers,
                           Buffer body) {
  auto* held = new Buffer(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(held->data(), held->size(),
                                             [](gpointer data) { delete static_cast<Buffer*>(data); }, held);
  finish_scheme_request_with(request, status, headers, bytes);
}

}  // namespace ptm

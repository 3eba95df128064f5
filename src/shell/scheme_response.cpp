/*
 * Wraps a body, status and headers in a WebKit response and finishes the request with it. The
 * caller's reference on the bytes is used up here.
 */
#include "shell/scheme_response.h"

#include <libsoup/soup.h>

#include <strings.h>

namespace ptm {

void finish_scheme_request_with(WebKitURISchemeRequest* request, unsigned status, const SchemeHeaders& headers,
                                GBytes* bytes) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) {
    soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
    if (strcasecmp(name.c_str(), "Content-Type") == 0) webkit_uri_scheme_response_set_content_type(response, value.c_str());
  }
  // Takes ownership of the soup headers, which is why they are not freed below, unlike the
  // response, stream and bytes, whose references held here must be dropped.
  webkit_uri_scheme_response_set_http_headers(response, soup_headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace ptm

#pragma once

// The image scheme: the web view's requests for cached pictures. The main thread only copies a
// request and hands it to a small pool of its own, which reads the file; the answer comes back to
// the main thread to be given to the web view. Heavy commands never hold these threads, so
// pictures keep loading while they run.

#include <webkit2/webkit2.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "views/image_request.h"

namespace ptm {

inline constexpr size_t kImageThreads = 4;

struct ImageRouteStats {
  size_t threads = 0;
  size_t peak_busy = 0;       // the most requests that were being read at one moment
  uint64_t requests = 0;      // routed
  uint64_t answered = 0;      // handed back to the web view
  uint64_t route_ns = 0;      // main-thread processor time handing requests to the pool
  uint64_t answer_ns = 0;     // main-thread processor time handing answers to the web view
};

// Registers the scheme with the context; its pool lives as long as the process.
void register_image_scheme(WebKitWebContext* context);

// Hands one request to the pool and returns at once.
void route_image_request(WebKitURISchemeRequest* request, gpointer unused);

ImageRouteStats image_route_stats();

// Sees every answer as it is handed to the web view, on the main thread (the web view's own
// response records keep no headers of a custom scheme). For tests; set before any request.
using ImageAnswerWatch = void (*)(const std::string& uri, const ImageResponse& response);
void watch_image_answers(ImageAnswerWatch watch);

}  // namespace ptm

/*
 * Answers the web view's picture requests by moving each one from the main thread to a pool and
 * back. The request is copied into plain data, a pool thread turns the copy into a response, and a
 * posted task finishes the WebKit request. One shared router holds the pool, the counters and the
 * optional watcher.
 */
#include "shell/image_scheme.h"

#include <libsoup/soup.h>

#include <atomic>
#include <ctime>
#include <string>
#include <utility>

#include "render/image_ref.h"
#include "shell/main_thread.h"
#include "shell/scheme_response.h"
#include "shell/task_pool.h"

namespace ptm {

namespace {

// The counters are atomic, so image_route_stats can read them while requests are in progress.
struct ImageRouter {
  TaskPool pool{kImageThreads};
  std::atomic<uint64_t> requests{0};
  std::atomic<uint64_t> answered{0};
  std::atomic<uint64_t> route_ns{0};
  std::atomic<uint64_t> answer_ns{0};
  std::atomic<ImageAnswerWatch> watch{nullptr};
};

ImageRouter& router() {
  // Never destroyed: the pool's last answers may still be on their way when the process ends.
  static ImageRouter* instance = new ImageRouter;
  return *instance;
}

// Joins seconds and nanoseconds into one count: 2 s and 5 ns give 2000000005.
uint64_t thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// Adds the processor time the main thread spends on one step of a request to its total: the time
// the step keeps the main thread from other work, not counting moments it was not running at all.
class MainThreadTimer {
 public:
  explicit MainThreadTimer(std::atomic<uint64_t>& total) : total_(total), start_(thread_cpu_ns()) {}
  ~MainThreadTimer() { total_ += thread_cpu_ns() - start_; }

 private:
  std::atomic<uint64_t>& total_;
  uint64_t start_;
};

// Runs on the main thread, so that pool threads work on owned strings and do not touch the WebKit
// object. A missing method or header set leaves that field at its default.
ImageRequest copy_request(WebKitURISchemeRequest* request) {
  ImageRequest copy;
  if (const char* method = webkit_uri_scheme_request_get_http_method(request)) copy.method = method;
  copy.uri = webkit_uri_scheme_request_get_uri(request);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer out) {
          static_cast<HeaderList*>(out)->emplace_back(name, value);
        },
        &copy.headers);
  }
  return copy;
}

}  // namespace

void route_image_request(WebKitURISchemeRequest* request, gpointer) {
  ImageRouter& r = router();
  MainThreadTimer timer(r.route_ns);
  ++r.requests;
  // Keeps the request alive until the posted answer releases it; the two calls must stay paired.
  g_object_ref(request);
  r.pool.submit([request, copy = copy_request(request)]() mutable {
    ImageResponse response = handle_image_request(copy);
    post_to_main([request, uri = std::move(copy.uri), response = std::move(response)]() mutable {
      MainThreadTimer answer_timer(router().answer_ns);
      // The watcher must run before the finish call, which moves the body out of the response.
      if (ImageAnswerWatch watch = router().watch.load()) watch(uri, response);
      finish_scheme_request(request, response.status, response.headers, std::move(response.body));
      g_object_unref(request);
      ++router().answered;
    });
  });
}

void register_image_scheme(WebKitWebContext* context) {
  // Creates the pool now, before the first request arrives.
  router();
  webkit_web_context_register_uri_scheme(context, std::string(kImageScheme).c_str(), route_image_request, nullptr,
                                         nullptr);
}

void watch_image_answers(ImageAnswerWatch watch) { router().watch.store(watch); }

// Each counter is read separately, so the figures may come from slightly different moments while
// requests are running.
ImageRouteStats image_route_stats() {
  ImageRouter& r = router();
  ImageRouteStats stats;
  stats.threads = r.pool.threads();
  stats.peak_busy = r.pool.peak_busy();
  stats.requests = r.requests;
  stats.answered = r.answered;
  stats.route_ns = r.route_ns;
  stats.answer_ns = r.answer_ns;
  return stats;
}

}  // namespace ptm

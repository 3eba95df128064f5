/*
 * Registers the commands the window tests call and keeps the records they report. Each command has
 * an outer callable that reads the arguments and returns an inner one that does the work. Two
 * pieces of shared state sit behind them, each with its own mutex: the Holds counters, which
 * test_hold waits on and test_release moves, and the two lists of image loads. The lists fill only
 * after watch_image_responses has hooked up the shell's answers and the web view's load signals;
 * test_image_responses then writes them out as JSON.
 */
#include "host_commands.h"

#include <libsoup/soup.h>

#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "commands/driver/test_commands.h"
#include "foundation/json.h"
#include "render/image_ref.h"
#include "shell/image_scheme.h"
#include "views/image_roots.h"

namespace ptm::test {

namespace {

// The mutex guards both numbers. generation goes up by one with each release, and holding counts
// the test_hold bodies that have entered and not yet left.
struct Holds {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t generation = 0;
  size_t holding = 0;
};

Holds& holds() {
  static Holds h;
  return h;
}

struct SeenResponse {
  std::string uri;
  unsigned status;
  HeaderList headers;
};

// Guards both lists below. Entries are only ever appended, so a test reads everything since the
// program started, not just what came after its last question.
std::mutex g_seen_mutex;
std::vector<SeenResponse> g_seen;
std::vector<std::pair<std::string, unsigned>> g_loaded;

// The lock is held for the whole text, so both lists show the same moment. Headers are written as
// [name, value] pairs rather than as an object, which keeps their order and any repeated name.
std::string seen_json() {
  std::lock_guard guard(g_seen_mutex);
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("loaded");
  w.begin_array();
  for (const auto& [uri, status] : g_loaded) {
    w.begin_object();
    w.key("uri");
    w.string(uri);
    w.key("status");
    w.u64(status);
    w.end_object();
  }
  w.end_array();
  w.key("answered");
  w.begin_array();
  for (const SeenResponse& r : g_seen) {
    w.begin_object();
    w.key("uri");
    w.string(r.uri);
    w.key("status");
    w.u64(r.status);
    w.key("headers");
    w.begin_array();
    for (const auto& [name, value] : r.headers) {
      w.begin_array();
      w.string(name);
      w.string(value);
      w.end_array();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

// What the shell handed to the web view for each image request.
void on_image_answer(const std::string& uri, const ImageResponse& response) {
  std::lock_guard guard(g_seen_mutex);
  g_seen.push_back(SeenResponse{uri, response.status, response.headers});
}

// What the web view made of it: its own record keeps the status (and no headers).
void on_resource_finished(WebKitWebResource* resource, gpointer) {
  WebKitURIResponse* response = webkit_web_resource_get_response(resource);
  // A load that ended without a response has no status to keep, so it leaves no entry.
  if (response == nullptr) return;
  std::lock_guard guard(g_seen_mutex);
  g_loaded.emplace_back(webkit_web_resource_get_uri(resource), webkit_uri_response_get_status_code(response));
}

// All the time the main thread has run on a processor, whatever it did: the scheduler's account.
uint64_t main_thread_cpu_ns() {
  // On Linux the main thread's task id equals the process id, so this reads the main thread's
  // account from whichever thread calls it. The first number in schedstat is the time spent
  // running, in nanoseconds; if the file cannot be read the answer is 0.
  std::ifstream in("/proc/self/task/" + std::to_string(getpid()) + "/schedstat");
  uint64_t ns = 0;
  in >> ns;
  return ns;
}

}  // namespace

void add_host_commands(CommandRegistry& registry) {
  add_test_commands(registry);
  registry.add("test_stream", CommandMode::Heavy, [](ArgReader& args) {
    const auto count = args.required<uint32_t>("count");
    const Channel channel = args.channel("onLayer");
    // Count and channel are captured by value, because the work runs after the callback holding
    // the argument reader has returned.
    return [count, channel] {
      for (uint32_t i = 0; i < count; ++i) channel.send("{\"n\":" + std::to_string(i) + "}");
      return count;
    };
  });
  registry.add("test_hold", CommandMode::Heavy, [](ArgReader&) {
    return [] {
      Holds& h = holds();
      std::unique_lock guard(h.mutex);
      // The body remembers the generation it entered with and waits until that changes. One that
      // enters at 3 leaves when a release makes it 4; one that enters after that release waits for
      // 5. A plain flag would need resetting and could let later holds slip through.
      const uint64_t generation = h.generation;
      ++h.holding;
      h.changed.notify_all();
      h.changed.wait(guard, [&] { return h.generation != generation; });
      --h.holding;
      return Status();
    };
  });
  registry.add("test_release", CommandMode::Plain, [](ArgReader&) {
    return [] {
      Holds& h = holds();
      std::lock_guard guard(h.mutex);
      ++h.generation;
      h.changed.notify_all();
      // Read while the lock is still held, so the woken bodies have not yet taken themselves off
      // the count.
      return static_cast<uint64_t>(h.holding);
    };
  });
  registry.add("test_holding", CommandMode::Plain, [](ArgReader&) {
    return [] {
      Holds& h = holds();
      std::lock_guard guard(h.mutex);
      return static_cast<uint64_t>(h.holding);
    };
  });
  registry.add("test_register_image_root", CommandMode::Plain, [](ArgReader& args) {
    const auto path = args.required<std::string>("path");
    return [path] {
      register_image_root(path);
      return image_url(path, "");
    };
  });
  registry.add("test_image_stats", CommandMode::Plain, [](ArgReader&) {
    return [] {
      const ImageRouteStats s = image_route_stats();
      std::string out;
      JsonWriter w(out);
      w.begin_object();
      w.key("threads");
      w.u64(s.threads);
      w.key("peakBusy");
      w.u64(s.peak_busy);
      w.key("requests");
      w.u64(s.requests);
      w.key("answered");
      w.u64(s.answered);
      w.key("routeNs");
      w.u64(s.route_ns);
      w.key("answerNs");
      w.u64(s.answer_ns);
      w.key("mainThreadCpuNs");
      w.u64(main_thread_cpu_ns());
      w.end_object();
      return JsonText{out};
    };
  });
  registry.add("test_image_responses", CommandMode::Plain, [](ArgReader&) { return [] { return JsonText{seen_json()}; }; });
}

void watch_image_responses(WebKitWebView* view) {
  watch_image_answers(on_image_answer);
  g_signal_connect(view, "resource-load-started",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest* request, gpointer) {
                     const char* uri = webkit_uri_request_get_uri(request);
                     // Page, script and style loads are passed over here, so the loaded list holds
                     // image requests only.
                     if (uri == nullptr || !std::string_view(uri).starts_with(kImageUrlPrefix)) return;
                     g_signal_connect(resource, "finished", G_CALLBACK(on_resource_finished), nullptr);
                   }),
                   nullptr);
}

}  // namespace ptm::test

#include "shell/call_log.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace ptm {

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

class CallLog {
 public:
  static CallLog& instance() {
    static CallLog log;
    return log;
  }

  void append(std::string_view text) {
    if (!file_) return;
    std::lock_guard guard(mutex_);
    std::fwrite(text.data(), 1, text.size(), file_.get());
    std::fputc('\n', file_.get());
    // Flushed at once: the test reads the file while the program runs, and may end it by force.
    std::fflush(file_.get());
  }

 private:
  CallLog() {
    const char* path = std::getenv("PENTIMO_TEST_CALL_LOG");
    if (path != nullptr && *path != '\0') file_.reset(std::fopen(path, "a"));
  }

  std::mutex mutex_;
  std::unique_ptr<std::FILE, FileCloser> file_;
};

}  // namespace

void record_page_call(std::string_view text) { CallLog::instance().append(text); }

}  // namespace ptm

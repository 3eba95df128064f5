/*
 * Keeps one process-wide set of folder texts behind a mutex, so registration and lookup may come
 * from different threads.
 */
#include "views/image_roots.h"

#include <mutex>
#include <set>
#include <string>

#include "foundation/core_error.h"
#include "foundation/utf8.h"

namespace ptm {

namespace {

struct ImageRoots {
  std::mutex mutex;
  // The transparent comparison lets a string_view be looked up without building a string.
  std::set<std::string, std::less<>> folders;
};

ImageRoots& image_roots() {
  // Built on first use, which the language makes thread-safe.
  static ImageRoots roots;
  return roots;
}

}  // namespace

void register_image_root(const std::filesystem::path& folder) {
  std::string text = display_path(folder);
  ImageRoots& roots = image_roots();
  std::lock_guard guard(roots.mutex);
  roots.folders.insert(std::move(text));
}

bool is_image_root(std::string_view folder) {
  ImageRoots& roots = image_roots();
  std::lock_guard guard(roots.mutex);
  return roots.folders.contains(folder);
}

}  // namespace ptm

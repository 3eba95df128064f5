/*
 * Passes addresses and files to the desktop without waiting for the program that opens them. An
 * address is checked and launched at once, while a path is checked on a detached thread and then
 * shown from the main thread. If the file manager cannot be reached or answers with an error, the
 * containing folder is launched as a URI instead.
 */
#include "shell/file_opener.h"

#include <filesystem>
#include <memory>
#include <thread>
#include <utility>

#include "records/store_root.h"
#include "shell/app_settings.h"
#include "shell/main_thread.h"

namespace ptm {

namespace {

// No callback is given, so a failed launch is not reported to the caller.
void launch_uri(const char* uri) {
  g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, nullptr, nullptr);
}

void open_folder_of(const std::string& path) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  char* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
  if (uri) launch_uri(uri);
  g_free(uri);
}

void show_in_file_manager(const std::string& path) {
  char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (uri == nullptr) return;
  const char* items[] = {uri, nullptr};
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) {
    open_folder_of(path);
    g_free(uri);
    return;
  }
  // The reply arrives after this function has returned, so the callback gets its own heap copy of
  // the path and frees it through the unique_ptr.
  auto* kept = new std::string(path);
  // A reply that takes longer than 5000 ms counts as an error and leads to the folder fallback.
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", items, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                         +[](GObject* source, GAsyncResult* result, gpointer data) {
                           std::unique_ptr<std::string> path(static_cast<std::string*>(data));
                           GError* error = nullptr;
                           GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                           if (reply) g_variant_unref(reply);
                           if (error) {
                             g_error_free(error);
                             open_folder_of(*path);
                           }
                         },
                         kept);
  g_object_unref(bus);
  g_free(uri);
}

}  // namespace

std::optional<std::string> open_url(GtkWindow*, const std::string& url) {
  if (!is_openable_url(url)) return "only http, https, mailto and tel addresses can be opened";
  launch_uri(url.c_str());
  return std::nullopt;
}

void reveal_item(const std::string& path, std::function<void(std::optional<std::string>)> done) {
  std::thread([path, done = std::move(done)]() mutable {
    // A relative path is refused before is_tracked is called.
    const bool tracked = std::filesystem::path(path).is_absolute() && is_tracked(path);
    post_to_main([path, tracked, done = std::move(done)] {
      if (!tracked) {
        done("not a tracked artwork: " + path);
        return;
      }
      show_in_file_manager(path);
      // Reports that the request was made, not that the file manager answered; a later fallback is
      // not passed on.
      done(std::nullopt);
    });
  }).detach();
}

}  // namespace ptm

#pragma once

// Handing things to the desktop: a web address to the system's handler, a tracked artwork to the
// file manager.

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

namespace ptm {

// Opens an http, https, mailto or tel URL with the system's handler; the error text otherwise.
std::optional<std::string> open_url(GtkWindow* parent, const std::string& url);

// Shows the artwork in the file manager (org.freedesktop.FileManager1 ShowItems), or opens its
// folder when no file manager answers. Only a tracked artwork is shown: the check reads the disk,
// so it runs off the main thread, and `done` gets the error text, if any, on the main thread.
void reveal_item(const std::string& path, std::function<void(std::optional<std::string>)> done);

}  // namespace ptm

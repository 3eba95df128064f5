#pragma once

// Native dialogs for the page: a message box, opening files or choosing a folder, and saving. For
// tests the environment variable PENTIMO_TEST_DIALOGS may hold a JSON array of answers; each
// dialog then takes the next one instead of showing itself (a path text, a list of paths, or
// null for a cancelled dialog; a message box takes any value) and says on standard error which
// dialog it answered.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json_record.h"

namespace ptm {

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot, e.g. "kra"
};

struct FileDialogOptions {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::optional<std::vector<DialogFilter>> filters;
  bool directory = false;  // choose a folder instead of a file
  bool multiple = false;
};

template <>
struct JsonRecord<DialogFilter> {
  static constexpr std::string_view kName = "DialogFilter";
  static constexpr auto kFields = std::make_tuple(json_field("name", &DialogFilter::name),
                                                  json_field("extensions", &DialogFilter::extensions));
};

// The chosen paths; none when the dialog was cancelled.
using DialogPaths = std::optional<std::vector<std::string>>;

void show_message_dialog(GtkWindow* parent, const std::string& title, const std::string& text,
                         std::function<void()> done);
void show_open_dialog(GtkWindow* parent, const FileDialogOptions& options, std::function<void(DialogPaths)> done);
// Asks before replacing an existing file.
void show_save_dialog(GtkWindow* parent, const FileDialogOptions& options,
                      std::function<void(std::optional<std::string>)> done);

// The page's own alert() shows a message box; confirm() and prompt() are not offered and answer
// false and nothing.
void handle_script_dialogs(WebKitWebView* view, GtkWindow* parent);

// A case-insensitive file pattern for an extension: "kra" gives "*.[kK][rR][aA]".
std::string extension_pattern(const std::string& extension);

}  // namespace ptm

#pragma once

// The desktop program from start to end: image URLs on first, then the single-instance check, the
// web view's context with the two schemes and the page's bridge, the window "main" showing the
// page, and the event loop until the window closes.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>

#include "commands/command_frame.h"
#include "shell/page_files.h"

namespace ptm {

// What a host program adds to the shell; `pentimo` itself adds nothing.
struct ShellExtras {
  std::function<void(CommandRegistry&)> add_commands;
  std::function<void(GtkWindow*, WebKitWebView*)> window_created;
};

// Exit status 0 after the window closed or when another instance took over the start; 101 with
// "running the application failed: …" on standard error when the application cannot run.
int run_shell(int argc, char** argv, const PageFiles& page, const ShellExtras& extras = {});

}  // namespace ptm

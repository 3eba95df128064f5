#pragma once

// The shell's own services for the page, on the script-message handler "pentimoShell": native
// dialogs, the window operations and state, opening addresses and revealing artworks. Nothing else
// of the shell is reachable; question and confirmation boxes are not offered.

#include <webkit2/webkit2.h>

#include <string_view>

#include "shell/main_window.h"

namespace ptm {

inline constexpr std::string_view kServiceHandler = "pentimoShell";

class ShellServices {
 public:
  ShellServices(WebKitUserContentManager* manager, MainWindow& window);
  ~ShellServices();
  ShellServices(const ShellServices&) = delete;
  ShellServices& operator=(const ShellServices&) = delete;

 private:
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer self);

  WebKitUserContentManager* manager_;
  MainWindow& window_;
  gulong handler_ = 0;
};

}  // namespace ptm

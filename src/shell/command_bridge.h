#pragma once

// The page's road to the commands: the script-message handler "pentimo" receives each call and
// starts it through the dispatcher without waiting for it; replies and channel messages come back
// to the main thread and into the page.

#include <webkit2/webkit2.h>

#include <string_view>

#include "commands/command_frame.h"
#include "shell/bridge_protocol.h"

namespace ptm {

inline constexpr std::string_view kCommandHandler = "pentimo";

class CommandBridge {
 public:
  // Registers the handler with the content manager, which must outlive the bridge.
  CommandBridge(CommandRegistry registry, WebKitUserContentManager* manager);
  // Waits for every call still running.
  ~CommandBridge();
  CommandBridge(const CommandBridge&) = delete;
  CommandBridge& operator=(const CommandBridge&) = delete;

  // The web view whose page receives the channel messages.
  void attach(WebKitWebView* view) { view_ = view; }

  // Starts one call; false (starting nothing) when the name is no command.
  bool dispatch_ipc_command(BridgeCall call, ReplySink reply, ChannelSink channel);

 private:
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer self);
  void receive(JSCValue* message, WebKitScriptMessageReply* reply);
  void queue_message(uint64_t call, uint32_t channel, std::string message);
  void flush_channels();

  WebKitUserContentManager* manager_;
  WebKitWebView* view_ = nullptr;
  gulong handler_ = 0;
  ChannelQueue channels_;
  CommandDispatcher dispatcher_;  // last: destroyed first, while the queue is still there
};

}  // namespace ptm

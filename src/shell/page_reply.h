#pragma once

// The reply handle of one message the page posted, kept until the answer is ready. The answer may
// be formed on any thread; it is handed to the web view on the main thread.

#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>

#include "shell/bridge_protocol.h"

namespace ptm {

class PageReply {
 public:
  // Main thread: holds the reply and the script context of the message's value.
  PageReply(WebKitScriptMessageReply* reply, JSCValue* message);
  // A handle never answered still lets the page's promise go (with an error) on the main thread.
  ~PageReply();
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;

  // Any thread; only the first answer counts. `value` is the JSON text the page parses; `error`
  // rejects the page's promise with an Error whose message is the text.
  void answer(std::string value);
  void fail(std::string error);

 private:
  void settle(std::string text, bool ok);

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool settled_ = false;
};

// The call a message of the view's page carries; none, with the reply failed, when the page is not
// on the app's origin or the message is not a call in JSON text.
std::optional<BridgeCall> read_page_call(WebKitWebView* view, JSCValue* message, PageReply& reply);

}  // namespace ptm

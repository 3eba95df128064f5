/*
 * Carries the outcome of a page call back to the promise waiting in the page. The constructor
 * takes a reference on the reply and one on the script context; settle passes both into a closure
 * for the main thread, where hand_over replies and drops them. read_page_call checks a message
 * before it becomes a BridgeCall, and has already failed the reply when it returns none.
 */
#include "shell/page_reply.h"

#include <utility>

#include "shell/app_settings.h"
#include "shell/call_log.h"
#include "shell/main_thread.h"

namespace ptm {

namespace {

void hand_over(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text, bool ok) {
  if (ok) {
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(reply, text.c_str());
  }
  webkit_script_message_reply_unref(reply);
  g_object_unref(context);
}

}  // namespace

PageReply::PageReply(WebKitScriptMessageReply* reply, JSCValue* message)
    : reply_(webkit_script_message_reply_ref(reply)),
      context_(static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(message)))) {}

PageReply::~PageReply() {
  if (!settled_) settle("the shell dropped this call", false);
}

void PageReply::answer(std::string value) { settle(std::move(value), true); }

void PageReply::fail(std::string error) { settle(std::move(error), false); }

void PageReply::settle(std::string text, bool ok) {
  if (std::exchange(settled_, true)) return;
  // Captures the pointers and the text rather than `this`, since the PageReply may be gone before
  // the closure runs.
  post_to_main([reply = reply_, context = context_, text = std::move(text), ok] { hand_over(reply, context, text, ok); });
}

std::optional<BridgeCall> read_page_call(WebKitWebView* view, JSCValue* message, PageReply& reply) {
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  if (uri == nullptr || !is_app_uri(uri)) {
    reply.fail("bad request: the page is not the application's own");
    return std::nullopt;
  }
  if (!jsc_value_is_string(message)) {
    reply.fail("bad request: a call is posted as JSON text");
    return std::nullopt;
  }
  char* text = jsc_value_to_string(message);
  record_page_call(text);
  BridgeCall call;
  auto bad = parse_bridge_call(text, call);
  // Freed before the outcome is looked at, so neither `call` nor `bad` may point into the text.
  g_free(text);
  if (bad) {
    reply.fail(*bad);
    return std::nullopt;
  }
  return call;
}

}  // namespace ptm

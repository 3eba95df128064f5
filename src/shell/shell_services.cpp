/*
 * Serves the page's calls for dialogs, window operations and the opener. A posted message arrives
 * in on_message, which wraps its reply in a shared PageReply, has read_page_call check it and
 * passes the call to serve. There the command name picks a branch that reads its arguments, then
 * either answers at once or gives the shared reply to a callback that answers later. If such a
 * callback is destroyed without running, the last PageReply reference goes with it and its
 * destructor fails the call.
 */
#include "shell/shell_services.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "commands/command_args.h"
#include "foundation/json.h"
#include "shell/app_settings.h"
#include "shell/bridge_protocol.h"
#include "shell/dialogs.h"
#include "shell/file_opener.h"
#include "shell/page_reply.h"

namespace ptm {

namespace {

std::string json_text(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

// Shapes a dialog's result by what the page asked for, not by how many paths came back: one chosen
// file /a gives "/a" for a single choice but ["/a"] with `multiple`. A missing or empty list gives
// null in both cases.
std::string paths_json(const DialogPaths& paths, bool multiple) {
  if (!paths || paths->empty()) return "null";
  if (!multiple) return json_text(paths->front());
  std::string out = "[";
  for (size_t i = 0; i < paths->size(); ++i) {
    if (i) out += ',';
    append_json_string(out, (*paths)[i]);
  }
  return out + "]";
}

// Reads the options every file dialog shares; the first bad one is the reply.
FileDialogOptions read_dialog_options(ArgReader& args) {
  // A bad option does not stop the reads after it, so the caller must check args.failed() before
  // it uses the result.
  FileDialogOptions options;
  options.title = args.optional<std::string>("title");
  options.default_path = args.optional<std::string>("defaultPath");
  options.filters = args.optional<std::vector<DialogFilter>>("filters");
  options.directory = args.flag("directory");
  options.multiple = args.flag("multiple");
  return options;
}

void serve(MainWindow& window, BridgeCall call, const std::shared_ptr<PageReply>& reply) {
  const std::string& op = call.command;
  ArgReader args(op, call.args);
  // Holds `reply` by reference, so it may only be called before serve returns. Callbacks that can
  // run later copy the shared pointer instead.
  auto done = [&reply](std::optional<std::string> error) {
    if (error) reply->fail(*error);
    else reply->answer("null");
  };
  if (op == "dialog.message") {
    const auto text = args.required<std::string>("text");
    const auto title = args.optional<std::string>("title");
    if (args.failed()) return reply->fail(args.error());
    return show_message_dialog(window.window(), title.value_or(std::string(kProductName)), text,
                               [reply] { reply->answer("null"); });
  }
  if (op == "dialog.open" || op == "dialog.save") {
    const FileDialogOptions options = read_dialog_options(args);
    if (args.failed()) return reply->fail(args.error());
    if (op == "dialog.save")
      return show_save_dialog(window.window(), options, [reply](std::optional<std::string> path) {
        reply->answer(path ? json_text(*path) : "null");
      });
    // `options` ends with this call, so the one flag the callback needs is copied into it.
    return show_open_dialog(window.window(), options, [reply, multiple = options.multiple](DialogPaths paths) {
      reply->answer(paths_json(paths, multiple));
    });
  }
  if (op == "window.minimize") return window.minimize(), done(std::nullopt);
  if (op == "window.toggleMaximize") return window.toggle_maximize(), done(std::nullopt);
  // Answers first and closes second, the reverse of the operations above, so that the reply is
  // already posted when the window goes.
  if (op == "window.close") return done(std::nullopt), window.close();
  if (op == "window.setDecorations") {
    const bool on = args.required<bool>("decorations");
    if (args.failed()) return reply->fail(args.error());
    return window.set_decorations(on), done(std::nullopt);
  }
  if (op == "window.startDragging")
    return done(window.start_dragging() ? std::nullopt : std::optional<std::string>("no button is pressed"));
  if (op == "window.state") return reply->answer(window.state_json());
  if (op == "opener.openUrl") {
    const auto url = args.required<std::string>("url");
    if (args.failed()) return reply->fail(args.error());
    return done(open_url(window.window(), url));
  }
  if (op == "opener.revealItem") {
    const auto path = args.required<std::string>("path");
    if (args.failed()) return reply->fail(args.error());
    return reveal_item(path, [reply](std::optional<std::string> error) {
      if (error) reply->fail(*error);
      else reply->answer("null");
    });
  }
  reply->fail("the shell offers no service " + op);
}

}  // namespace

ShellServices::ShellServices(WebKitUserContentManager* manager, MainWindow& window)
    : manager_(manager), window_(window) {
  const std::string name(kServiceHandler);
  // The null world name registers the handler in the page's default script world.
  webkit_user_content_manager_register_script_message_handler_with_reply(manager_, name.c_str(), nullptr);
  // The signal detail limits this connection to messages posted to kServiceHandler. `this` travels
  // as a raw pointer, so the destructor has to disconnect, and the manager, on which no reference
  // is taken, must outlive this object.
  handler_ = g_signal_connect(manager_, ("script-message-with-reply-received::" + name).c_str(),
                              G_CALLBACK(on_message), this);
}

ShellServices::~ShellServices() { g_signal_handler_disconnect(manager_, handler_); }

gboolean ShellServices::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                   gpointer self) {
  auto& services = *static_cast<ShellServices*>(self);
  auto handle = std::make_shared<PageReply>(reply, message);
  if (auto call = read_page_call(services.window_.view(), message, *handle)) serve(services.window_, std::move(*call), handle);
  // Tells WebKit the reply is taken care of, even when the answer comes later.
  return TRUE;
}

}  // namespace ptm

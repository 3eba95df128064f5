#include "shell/command_bridge.h"

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "shell/main_thread.h"
#include "shell/page_reply.h"

namespace ptm {

namespace {

// Big enough to carry hundreds of layer records per turn of the main loop, small enough that a
// flood of them never holds it up for long.
constexpr size_t kChannelBatchBytes = 1 << 20;

}  // namespace

CommandBridge::CommandBridge(CommandRegistry registry, WebKitUserContentManager* manager)
    : manager_(manager), dispatcher_(std::move(registry), process_heavy_gate()) {
  const std::string name(kCommandHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager_, name.c_str(), nullptr);
  handler_ = g_signal_connect(manager_, ("script-message-with-reply-received::" + name).c_str(),
                              G_CALLBACK(on_message), this);
}

CommandBridge::~CommandBridge() {
  g_signal_handler_disconnect(manager_, handler_);
  dispatcher_.wait_idle();
}

gboolean CommandBridge::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                   gpointer self) {
  static_cast<CommandBridge*>(self)->receive(message, reply);
  return TRUE;
}

void CommandBridge::receive(JSCValue* message, WebKitScriptMessageReply* reply) {
  auto handle = std::make_shared<PageReply>(reply, message);
  auto call = read_page_call(view_, message, *handle);
  if (!call) return;
  const std::string name = call->command;
  const uint64_t id = call->id;
  auto sent = std::make_shared<std::atomic<uint64_t>>(0);
  ReplySink on_reply = [handle, sent](CommandResult r) { handle->answer(bridge_reply_json(r, sent->load())); };
  ChannelSink on_channel = [this, id, sent](uint32_t channel, std::string text) {
    sent->fetch_add(1);
    queue_message(id, channel, std::move(text));
  };
  if (!dispatch_ipc_command(std::move(*call), std::move(on_reply), std::move(on_channel)))
    handle->fail(command_not_found_text(name));
}

bool CommandBridge::dispatch_ipc_command(BridgeCall call, ReplySink reply, ChannelSink channel) {
  return dispatcher_.dispatch(call.command, std::move(call.args), std::move(reply), std::move(channel));
}

void CommandBridge::queue_message(uint64_t call, uint32_t channel, std::string message) {
  if (channels_.push(call, channel, std::move(message))) post_to_main([this] { flush_channels(); });
}

void CommandBridge::flush_channels() {
  ChannelQueue::Batch batch = channels_.take(kChannelBatchBytes);
  if (batch.script.empty()) return;  // the queue is idle again
  if (view_ != nullptr)
    webkit_web_view_evaluate_javascript(view_, batch.script.data(), static_cast<gssize>(batch.script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  // One batch per turn; the next turn takes the rest, or finds the queue empty and idles it.
  post_to_main([this] { flush_channels(); });
}

}  // namespace ptm

/*
 * Builds the JavaScript that gives the page its bridge, as one text made of generated constants
 * followed by a fixed body. A call goes out as JSON through one of two message handlers, one for
 * commands and one for the shell's own services. A command's promise is held back until its reply
 * and its channel messages have both arrived, while a service's promise follows its reply alone.
 * The native side must evaluate batches under the same delivery name and read the same channel
 * prefix, so both are written in from the shared C++ constants.
 */
#include "shell/bridge_script.h"

#include <string_view>

#include "commands/command_args.h"
#include "foundation/json.h"
#include "shell/app_settings.h"
#include "shell/bridge_protocol.h"

namespace ptm {

namespace {

// Does nothing in a subframe, without both handlers, or when the bridge exists already. While a
// call is turned into JSON, `naming` points at its set, so each channel's toJSON() records its id
// there; a channel used twice in one call counts once. The call is entered in `calls` before
// posting, so early messages are counted: with 2 received and a reply saying 3 were sent, the
// promise waits for one more. A channel is dropped when the last call naming it ends, and naming
// it again restores it. A throwing onmessage is rethrown from a timer, so the rest of the batch is
// still delivered.
constexpr std::string_view kBody = R"JS(
  const messages = window.webkit && window.webkit.messageHandlers;
  const commands = messages && messages.pentimo;
  const services = messages && messages.pentimoShell;
  if (window.top !== window || !commands || !services || "__PENTIMO__" in window) return;

  const channels = new Map();  // channel id -> Channel, while a call that names it is in flight
  const uses = new Map();      // channel id -> number of calls in flight that name it
  const calls = new Map();     // call id -> {received, expected, wake}
  let nextChannel = 1;
  let nextCall = 1;
  let naming = null;           // the channel ids of the call being written

  const plainText = (e) => (e !== null && typeof e === "object" && "message" in e) ? String(e.message) : String(e);

  class Channel {
    #id = nextChannel++;
    constructor(onmessage) { this.onmessage = typeof onmessage === "function" ? onmessage : null; }
    get id() { return this.#id; }
    toJSON() {
      if (naming) naming.add(this.#id);
      channels.set(this.#id, this);
      return CHANNEL_PREFIX + this.#id;
    }
  }

  function deliver(batch) {
    for (const [call, id, message] of batch) {
      const channel = channels.get(id);
      if (channel && channel.onmessage) {
        try { channel.onmessage(message); } catch (e) { setTimeout(() => { throw e; }); }
      }
      const state = calls.get(call);
      if (!state) continue;
      state.received += 1;
      if (state.wake && state.received >= state.expected) {
        const wake = state.wake;
        state.wake = null;
        wake();
      }
    }
  }

  function allDelivered(state, expected) {
    if (state.received >= expected) return Promise.resolve();
    return new Promise((resolve) => { state.expected = expected; state.wake = resolve; });
  }

  function invoke(name, args) {
    const id = nextCall++;
    const named = new Set();
    let text;
    naming = named;
    try {
      const call = { id, command: String(name) };
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) call.bytes = true;
      else call.args = args === undefined || args === null ? {} : args;
      text = JSON.stringify(call);
    } catch (e) {
      return Promise.reject(plainText(e));
    } finally {
      naming = null;
    }
    for (const c of named) uses.set(c, (uses.get(c) || 0) + 1);
    const state = { received: 0, expected: 0, wake: null };
    calls.set(id, state);
    const done = () => {
      calls.delete(id);
      for (const c of named) {
        const left = uses.get(c) - 1;
        if (left > 0) uses.set(c, left);
        else { uses.delete(c); channels.delete(c); }
      }
    };
    return commands.postMessage(text).then(
      (replyText) => {
        const reply = JSON.parse(replyText);
        return allDelivered(state, reply.sent).then(() => {
          done();
          if ("error" in reply) throw reply.error;
          return reply.ok;
        });
      },
      (e) => { done(); throw plainText(e); });
  }

  let nextService = 1;
  const service = (command, args) =>
    services.postMessage(JSON.stringify({ id: nextService++, command, args: args || {} }))
      .then((replyText) => JSON.parse(replyText), (e) => { throw plainText(e); });

  const freeze = Object.freeze;
  const bridge = freeze({
    invoke,
    channel: (onmessage) => new Channel(onmessage),
    dialog: freeze({
      message: (text, options) => service("dialog.message", { ...(options || {}), text: String(text) }),
      open: (options) => service("dialog.open", options),
      save: (options) => service("dialog.save", options),
    }),
    window: freeze({
      minimize: () => service("window.minimize"),
      toggleMaximize: () => service("window.toggleMaximize"),
      close: () => service("window.close"),
      setDecorations: (decorations) => service("window.setDecorations", { decorations: !!decorations }),
      startDragging: () => service("window.startDragging"),
      state: () => service("window.state"),
    }),
    reveal: (path) => service("opener.revealItem", { path: String(path) }),
    openUrl: (url) => service("opener.openUrl", { url: String(url) }),
    app: APP,
  });
  const fixed = { enumerable: false, configurable: false, writable: false };
  Object.defineProperty(window, "__PENTIMO__", { ...fixed, value: bridge });
  Object.defineProperty(window, DELIVER, { ...fixed, value: deliver });

  const OPENABLE = ["http:", "https:", "mailto:", "tel:"];
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.target instanceof Element ? event.target.closest("a[href]") : null;
    if (!link || !(link.target === "_blank" || event.ctrlKey || event.shiftKey)) return;
    let url;
    try { url = new URL(link.href, document.baseURI); } catch { return; }
    if (!OPENABLE.includes(url.protocol)) return;
    event.preventDefault();
    service("opener.openUrl", { url: url.href }).catch(() => {});
  });
)JS";

// Writes one line of script, for example `const DELIVER = "__PENTIMO_DELIVER__";`. The value is
// quoted and escaped as a JSON string, which is also a JavaScript string literal; the name goes in
// as it stands and must be a valid identifier.
void add_constant(std::string& out, std::string_view name, std::string_view value) {
  out += "  const ";
  out += name;
  out += " = ";
  append_json_string(out, value);
  out += ";\n";
}

}  // namespace

std::string bridge_script(bool blur) {
  // The function wrapper keeps the constants and the body's helpers out of the page's global
  // scope, and it is what lets the body leave early with `return`.
  std::string script = "(() => {\n  \"use strict\";\n";
  // The names CHANNEL_PREFIX, DELIVER and APP are used by the body, so a rename here has to be
  // made there too.
  add_constant(script, "CHANNEL_PREFIX", kChannelPrefix);
  add_constant(script, "DELIVER", kDeliverFunction);
  // Frozen separately, since freezing the bridge object does not reach into the objects it holds.
  script += "  const APP = Object.freeze({ name: ";
  append_json_string(script, kProductName);
  script += ", version: ";
  append_json_string(script, kProductVersion);
  script += ", identifier: ";
  append_json_string(script, kApplicationId);
  // Written as a bare true or false, so the page gets a boolean; the quoted text "false" would
  // count as true.
  script += blur ? ", blur: true" : ", blur: false";
  script += " });\n";
  // Must follow the constants: the body reads DELIVER while it runs, and a `const` read before its
  // declaration throws.
  script += kBody;
  script += "})();\n";
  return script;
}

}  // namespace ptm

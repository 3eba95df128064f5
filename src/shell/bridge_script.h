#pragma once

#include <string>

namespace ptm {

// The script the shell puts into the page, top frame and app origin only, before any of the
// page's own scripts run. It defines the page's bridge, `window.__PENTIMO__`:
//
//   invoke(name, args)      -> Promise: the command's value, or rejected with its error text
//                              (a plain string). args: an object (default {}), or an ArrayBuffer
//                              or typed array for a raw payload. Settles only after every channel
//                              message the call sent has been delivered.
//   channel(onmessage)      -> {id, toJSON()}: a channel to pass among a call's args (toJSON() gives
//                              "__CHANNEL__:" + id); onmessage(value) receives each parsed JSON
//                              message, in the order sent.
//   dialog.message(text, {title})                       -> Promise<null>, when dismissed
//   dialog.open({title, defaultPath, filters, directory, multiple})
//                                                       -> Promise<path | [paths] | null>
//   dialog.save({title, defaultPath, filters})          -> Promise<path | null>
//        filters: [{name, extensions: ["kra", ...]}]
//   window.minimize(), .toggleMaximize(), .close(), .setDecorations(bool), .startDragging(),
//   window.state()                                      -> Promise<{title, width, height, ...}>
//   openUrl(url)            http, https, mailto and tel only
//   reveal(path)            shows a tracked artwork in the file manager
//   app: {name, version, identifier, blur}
//        blur: whether the web view draws backdrop blur; without a GPU it draws none, and
//        see-through surfaces would show what lies behind them sharp
//
// It also hands links that would open a new window (target _blank, or Ctrl or Shift held) with an
// http, https, mailto or tel address to the system's handler.
std::string bridge_script(bool blur);

}  // namespace ptm

// The page bridge as the browser test host gives it: the same object the desktop shell puts on the
// window, carried over a WebSocket to the host, which hands each command to the real command layer.
(function () {
  "use strict";
  var scheme = location.protocol === "https:" ? "wss://" : "ws://";
  var socket = new WebSocket(scheme + location.host + "/__host/ws");
  var open = false;
  var waiting = [];
  var pending = {};
  var listeners = {};
  var nextId = 1;
  var nextChannel = 1;

  socket.onopen = function () {
    open = true;
    waiting.forEach(function (text) { socket.send(text); });
    waiting = [];
  };
  socket.onmessage = function (event) {
    var m = JSON.parse(event.data);
    if (m.type === "channel") {
      var listener = listeners[m.channel];
      if (listener) listener(m.message);
      return;
    }
    var call = pending[m.id];
    if (!call) return;
    delete pending[m.id];
    if (Object.prototype.hasOwnProperty.call(m, "error")) call.reject(m.error);
    else call.resolve(m.ok);
  };
  socket.onclose = function () {
    Object.keys(pending).forEach(function (id) { pending[id].reject("the test host closed the connection"); });
    pending = {};
  };

  function send(message) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending[id] = { resolve: resolve, reject: reject };
      message.id = id;
      var text = JSON.stringify(message);
      if (open) socket.send(text);
      else waiting.push(text);
    });
  }
  function windowOp(op) {
    return function (value) { return send({ type: "window", op: op, value: value }); };
  }

  window.__PENTIMO__ = {
    invoke: function (command, args) {
      return send({ type: "invoke", command: command, args: args === undefined ? {} : args });
    },
    channel: function (onMessage) {
      var id = nextChannel++;
      listeners[id] = onMessage;
      return { id: id, toJSON: function () { return "__CHANNEL__:" + id; } };
    },
    dialog: {
      open: function (options) { return send({ type: "dialog", kind: "open", options: options || {} }); },
      save: function (options) { return send({ type: "dialog", kind: "save", options: options || {} }); },
      message: function (text, options) { return send({ type: "dialog", kind: "message", text: text, options: options || {} }); },
    },
    window: {
      minimize: windowOp("minimize"),
      toggleMaximize: windowOp("toggleMaximize"),
      close: windowOp("close"),
      setDecorations: windowOp("setDecorations"),
      startDragging: windowOp("startDragging"),
    },
    reveal: function (path) { return send({ type: "reveal", path: path }); },
    openUrl: function (url) { return send({ type: "openUrl", url: url }); },
  };
})();

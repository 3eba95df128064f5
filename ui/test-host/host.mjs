// The browser test host: serves the built page and gives it the page bridge over a WebSocket,
// forwarding every command and channel message to the real command driver (one driver process per
// host, working on whatever artworks the tests copied into their temporary folders). Dialog answers
// come from the host's queue. Without a driver it serves the page bare, as a plain browser sees it.

import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { readFileSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { extname, join, normalize, resolve, sep } from "node:path";
import { createInterface } from "node:readline";
import { WebSocketServer } from "ws";

const SHIM = readFileSync(new URL("./bridge-shim.js", import.meta.url), "utf8");
const CHANNEL_PREFIX = "__CHANNEL__:";

const MIME = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
  ".png": "image/png",
  ".json": "application/json",
};

/** The sha256 source expressions of every inline script in the page, as a CSP allows them. */
export function inline_script_hashes(html) {
  const hashes = [];
  for (const m of html.matchAll(/<script(?![^>]*\bsrc=)[^>]*>([\s\S]*?)<\/script>/g)) {
    hashes.push(`'sha256-${createHash("sha256").update(m[1], "utf8").digest("base64")}'`);
  }
  return hashes;
}

/** The command driver as a child process: requests in, replies and channel messages out. */
class Driver {
  constructor(program, env) {
    this.child = spawn(program, [], { env, stdio: ["pipe", "pipe", "inherit"] });
    this.nextId = 1;
    this.replies = new Map();
    this.channels = new Map();
    this.exited = new Promise((done) => this.child.on("exit", done));
    createInterface({ input: this.child.stdout }).on("line", (line) => this.#receive(line));
  }

  #receive(line) {
    const m = JSON.parse(line);
    if (Object.prototype.hasOwnProperty.call(m, "channel")) {
      this.channels.get(m.channel)?.(m.message);
      return;
    }
    const reply = this.replies.get(m.id);
    if (!reply) return;
    this.replies.delete(m.id);
    reply(m);
  }

  /** Sends one call; `onChannel` gets (driver channel id, message) for its channels. */
  call(command, args, channels, onChannel) {
    const id = this.nextId++;
    for (const channel of channels) this.channels.set(channel, (message) => onChannel(channel, message));
    return new Promise((done) => {
      this.replies.set(id, (m) => {
        for (const channel of channels) this.channels.delete(channel);
        done(m);
      });
      this.child.stdin.write(JSON.stringify({ id, command, args }) + "\n");
    });
  }

  async close() {
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill("SIGKILL"), 10000);
    await this.exited;
    clearTimeout(timer);
  }
}

/**
 * Starts a host. Options: `dist` (the built page), `driver` (the driver program; none serves the
 * page without a bridge), `env` (the driver's environment), `port` (0 picks one).
 * Answers { url, calls, dialogs, windowCalls, answerDialog(value), hold(command), close() }. Each of
 * `calls` holds the command, its arguments, and when (performance.now()) it came in and was answered.
 * `hold(command)` keeps every later call of that command from reaching the driver until the
 * function it answers is called, so a test can look at the page while the command is under way.
 */
export async function startHost({ dist, driver = null, env = process.env, port = 0 }) {
  const root = resolve(dist);
  const indexHtml = readFileSync(join(root, "index.html"), "utf8");
  const page = driver ? indexHtml.replace("<head>", '<head>\n    <script src="/__host/bridge.js"></script>') : indexHtml;
  const hashes = inline_script_hashes(indexHtml);

  const host = {
    url: "",
    calls: [],
    dialogs: [],
    windowCalls: [],
    dialogAnswers: [],
    connections: 0,
    answerDialog(value) {
      this.dialogAnswers.push(value);
    },
    holds: new Map(),
    hold(command) {
      let release;
      const held = new Promise((done) => (release = done));
      this.holds.set(command, held);
      return () => {
        if (this.holds.get(command) === held) this.holds.delete(command);
        release();
      };
    },
  };
  const program = driver ? new Driver(driver, env) : null;

  const server = createServer((req, res) => {
    const url = new URL(req.url ?? "/", "http://host");
    const csp = [
      "default-src 'self'",
      `script-src 'self' ${hashes.join(" ")}`,
      "style-src 'self' 'unsafe-inline'",
      "img-src 'self' data: ptmimg:",
      `connect-src 'self' ws://${req.headers.host}`,
      "font-src 'self'",
      "object-src 'none'",
      "base-uri 'none'",
      "form-action 'none'",
    ].join("; ");
    if (url.pathname === "/__host/bridge.js" && program) {
      res.writeHead(200, { "content-type": MIME[".js"], "cache-control": "no-store" });
      res.end(SHIM);
      return;
    }
    if (url.pathname === "/" || url.pathname === "/index.html") {
      res.writeHead(200, { "content-type": MIME[".html"], "content-security-policy": csp, "cache-control": "no-store" });
      res.end(page);
      return;
    }
    // Only files inside the page's folder, by their normalised path.
    const file = resolve(root, "." + normalize(decodeURIComponent(url.pathname)));
    let ok = file.startsWith(root + sep);
    try {
      ok = ok && statSync(file).isFile();
    } catch {
      ok = false;
    }
    if (!ok) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": MIME[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });

  let nextChannel = 1;
  if (program) {
    const sockets = new WebSocketServer({ server, path: "/__host/ws" });
    sockets.on("connection", (socket) => {
      host.connections++;
      const send = (m) => socket.readyState === socket.OPEN && socket.send(JSON.stringify(m));
      socket.on("message", async (data) => {
        const m = JSON.parse(String(data));
        const reply = (value) => send({ type: "reply", id: m.id, ...value });
        if (m.type === "invoke") {
          const call = { command: m.command, args: m.args, at: performance.now(), doneAt: null };
          host.calls.push(call);
          const held = host.holds.get(m.command);
          if (held) await held;
          // The page numbers its channels per page; the driver sees host-wide numbers.
          const mapping = new Map();
          const args = JSON.parse(JSON.stringify(m.args), (_key, value) => {
            if (typeof value === "string" && value.startsWith(CHANNEL_PREFIX)) {
              const pageChannel = Number(value.slice(CHANNEL_PREFIX.length));
              if (Number.isInteger(pageChannel) && pageChannel > 0) {
                const id = nextChannel++;
                mapping.set(id, pageChannel);
                return CHANNEL_PREFIX + id;
              }
            }
            return value;
          });
          const answer = await program.call(m.command, args, [...mapping.keys()], (id, message) =>
            send({ type: "channel", channel: mapping.get(id), message }),
          );
          call.doneAt = performance.now();
          reply(Object.prototype.hasOwnProperty.call(answer, "error") ? { error: answer.error } : { ok: answer.ok });
        } else if (m.type === "dialog") {
          host.dialogs.push({ kind: m.kind, options: m.options, text: m.text });
          reply({ ok: m.kind === "message" ? null : (host.dialogAnswers.shift() ?? null) });
        } else if (m.type === "window") {
          host.windowCalls.push({ op: m.op, value: m.value });
          reply({ ok: null });
        } else if (m.type === "reveal" || m.type === "openUrl") {
          host.windowCalls.push({ op: m.type, value: m.path ?? m.url });
          reply({ ok: null });
        } else {
          reply({ error: `unknown bridge message ${m.type}` });
        }
      });
    });
  }

  await new Promise((done) => server.listen(port, "127.0.0.1", done));
  host.url = `http://127.0.0.1:${server.address().port}/`;
  host.close = async () => {
    server.closeAllConnections?.();
    await new Promise((done) => server.close(done));
    if (program) await program.close();
  };
  return host;
}

// Starts the desktop program under WebKit's WebDriver, each start with a session bus, a data folder
// and a runtime folder of its own, and drives its page.

import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, utimesSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { Builder, By, Capabilities } from "selenium-webdriver";

export const HOST = process.env.PENTIMO_HOST;
export const PENTIMO = process.env.PENTIMO;
export const TEST_X = process.env.PTM_TEST_X;
export const FIXTURES = process.env.PTM_FIXTURES;
// Whether the page has booted: loaded, with the bridge and the page's root element.
export const pageReady = "return document.readyState === 'complete' && !!window.__PENTIMO__ && !!document.getElementById('root')";
export const OUT = path.join(process.env.PTM_BINARY_DIR ?? tmpdir(), "window-tests");
mkdirSync(OUT, { recursive: true });

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Resolves with the first line the child writes that matches, or rejects when it ends first.
function lineFrom(child, stream, pattern, timeoutMs = 20000) {
  return new Promise((resolve, reject) => {
    let seen = "";
    const timer = setTimeout(() => reject(new Error(`no line matching ${pattern} within ${timeoutMs} ms: ${seen}`)), timeoutMs);
    stream.on("data", (chunk) => {
      seen += chunk;
      for (const line of seen.split("\n")) {
        if (pattern.test(line)) {
          clearTimeout(timer);
          resolve(line);
        }
      }
    });
    child.once("exit", () => { clearTimeout(timer); reject(new Error(`ended before ${pattern}: ${seen}`)); });
  });
}

function within(promise, ms, why) {
  let timer;
  const timeout = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(why())), ms); });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// The processes a process has started (the program WebDriver launched).
function childrenOf(pid) {
  const out = [];
  try {
    for (const task of readdirSync(`/proc/${pid}/task`)) {
      const list = readFileSync(`/proc/${pid}/task/${task}/children`, "utf8").trim();
      if (list) out.push(...list.split(/\s+/).map(Number));
    }
  } catch {}
  return out;
}

// Running, or at least not yet ended: a process that has ended but is not reaped yet counts as ended.
function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2, stat.lastIndexOf(")") + 3) !== "Z";
  } catch {
    return false;
  }
}

// A session bus of its own, so that starts of different tests never meet.
export async function startSessionBus() {
  const bus = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1"], { stdio: ["ignore", "pipe", "pipe"] });
  const address = (await lineFrom(bus, bus.stdout, /^unix:/)).trim();
  return { address, stop: () => bus.kill() };
}

// The environment of one user of the program: folders in a temporary place, a session bus (or,
// with bus: false, an address where there is none).
export async function makeUser({ bus = true } = {}) {
  const root = mkdtempSync(path.join(tmpdir(), "pentimo-window-"));
  const runtime = path.join(root, "runtime");
  mkdirSync(runtime, { mode: 0o700 });
  const session = bus ? await startSessionBus() : null;
  const env = {
    ...process.env,
    HOME: path.join(root, "home"),
    XDG_DATA_HOME: path.join(root, "data"),
    XDG_RUNTIME_DIR: runtime,
    DBUS_SESSION_BUS_ADDRESS: session ? session.address : `unix:path=${path.join(root, "no-bus")}`,
    NO_AT_BRIDGE: "1",
  };
  delete env.LOCALAPPDATA;
  return {
    root,
    env,
    cleanup() {
      session?.stop();
      // The web view's helper processes may still be writing their data as the program ends.
      rmSync(root, { recursive: true, force: true, maxRetries: 10 });
    },
  };
}

// The program started by WebDriver; `app.driver` is the selenium driver of its window.
export async function startApp(user, { binary = HOST, extraEnv = {}, ready = "return document.documentElement.dataset.bridge" } = {}) {
  const port = await freePort();
  const env = { ...user.env, ...extraEnv };
  const webdriver = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: ["ignore", "pipe", "pipe"] });
  let log = "";
  webdriver.stdout.on("data", (c) => { log += c; });
  webdriver.stderr.on("data", (c) => { log += c; });
  for (let i = 0; i < 100; ++i) {
    try {
      const status = await fetch(`http://127.0.0.1:${port}/status`);
      if (status.ok) break;
    } catch {}
    await sleep(50);
  }
  const capabilities = new Capabilities();
  capabilities.setBrowserName("pentimo");
  capabilities.set("webkitgtk:browserOptions", { binary, args: ["--automation"] });
  const driver = await within(
    new Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities(capabilities).build(), 60000,
    () => `no WebDriver session: ${log}`);
  const programs = childrenOf(webdriver.pid);
  await driver.manage().setTimeouts({ script: 60000 });
  const app = {
    driver,
    log: () => log,
    // The page's bridge: {ok: value} or {error: text, type: typeof the rejection}.
    invoke: (command, args) =>
      driver.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         window.__PENTIMO__.invoke(arguments[0], arguments[1]).then(
           (ok) => done({ ok }), (error) => done({ error, type: typeof error }));`,
        command, args),
    // Runs an async function body in the page; `done(value)` ends it.
    run: (body, ...args) => driver.executeAsyncScript(`const done = arguments[arguments.length - 1];\n${body}`, ...args),
    async booted() {
      for (let i = 0; i < 200; ++i) {
        if (await driver.executeScript(ready)) return;
        await sleep(50);
      }
      throw new Error("the page did not boot");
    },
    // Ends the session and waits until the program has ended too, so that a next start is a first one.
    async quit() {
      try { await within(driver.quit(), 20000, () => "the session did not end"); } catch {}
      for (let i = 0; i < 200 && programs.some(alive); ++i) await sleep(50);
      for (const pid of programs.filter(alive)) process.kill(pid, "SIGKILL");
      webdriver.kill();
      await new Promise((resolve) => (webdriver.exitCode !== null ? resolve() : webdriver.once("exit", resolve)));
    },
  };
  await app.booted();
  return app;
}

// A plain start of a program, as a person or a launcher would make it.
export function startPlain(user, binary, args = [], extraEnv = {}) {
  return spawn(binary, args, { env: { ...user.env, ...extraEnv }, stdio: ["ignore", "pipe", "pipe"] });
}

export function exitOf(child, timeoutMs = 20000) {
  return new Promise((resolve, reject) => {
    let out = "";
    child.stdout?.on("data", (c) => { out += c; });
    child.stderr?.on("data", (c) => { out += c; });
    const timer = setTimeout(() => { child.kill(); reject(new Error(`still running after ${timeoutMs} ms: ${out}`)); }, timeoutMs);
    child.once("exit", (code, signal) => { clearTimeout(timer); resolve({ code, signal, out }); });
  });
}

export function screenshot(name, rect) {
  const file = path.join(OUT, `${name}.png`);
  const args = ["screenshot", file, ...(rect ? [rect.x, rect.y, rect.width, rect.height].map(String) : [])];
  const done = spawnSync(TEST_X, args, { encoding: "utf8" });
  if (done.status !== 0) throw new Error(`screenshot failed: ${done.stderr}`);
  const painted = /painted (\d+) of (\d+)/.exec(done.stdout);
  return { file, painted: painted ? Number(painted[1]) : null, pixels: painted ? Number(painted[2]) : null };
}

// A screenshot of the window alone (`bounds` from window.state(); the window sits at the display's
// corner unless bounds say otherwise), for a person to look at.
export function windowScreenshot(name, bounds) {
  const shot = screenshot(name, bounds);
  const crop = `${bounds.width}x${bounds.height}+${bounds.x ?? 0}+${bounds.y ?? 0}`;
  const done = spawnSync("convert", [shot.file, "-crop", crop, "+repage", shot.file], { encoding: "utf8" });
  if (done.status !== 0) throw new Error(`cropping the screenshot failed: ${done.stderr}`);
  return shot;
}

// Puts the pointer over the element. The driver sends no motion to where it believes the pointer
// already is, though a click of an element since may have put the page's hover elsewhere, so the
// pointer first goes beside the element.
export async function hover(driver, element) {
  await driver.actions({ async: true }).move({ origin: element, x: 1 }).move({ origin: element }).perform();
}

// Clicks once the element takes the click: a dialog fades in over a scrim that catches clicks
// until it has opened, and a screen that is being replaced has no element to find yet.
export async function clickWhenReady(find, what) {
  const end = Date.now() + 15000;
  for (;;) {
    try {
      await (await find()).click();
      return;
    } catch (error) {
      if (Date.now() > end || !/Intercepted|NotInteractable|StaleElement|NoSuchElement/.test(error.name)) throw new Error(`${what}: ${error.name}`);
      await sleep(100);
    }
  }
}

// Waiting on a page that redraws: `holds` waits until the condition holds, an element replaced
// while it is looked at counting as not yet; `find` waits for the first element the locator finds.
export function waiting(driver) {
  const holds = (condition, ms, what) =>
    driver.wait(async () => {
      try {
        return await condition();
      } catch (error) {
        if (/StaleElement|NoSuchElement/.test(error.name)) return false;
        throw error;
      }
    }, ms, what);
  const find = async (locator, what, ms = 30000) => {
    let found;
    await holds(async () => ([found] = await driver.findElements(locator)).length > 0, ms, what);
    return found;
  };
  return { holds, find };
}

// Shows the artworks in the page as tracked, the first the current one, past the first-start welcome.
export async function showArtworks(app, artworks) {
  await app.driver.executeScript(
    `localStorage.setItem("pentimo:repositories", JSON.stringify(arguments[0].map((p) => ({ id: p, name: p.split("/").pop().replace(/\\.kra$/, ""), path: p }))));
     localStorage.setItem("pentimo:repository", arguments[0][0]);
     localStorage.setItem("pentimo:onboarding-completed", "true");
     localStorage.setItem("pentimo:tour-completed", "true");
     localStorage.setItem("pentimo:author-name", "Ada");`, artworks);
  await app.driver.navigate().refresh();
  const name = path.basename(artworks[0], ".kra");
  await app.driver.wait(async () => {
    const shown = await app.driver.findElements(By.css(".switcher-button-name"));
    return shown.length > 0 && (await shown[0].getAttribute("textContent")) === name;
  }, 30000, `the main screen of ${name}`);
}

// What Krita does when it saves: the whole file written anew, with a later modification time.
export function saveAsKrita(source, target) {
  const before = existsSync(target) ? statSync(target).mtimeMs : 0;
  writeFileSync(target, readFileSync(source));
  const when = Math.max(Date.now(), before + 2000) / 1000;
  utimesSync(target, when, when);
}

// Every picture inside the elements `css` finds: its address and whether it loads as an image.
export function picturesIn(driver, css) {
  return driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const hrefs = [...document.querySelectorAll(arguments[0])].flatMap((root) =>
      [...root.querySelectorAll("image, img")].map((e) => e.getAttribute("href") ?? e.getAttribute("src") ?? ""));
    Promise.all(hrefs.map((href) => { const image = new Image(); image.src = href;
      return image.decode().then(() => ({ href, loaded: image.naturalWidth > 0 }), () => ({ href, loaded: false })); })).then(done);`, css);
}

export { By, lineFrom, sleep };

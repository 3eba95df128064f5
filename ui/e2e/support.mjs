// What the browser tests share: where things are, a fresh Chromium, and temporary artworks.

import { cpSync, existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { startHost } from "../test-host/host.mjs";

export const UI = resolve(dirname(fileURLToPath(import.meta.url)), "..");
export const ROOT = resolve(UI, "..");
export const DIST = join(UI, "dist");
export const OUTPUT = process.env.PTM_UI_OUTPUT ?? join(UI, "test-output");

export function driver_program() {
  const program = process.env.PTM_COMMAND_DRIVER ?? join(ROOT, "build/release/tests/ptm_command_driver");
  if (!existsSync(program)) throw new Error(`no command driver at ${program}: build the release tests first`);
  return program;
}

export function fixtures_folder() {
  const candidates = [process.env.PTM_FIXTURES, join(ROOT, "../shared/fixtures"), join(ROOT, "../../shared/fixtures")];
  const found = candidates.find((c) => c && existsSync(c));
  if (!found) throw new Error("no fixtures folder");
  return found;
}

const CHROMIUM_FLAGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/** Debian's Chromium, headless, with a new empty profile for each context. */
export function launch_browser() {
  return chromium.launch({
    executablePath: process.env.PTM_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_FLAGS,
  });
}

/** A temporary folder with copies of the named fixtures and its own data home for the driver. */
export function workspace(...fixtures) {
  const dir = mkdtempSync(join(tmpdir(), "pentimo-page-"));
  const source = fixtures_folder();
  const paths = fixtures.map((rel) => {
    const target = join(dir, "art", rel.split("/").pop());
    mkdirSync(dirname(target), { recursive: true });
    cpSync(join(source, rel), target);
    return target;
  });
  const dataHome = join(dir, "data");
  mkdirSync(dataHome);
  return { dir, paths, dataHome, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

/** A host with the real command driver on a fresh data home; none gives the bare page. */
export async function host_for(space, { bridge = true } = {}) {
  const env = { ...process.env, XDG_DATA_HOME: space.dataHome };
  delete env.LOCALAPPDATA;
  return startHost({ dist: DIST, driver: bridge ? driver_program() : null, env });
}

/** A new page that records console errors and every request it makes. */
export async function open_page(browser, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, ...options });
  const page = await context.newPage();
  const errors = [];
  const requests = [];
  page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("request", (r) => requests.push(r.url()));
  return { context, page, errors, requests };
}

export function output_path(name) {
  mkdirSync(OUTPUT, { recursive: true });
  return join(OUTPUT, name);
}

/** Keeps the first-start welcome and the guided tour away, as on any start after the first. */
export async function skip_first_start(context) {
  await context.addInitScript(() => {
    localStorage.setItem("pentimo:onboarding-completed", "true");
    localStorage.setItem("pentimo:tour-completed", "true");
  });
}

/**
 * One test's setting: copies of `fixtures`, a host (with the bridge unless `bridge` is false) and
 * a new page, past the first start unless `firstStart` is set; all of it goes when the test ends.
 */
export async function session(t, browser, fixtures, { bridge = true, firstStart = false, context: contextOptions = {} } = {}) {
  const space = workspace(...fixtures);
  const host = await host_for(space, { bridge });
  const opened = await open_page(browser, contextOptions);
  if (!firstStart) await skip_first_start(opened.context);
  t.after(async () => {
    await opened.context.close();
    await host.close();
    space.remove();
  });
  return { space, host, ...opened };
}

// ---- the main screen on a tracked artwork ----------------------------------------------------

/** Waits until `condition` (which may be asynchronous) holds. */
export async function until(condition, ms = 15000) {
  const end = Date.now() + ms;
  while (!(await condition())) {
    if (Date.now() > end) throw new Error("timed out waiting");
    await new Promise((r) => setTimeout(r, 50));
  }
}

/** Sends a command straight through the page's bridge (for setting a scene up). */
export function invoke(page, command, args) {
  return page.evaluate(({ command, args }) => window.__PENTIMO__.invoke(command, args), { command, args });
}

export const calls_of = (host, command) => host.calls.filter((c) => c.command === command);

/**
 * Tracks the artworks (one path or a list) with the real commands and opens the main screen on the
 * first, past the welcome and the tour, with the given preferences.
 */
export async function open_tracked(page, host, artworks, prefs = {}) {
  const paths = Array.isArray(artworks) ? artworks : [artworks];
  await page.goto(host.url);
  await page.evaluate(
    async ({ paths, prefs }) => {
      for (const path of paths) await window.__PENTIMO__.invoke("init_repository", { path });
      const list = paths.map((path) => ({ id: path, name: path.split("/").pop().replace(/\.kra$/i, ""), path }));
      localStorage.setItem("pentimo:repositories", JSON.stringify(list));
      localStorage.setItem("pentimo:onboarding-completed", "true");
      localStorage.setItem("pentimo:tour-completed", "true");
      localStorage.setItem("pentimo:author-name", "Ada");
      for (const [k, v] of Object.entries(prefs)) localStorage.setItem(k, v);
    },
    { paths, prefs },
  );
  await page.reload();
  await page.locator(".switcher-button-name").waitFor();
}

export const rail = (page, name) => page.locator(".nav-rail").getByRole("button", { name, exact: true });

/** Saves a version from the Changes view with the given message. */
export async function save_version(page, message) {
  await rail(page, "Changes").click();
  const field = page.getByPlaceholder("Describe this version…");
  await field.fill(`  ${message}  `);
  const button = page.locator(".changes-save-button");
  await until(async () => (await button.isEnabled()) && (await button.textContent()) === "Save this version");
  await button.click();
  await until(async () => (await field.inputValue()) === "");
}

/**
 * Takes a screenshot once every open dialog has faded in and every transition has ended: on a
 * loaded machine transitions start late, and a fixed pause can catch them half way.
 */
export async function shot(page, name) {
  await until(async () => (await page.locator('.dialog-panel[data-visible="false"]').count()) === 0);
  await page.waitForFunction(() =>
    document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getComputedTiming().iterations === Infinity),
  );
  await page.waitForTimeout(100);
  await page.screenshot({ path: output_path(name) });
}

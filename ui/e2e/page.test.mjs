// The built page in Chromium, through the test host and the real command layer.

import assert from "node:assert/strict";
import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { host_for, launch_browser, open_page, output_path, session, workspace } from "./support.mjs";

const NO_ARTWORK = "No artwork yet";
let browser;
before(async () => {
  browser = await launch_browser();
});
after(async () => {
  await browser?.close();
});

/** Puts stored preferences in place before the page's scripts run. */
async function seed(context, values) {
  await context.addInitScript((entries) => {
    if (sessionStorage.getItem("seeded")) return;
    sessionStorage.setItem("seeded", "1");
    for (const [k, v] of entries) localStorage.setItem(k, v);
  }, Object.entries(values));
}

/** Waits until `condition` holds on this side of the page. */
async function until(condition, ms = 10000) {
  const end = Date.now() + ms;
  while (!condition()) {
    if (Date.now() > end) throw new Error("timed out waiting");
    await new Promise((r) => setTimeout(r, 20));
  }
}

/** Opens the switcher from the empty screen and asks to track an artwork. */
async function track_through_switcher(page) {
  await page.getByRole("button", { name: "Track an artwork…" }).first().click();
  await page.getByRole("dialog", { name: "Switch artwork" }).getByRole("button", { name: "Track an artwork…" }).click();
}

const tracked = (path) => JSON.stringify([{ id: path, name: path.split("/").pop().replace(/\.kra$/i, ""), path }]);

describe("without a bridge", () => {
  it("shows the browser preview and sends nothing", async (t) => {
    const { space, host, context, page, errors, requests } = await session(t, browser, ["layers/scene-working.kra"], { bridge: false });
    await page.goto(host.url);
    await page.getByText(NO_ARTWORK).waitFor();
    assert.equal(await page.evaluate(() => "__PENTIMO__" in window), false);

    // The switcher's "Track an artwork…" opens nothing outside the shell.
    await track_through_switcher(page);
    await page.waitForTimeout(300);
    assert.equal(await page.getByText(NO_ARTWORK).isVisible(), true);

    // With an artwork remembered from the shell, the main screen shows the preview badge.
    await seed(context, { "pentimo:repositories": tracked(space.paths[0]), "pentimo:author-name": "Ada" });
    await page.reload();
    const badge = page.getByText("Browser preview");
    await badge.waitFor();
    await badge.hover();
    await page.getByRole("tooltip").getByText("No backend in the browser. Run the desktop app to work with real repositories.").waitFor();
    assert.equal(await page.locator(".status-count").textContent(), "0 versions");
    await page.waitForTimeout(400);
    assert.deepEqual(requests.filter((u) => u.includes("__host")), []);
    assert.deepEqual(errors, []);
  });
});

describe("through the test host", () => {
  it("tracks a real artwork through the dialog and the real commands", async (t) => {
    const { space, host, page, errors } = await session(t, browser, ["layers/scene-working.kra"]);
    await page.goto(host.url);
    await page.getByText(NO_ARTWORK).waitFor();
    assert.equal(await page.getByText("Browser preview").count(), 0);

    await page.screenshot({ path: output_path("empty-state.png") });

    const artwork = space.paths[0];
    host.answerDialog(artwork);
    await page.getByRole("button", { name: "Track an artwork…" }).first().click();
    const switcher = page.getByRole("dialog", { name: "Switch artwork" });
    await switcher.waitFor();
    await page.waitForTimeout(400);
    await page.screenshot({ path: output_path("switcher-empty.png") });
    await switcher.getByRole("button", { name: "Track an artwork…" }).click();
    await page.locator(".switcher-button-name", { hasText: "scene-working" }).waitFor();

    assert.deepEqual(host.dialogs[0], {
      kind: "open",
      options: { title: "Choose a Krita artwork to track", filters: [{ name: "Krita artwork", extensions: ["kra"] }] },
      text: undefined,
    });
    const sent = host.calls.map((c) => c.command);
    const first = sent.indexOf("is_repository");
    assert.deepEqual(sent.slice(first, first + 2), ["is_repository", "init_repository"]);
    assert.deepEqual(host.calls[first].args, { path: artwork });
    assert.ok(existsSync(join(space.dir, "art", ".ptm")), "the history folder was made beside the artwork");

    // The main screen read the new history: no versions yet, the branch "main".
    await page.locator(".status-branch", { hasText: "main" }).waitFor();
    assert.equal(await page.locator(".status-count").textContent(), "0 versions");
    assert.ok(sent.includes("list_commits") && sent.includes("list_branches") && sent.includes("scan_repository"));
    await page.waitForTimeout(300);
    assert.ok(host.calls.some((c) => c.command === "set_cpu_budget" && c.args.percent === 75));
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem("pentimo:repositories"))), [
      { id: artwork, name: "scene-working", path: artwork },
    ]);

    // Tracking it again keeps one entry and sends no init_repository.
    host.answerDialog(artwork);
    const before = host.calls.length;
    await page.locator(`[data-tour-id="repo-switcher"]`).click();
    await page.waitForTimeout(400);
    await page.screenshot({ path: output_path("switcher.png") });
    await page.getByRole("dialog", { name: "Switch artwork" }).getByRole("button", { name: "Track an artwork…" }).click();
    await until(() => host.calls.slice(before).some((c) => c.command === "is_repository"));
    await page.waitForTimeout(300);
    assert.deepEqual(
      host.calls.slice(before).map((c) => c.command).filter((c) => c.endsWith("_repository")),
      ["is_repository"],
    );
    assert.deepEqual(errors, []);
  });

  it("shows a failure of the real command layer as a notice", async (t) => {
    const { space, host, page } = await session(t, browser, ["palettes/default.gpl"]);
    await page.goto(host.url);
    host.answerDialog(space.paths[0]);
    await track_through_switcher(page);
    const notice = page.getByRole("status");
    await notice.waitFor();
    assert.equal(
      (await notice.textContent()).trim(),
      `Couldn't start tracking that artwork: only Krita documents (.kra) can be tracked: ${space.paths[0]}`,
    );
    assert.equal(await page.getByText(NO_ARTWORK).isVisible(), true);
    await page.getByRole("button", { name: "Dismiss" }).click();
    assert.equal(await notice.count(), 0);
  });

  it("keeps the theme across a reload, on the boot page and in the page; screenshots of both", async (t) => {
    const { space, host, context, page, errors } = await session(t, browser, ["sequence/story-v1.kra"]);
    const artwork = space.paths[0];
    await seed(context, { "pentimo:author-name": "Ada", "pentimo:theme": "no-such-theme" });
    await page.goto(host.url);
    await page.getByText(NO_ARTWORK).waitFor();
    // An unknown id shows charcoal and is written back as charcoal.
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "charcoal");
    assert.equal(await page.evaluate(() => localStorage.getItem("pentimo:theme")), "charcoal");

    // A real artwork with two saved versions, made through the bridge the page uses.
    await page.evaluate(async (path) => {
      const b = window.__PENTIMO__;
      await b.invoke("init_repository", { path });
      await b.invoke("commit_snapshot", { path, message: "First sketch", author: "Ada" });
    }, artwork);
    host.answerDialog(artwork);
    await track_through_switcher(page);
    await page.locator(".status-count", { hasText: /^1 version$/ }).waitFor();

    const body = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    await page.mouse.move(20, 880);
    await page.waitForTimeout(400);
    await page.screenshot({ path: output_path("theme-charcoal.png") });
    assert.equal(await body(), "rgb(19, 18, 16)");

    // Chosen in the page (the preference as the settings store it), then kept across reloads.
    await page.evaluate(() => localStorage.setItem("pentimo:theme", "gallery"));
    await page.reload();
    await page.locator(".status-count", { hasText: /^1 version$/ }).waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "gallery");
    assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue("--boot-bg")), "#efe7d8");
    assert.equal(await body(), "rgb(239, 231, 216)");
    await page.getByRole("button", { name: "Version map" }).hover();
    await page.getByRole("tooltip").waitFor();
    await page.waitForTimeout(300);
    await page.screenshot({ path: output_path("theme-gallery.png") });
    await page.reload();
    await page.locator(".status-count").waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "gallery");
    assert.deepEqual(errors, []);
  });

  it("answers repeated right-clicks on buttons with the left-click hint, and shows no context menu", async (t) => {
    const { host, page } = await session(t, browser, ["layers/scene-working.kra"]);
    await page.goto(host.url);
    const button = page.getByRole("button", { name: "Track an artwork…" }).first();
    await button.waitFor();
    await button.click({ button: "right" });
    await button.click({ button: "right" });
    assert.equal(await page.getByText("Use left click to activate buttons.").count(), 0);
    await button.click({ button: "right" });
    await page.getByText("Use left click to activate buttons.").waitFor();
    const prevented = await page.evaluate(() => {
      const e = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
      document.body.dispatchEvent(e);
      return e.defaultPrevented;
    });
    assert.equal(prevented, true);
  });
});

describe("controls in the browser", () => {
  it("show the focus ring for the keyboard only, and fade without scaling under reduced motion", async (t) => {
    const { page, host } = await session(t, browser, ["layers/scene-working.kra"], { bridge: false, context: { reducedMotion: "reduce" } });
    await page.goto(host.url);
    const switcher = page.locator(`[data-tour-id="repo-switcher"]`);
    await switcher.waitFor();
    const outline = () => switcher.evaluate((e) => getComputedStyle(e).outlineStyle);
    await switcher.click();
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "detached" });
    await page.mouse.click(700, 600);
    assert.equal(await outline(), "none");
    for (let i = 0; i < 5 && !(await switcher.evaluate((e) => e === document.activeElement)); i++) await page.keyboard.press("Tab");
    assert.equal(await switcher.evaluate((e) => e === document.activeElement), true);
    assert.equal(await outline(), "solid");
    assert.equal(await switcher.evaluate((e) => getComputedStyle(e).outlineWidth), "2px");

    await page.keyboard.press("Enter");
    const panel = page.locator(".dialog-panel");
    await panel.waitFor();
    assert.equal(await panel.evaluate((e) => getComputedStyle(e).transitionProperty), "opacity");
    assert.equal(await panel.evaluate((e) => getComputedStyle(e).transitionDuration), "0.15s");
  });
});

describe("figures", () => {
  it("measures the main bundle and the time to first paint", async (t) => {
    const { bundle_sizes } = await import("../scripts/bundle-size.mjs");
    const space = workspace("layers/scene-working.kra");
    const host = await host_for(space);
    t.after(async () => {
      await host.close();
      space.remove();
    });
    const runs = [];
    for (let i = 0; i < 7; i++) {
      const { context, page } = await open_page(browser);
      await page.goto(host.url);
      const app = await page.waitForFunction(() => document.querySelector(".screen") && performance.now(), null, { polling: "raf" });
      const paints = await page.evaluate(() =>
        Object.fromEntries(performance.getEntriesByType("paint").map((p) => [p.name, p.startTime])),
      );
      runs.push({ firstPaint: paints["first-paint"], firstContentfulPaint: paints["first-contentful-paint"], appShown: await app.jsonValue() });
      await context.close();
    }
    const median = (key) => runs.map((r) => r[key]).sort((a, b) => a - b)[Math.floor(runs.length / 2)];
    const sizes = bundle_sizes();
    const figures = {
      mainScriptGzipBytes: sizes.script.gzip,
      mainScriptBytes: sizes.script.bytes,
      stylesheetGzipBytes: sizes.style.gzip,
      firstPaintMs: median("firstPaint"),
      firstContentfulPaintMs: median("firstContentfulPaint"),
      appShownMs: median("appShown"),
      runs: runs.length,
    };
    writeFileSync(output_path("figures.json"), JSON.stringify(figures, null, 2) + "\n");
    console.log(`page figures: ${JSON.stringify(figures)}`);
    assert.ok(figures.firstPaintMs > 0 && figures.appShownMs >= figures.firstPaintMs);
  });
});

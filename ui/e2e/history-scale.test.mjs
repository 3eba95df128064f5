// How the history list copes with a long history: 5 000 versions made through the real command
// layer, then the time `list_commits` takes, the time from opening the History view to the list
// being painted, and the main thread's longest task while the list scrolls. Slow: runs only with
// PTM_SLOW_TESTS=1. PTM_UI_HISTORY_REPO may name a folder holding an artwork `art/s.kra` that
// already has such a history (it is copied, never changed).

import assert from "node:assert/strict";
import { cpSync, copyFileSync, existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, it } from "node:test";
import { fixtures_folder, launch_browser, output_path, session } from "./support.mjs";

const VERSIONS = 5000;
const slow = process.env.PTM_SLOW_TESTS === "1";

let browser;
before(async () => {
  if (slow) browser = await launch_browser();
});
after(async () => {
  await browser?.close();
});

it("lists and scrolls 5 000 versions", { skip: !slow && "set PTM_SLOW_TESTS=1", timeout: 30 * 60 * 1000 }, async (t) => {
  const { space, host, page } = await session(t, browser, ["layers/scene-saved.kra"]);
  const prepared = process.env.PTM_UI_HISTORY_REPO;
  let artwork = space.paths[0];
  const invoke = (command, args) => page.evaluate(({ command, args }) => window.__PENTIMO__.invoke(command, args), { command, args });
  await page.goto(host.url);
  if (prepared && existsSync(join(prepared, "art", "s.kra"))) {
    cpSync(join(prepared, "art"), join(space.dir, "prepared"), { recursive: true });
    artwork = join(space.dir, "prepared", "s.kra");
  } else {
    await invoke("init_repository", { path: artwork });
    const sides = ["layers/scene-meanwhile.kra", "layers/scene-saved.kra"].map((f) => join(fixtures_folder(), f));
    for (let i = 0; i < VERSIONS; i++) {
      copyFileSync(sides[i % 2], artwork);
      await invoke("commit_snapshot", { path: artwork, message: `Version ${i + 1}`, author: "Ada", paths: null, layers: null });
    }
  }
  await page.evaluate((artwork) => {
    localStorage.setItem("pentimo:repositories", JSON.stringify([{ id: artwork, name: "s", path: artwork }]));
    localStorage.setItem("pentimo:legacy-history", "true");
    localStorage.setItem("pentimo:onboarding-completed", "true");
  }, artwork);
  await page.reload();
  await page.locator(".status-count", { hasText: `${VERSIONS} versions` }).waitFor({ timeout: 60000 });

  const listMs = [];
  for (let i = 0; i < 5; i++) {
    listMs.push(
      await page.evaluate(async (path) => {
        const t0 = performance.now();
        const list = await window.__PENTIMO__.invoke("list_commits", { path, allBranches: false });
        if (list.length < 5000) throw new Error("short history");
        return performance.now() - t0;
      }, artwork),
    );
  }

  const figures = await page.evaluate(async (count) => {
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
    const longTasks = [];
    new PerformanceObserver((list) => list.getEntries().forEach((e) => longTasks.push({ start: e.startTime, ms: e.duration }))).observe({
      type: "longtask",
      buffered: false,
    });
    const button = [...document.querySelectorAll(".nav-rail button")].find((b) => b.getAttribute("aria-label") === "History");
    const t0 = performance.now();
    button.click();
    while (document.querySelectorAll(".history-row").length < count) await frame();
    await frame();
    const renderMs = performance.now() - t0;
    await new Promise((r) => setTimeout(r, 500));
    const openLong = Math.max(0, ...longTasks.map((e) => e.ms));

    const body = document.querySelector(".side-panel .panel-body");
    /** Sets each scroll position in turn, one a frame; the time and the long tasks meanwhile. */
    const timed_scroll = async (element, positions) => {
      await new Promise((r) => setTimeout(r, 300));
      const start = performance.now();
      for (const top of positions) {
        if (top !== null) element.scrollTop = top;
        await frame();
      }
      const ms = performance.now() - start;
      await new Promise((r) => setTimeout(r, 200));
      const tasks = longTasks.filter((e) => e.start >= start && e.start < start + ms);
      return { frames: positions.length, ms, longestTaskMs: Math.max(0, ...tasks.map((e) => e.ms)), longTasks: tasks.length };
    };
    const range = (n, f) => Array.from({ length: n }, (_, i) => f(i));
    const height = body.scrollHeight;
    // Jumps through the whole list and back; then the same frames without scrolling, to tell the
    // list's cost from the machine's; then wheel-like steps of 120 px from the top.
    const jumpScroll = await timed_scroll(body, [...range(120, (i) => (height * (i + 1)) / 120), ...range(31, (i) => (height * (120 - 4 * i)) / 120)]);
    const idle = await timed_scroll(body, range(120, () => null));
    body.scrollTop = 0;
    const wheelScroll = await timed_scroll(body, range(240, (i) => 120 * (i + 1)));

    // For comparison: the same steps over 5 000 plain text rows of the same height in a box of the
    // same size, which shows what this browser and machine spend on scrolling alone.
    const box = document.createElement("div");
    const rect = body.getBoundingClientRect();
    Object.assign(box.style, { position: "fixed", left: `${rect.left}px`, top: `${rect.top}px`, width: `${rect.width}px`, height: `${rect.height}px`, overflow: "auto", zIndex: 9999, background: "#222" });
    box.innerHTML = Array.from({ length: count }, (_, i) => `<div style="height:58px">Version ${i}<br>message</div>`).join("");
    document.body.appendChild(box);
    const plainRowsWheelScroll = await timed_scroll(box, range(240, (i) => 120 * (i + 1)));
    box.remove();
    return { renderMs, openLong, jumpScroll, idle, wheelScroll, plainRowsWheelScroll };
  }, VERSIONS);
  listMs.sort((a, b) => a - b);
  const result = { versions: VERSIONS, listCommitsMedianMs: listMs[2], listCommitsMs: listMs, ...figures };
  writeFileSync(output_path("history-scale.json"), JSON.stringify(result, null, 2));
  console.log(JSON.stringify(result));
  await page.screenshot({ path: output_path("history-scale.png") });
  assert.equal(await page.locator(".history-row").count(), VERSIONS);
});

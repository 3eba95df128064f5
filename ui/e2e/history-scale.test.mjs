// How the history list copes with a long history: 5 000 versions made through the real command
// layer, then the time `list_commits` takes, the time from opening the History view to the rows in
// view being painted, and the frames and the main thread's longest task while the list scrolls.
// Slow: runs only with PTM_SLOW_TESTS=1. PTM_UI_HISTORY_REPO may name a folder holding an artwork
// `art/s.kra` that already has such a history (it is copied, never changed).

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

  const figures = await page.evaluate(async () => {
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
    const longTasks = [];
    new PerformanceObserver((list) => list.getEntries().forEach((e) => longTasks.push({ start: e.startTime, ms: e.duration }))).observe({
      type: "longtask",
      buffered: false,
    });
    const rows = () => document.querySelectorAll(".history-row");
    /** True once drawn rows reach the bottom of the list's view (or the list ends above it). */
    const view_filled = () => {
      const list = document.querySelector(".history-list");
      const drawn = rows();
      if (!list || drawn.length === 0) return false;
      return drawn[drawn.length - 1].getBoundingClientRect().bottom >= list.getBoundingClientRect().bottom;
    };
    const button = [...document.querySelectorAll(".nav-rail button")].find((b) => b.getAttribute("aria-label") === "History");
    const t0 = performance.now();
    button.click();
    while (!view_filled()) await frame();
    await frame();
    const renderMs = performance.now() - t0;
    await new Promise((r) => setTimeout(r, 500));
    const openLong = Math.max(0, ...longTasks.map((e) => e.ms));
    const rowsInDocument = rows().length;

    const list = document.querySelector(".history-list");
    /**
     * Sets each scroll position in turn, one a frame. A frame's work is the main thread's time from
     * the scroll event to the end of the frame's layout and paint (a message posted from the frame's
     * animation callback arrives once they are done); the frames themselves keep to the display's rate.
     */
    const timed_scroll = async (element, positions) => {
      await new Promise((r) => setTimeout(r, 300));
      let scrolledAt = null;
      const on_scroll = () => (scrolledAt ??= performance.now());
      window.addEventListener("scroll", on_scroll, true);
      const channel = new MessageChannel();
      const frame_done = () =>
        new Promise((r) =>
          requestAnimationFrame(() => {
            const at = performance.now();
            channel.port1.onmessage = () => r({ at, done: performance.now() });
            channel.port2.postMessage(0);
          }),
        );
      const start = performance.now();
      const work = [];
      let mostRows = 0;
      for (const top of positions) {
        if (top !== null) element.scrollTop = top;
        const { at, done } = await frame_done();
        work.push(done - (scrolledAt ?? at));
        scrolledAt = null;
        mostRows = Math.max(mostRows, element.querySelectorAll(".history-row").length);
      }
      const ms = performance.now() - start;
      window.removeEventListener("scroll", on_scroll, true);
      await new Promise((r) => setTimeout(r, 200));
      const tasks = longTasks.filter((e) => e.start >= start && e.start < start + ms);
      work.sort((a, b) => a - b);
      return {
        frames: positions.length,
        meanFrameMs: ms / positions.length,
        medianWorkMs: work[Math.floor(work.length / 2)],
        p95WorkMs: work[Math.floor(work.length * 0.95)],
        longestTaskMs: Math.max(0, ...tasks.map((e) => e.ms)),
        longTasks: tasks.length,
        mostRows,
      };
    };
    const range = (n, f) => Array.from({ length: n }, (_, i) => f(i));
    const height = list.scrollHeight;
    // Jumps through the whole list and back; then the same frames without scrolling, to tell the
    // list's cost from the machine's; then wheel-like steps of 120 px from the top.
    const jumpScroll = await timed_scroll(list, [...range(120, (i) => (height * (i + 1)) / 120), ...range(31, (i) => (height * (120 - 4 * i)) / 120)]);
    const idle = await timed_scroll(list, range(120, () => null));
    list.scrollTop = 0;
    const wheelScroll = await timed_scroll(list, range(240, (i) => 120 * (i + 1)));

    // For comparison: the same steps over plain text rows of the same height in a box of the same
    // size, which shows what this browser and machine spend on scrolling alone.
    const box = document.createElement("div");
    const rect = list.getBoundingClientRect();
    Object.assign(box.style, { position: "fixed", left: `${rect.left}px`, top: `${rect.top}px`, width: `${rect.width}px`, height: `${rect.height}px`, overflow: "auto", zIndex: 9999, background: "#222" });
    box.innerHTML = Array.from({ length: 5000 }, (_, i) => `<div style="height:58px">Version ${i}<br>message</div>`).join("");
    document.body.appendChild(box);
    const plainRowsWheelScroll = await timed_scroll(box, range(240, (i) => 120 * (i + 1)));
    box.remove();
    return { renderMs, openLong, rowsInDocument, jumpScroll, idle, wheelScroll, plainRowsWheelScroll };
  });
  listMs.sort((a, b) => a - b);
  const result = { versions: VERSIONS, listCommitsMedianMs: listMs[2], listCommitsMs: listMs, ...figures };
  writeFileSync(output_path("history-scale.json"), JSON.stringify(result, null, 2));
  console.log(JSON.stringify(result));

  // Only the rows in view and a margin are in the document, wherever the list is scrolled.
  assert.ok(figures.rowsInDocument < 60, `${figures.rowsInDocument} rows drawn on opening`);
  for (const run of [figures.jumpScroll, figures.wheelScroll]) assert.ok(run.mostRows < 60, `${run.mostRows} rows drawn while scrolling`);

  // The oldest version is at the bottom and can be chosen there.
  const list = page.locator(".history-list");
  await list.evaluate((el) => (el.scrollTop = el.scrollHeight));
  const row_of = (n) => page.locator(".history-row").filter({ has: page.locator(".history-title", { hasText: new RegExp(`^Version ${n}$`) }) });
  const oldest = row_of(1);
  await oldest.click();
  await page.locator(".inspector").getByText("Version 1", { exact: true }).waitFor();
  assert.equal(await oldest.getAttribute("aria-pressed"), "true");
  await page.screenshot({ path: output_path("history-scale.png") });

  // The keyboard walks on past the rows first drawn, and the focused row outlives scrolling away.
  await list.evaluate((el) => (el.scrollTop = 0));
  await page.locator(".history-row").first().focus();
  for (let i = 0; i < 40; i++) await page.keyboard.press("Tab");
  const focused = () => page.evaluate(() => document.activeElement?.querySelector(".history-title")?.textContent);
  assert.equal(await focused(), `Version ${VERSIONS - 40}`);
  await list.evaluate((el) => (el.scrollTop = el.scrollHeight / 2));
  await page.waitForTimeout(100);
  assert.equal(await focused(), `Version ${VERSIONS - 40}`);
  // Choosing it brings it back into view.
  await page.keyboard.press("Enter");
  await page.locator(".inspector").getByText(`Version ${VERSIONS - 40}`, { exact: true }).waitFor();
  const chosen = await row_of(VERSIONS - 40).boundingBox();
  const box = await list.boundingBox();
  assert.ok(chosen.y >= box.y && chosen.y + chosen.height <= box.y + box.height, "the chosen row is in view");
});

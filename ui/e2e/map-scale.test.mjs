// How the version map copes with a long history: 5 000 versions over 8 lines, handed to the built
// page by a stand-in bridge (making them through the real commands would take most of an hour; the
// map's cost lies in the page). Prints the time the layout takes in this browser, the time to the
// first card and the first picture on screen, and the main thread's work per frame while the map is
// panned and zoomed, each step one frame apart, against idle frames on the same machine.
// Slow: runs only with PTM_SLOW_TESTS=1. Prints figures; asserts only what does not depend on time.

import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, it } from "node:test";
import { build } from "vite";
import { DIST, UI, launch_browser, open_page, output_path } from "./support.mjs";
import { startHost } from "../test-host/host.mjs";
import { PAN_STEPS, ZOOM_STEPS, open_scene, percentile, step_frames, summary } from "./map_scene.mjs";

const VERSIONS = 5000;
const LINES = 8;
const slow = process.env.PTM_SLOW_TESTS === "1";

let browser;
before(async () => {
  if (slow) browser = await launch_browser();
});
after(async () => {
  await browser?.close();
});

/** The layout functions alone, bundled for the browser. */
async function layout_bundle() {
  const result = await build({
    configFile: false,
    logLevel: "silent",
    root: UI,
    build: {
      write: false,
      minify: false,
      lib: { entry: join(UI, "src/lib/map_layout.ts"), formats: ["iife"], name: "MapLayout", fileName: "map_layout" },
    },
  });
  return (Array.isArray(result) ? result[0] : result).output[0].code;
}

it("lays out, paints, pans and zooms a map of 5 000 versions over 8 lines", { skip: !slow && "set PTM_SLOW_TESTS=1", timeout: 20 * 60 * 1000 }, async (t) => {
  const host = await startHost({ dist: DIST });
  const { context, page, errors } = await open_scene(open_page, browser, host.url, { versions: VERSIONS, lines: LINES });
  t.after(async () => {
    await context.close();
    await host.close();
  });
  const opened = await page.evaluate(() => {
    const m = window.__mapMarks;
    return {
      listToFirstCardMs: Math.round(m.firstCard - m.allListed),
      firstCardMs: Math.round(m.firstCard),
      firstPictureMs: Math.round(m.firstPicture),
      diffRequests: m.diffs,
      cardsInDocument: document.querySelectorAll(".react-flow__node").length,
      longestTaskMs: Math.round(Math.max(0, ...window.__longTasks.filter((l) => l.start < m.firstPicture).map((l) => l.ms))),
    };
  });
  await page.screenshot({ path: output_path("map-scale.png") });

  await page.evaluate(await layout_bundle());
  const layoutMs = await page.evaluate(() => {
    const { commits, branches } = window.__mapHistory;
    const versions = commits.map((c) => ({ id: c.id, parents: c.parents, branch: c.branch })).reverse();
    const tips = branches.map((b) => ({ name: b.name, tip: b.tip }));
    const times = [];
    for (let i = 0; i < 7; i++) {
      const t0 = performance.now();
      const layout = window.MapLayout.layout_map(versions, tips, "main");
      window.MapLayout.map_edges(versions, layout, window.MapLayout.preview_place(layout, tips[0].tip, true));
      times.push(performance.now() - t0);
    }
    return times;
  });

  const idle = summary(await page.evaluate(step_frames, { kind: "idle", steps: PAN_STEPS.map(() => null).slice(0, 120) }));
  const pan = summary(await page.evaluate(step_frames, { kind: "pan", steps: PAN_STEPS }));
  const zoomRun = await page.evaluate(step_frames, { kind: "zoom", steps: ZOOM_STEPS });
  const zoom = summary(zoomRun);
  await page.screenshot({ path: output_path("map-scale-after.png") });

  const result = {
    versions: VERSIONS,
    lines: LINES,
    layoutMedianMs: percentile(layoutMs, 0.5),
    layoutMs: layoutMs.map((m) => Number(m.toFixed(1))),
    ...opened,
    idle,
    pan,
    zoom,
    zoomRange: [Math.min(...zoomRun.zooms), Math.max(...zoomRun.zooms)],
  };
  writeFileSync(output_path("map-scale.json"), JSON.stringify(result, null, 2));
  console.log(JSON.stringify(result));

  assert.deepEqual(errors, []);
  // Only the cards in view are in the document, however far the map is panned or zoomed out.
  for (const n of [opened.cardsInDocument, pan.mostCardsInDocument, zoom.mostCardsInDocument]) assert.ok(n < 400, `${n} cards drawn`);
  // The zoom reached both ends of its range.
  assert.ok(result.zoomRange[0] < 0.25 && result.zoomRange[1] > 2.4, `zoom went ${result.zoomRange}`);
});

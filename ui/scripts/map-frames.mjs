// Frame times of the version map at 5 000 versions over 8 lines, side by side: two or more builds of
// the page (folders as `vite build` writes them), each round opening the map in every build in turn
// (the order alternating from round to round) and stepping it through the same pan and zoom, one
// step a frame. Prints each build's medians over the rounds, with the load average before and after.
//
//   node scripts/map-frames.mjs [--rounds 5] NAME=DIST_FOLDER NAME=DIST_FOLDER ...
//
// In software rendering the page's own script is a small part of a frame; the interval between
// frames is what someone panning sees.

import { loadavg } from "node:os";
import { launch_browser, open_page } from "../e2e/support.mjs";
import { PAN_STEPS, ZOOM_STEPS, open_scene, step_frames, summary } from "../e2e/map_scene.mjs";
import { startHost } from "../test-host/host.mjs";

const args = process.argv.slice(2);
let rounds = 5;
const builds = [];
for (let i = 0; i < args.length; i++) {
  if (args[i] === "--rounds") rounds = Number(args[++i]);
  else {
    const at = args[i].indexOf("=");
    builds.push({ name: args[i].slice(0, at), dist: args[i].slice(at + 1) });
  }
}
if (builds.length < 2 || !(rounds > 0)) {
  console.error("usage: node scripts/map-frames.mjs [--rounds N] NAME=DIST NAME=DIST ...");
  process.exit(2);
}

const load = () => loadavg().map((l) => l.toFixed(1)).join(" ");
const median = (list) => {
  const sorted = [...list].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const FIGURES = ["workP50Ms", "workP95Ms", "frameP50Ms", "frameP95Ms", "mostCardsInDocument"];

const browser = await launch_browser();
const results = new Map(builds.map((b) => [b.name, []]));
for (const b of builds) b.host = await startHost({ dist: b.dist });
try {
  for (let round = 0; round < rounds; round++) {
    const order = round % 2 ? [...builds].reverse() : builds;
    for (const b of order) {
      const before = load();
      const { context, page } = await open_scene(open_page, browser, b.host.url, { versions: 5000, lines: 8 });
      const marks = await page.evaluate(() => ({ firstCardMs: window.__mapMarks.firstCard, firstPictureMs: window.__mapMarks.firstPicture }));
      const pan = summary(await page.evaluate(step_frames, { kind: "pan", steps: PAN_STEPS }));
      const zoom = summary(await page.evaluate(step_frames, { kind: "zoom", steps: ZOOM_STEPS }));
      await context.close();
      const row = { round, build: b.name, loadBefore: before, loadAfter: load(), ...marks, pan, zoom };
      results.get(b.name).push(row);
      console.log(JSON.stringify(row));
    }
  }
} finally {
  for (const b of builds) await b.host.close();
  await browser.close();
}

console.log(`\nmedians over ${rounds} rounds (load average now ${load()}, ${(await import("node:os")).cpus().length} cores):`);
for (const [name, rows] of results) {
  const line = { build: name, firstCardMs: Math.round(median(rows.map((r) => r.firstCardMs))), firstPictureMs: Math.round(median(rows.map((r) => r.firstPictureMs))) };
  for (const kind of ["pan", "zoom"]) for (const f of FIGURES) line[`${kind}.${f}`] = median(rows.map((r) => r[kind][f]));
  console.log(JSON.stringify(line));
}

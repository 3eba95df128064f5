// The desktop program's own figures, measured in its real window:
//   - a command's round trip through the page's bridge (is_repository on a tracked artwork), p50 and p95;
//   - start-up to the page's first paint (process start to the first presented frame);
//   - main-thread time per image request: the shell's own part (routing and answering) and all of
//     the main thread's processor time during a burst of requests, divided by their number.
// Run by bench/window/run, which gives it a display when there is none.

import { execFileSync } from "node:child_process";
import { copyFileSync, mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { FIXTURES, HOST, lineFrom, makeUser, startApp, startPlain } from "../../tests/shell/webdriver/harness.mjs";

const ROUND_TRIPS = Number(process.env.PTM_BENCH_ROUND_TRIPS ?? 2000);
const STARTS = Number(process.env.PTM_BENCH_STARTS ?? 5);
const IMAGES = Number(process.env.PTM_BENCH_IMAGES ?? 1000);

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function roundTrips(app, artwork) {
  return app.run(`
    const bridge = window.__PENTIMO__;
    const args = { path: arguments[0] };
    (async () => {
      for (let i = 0; i < 100; ++i) await bridge.invoke("is_repository", args);
      const times = [];
      for (let i = 0; i < arguments[1]; ++i) {
        const t0 = performance.now();
        await bridge.invoke("is_repository", args);
        times.push(performance.now() - t0);
      }
      times.sort((a, b) => a - b);
      const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
      done({ p50: at(0.5), p95: at(0.95), max: times[times.length - 1] });
    })();`, artwork, ROUND_TRIPS);
}

async function imageRequests(app, folder) {
  mkdirSync(path.join(folder, "cache"), { recursive: true });
  // A real picture: the composite of a fixture, as the cache would hold a render.
  const png = execFileSync("unzip", ["-p", path.join(FIXTURES, "layers-mixed.kra"), "mergedimage.png"]);
  for (let i = 0; i < 16; ++i) writeFileSync(path.join(folder, "cache", `${i.toString(16)}0.png`), png);
  await app.invoke("test_register_image_root", { path: folder });
  const hex = Buffer.from(folder).toString("hex");
  const before = (await app.invoke("test_image_stats", {})).ok;
  const urls = Array.from({ length: IMAGES }, (_, i) => `ptmimg://localhost/${hex}/${(i % 16).toString(16)}0.png?i=${i}`);
  const started = Date.now();
  await app.run(`
    Promise.all(arguments[0].map((url) => new Promise((resolve) => {
      const img = new Image();
      img.onload = img.onerror = resolve;
      img.src = url;
    }))).then(() => done(null));`, urls);
  const wall = Date.now() - started;
  const after = (await app.invoke("test_image_stats", {})).ok;
  const n = after.answered - before.answered;
  return {
    n,
    bytes: png.length,
    wall,
    routeMs: (after.routeNs - before.routeNs) / n / 1e6,
    answerMs: (after.answerNs - before.answerNs) / n / 1e6,
    allMs: (after.mainThreadCpuNs - before.mainThreadCpuNs) / n / 1e6,
    peak: after.peakBusy,
    threads: after.threads,
  };
}

async function firstPaints() {
  const times = [];
  for (let i = 0; i < STARTS; ++i) {
    const user = await makeUser();
    const t0 = process.hrtime.bigint();
    const child = startPlain(user, HOST);
    await lineFrom(child, child.stderr, /first paint/, 60000);
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    child.kill();
    await new Promise((resolve) => child.once("exit", resolve));
    user.cleanup();
  }
  return times;
}

const user = await makeUser();
try {
  const app = await startApp(user);
  const artwork = path.join(user.root, "cat.kra");
  copyFileSync(path.join(FIXTURES, "basic-rgba8.kra"), artwork);
  await app.invoke("init_repository", { path: artwork });
  const trip = await roundTrips(app, artwork);
  const images = await imageRequests(app, path.join(user.root, "repo"));
  await app.quit();
  const paints = await firstPaints();
  console.log(`command round trip, is_repository through the bridge (${ROUND_TRIPS} calls): ` +
              `p50 ${trip.p50.toFixed(3)} ms, p95 ${trip.p95.toFixed(3)} ms, max ${trip.max.toFixed(3)} ms`);
  console.log(`start-up to first paint (${STARTS} starts): median ${median(paints).toFixed(0)} ms, ` +
              `first ${paints[0].toFixed(0)} ms, all ${paints.map((t) => t.toFixed(0)).join(", ")} ms`);
  console.log(`image requests (${images.n} at once of a ${images.bytes}-byte PNG, ${images.wall} ms in all, at most ${images.peak} of ` +
              `${images.threads} threads busy): main-thread time per request in the shell's handlers ` +
              `${(images.routeMs + images.answerMs).toFixed(4)} ms (routing ${images.routeMs.toFixed(4)}, answering ` +
              `${images.answerMs.toFixed(4)}), ${images.allMs.toFixed(4)} ms of all main-thread work`);
} finally {
  user.cleanup();
}

// The desktop program's own figures, measured in its real window:
//   - a command's round trip through the page's bridge (is_repository on a tracked artwork), p50 and p95;
//   - start-up to the page's first paint (process start to the first presented frame);
//   - main-thread time per image request: the shell's own part (routing and answering) and all of
//     the main thread's processor time during a burst of requests, divided by their number;
//   - the pictures of the changes screen and of the version map, beside Krita's exports (screens.mjs).
// Run by bench/window/run, which gives it a display when there is none.
//
// PTM_BENCH_ONLY=changes,map,krita (any of trips, starts, images, changes, map, krita) runs only
// those parts; PTM_BENCH_REFERENCE=BUILD_DIR alternates the screens' rounds with another build's
// programs; PTM_BENCH_WORK=DIR keeps the generated artwork and its history there for later runs.

import { execFileSync } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { FIXTURES, HOST, lineFrom, makeUser, startApp, startPlain } from "../../tests/shell/webdriver/harness.mjs";
import { buildOf, changesRound, kritaMissing, kritaRound, mapRound, median, prepareArtwork } from "./screens.mjs";

const ROUND_TRIPS = Number(process.env.PTM_BENCH_ROUND_TRIPS ?? 2000);
const STARTS = Number(process.env.PTM_BENCH_STARTS ?? 5);
const IMAGES = Number(process.env.PTM_BENCH_IMAGES ?? 1000);
const CHANGES_ROUNDS = Number(process.env.PTM_BENCH_CHANGES_ROUNDS ?? 5);
const MAP_ROUNDS = Number(process.env.PTM_BENCH_MAP_ROUNDS ?? 3);
const MAP_VERSIONS = Number(process.env.PTM_BENCH_MAP_VERSIONS ?? 200);
const KRITA_ROUNDS = Number(process.env.PTM_BENCH_KRITA_ROUNDS ?? 3);
const ms = (values) => `median ${median(values).toFixed(0)} ms (${values.map((t) => t.toFixed(0)).join(", ")})`;
const PARTS = new Set((process.env.PTM_BENCH_ONLY ?? "trips,starts,images,changes,map,krita").split(","));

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

const machine = () => `load average ${os.loadavg().map((l) => l.toFixed(2)).join(", ")}, ${os.cpus().length} processors`;
console.log(`machine at the start: ${machine()}`);

if (PARTS.has("trips") || PARTS.has("images") || PARTS.has("starts")) await shellFigures();
if (PARTS.has("changes") || PARTS.has("map") || PARTS.has("krita")) await screenFigures();
console.log(`machine at the end: ${machine()}`);

async function shellFigures() {
  const user = await makeUser();
  try {
    const app = await startApp(user);
    const artwork = path.join(user.root, "cat.kra");
    copyFileSync(path.join(FIXTURES, "basic-rgba8.kra"), artwork);
    await app.invoke("init_repository", { path: artwork });
    const trip = PARTS.has("trips") && (await roundTrips(app, artwork));
    const images = PARTS.has("images") && (await imageRequests(app, path.join(user.root, "repo")));
    await app.quit();
    const paints = PARTS.has("starts") && (await firstPaints());
    if (trip) {
      console.log(`command round trip, is_repository through the bridge (${ROUND_TRIPS} calls): ` +
                  `p50 ${trip.p50.toFixed(3)} ms, p95 ${trip.p95.toFixed(3)} ms, max ${trip.max.toFixed(3)} ms`);
    }
    if (paints) {
      console.log(`start-up to first paint (${STARTS} starts): median ${median(paints).toFixed(0)} ms, ` +
                  `first ${paints[0].toFixed(0)} ms, all ${paints.map((t) => t.toFixed(0)).join(", ")} ms`);
    }
    if (images) {
      console.log(`image requests (${images.n} at once of a ${images.bytes}-byte PNG, ${images.wall} ms in all, at most ${images.peak} of ` +
                  `${images.threads} threads busy): main-thread time per request in the shell's handlers ` +
                  `${(images.routeMs + images.answerMs).toFixed(4)} ms (routing ${images.routeMs.toFixed(4)}, answering ` +
                  `${images.answerMs.toFixed(4)}), ${images.allMs.toFixed(4)} ms of all main-thread work`);
    }
  } finally {
    user.cleanup();
  }
}

// The screens' cold looks and Krita's exports, round by round in one run; with a reference build
// each round runs both builds, the one going first alternating.
async function screenFigures() {
  const current = buildOf(process.env.PTM_BINARY_DIR);
  const builds = process.env.PTM_BENCH_REFERENCE ? [current, buildOf(process.env.PTM_BENCH_REFERENCE)] : [current];
  const kept = process.env.PTM_BENCH_WORK;
  const work = kept ?? mkdtempSync(path.join(os.tmpdir(), "pentimo-bench-"));
  const rounds = path.join(work, "rounds");
  try {
    const t0 = Date.now();
    const art = await prepareArtwork(current, path.join(work, "artwork"), PARTS.has("map") ? MAP_VERSIONS : 2);
    console.log(`artwork and its ${PARTS.has("map") ? MAP_VERSIONS : 2}-version history ready in ${((Date.now() - t0) / 1000).toFixed(0)} s`);
    const noKrita = PARTS.has("krita") ? kritaMissing() : "not asked for";
    const figures = builds.map(() => ({ changes: [], map: [] }));
    const exports = [];
    const most = Math.max(PARTS.has("changes") ? CHANGES_ROUNDS : 0, PARTS.has("map") ? MAP_ROUNDS : 0, noKrita ? 0 : KRITA_ROUNDS);
    for (let round = 0; round < most; ++round) {
      const order = builds.map((_, i) => i);
      if (round % 2 === 1) order.reverse();
      for (const i of order) {
        if (PARTS.has("changes") && round < CHANGES_ROUNDS) figures[i].changes.push(await changesRound(builds[i], art, rounds));
        if (PARTS.has("map") && round < MAP_ROUNDS) figures[i].map.push(await mapRound(builds[i], art, MAP_VERSIONS, rounds));
      }
      if (!noKrita && round < KRITA_ROUNDS) exports.push(await kritaRound(art, rounds));
    }
    report(builds, figures, exports, noKrita);
  } finally {
    if (!kept) rmSync(work, { recursive: true, force: true });
  }
}

function report(builds, figures, exports, noKrita) {
  const krita = exports.length > 0 ? median(exports) : null;
  if (krita !== null) console.log(`Krita, --export of art-v1.kra then art-v2.kra (${exports.length} rounds): ${ms(exports)}`);
  else console.log(`Krita's exports skipped: ${noKrita}`);
  const against = (value, target) =>
    krita === null ? "" : `, ${(value / krita).toFixed(3)} x Krita's two exports (target at most ${target} x: ${value / krita <= target ? "met" : "missed"})`;
  builds.forEach((build, i) => {
    const which = builds.length > 1 ? (i === 0 ? " [this build]" : ` [reference ${build.dir}]`) : "";
    const { changes, map } = figures[i];
    if (changes.length > 0) {
      const first = changes.map((c) => c.first);
      const all = changes.map((c) => c.all);
      console.log(`changes screen of a one-stroke edit of the 3000 x 3000 artwork${which} (${changes.length} cold rounds, from the click on ` +
                  `"Rescan for changes"): change rows ${ms(changes.map((c) => c.rows))}; first changed layer's picture ` +
                  `${ms(first)}${against(median(first), 0.1)}; every picture of the diff area (${changes[0].pictures}) ${ms(all)}${against(median(all), 0.25)}`);
    }
    if (map.length > 0) {
      const all = map.map((m) => m.all);
      console.log(`version map of a ${MAP_VERSIONS}-version history of that artwork${which} (${map.length} cold rounds, from the click that ` +
                  `switches to it): first card's picture ${ms(map.map((m) => m.first))}; every visible card's picture (${map[0].pictures} cards) ` +
                  `${ms(all)}${against(median(all), 0.5)}`);
    }
  });
}

// How long an artist waits for the pictures of two screens of the real window, each look a cold one
// (a program just started, a history whose image cache is empty), beside Krita's own time to export
// the same documents:
//   - the changes screen of a one-stroke edit of the generated 3000 x 3000 artwork, from the click on
//     "Rescan for changes" until the first changed layer's thumbnail has loaded, and until every
//     picture of the diff area has;
//   - the version map of a long history of that artwork, from the click that switches to it until no
//     visible card is loading and every visible card's picture has loaded.
// With a reference build the rounds alternate between the two builds.

import { spawn, spawnSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { By, FIXTURES, clickWhenReady, makeUser, pageReady, saveAsKrita, showArtworks, startApp, waiting } from "../../tests/shell/webdriver/harness.mjs";
import { krita } from "../../tests/shell/webdriver/journey/kra_oracle.mjs";

export const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const rail = (name) => By.xpath(`//*[contains(@class,'nav-rail')]//button[@aria-label=${JSON.stringify(name)}]`);

// One build's programs: the window, and the tools that write the artwork and its history.
export function buildOf(dir) {
  return {
    dir,
    pentimo: path.join(dir, "src", "shell", "pentimo"),
    ptm: path.join(dir, "src", "ptm"),
    makeArtwork: path.join(dir, "bench", "make_artwork"),
    repoTool: path.join(dir, "bench", "repo_tool"),
  };
}

function run(program, args) {
  const done = spawnSync(program, args, { encoding: "utf8", maxBuffer: 1 << 24 });
  if (done.status !== 0) throw new Error(`${path.basename(program)} ${args.join(" ")} failed: ${done.stderr}`);
  return done.stdout;
}

// Runs in the page: starts the timed look with `start` (a click), then follows the screen until its
// pictures are all shown and stay so for `settleMs`. A picture counts as loaded at its element's
// load event; times are in ms from the click. Mode "changes" follows the diff area, mode "map" the
// version map's cards (the newest of which must carry the title `arguments[2]`).
const FOLLOW = `
const [mode, startCss, expect, settleMs, limitMs] = arguments;
const loaded = new Map();
const failed = new Set();
const hrefOf = (e) => e.getAttribute("href") ?? e.getAttribute("src") ?? "";
const onLoad = (e) => { const href = hrefOf(e.target); if (href && !loaded.has(href)) loaded.set(href, performance.now()); };
const onError = (e) => { if (e.target instanceof Element && (e.target.localName === "image" || e.target.localName === "img")) failed.add(hrefOf(e.target)); };
document.addEventListener("load", onLoad, true);
document.addEventListener("error", onError, true);
const picturesIn = (root) => [...root.querySelectorAll("image, img")].map(hrefOf);
const allLoaded = (hrefs) => hrefs.length > 0 && hrefs.every((h) => loaded.has(h));
const times = { first: null, all: null, rows: null, pictures: 0 };
function look(now) {
  if (mode === "changes") {
    const rows = document.querySelectorAll(".change-row");
    if (rows.length > 0 && times.rows === null) times.rows = now;
    const area = document.querySelector(".diff-area");
    if (!area || rows.length === 0) return false;
    const firstName = rows[0].querySelector(".change-row-name")?.textContent;
    const layerRows = [...area.querySelectorAll(".diff-layer-row")];
    const firstRow = layerRows.find((r) => r.querySelector(".diff-layer-name")?.textContent === firstName);
    const thumb = firstRow?.querySelector(".diff-thumb image");
    if (thumb && loaded.has(hrefOf(thumb)) && times.first === null) times.first = loaded.get(hrefOf(thumb));
    const hrefs = picturesIn(area);
    times.pictures = hrefs.length;
    return times.first !== null && layerRows.length > 1 && !area.querySelector(".diff-loading-layers, .diff-picture-pending") &&
      layerRows.every((r) => r.querySelector(".diff-thumb image")) && allLoaded(hrefs);
  }
  const cards = [...document.querySelectorAll(".map-card:not(.map-preview)")];
  if (!cards.some((c) => c.querySelector(".map-card-picture")?.getAttribute("title") === expect)) return false;
  const hrefs = cards.flatMap(picturesIn);
  const shown = hrefs.filter((h) => loaded.has(h));
  if (shown.length > 0 && times.first === null) times.first = Math.min(...shown.map((h) => loaded.get(h)));
  times.pictures = cards.length;
  return !document.querySelector(".map-card-loading") && cards.every((c) => c.querySelector("svg image")) && allLoaded(hrefs);
}
let since = null;
let t0 = 0;
const check = () => {
  const now = performance.now() - t0;
  if (look(now)) since ??= now;
  else since = null;
};
const observer = new MutationObserver(check);
const ticker = setInterval(() => {
  check();
  const now = performance.now() - t0;
  if (failed.size > 0 || now > limitMs || (since !== null && now - since >= settleMs)) {
    clearInterval(ticker);
    observer.disconnect();
    document.removeEventListener("load", onLoad, true);
    document.removeEventListener("error", onError, true);
    if (times.first !== null) times.first -= t0;
    // When each picture loaded, for a reader who wants to know what the screen waited on.
    const trace = [...loaded].map(([href, at]) => ({ href, at: at - t0 })).sort((a, b) => a.at - b.at);
    done({ ...times, all: since, failed: [...failed], timedOut: since === null || now > limitMs, trace });
  }
}, 10);
observer.observe(document.body, { subtree: true, childList: true, attributes: true });
document.addEventListener("load", check, true);
t0 = performance.now();
document.querySelector(startCss).click();
`;

async function follow(app, mode, startCss, expect = "") {
  const found = await app.run(FOLLOW, mode, startCss, expect, 1000, 180000);
  if (found.failed.length > 0) throw new Error(`${mode}: pictures failed to load: ${found.failed.join(", ")}`);
  if (found.timedOut) throw new Error(`${mode}: the pictures were not all shown within 180 s (${JSON.stringify(found)})`);
  if (process.env.PTM_BENCH_TRACE) {
    for (const step of found.trace) console.log(`  ${mode}: ${step.at.toFixed(0)} ms ${step.href}`);
  }
  return found;
}

// A user whose window shows the given artworks (the first the current one), past the welcome and tour.
// Now and then the main screen has not come within the wait after the reload (on a loaded machine);
// the artworks are then shown once more.
async function openWindow(build, artworks) {
  const user = await makeUser();
  let app = null;
  try {
    app = await startApp(user, { binary: build.pentimo, ready: pageReady });
    try {
      await showArtworks(app, artworks);
    } catch (error) {
      const shown = await app.driver.executeScript("return document.body.innerText.replace(/\\s+/g, ' ').slice(0, 200)");
      console.log(`  (the page showed "${shown}" after its reload: ${error.message.split("\n")[0]}; shown the artworks again)`);
      await showArtworks(app, artworks);
    }
    return { user, app };
  } catch (error) {
    await app?.quit();
    user.cleanup();
    throw new Error(`${build.pentimo}: ${error.message}`);
  }
}

// The generated artwork: its first save and the save of one small stroke, and the series of saves
// that makes the long history (written and committed one by one, each save removed once stored).
export async function prepareArtwork(build, work, versions) {
  const art = { v1: path.join(work, "art-v1.kra"), v2: path.join(work, "art-v2.kra"), history: path.join(work, "history", "art.kra") };
  if (existsSync(art.v2) && (versions <= 2 || existsSync(path.join(work, "history", `done-${versions}`)))) return art;
  rmSync(work, { recursive: true, force: true });
  const series = path.join(work, "series");
  mkdirSync(path.dirname(art.history), { recursive: true });
  const profile = path.join(FIXTURES, "sequence", "story-v1.kra");
  const maker = spawn(build.makeArtwork, [work, profile, String(Math.max(0, versions - 4))], { stdio: ["ignore", "pipe", "inherit"] });
  let pending = "";
  let count = 0;
  const store = (save) => {
    if (count === 0) copyFileSync(save, art.v1);
    if (count === 1) copyFileSync(save, art.v2);
    saveAsKrita(save, art.history);
    if (count === 0) run(build.repoTool, ["create", art.history]);
    run(build.ptm, ["commit", "--repo", art.history, "--message", `Version ${count + 1}`, "--author", "Ada"]);
    rmSync(save);
    count++;
  };
  await new Promise((resolve, reject) => {
    maker.stdout.on("data", (chunk) => {
      pending += chunk;
      const lines = pending.split("\n");
      pending = lines.pop();
      try {
        for (const line of lines) {
          const save = line.split(" ")[0];
          if (count < versions) store(save);
          else rmSync(save);
        }
      } catch (error) {
        maker.kill();
        reject(error);
      }
    });
    maker.once("exit", (code) => (code === 0 ? resolve() : reject(new Error(`make_artwork ended with ${code}`))));
  });
  rmSync(series, { recursive: true, force: true });
  if (count !== versions) throw new Error(`the history has ${count} versions, not ${versions}`);
  writeFileSync(path.join(work, "history", `done-${versions}`), "");
  return art;
}

// One cold look at the changes screen: a fresh history of the first save, then Krita's save of the
// stroke, and the click on "Rescan for changes".
export async function changesRound(build, art, root) {
  rmSync(root, { recursive: true, force: true });
  mkdirSync(root, { recursive: true });
  const artwork = path.join(root, "art.kra");
  copyFileSync(art.v1, artwork);
  run(build.repoTool, ["create", artwork]);
  run(build.ptm, ["commit", "--repo", artwork, "--message", "First", "--author", "Ada"]);
  const { user, app } = await openWindow(build, [artwork]);
  try {
    const { find } = waiting(app.driver);
    await clickWhenReady(() => app.driver.findElement(rail("Changes")), "the Changes rail button");
    await find(By.xpath("//*[normalize-space(text())='No changes yet — this artwork matches its latest version.']"), "the saved state", 60000);
    await find(By.css("button[aria-label='Rescan for changes']:not([disabled])"), "the rescan button");
    saveAsKrita(art.v2, artwork);
    return await follow(app, "changes", "button[aria-label='Rescan for changes']");
  } finally {
    await app.quit();
    user.cleanup();
    rmSync(root, { recursive: true, force: true });
  }
}

// One cold look at the version map of the long history: its image cache emptied, the window started
// on a small artwork, then the switch to the history.
export async function mapRound(build, art, versions, root) {
  rmSync(root, { recursive: true, force: true });
  mkdirSync(root, { recursive: true });
  const small = path.join(root, "small.kra");
  copyFileSync(path.join(FIXTURES, "basic-rgba8.kra"), small);
  run(build.repoTool, ["create", small]);
  run(build.ptm, ["commit", "--repo", small, "--message", "Small", "--author", "Ada"]);
  const store = JSON.parse(run(build.ptm, ["status", "--repo", art.history])).store;
  rmSync(path.join(store, "cache"), { recursive: true, force: true });
  const { user, app } = await openWindow(build, [small, art.history]);
  try {
    const { find } = waiting(app.driver);
    await find(By.css(".map-card-picture[title='Small'] svg image"), "the small artwork's map", 60000);
    await clickWhenReady(() => app.driver.findElement(By.css(".switcher-button")), "the switcher button");
    await find(By.xpath("//*[@role='dialog' and @aria-label='Switch artwork' and @data-visible='true']"), "the switcher");
    await find(By.css(".switcher-row[data-current='false']"), "the history's row");
    return await follow(app, "map", ".switcher-row[data-current='false']", `Version ${versions}`);
  } finally {
    await app.quit();
    user.cleanup();
    rmSync(root, { recursive: true, force: true });
  }
}

// Krita's exports of the first save and of the stroke, one after the other: the time of both, in ms.
export async function kritaRound(art, root) {
  mkdirSync(root, { recursive: true });
  try {
    const t0 = process.hrtime.bigint();
    for (const file of [art.v1, art.v2]) await krita.export(file, path.join(root, "out.png"));
    return Number(process.hrtime.bigint() - t0) / 1e6;
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
}

export const kritaMissing = () => krita.missing();

// The version map on a real history made through the command layer: three lines of work and a
// merge, the cards' pictures as the host serves them, the texts going below 55 % zoom, a card
// opened and closed; then how long an artist's save waits while the map's cards are loading.

import assert from "node:assert/strict";
import { copyFileSync, readdirSync, renameSync, rmSync } from "node:fs";
import { loadavg } from "node:os";
import { dirname, join } from "node:path";
import { after, before, it } from "node:test";
import { fixtures_folder, launch_browser, output_path, session, until } from "./support.mjs";

let browser;
before(async () => {
  browser = await launch_browser();
});
after(async () => {
  await browser?.close();
});

const story = (n) => join(fixtures_folder(), `sequence/story-v${n}.kra`);

/** Every picture on the cards: its address, and whether the same address loads as an image. */
function card_pictures() {
  return Promise.all(
    [...document.querySelectorAll(".map-card image")].map(async (element) => {
      const href = element.getAttribute("href") ?? "";
      const image = new Image();
      image.src = href;
      const loaded = await image.decode().then(
        () => image.naturalWidth > 0,
        () => false,
      );
      return { scheme: href.slice(0, href.indexOf(":")), loaded };
    }),
  );
}

const zoom_percent = (page) => page.locator(".map-zoom-button").innerText().then((t) => Number(t.replace("%", "")));

/**
 * Fits every card into view. The map centres on the unsaved card when the working folder's scan
 * brings one in, which can land after a fit on a busy machine: fit again until the fit holds.
 */
async function fit_all(page) {
  for (let attempt = 0; attempt < 20; attempt++) {
    await page.getByRole("button", { name: "Fit all versions" }).click();
    await page.waitForTimeout(600);
    const fitted = await zoom_percent(page);
    await page.waitForTimeout(600);
    if (fitted < 100 && (await zoom_percent(page)) === fitted) return;
  }
  throw new Error("the map never stayed fitted");
}

it("maps a real history of three lines with pictures, hides texts below 55 % and opens a card", { timeout: 10 * 60 * 1000 }, async (t) => {
  const { space, host, page, errors } = await session(t, browser, ["sequence/story-v1.kra"]);
  const artwork = space.paths[0];
  const invoke = (command, args) => page.evaluate(({ command, args }) => window.__PENTIMO__.invoke(command, args), { command, args });
  const save = async (n, message) => {
    copyFileSync(story(n), artwork);
    await invoke("commit_snapshot", { path: artwork, message, author: "Ada", paths: null, layers: null });
  };
  await page.goto(host.url);
  await invoke("init_repository", { path: artwork });
  await save(1, "First sketch");
  await save(2, "Blocked in");
  const [second] = (await invoke("list_commits", { path: artwork, allBranches: false })).slice(-2);
  await save(3, "Hills");
  // "warm" starts at the second version, "ink" at the current tip; "main" takes "warm" in.
  await invoke("create_branch", { path: artwork, name: "warm", commit: second.id });
  await invoke("switch_branch", { path: artwork, name: "warm" });
  await save(4, "Warmer sky");
  await invoke("switch_branch", { path: artwork, name: "main" });
  await invoke("create_branch", { path: artwork, name: "ink" });
  await invoke("switch_branch", { path: artwork, name: "ink" });
  await save(5, "Ink lines");
  await invoke("switch_branch", { path: artwork, name: "main" });
  await invoke("merge_branch", { path: artwork, source: "warm", author: "Ada" });
  const all = await invoke("list_commits", { path: artwork, allBranches: true });
  assert.ok(all.some((c) => c.parents.length === 2), "the merge made a version with two parents");

  await page.evaluate((artwork) => {
    localStorage.setItem("pentimo:repositories", JSON.stringify([{ id: artwork, name: "story", path: artwork }]));
    localStorage.setItem("pentimo:onboarding-completed", "true");
    localStorage.setItem("pentimo:tour-completed", "true");
    localStorage.setItem("pentimo:map-show-all", "1");
  }, artwork);
  await page.reload();
  await page.locator(".panel-header", { hasText: `${all.length} versions · 3 lines` }).waitFor({ timeout: 60000 });
  // After the first centring (350 ms), fit every card into view.
  await page.waitForTimeout(1000);
  await fit_all(page);

  // Every card shows its picture, and every picture loads.
  await page.waitForFunction(() => document.querySelector(".map-card image") && !document.querySelector(".map-card-loading"), null, { timeout: 120000 });
  const pictures = await page.evaluate(card_pictures);
  const cards = await page.locator(".map-card:not(.map-preview)").count();
  assert.ok(cards >= 3, `${cards} cards in view`);
  assert.equal(pictures.length, cards, "every card in view has its picture");
  for (const p of pictures) {
    assert.ok(p.scheme === "data" || p.scheme === "ptmimg", `picture address ${p.scheme}`);
    assert.ok(p.loaded, "the picture loads");
  }
  assert.equal(await page.locator(".map-card-loading").count(), 0);
  await page.screenshot({ path: output_path("map-real.png") });

  // Below 55 % the texts go; at or above they come back.
  const pane = await page.locator(".react-flow__pane").boundingBox();
  await page.mouse.move(pane.x + pane.width / 2, pane.y + pane.height / 2);
  while ((await zoom_percent(page)) >= 55) {
    await page.mouse.wheel(0, 120);
    await page.waitForTimeout(50);
  }
  // The cards follow the zoom once the gesture has come to rest.
  await page.waitForFunction(() => document.querySelectorAll(".map-card-text").length === 0, null, { timeout: 5000 });
  assert.ok((await page.locator(".map-card image").count()) > 0, "the pictures stay");
  await page.screenshot({ path: output_path("map-real-small.png") });
  await page.locator(".map-zoom-button").click();
  await page.waitForTimeout(400);
  assert.equal(await zoom_percent(page), 100);
  await page.locator(".map-card-text").first().waitFor({ timeout: 5000 });

  // A card opens into the opened view beside the inspector; back returns to the map.
  await fit_all(page);
  await page.locator(".map-card-picture[title='Ink lines']").click();
  const opened = page.locator(".diff-area");
  await opened.getByText("Ink lines").waitFor();
  await page.locator(".inspector").waitFor();
  await page.screenshot({ path: output_path("map-real-opened.png") });
  await page.getByRole("button", { name: "Back to the version map" }).click();
  await page.locator(".map-card").first().waitFor();
  assert.deepEqual(errors, []);
});

// A measurement rather than a check, so it runs only with PTM_SLOW_TESTS=1. Each round times two
// saves of a new save of the artwork: one with the map at rest, every picture in; one on a fresh
// page over an emptied image cache, started while the cards' requests are out and more wait their
// turn. Prints the figures; asserts only what does not depend on time.
it("keeps an artist's save from waiting behind more than the two card requests already running", {
  skip: process.env.PTM_SLOW_TESTS !== "1" && "set PTM_SLOW_TESTS=1",
  timeout: 20 * 60 * 1000,
}, async (t) => {
  const { space, host, page } = await session(t, browser, ["sequence/story-v1.kra"]);
  const artwork = space.paths[0];
  const invoke = (command, args) => page.evaluate(({ command, args }) => window.__PENTIMO__.invoke(command, args), { command, args });
  // Writes the next of the six stages over the artwork as Krita saves: a new file beside it, then
  // renamed over it. Going round the six, each differs from the one saved last.
  let stage = 0;
  const write_new_save = () => {
    const next = join(dirname(artwork), ".story-saving.kra");
    copyFileSync(story((stage++ % 6) + 1), next);
    renameSync(next, artwork);
  };
  await page.goto(host.url);
  await invoke("init_repository", { path: artwork });
  for (let i = 0; i < 12; i++) {
    write_new_save();
    await invoke("commit_snapshot", { path: artwork, message: `Version ${i + 1}`, author: "Ada", paths: null, layers: null });
  }
  await page.evaluate((artwork) => {
    localStorage.setItem("pentimo:repositories", JSON.stringify([{ id: artwork, name: "story", path: artwork }]));
    localStorage.setItem("pentimo:onboarding-completed", "true");
    localStorage.setItem("pentimo:tour-completed", "true");
  }, artwork);
  const cache = image_cache_folder(space.dir);
  const running = (command) => host.calls.filter((c) => c.command === command && c.doneAt === null);

  /** The page saves; answers the save's time at the host and what was running when it came in. */
  const timed_save = async (label, release = () => {}) => {
    write_new_save();
    release();
    const from = host.calls.length;
    const cardsRunning = running("commit_diff");
    const made = await page.evaluate(
      ({ artwork, label }) => window.__PENTIMO__.invoke("commit_snapshot", { path: artwork, message: label, author: "Ada", paths: null, layers: null }),
      { artwork, label },
    );
    const call = host.calls.slice(from).find((c) => c.command === "commit_snapshot");
    return {
      made,
      ms: call.doneAt - call.at,
      cardsRunning: cardsRunning.length,
      // How long the card requests already running still took after the save came in: the most
      // a save waiting behind them alone can wait.
      behindMs: Math.max(0, ...cardsRunning.map((c) => c.doneAt - call.at)),
    };
  };
  const show_map = async () => {
    await page.reload();
    await page.locator(".map-card").first().waitFor({ timeout: 60000 });
    await page.getByRole("button", { name: "Fit all versions" }).click();
  };

  const idle = [];
  const loading = [];
  const ids = new Set();
  for (let round = 0; round < 5; round++) {
    // At rest: every picture in, no card request out.
    await show_map();
    await page.waitForFunction(() => document.querySelectorAll(".map-card-loading").length === 0, null, { timeout: 120000 });
    await until(() => running("commit_diff").length === 0, 120000);
    const quiet = await timed_save(`Idle ${round}`);
    idle.push(quiet);
    // The new version's card asks for its picture: let that finish on this page, or it would
    // still be running beside the next page's requests.
    await page.waitForFunction(() => document.querySelectorAll(".map-card-loading").length === 0, null, { timeout: 120000 });
    await until(() => running("commit_diff").length === 0, 120000);
    // Loading: an empty image cache, so that every card's request renders its pictures anew, and a
    // fresh page whose cards ask for them. The cards' first requests are held at the host until
    // the save is about to go, so that they are running when it comes in.
    rmSync(cache, { recursive: true, force: true });
    const release = host.hold("commit_diff");
    const asked = host.calls.length;
    await show_map();
    await until(() => host.calls.slice(asked).filter((c) => c.command === "commit_diff").length >= 2, 60000);
    const waiting = await page.locator(".map-card-loading").count();
    const busy = await timed_save(`Loading ${round}`, release);
    loading.push({ ...busy, cardsWaiting: waiting });
    for (const save of [quiet, busy]) ids.add(save.made.id);
  }
  const ms = (list) => list.map((s) => Math.round(s.ms));
  const median = (list) => [...list].sort((a, b) => a - b)[list.length >> 1];
  const idleMedian = median(idle.map((s) => s.ms));
  const waits = loading.map((s) => s.ms - idleMedian);
  const figures = {
    load: loadavg().map((l) => l.toFixed(1)),
    idleSaveMs: ms(idle),
    idleSaveMedianMs: Math.round(idleMedian),
    idleSaveWorstMs: Math.round(Math.max(...idle.map((s) => s.ms))),
    saveWhileCardsLoadMs: ms(loading),
    saveWhileCardsLoadMedianMs: Math.round(median(loading.map((s) => s.ms))),
    saveWhileCardsLoadWorstMs: Math.round(Math.max(...loading.map((s) => s.ms))),
    waitMedianMs: Math.round(median(waits)),
    waitWorstMs: Math.round(Math.max(...waits)),
    cardRequestsRunningWhenSaveStarted: loading.map((s) => s.cardsRunning),
    cardsWaitingWhenSaveStarted: loading.map((s) => s.cardsWaiting),
    runningCardsStillTookMs: loading.map((s) => Math.round(s.behindMs)),
  };
  console.log(JSON.stringify(figures));
  assert.equal(ids.size, idle.length + loading.length, "every timed save made a new version");
  for (const s of loading) {
    assert.ok(s.cardsRunning >= 1 && s.cardsRunning <= 2, `${s.cardsRunning} card requests were running when the save came in`);
    assert.ok(s.cardsWaiting > 2, `${s.cardsWaiting} cards were waiting for their pictures`);
  }
});

/** The image cache of the one repository made under `folder`: the "cache" beside its commit log. */
function image_cache_folder(folder) {
  const found = [];
  const walk = (dir) => {
    const names = readdirSync(dir, { withFileTypes: true });
    if (names.some((n) => n.name === "commits.log")) found.push(join(dir, "cache"));
    for (const n of names) if (n.isDirectory()) walk(join(dir, n.name));
  };
  walk(folder);
  assert.equal(found.length, 1, `one repository under ${folder}`);
  return found[0];
}

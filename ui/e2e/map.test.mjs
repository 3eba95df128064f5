// The version map on a real history made through the command layer: three lines of work and a
// merge, the cards' pictures as the host serves them, the texts going below 55 % zoom, a card
// opened and closed; then how long an artist's save waits while the map's cards are loading.

import assert from "node:assert/strict";
import { copyFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, it } from "node:test";
import { fixtures_folder, launch_browser, output_path, session } from "./support.mjs";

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

// A measurement rather than a check, so it runs only with PTM_SLOW_TESTS=1. It is not yet sound:
// the saves it times can find nothing to save, and the image cache can answer every card before
// the save starts.
it("keeps an artist's save from waiting behind more than two card pictures", {
  skip: process.env.PTM_SLOW_TESTS !== "1" && "set PTM_SLOW_TESTS=1",
  timeout: 10 * 60 * 1000,
}, async (t) => {
  const { space, host, page } = await session(t, browser, ["sequence/story-v1.kra"]);
  const artwork = space.paths[0];
  const invoke = (command, args) => page.evaluate(({ command, args }) => window.__PENTIMO__.invoke(command, args), { command, args });
  await page.goto(host.url);
  await invoke("init_repository", { path: artwork });
  for (let i = 0; i < 12; i++) {
    copyFileSync(story((i % 6) + 1), artwork);
    await invoke("commit_snapshot", { path: artwork, message: `Version ${i + 1}`, author: "Ada", paths: null, layers: null });
  }
  await page.evaluate((artwork) => {
    localStorage.setItem("pentimo:repositories", JSON.stringify([{ id: artwork, name: "story", path: artwork }]));
    localStorage.setItem("pentimo:onboarding-completed", "true");
    localStorage.setItem("pentimo:tour-completed", "true");
  }, artwork);
  /** The page's own save of the next content: the time from request to reply. */
  let next = 0;
  const timed_save = (label) => {
    copyFileSync(story((next++ % 6) + 1), artwork);
    return page.evaluate(
      async ({ artwork, label }) => {
        const t0 = performance.now();
        await window.__PENTIMO__.invoke("commit_snapshot", { path: artwork, message: label, author: "Ada", paths: null, layers: null });
        return performance.now() - t0;
      },
      { artwork, label },
    );
  };
  const idle = [];
  const loading = [];
  const diffsOut = [];
  for (let round = 0; round < 3; round++) {
    // Idle: the map shown with every picture in.
    await page.reload();
    await page.locator(".map-card").first().waitFor({ timeout: 60000 });
    await page.getByRole("button", { name: "Fit all versions" }).click();
    await page.waitForFunction(() => document.querySelectorAll(".map-card-loading").length === 0, null, { timeout: 120000 });
    await page.waitForTimeout(300);
    idle.push(await timed_save(`Idle ${round}`));
    // Loading: a fresh page asks for every card's picture; the save starts once the first is out
    // (counted from before the reload: the first requests go out as soon as the cards are drawn).
    const before = host.calls.length;
    await page.reload();
    await page.locator(".map-card").first().waitFor({ timeout: 60000 });
    await page.getByRole("button", { name: "Fit all versions" }).click();
    while (!host.calls.slice(before).some((c) => c.command === "commit_diff")) await page.waitForTimeout(5);
    const waiting = await page.locator(".map-card-loading").count();
    loading.push(await timed_save(`Loading ${round}`));
    diffsOut.push(waiting);
  }
  const figures = {
    idleSaveMs: idle.map(Math.round),
    saveWhileCardsLoadMs: loading.map(Math.round),
    cardsLoadingWhenSaveStarted: diffsOut,
    worstWaitMs: Math.round(Math.max(...loading) - Math.min(...idle)),
  };
  console.log(JSON.stringify(figures));
  assert.ok(diffsOut.every((n) => n > 2), "more cards were loading than the two let through");
});

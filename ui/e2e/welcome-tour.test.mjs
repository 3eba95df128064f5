// The first start in Chromium through the test host: the two-step welcome, then the guided tour on
// a real repository, with a step whose element is missing passed over after 400 ms.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { launch_browser, output_path, session, until } from "./support.mjs";

let browser;
before(async () => {
  browser = await launch_browser();
});
after(async () => {
  await browser?.close();
});

const stored = (page, key) => page.evaluate((key) => localStorage.getItem(key), key);
const card_title = (page) => page.locator(".tour-card-title");
const card_count = (page) => page.locator(".tour-card-count");

/** A tracked artwork with one saved version, opened on the main screen with the tour not yet seen. */
async function open_for_tour(page, host, artwork, prefs = {}) {
  await page.goto(host.url);
  await page.evaluate(
    async ({ artwork, prefs }) => {
      await window.__PENTIMO__.invoke("init_repository", { path: artwork });
      await window.__PENTIMO__.invoke("commit_snapshot", { path: artwork, message: "First sketch", author: "Ada", paths: null, layers: null });
      localStorage.setItem("pentimo:repositories", JSON.stringify([{ id: artwork, name: "scene-saved", path: artwork }]));
      localStorage.setItem("pentimo:author-name", "Ada");
      for (const [k, v] of Object.entries(prefs)) localStorage.setItem(k, v);
    },
    { artwork, prefs },
  );
  await page.reload();
  await page.locator(".status-count", { hasText: /^1 version$/ }).waitFor();
}

/** The card's box and its target's box, as the page lays them out. */
function boxes_now(page, tourId) {
  return page.evaluate((id) => {
    const card = document.querySelector(".tour-card").getBoundingClientRect();
    const target = [...document.querySelectorAll("[data-tour-id]")]
      .filter((e) => e.getAttribute("data-tour-id") === id)
      .map((e) => e.getBoundingClientRect())
      .find((r) => r.width > 0 || r.height > 0);
    return { card: card.toJSON(), target: target.toJSON() };
  }, tourId);
}

/**
 * The boxes once the layout has come to rest: the card follows its target a frame behind, so a
 * target still being placed (a menu opening) is measured when two readings a few frames apart agree.
 */
async function boxes(page, tourId) {
  let last = await boxes_now(page, tourId);
  for (let i = 0; i < 40; i++) {
    await page.waitForTimeout(50);
    const now = await boxes_now(page, tourId);
    if (JSON.stringify(now) === JSON.stringify(last)) return now;
    last = now;
  }
  return last;
}

/** Steps through the whole tour with "Next", then "Done"; answers each step's "Step n of N Title". */
async function walk_tour(page, shots = {}) {
  await card_title(page).filter({ hasText: "Your artworks" }).waitFor();
  const seen = [];
  for (;;) {
    await card_title(page).waitFor();
    const title = await card_title(page).textContent();
    seen.push(`${await card_count(page).textContent()} ${title}`);
    if (shots[title]) {
      await page.waitForTimeout(300);
      await page.screenshot({ path: output_path(shots[title]) });
    }
    const next = page.locator(".tour-card").getByRole("button", { name: /^(Next|Done)$/ });
    if ((await next.textContent()) === "Done") {
      await next.click();
      break;
    }
    const before = await card_count(page).textContent();
    await next.click();
    await until(async () => (await card_count(page).count()) === 1 && (await card_count(page).textContent()) !== before);
  }
  await page.locator(".tour-layer").waitFor({ state: "detached" });
  return seen;
}

/** No step was passed over: each one's count follows the last, out of `total`. */
function assert_no_gaps(seen, total) {
  assert.deepEqual(
    seen.map((line) => line.split(" ").slice(0, 4).join(" ")),
    Array.from({ length: total }, (_, i) => `Step ${i + 1} of ${total}`),
  );
}
const titles = (lines) => lines.map((line) => line.replace(/^Step \d+ of \d+ /, ""));

describe("the first start", () => {
  it("walks the welcome's name and theme steps, in dark and light", async (t) => {
    const { page, host, errors } = await session(t, browser, [], { firstStart: true });
    await page.goto(host.url);
    const welcome = page.getByRole("dialog", { name: "Welcome to pentimo" });
    await welcome.waitFor();
    const name = page.getByLabel("Your name");
    assert.equal(await name.evaluate((e) => e === document.activeElement), true);
    await page.getByRole("img", { name: "Step 1 of 2" }).waitFor();
    // The window's controls sit in the strip above the welcome, which drags the window.
    assert.equal(await page.locator(".welcome-strip[data-pentimo-drag-region]").count(), 1);
    assert.equal(await page.locator(".welcome-strip").getByRole("button", { name: "Close" }).count(), 1);
    await page.screenshot({ path: output_path("welcome-name-dark.png") });

    await name.pressSequentially("Ada <i>Lovelace</i>");
    assert.equal(await stored(page, "pentimo:author-name"), "Ada <i>Lovelace</i>");
    await name.press("Enter");
    await page.getByRole("heading", { name: "Pick a look" }).waitFor();
    await page.getByRole("img", { name: "Step 2 of 2" }).waitFor();
    const cards = page.getByRole("radiogroup", { name: "Theme" }).getByRole("radio");
    assert.equal(await cards.count(), 8);
    // Four cards to a row on a window at least 640 px wide, two below that.
    const rows = async () =>
      new Set(await page.locator(".theme-card").evaluateAll((els) => els.map((e) => Math.round(e.getBoundingClientRect().top)))).size;
    assert.equal(await rows(), 2);
    await page.setViewportSize({ width: 639, height: 900 });
    assert.equal(await rows(), 4);
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.waitForTimeout(300);
    await page.screenshot({ path: output_path("welcome-theme-dark.png") });

    // Each miniature shows its own theme's colours, whatever theme the page has.
    const previewBg = (id) => page.locator(`[data-theme-preview="${id}"]`).evaluate((e) => getComputedStyle(e).backgroundColor);
    assert.equal(await previewBg("gallery"), "rgb(239, 231, 216)");
    assert.equal(await previewBg("true-black"), "rgb(0, 0, 0)");

    await page.locator(".theme-card", { hasText: "Gallery" }).click();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "gallery");
    assert.equal(await stored(page, "pentimo:theme"), "gallery");
    assert.equal(await page.getByRole("radio", { name: "Gallery" }).isChecked(), true);
    await page.waitForTimeout(300);
    await page.screenshot({ path: output_path("welcome-theme-light.png") });

    await page.getByRole("button", { name: "Back", exact: true }).click();
    assert.equal(await name.inputValue(), "Ada <i>Lovelace</i>");
    await page.screenshot({ path: output_path("welcome-name-light.png") });
    await page.getByRole("button", { name: "Next", exact: true }).click();
    await page.getByRole("button", { name: "Get started" }).click();
    await welcome.waitFor({ state: "detached" });
    assert.equal(await stored(page, "pentimo:onboarding-completed"), "true");
    assert.equal(await stored(page, "pentimo:tour-completed"), null);
    // No artwork is open yet, so the tour waits.
    await page.getByText("No artwork yet").waitFor();
    assert.equal(await page.locator(".tour-layer").count(), 0);

    await page.reload();
    await page.getByText("No artwork yet").waitFor();
    await page.waitForTimeout(300);
    assert.equal(await welcome.count(), 0);
    assert.deepEqual(errors, []);
  });

  it("tours a real artwork, passing over a missing element after 400 ms both ways; held Skip ends it", async (t) => {
    const { space, host, page, errors } = await session(t, browser, ["layers/scene-saved.kra"], { firstStart: true });
    await open_for_tour(page, host, space.paths[0]);

    // Step 1 points at the switcher in the title bar: the card 12 px under it, the switcher covered.
    await card_title(page).filter({ hasText: "Your artworks" }).waitFor();
    assert.equal(await card_count(page).textContent(), "Step 1 of 24");
    assert.equal(await page.locator(".tour-card").getByRole("button", { name: "Back", exact: true }).count(), 0);
    let b = await boxes(page, "repo-switcher");
    assert.equal(Math.round(b.card.top), Math.round(b.target.bottom + 12));
    assert.equal(Math.round(b.card.left), Math.round(b.target.left));
    await page.mouse.click(b.target.left + b.target.width / 2, b.target.top + b.target.height / 2);
    await page.waitForTimeout(300);
    assert.equal(await page.getByRole("dialog", { name: "Switch artwork" }).count(), 0, "the spotlight takes the click");
    await page.waitForTimeout(300);
    await page.screenshot({ path: output_path("tour-switcher-dark.png") });

    // The right arrow goes on and the tour switches the view; a rail button gets the card beside it.
    await page.keyboard.press("ArrowRight");
    await card_title(page).filter({ hasText: "Changes" }).waitFor();
    assert.equal(await page.getByRole("button", { name: "Changes", exact: true }).getAttribute("aria-pressed"), "true");
    b = await boxes(page, "changes");
    assert.equal(Math.round(b.card.left), Math.round(b.target.right + 16));
    assert.equal(Math.round(b.card.top), Math.round(b.target.top));
    await page.screenshot({ path: output_path("tour-rail-dark.png") });

    // Without the rescan button in the page, step 3 is passed over after 400 ms.
    await page.addStyleTag({ content: '[data-tour-id="refresh"] { display: none !important; }' });
    const started = Date.now();
    await page.locator(".tour-card").getByRole("button", { name: "Next", exact: true }).click();
    await page.waitForTimeout(150);
    assert.equal(await page.locator(".tour-layer").count(), 0, "nothing is drawn while the element is missing");
    await card_title(page).filter({ hasText: "Your current branch" }).waitFor();
    const waited = Date.now() - started;
    assert.ok(waited >= 400 && waited < 2000, `passed over after ${waited} ms`);
    assert.equal(await card_count(page).textContent(), "Step 4 of 24");

    // Going back passes it over backwards.
    await page.keyboard.press("ArrowLeft");
    await card_title(page).filter({ hasText: "Changes" }).waitFor();
    assert.equal(await card_count(page).textContent(), "Step 2 of 24");

    // On to the panel menu's first option: the menu is held open and the card stands beside it.
    for (let i = 0; i < 5; i++) {
      const before = await card_title(page).textContent();
      await page.keyboard.press("ArrowRight");
      await until(async () => (await card_title(page).count()) === 1 && (await card_title(page).textContent()) !== before);
    }
    await card_title(page).filter({ hasText: "Panel options" }).waitFor();
    await page.keyboard.press("ArrowRight");
    await card_title(page).filter({ hasText: "Undo" }).waitFor();
    await page.getByRole("menu").waitFor();
    b = await boxes(page, "panel-option-undo");
    assert.equal(Math.round(b.card.left), Math.round(b.target.right + 16));
    await page.waitForTimeout(300);
    await page.screenshot({ path: output_path("tour-menu-dark.png") });

    // Holding Skip for its 300 ms ends the tour and marks it seen.
    const skip = page.getByRole("button", { name: "Skip" });
    const s = await skip.boundingBox();
    await page.mouse.move(s.x + s.width / 2, s.y + s.height / 2);
    // Its tooltip shows above the tour's layer.
    const tip = page.getByRole("tooltip").filter({ hasText: "Press and hold to skip the tour" });
    await tip.waitFor();
    await until(async () => (await tip.getAttribute("data-visible")) === "true");
    const layers = await tip.evaluate((e) => [e, document.querySelector(".tour-layer")].map((x) => Number(getComputedStyle(x).zIndex)));
    assert.ok(layers[0] > layers[1], `tooltip ${layers[0]} over tour ${layers[1]}`);
    await page.mouse.down();
    await page.waitForTimeout(150);
    assert.equal(await page.locator(".tour-layer").count(), 1);
    await page.waitForTimeout(300);
    await page.mouse.up();
    await page.locator(".tour-layer").waitFor({ state: "detached" });
    assert.equal(await stored(page, "pentimo:tour-completed"), "true");
    assert.equal(await stored(page, "pentimo:onboarding-completed"), null);
    assert.deepEqual(errors, []);
  });

  it("finds the element of every step that applies, with legacy history on, and ends with Done", async (t) => {
    const { space, host, page, errors } = await session(t, browser, ["layers/scene-saved.kra"], { firstStart: true });
    await open_for_tour(page, host, space.paths[0], { "pentimo:legacy-history": "true" });
    const seen = await walk_tour(page, { "Switch branch": "tour-history-dark.png", Inspector: "tour-inspector-dark.png" });
    assert.equal(await stored(page, "pentimo:tour-completed"), "true");
    assert_no_gaps(seen, 32);
    assert.deepEqual(titles(seen.slice(20)), [
      "History",
      "Switch branch",
      "Versions",
      "Panel options",
      "Undo",
      "Branches",
      "Start a new branch",
      "Performance",
      "Storage & speed",
      "Inspector",
      "Settings",
      "Back up",
    ]);
    assert.deepEqual(errors, []);
  });

  it("finds the element of every step that applies without legacy history, the performance figures beside the map", async (t) => {
    const { space, host, page, errors } = await session(t, browser, ["layers/scene-saved.kra"], { firstStart: true });
    await open_for_tour(page, host, space.paths[0]);
    const seen = await walk_tour(page, { "Storage & speed": "tour-performance-dark.png" });
    assert_no_gaps(seen, 24);
    assert.deepEqual(titles(seen.slice(19)), ["Overview", "Performance", "Storage & speed", "Settings", "Back up"]);
    assert.deepEqual(errors, []);
  });

  it("draws the tour in a light theme, the card above a target low in the window", async (t) => {
    const { space, host, page, errors } = await session(t, browser, ["layers/scene-saved.kra"], { firstStart: true });
    await open_for_tour(page, host, space.paths[0], { "pentimo:theme": "gallery" });
    await card_title(page).filter({ hasText: "Your artworks" }).waitFor();
    await page.waitForTimeout(300);
    await page.screenshot({ path: output_path("tour-switcher-light.png") });

    // Step 7, the save button at the foot of the changes panel.
    for (let i = 0; i < 6; i++) {
      const before = await card_title(page).textContent();
      await page.keyboard.press("ArrowRight");
      await until(async () => (await card_title(page).count()) === 1 && (await card_title(page).textContent()) !== before);
    }
    await card_title(page).filter({ hasText: "Save this version" }).waitFor();
    const b = await boxes(page, "commit-button");
    assert.ok(900 - b.target.bottom < 172);
    assert.equal(Math.round(b.card.bottom), Math.round(b.target.top - 12));
    await page.waitForTimeout(300);
    await page.screenshot({ path: output_path("tour-save-light.png") });

    // The version map's card step, in the light theme.
    while ((await card_title(page).textContent()) !== "One saved version") {
      const before = await card_title(page).textContent();
      await page.keyboard.press("ArrowRight");
      await until(async () => (await card_title(page).count()) === 1 && (await card_title(page).textContent()) !== before);
    }
    await page.waitForTimeout(400);
    await page.screenshot({ path: output_path("tour-map-light.png") });
    assert.deepEqual(errors, []);
  });
});

// The diff view in Chromium on real repositories: story v1 → v2 (a 64 × 64 block painted on
// "Colour") side by side, under the swipe slider, hatched and boxed, zoomed; a palette change
// inside a document whose layer name and uuid are hostile markup.

import assert from "node:assert/strict";
import { copyFileSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { inflateSync } from "node:zlib";
import { craft_kra } from "./kra.mjs";
import { fixtures_folder, launch_browser, open_tracked, rail, save_version, session, shot, until } from "./support.mjs";

let browser;
before(async () => {
  browser = await launch_browser();
});
after(async () => {
  await browser?.close();
});

const fixture = (rel) => join(fixtures_folder(), rel);
const LEGACY = { "pentimo:legacy-history": "true" };

async function rescan(page) {
  await page.getByRole("button", { name: "Rescan for changes" }).click();
}

/** The colour of one screen pixel, from a 1 × 1 screenshot. */
async function pixel(page, x, y) {
  const png = await page.screenshot({ clip: { x: Math.round(x), y: Math.round(y), width: 1, height: 1 } });
  const type = png[25];
  let at = 8;
  const data = [];
  while (at < png.length) {
    const length = png.readUInt32BE(at);
    const kind = png.toString("ascii", at + 4, at + 8);
    if (kind === "IDAT") data.push(png.subarray(at + 8, at + 8 + length));
    at += 12 + length;
  }
  // One pixel: whatever the row filter, its bytes are the colour itself.
  const row = inflateSync(Buffer.concat(data));
  assert.ok(type === 2 || type === 6, `colour type ${type}`);
  return [row[1], row[2], row[3]];
}

/** The screen point of a document point inside a pane that fits the document, centred. */
async function screen_point(pane, docW, docH, x, y) {
  const box = await pane.boundingBox();
  const scale = Math.min(box.width / docW, box.height / docH);
  return { x: box.x + (box.width - docW * scale) / 2 + x * scale, y: box.y + (box.height - docH * scale) / 2 + y * scale };
}

const distance = (a, b) => Math.max(...a.map((v, i) => Math.abs(v - b[i])));

describe("the diff view through the test host", () => {
  it("compares story v1 and v2: the working file, then the saved version side by side, swiped, hatched, boxed and zoomed", async (t) => {
    const { space, host, page, errors } = await session(t, browser, ["sequence/story-v1.kra"]);
    const artwork = space.paths[0];
    await open_tracked(page, host, artwork, LEGACY);
    await save_version(page, "Lines and colour");
    copyFileSync(fixture("sequence/story-v2.kra"), artwork);
    await rescan(page);

    // The Changes view: the working file against version 1, its layers streamed in.
    const view = page.locator(".diff-area .diff-view");
    await view.waitFor();
    await until(async () => host.calls.some((c) => c.command === "working_layers"));
    const names = view.locator(".diff-layer-row .diff-layer-name");
    await until(async () => (await names.count()) === 5);
    assert.deepEqual(await names.allTextContents(), ["Composite", "Colour", "Lineart", "Background", "Background"]);
    await until(async () => (await view.locator(".diff-layer-row .diff-thumb image").count()) >= 5);
    await shot(page, "diff-working.png");

    await save_version(page, "A block on the colour");
    await rail(page, "History").click();
    await page.locator(".history-row").nth(1).waitFor();
    await page.locator(".history-row").first().click();
    await view.waitFor();
    const call = () => host.calls.filter((c) => c.command === "commit_layers").at(-1);
    await until(async () => call() !== undefined);
    assert.deepEqual(Object.keys(call().args), ["path", "commitId", "file", "onLayer"]);
    assert.equal(call().args.file, "story-v1.kra");

    // Side by side: two captioned panes of the same size; the highlight only on the after side.
    const panes = view.locator(".diff-split .diff-pane");
    assert.equal(await panes.count(), 2);
    assert.deepEqual(await view.locator(".diff-split .diff-caption").allTextContents(), ["Before", "After"]);
    const [left, right] = [await panes.nth(0).boundingBox(), await panes.nth(1).boundingBox()];
    assert.ok(Math.abs(left.width - right.width) <= 1 && left.height === right.height, JSON.stringify([left, right]));
    const afterPane = view.locator('.diff-pane[data-side="after"]');
    const beforePane = view.locator('.diff-pane[data-side="before"]');
    assert.equal(await afterPane.locator("mask image").count(), 1);
    assert.equal(await beforePane.locator("mask").count(), 0);
    assert.equal(await afterPane.locator("path.diff-outline").count(), 1);
    // Every picture decoded: the composite on both sides and the mask.
    await until(async () =>
      (await page.evaluate(() => [...document.querySelectorAll(".diff-pane image")].every((i) => i.getBBox().width > 0))),
    );

    // The hatch lies on the painted block (document 256..320) and nowhere else: turning the
    // highlight off changes the block's pixels and leaves the rest as it was.
    const inBlock = await screen_point(afterPane, 512, 512, 300, 300);
    const outside = await screen_point(afterPane, 512, 512, 100, 440);
    await page.mouse.move(0, 0);
    const lit = [await pixel(page, inBlock.x, inBlock.y), await pixel(page, outside.x, outside.y)];
    await shot(page, "diff-split.png");
    await view.getByRole("switch", { name: "Hide change highlight" }).click();
    await page.mouse.move(0, 0);
    await page.waitForTimeout(200);
    const plain = [await pixel(page, inBlock.x, inBlock.y), await pixel(page, outside.x, outside.y)];
    assert.ok(distance(lit[0], plain[0]) > 30, `block ${lit[0]} vs ${plain[0]}`);
    assert.ok(distance(lit[1], plain[1]) <= 2, `outside ${lit[1]} vs ${plain[1]}`);
    assert.equal(await view.getByRole("button", { name: "Highlight: region boxes" }).isDisabled(), true);
    await view.getByRole("switch", { name: "Show change highlight" }).click();

    // Region boxes: the block's box in document units, drawn where the block is on screen.
    await view.getByRole("button", { name: "Highlight: region boxes" }).click();
    const box = afterPane.locator(".diff-region rect");
    assert.deepEqual(
      await box.evaluate((r) => ["x", "y", "width", "height"].map((a) => r.getAttribute(a))),
      ["256", "256", "64", "64"],
    );
    assert.equal(await afterPane.locator(".diff-region path").count(), 4);
    const drawn = await box.boundingBox();
    const corner = await screen_point(afterPane, 512, 512, 256, 256);
    assert.ok(Math.abs(drawn.x - corner.x) < 3 && Math.abs(drawn.y - corner.y) < 3, JSON.stringify({ drawn, corner }));
    await shot(page, "diff-boxes.png");

    // Zoom: the wheel keeps the point under the pointer; clamps at 1600 % and 75 %; reset.
    const zoomText = view.locator(".diff-zoom");
    const reset = view.getByRole("button", { name: "Reset zoom" });
    assert.equal(await reset.isDisabled(), true);
    const before = await box.boundingBox();
    const anchor = { x: before.x + before.width / 2, y: before.y + before.height / 2 };
    await page.mouse.move(anchor.x, anchor.y);
    await page.mouse.wheel(0, -300);
    await until(async () => (await zoomText.textContent()) !== "100%");
    await page.waitForTimeout(200);
    const zoomed = await box.boundingBox();
    const scale = zoomed.width / before.width;
    assert.ok(scale > 1.3, `scale ${scale}, ${await zoomText.textContent()}`);
    assert.ok(Math.abs(zoomed.x + zoomed.width / 2 - anchor.x) < 4 && Math.abs(zoomed.y + zoomed.height / 2 - anchor.y) < 4);
    // The before pane moves with it: one zoom for both.
    const leftBox = await beforePane.locator(".diff-pane-content").evaluate((e) => e.style.transform);
    assert.equal(leftBox, await afterPane.locator(".diff-pane-content").evaluate((e) => e.style.transform));
    await shot(page, "diff-zoomed.png");
    for (let i = 0; i < 12; i++) await page.mouse.wheel(0, -1000);
    await until(async () => (await zoomText.textContent()) === "1600%");
    // Strokes keep their width on screen however far in.
    const widths = await afterPane.locator(".diff-region-corner").first().evaluate((p) => getComputedStyle(p).strokeWidth);
    assert.equal(parseFloat(widths) * 16, 3, widths);
    await shot(page, "diff-zoomed-far.png");
    for (let i = 0; i < 20; i++) await page.mouse.wheel(0, 1000);
    await until(async () => (await zoomText.textContent()) === "75%");
    await reset.click();
    assert.equal(await zoomText.textContent(), "100%");
    assert.equal(await reset.isDisabled(), true);

    // The swipe slider: the after side under the before side, cut at the slider.
    await view.getByRole("button", { name: "Swipe slider" }).click();
    assert.equal(await view.getByRole("button", { name: "Swipe slider" }).getAttribute("aria-pressed"), "true");
    const slider = view.getByRole("slider", { name: "Reveal before/after" });
    assert.equal(await slider.getAttribute("aria-valuenow"), "50");
    await shot(page, "diff-swipe.png");
    const area = await view.locator(".diff-swipe").boundingBox();
    const knob = await slider.boundingBox();
    await page.mouse.move(knob.x + knob.width / 2, knob.y + knob.height / 2);
    await page.mouse.down();
    await page.mouse.move(area.x + area.width * 0.25, knob.y + 10, { steps: 5 });
    await until(async () => (await slider.getAttribute("aria-valuenow")) === "25");
    await page.mouse.move(area.x + area.width + 400, knob.y + 10, { steps: 5 });
    await until(async () => (await slider.getAttribute("aria-valuenow")) === "100");
    await page.mouse.move(area.x - 400, knob.y + 10, { steps: 5 });
    await until(async () => (await slider.getAttribute("aria-valuenow")) === "0");
    await page.mouse.up();
    assert.equal(await view.locator(".diff-swipe-before").evaluate((e) => e.style.clipPath), "inset(0px 100% 0px 0px)");
    await slider.focus();
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowRight");
    assert.equal(await slider.getAttribute("aria-valuenow"), "4");
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.press("ArrowLeft");
    assert.equal(await slider.getAttribute("aria-valuenow"), "0");

    // A layer: "Colour" repainted, with its own highlight.
    await view.locator(".diff-layer-row", { hasText: "Colour" }).click();
    await view.getByRole("button", { name: "Side-by-side" }).click();
    await view.getByRole("button", { name: "Highlight: changed pixels" }).click();
    assert.equal(await view.locator(".diff-layer-row", { hasText: "Colour" }).locator(".diff-layer-detail").textContent(), "Repainted");
    assert.equal(await afterPane.locator("mask image").count(), 1);
    await page.locator(".inspector").getByText("Selected layer").waitFor();
    await shot(page, "diff-layer.png");
    assert.deepEqual(errors, []);
  });

  it("shows a hostile document's names as text, runs nothing, and compares its palette in a grid that copies colours", async (t) => {
    const { space, host, page, errors } = await session(t, browser, ["sequence/story-v1.kra"], {
      context: { permissions: ["clipboard-read", "clipboard-write"] },
    });
    const artwork = space.paths[0];
    const dialogs = [];
    page.on("dialog", (d) => {
      dialogs.push(d.message());
      void d.dismiss();
    });
    const gpl = readFileSync(fixture("palettes/pixelart-16.gpl"), "utf8");
    const hostile = (xml) =>
      xml
        .replace('name="Colour"', 'name="&lt;img src=x onerror=alert(1)&gt;"')
        .replace("{88c87929-7e12-48ed-a7b4-23d393772c6e}", "{x&quot; onload=&quot;alert(2)&quot;&gt;}");
    craft_kra(fixture("sequence/story-v1.kra"), artwork, { edit: hostile, add: { "palettes/pixelart-16.gpl": gpl } });
    await open_tracked(page, host, artwork);
    await save_version(page, "With a palette");

    // The palette changed: one colour edited, one removed, one added whose name is markup.
    const changed = gpl
      .replace("20\t12\t28\tHaiti", "200\t40\t60\tHaiti")
      .replace("68\t36\t52\tCastro\n", "")
      .concat("250\t180\t90\t<b onmouseover=alert(4)>Sunrise</b>\n");
    assert.notEqual(changed, gpl);
    craft_kra(fixture("sequence/story-v2.kra"), artwork, { edit: hostile, add: { "palettes/pixelart-16.gpl": changed } });
    await rescan(page);
    await save_version(page, "Warmer");

    // Open the newest card of the map: the comparison fills the card's slot.
    await rail(page, "Version map").click();
    const cards = page.locator(".map-card-picture");
    await until(async () => (await cards.count()) === 2);
    await page.locator('.map-card-picture[title="Warmer"]').click();
    const view = page.locator(".map-diff-slot .diff-view");
    await view.waitFor();
    const name = "<img src=x onerror=alert(1)>";
    const row = view.locator(".diff-layer-row", { hasText: name });
    await row.waitFor();
    assert.equal(await row.locator(".diff-layer-name").textContent(), name);
    assert.equal(await page.locator('img[src="x"], [onerror], [onload], [onmouseover]').count(), 0);
    await row.click();
    await view.getByRole("button", { name: "Highlight: region boxes" }).click();
    const ids = await page.evaluate(() => [...document.querySelectorAll(".diff-view [id]")].map((e) => e.id));
    assert.ok(ids.every((id) => /^ptm-(hatch|diffmask)-[A-Za-z0-9]+$/.test(id)), ids.join(", "));
    await page.locator(".inspector").getByText(name).waitFor();
    await shot(page, "diff-hostile.png");

    // The palette: its row, then the grid.
    const paletteRow = view.locator(".diff-layer-row", { hasText: "pixelart 16" });
    assert.match(await paletteRow.textContent(), /^pixelart 1618 swatches/);
    assert.equal(await paletteRow.locator(".status-badge").getAttribute("data-letter"), "M");
    // Chosen from the inspector, the palette takes the comparison's place; the row shows it chosen.
    await page.locator(".inspector .inspector-palette").click();
    const grid = view.locator(".palette-grid");
    await grid.waitFor();
    assert.equal(await paletteRow.getAttribute("data-selected"), "true");
    assert.equal(await view.locator(".palette-legend").textContent(), "AddedRemovedChangedUnchanged");
    const haiti = grid.locator('.swatch[data-change="modified"]');
    assert.equal(await haiti.count(), 1);
    assert.equal(await haiti.locator(".swatch-name").textContent(), "Haiti");
    assert.equal(await grid.locator('.swatch[data-change="removed"] .swatch-name').textContent(), "Castro");
    assert.equal(await grid.locator('.swatch[data-change="added"] .swatch-name').textContent(), "<b onmouseover=alert(4)>Sunrise</b>");
    assert.equal(await grid.locator('.swatch[data-change="added"] .swatch-corner').textContent(), "Added");
    assert.equal(await grid.locator('.swatch[data-change="removed"] .swatch-name').evaluate((e) => getComputedStyle(e).textDecorationLine), "line-through");
    const columns = await grid.evaluate((g) => getComputedStyle(g).gridTemplateColumns.split(" ").map(parseFloat));
    assert.ok(columns.length > 1 && columns.every((c) => c >= 80), columns.join(" "));
    const afterText = haiti.locator(".swatch-colour-after");
    const colour = await afterText.textContent();
    assert.match(colour, /^#c8283c$/i);
    await afterText.click();
    await until(async () => (await afterText.textContent()) === "✓");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), colour);
    await shot(page, "diff-palette.png");
    await until(async () => (await afterText.textContent()) === colour, 3000);

    assert.deepEqual(dialogs, []);
    assert.deepEqual(errors.filter((e) => !e.includes("not found")), []);
    assert.ok(host.calls.some((c) => c.command === "commit_layers"));
  });
});

// The settings dialog in Chromium on real repositories: its four tabs, the store root refused and
// taken by the real command, the clean-up dialog's states (down to a damaged history handing over to
// the check), and the check over one and over three artworks, scrubbed, cancelled between artworks.

import assert from "node:assert/strict";
import { copyFileSync, mkdirSync, readdirSync, readFileSync, truncateSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { calls_of, fixtures_folder, invoke, launch_browser, open_tracked, session, shot, until } from "./support.mjs";

let browser;
before(async () => {
  browser = await launch_browser();
});
after(async () => {
  await browser?.close();
});

const stem = (path) => path.split("/").pop().replace(/\.kra$/i, "");

/** Tracks the artworks with a first version each and opens the main screen on the first. */
async function open_with_versions(page, host, artworks) {
  await open_tracked(page, host, artworks);
  for (const path of artworks) await invoke(page, "commit_snapshot", { path, message: "First", author: "Ada", paths: null, layers: null });
  await page.reload();
  await page.locator(".switcher-button-name").waitFor();
}

/** The repository folder of an artwork whose history lives beside it. */
function repo_dir(artwork) {
  const ptm = join(artwork, "..", ".ptm");
  const name = readdirSync(ptm).find((d) => d.startsWith(`${stem(artwork)}-`));
  assert.ok(name, `no history folder for ${artwork}`);
  return join(ptm, name);
}

/** Cuts one stored object to nothing: only reading the versions back notices. */
function truncate_an_object(artwork) {
  const objects = join(repo_dir(artwork), "objects");
  const shard = readdirSync(objects).sort()[0];
  const file = readdirSync(join(objects, shard)).sort()[0];
  truncateSync(join(objects, shard, file), 0);
}

/** Puts an unreadable first line into the history file. */
function damage_history_file(artwork) {
  const log = join(repo_dir(artwork), "commits.log");
  writeFileSync(log, "this is no version\n" + readFileSync(log, "utf8"));
}

const settings = (page) => page.getByRole("dialog", { name: "Settings" });
const dialog = (page, name) => page.getByRole("dialog", { name });

async function open_settings(page, tab) {
  await page.locator(".nav-rail").getByRole("button", { name: "Settings", exact: true }).click();
  await settings(page).waitFor();
  if (tab) await settings(page).getByRole("tab", { name: tab }).click();
}

async function close_dialog(page, name, button = "Done") {
  await dialog(page, name).getByRole("button", { name: button, exact: true }).click();
  await dialog(page, name).waitFor({ state: "detached" });
}

describe("settings dialog through the test host", () => {
  it("appearance, performance and the repository settings change what they say", async (t) => {
    const { space, host, page, errors } = await session(t, browser, ["layers/scene-saved.kra"]);
    const [artwork] = space.paths;
    await open_with_versions(page, host, [artwork]);
    await open_settings(page);
    const box = settings(page);
    assert.deepEqual(await box.getByRole("tab").allTextContents(), ["Appearance", "Performance", "Storage", "Set-Aside"]);
    assert.equal(await box.getByRole("tab", { name: "Appearance" }).getAttribute("aria-selected"), "true");

    // Appearance: the vocabulary switch renames the shelf's tab at once; the legacy switch brings the History view back.
    const artist = box.getByRole("switch", { name: "Artist view" });
    assert.equal(await artist.getAttribute("aria-checked"), "true");
    await artist.click();
    assert.equal(await artist.getAttribute("aria-checked"), "false");
    await box.getByRole("tab", { name: "Stashes" }).waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem("pentimo:artist-mode")), "false");
    await artist.click();
    await box.getByRole("switch", { name: "Legacy version history" }).click();
    await page.locator(".nav-rail").getByRole("button", { name: "History", exact: true }).waitFor();
    await box.getByRole("switch", { name: "Custom title bar" }).click();
    assert.deepEqual(host.windowCalls.at(-1), { op: "setDecorations", value: true });

    const name = box.getByRole("textbox", { name: "Your name" });
    assert.equal(await name.getAttribute("placeholder"), "You");
    await name.fill("Grace");
    assert.equal(await page.evaluate(() => localStorage.getItem("pentimo:author-name")), "Grace");

    await box.getByRole("button", { name: "Theme" }).click();
    const menu = page.getByRole("menu");
    assert.equal((await menu.getByRole("menuitem").allTextContents()).length, 8);
    await menu.getByRole("menuitem", { name: "Gallery" }).click();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "gallery");
    assert.match(await box.getByRole("button", { name: "Theme" }).textContent(), /Gallery/);
    await shot(page, "settings-appearance.png");

    // Performance: keys, the labels and a drag over the three stops; only the last of a quick series is sent.
    await box.getByRole("tab", { name: "Performance" }).click();
    const slider = box.getByRole("slider", { name: "Background CPU use" });
    assert.equal(await slider.getAttribute("aria-valuetext"), "Balanced");
    assert.equal(await slider.getAttribute("aria-valuemax"), "2");
    await box.getByText(/^Recommended\..* Applies to every repository\.$/).waitFor();
    await slider.focus();
    const keys = [
      ["ArrowRight", "Full speed"],
      ["ArrowUp", "Full speed"],
      ["Home", "Gentle"],
      ["ArrowDown", "Gentle"],
      ["End", "Full speed"],
      ["ArrowLeft", "Balanced"],
    ];
    for (const [key, stop] of keys) {
      await page.keyboard.press(key);
      assert.equal(await slider.getAttribute("aria-valuetext"), stop, key);
    }
    await box.getByRole("button", { name: "Gentle", exact: true }).click();
    assert.equal(await slider.getAttribute("aria-valuetext"), "Gentle");
    const track = await slider.boundingBox();
    await page.mouse.move(track.x + 4, track.y + track.height / 2);
    await page.mouse.down();
    await page.mouse.move(track.x + track.width / 2, track.y + track.height / 2, { steps: 4 });
    await until(async () => (await slider.getAttribute("aria-valuetext")) === "Balanced");
    await page.mouse.move(track.x + track.width - 2, track.y + track.height / 2, { steps: 4 });
    await page.mouse.up();
    await until(async () => (await slider.getAttribute("aria-valuetext")) === "Full speed");
    assert.equal(await page.evaluate(() => localStorage.getItem("pentimo:cpu-budget")), "100");
    await until(async () => calls_of(host, "set_cpu_budget").at(-1)?.args.percent === 100);
    // The fill settles on the stop after the release.
    await until(async () => (await slider.locator(".stop-slider-fill").evaluate((el) => el.style.width)) === "100%");

    const lowMemory = box.getByRole("switch", { name: "Low-memory diffs" });
    assert.equal(await lowMemory.getAttribute("aria-checked"), "false");
    await lowMemory.click();
    await until(async () => (await lowMemory.getAttribute("aria-checked")) === "true");
    assert.deepEqual(calls_of(host, "set_repo_config").at(-1).args, {
      path: artwork,
      cacheMaxBytes: 268435456,
      tilePixelDeltas: false,
      lowMemoryDiff: true,
    });
    await shot(page, "settings-performance.png");

    // Storage: the cache picker and the compact-storage switch write the artwork's settings.
    await box.getByRole("tab", { name: "Storage" }).click();
    const picker = box.getByRole("button", { name: "Preview cache size" });
    await until(async () => (await picker.textContent()) === "256 MB" && (await picker.isEnabled()));
    await picker.click();
    assert.deepEqual(await page.getByRole("menu").getByRole("menuitem").allTextContents(), ["128 MB", "256 MB", "512 MB", "1 GB", "2 GB"].map((l, i) => (i === 1 ? `✓${l}` : l)));
    await page.getByRole("menu").getByRole("menuitem", { name: "1 GB" }).click();
    await until(async () => (await picker.textContent()) === "1 GB");
    await box.getByRole("switch", { name: "Compact storage for heavily-revised art" }).click();
    await until(async () => calls_of(host, "set_repo_config").length === 3);
    const stored = JSON.parse(await invoke(page, "get_repo_config", { path: artwork }).then(JSON.stringify));
    assert.deepEqual(
      { cacheMaxBytes: stored.cacheMaxBytes, tilePixelDeltas: stored.tilePixelDeltas, lowMemoryDiff: stored.lowMemoryDiff },
      { cacheMaxBytes: 1073741824, tilePixelDeltas: true, lowMemoryDiff: true },
    );
    await box.getByText("You haven't backed up this repository yet. There's no cloud sync — a backup is the only copy that survives your disk failing.").waitFor();
    await box.getByText("histories kept beside their artworks aren't found, until you reset it.", { exact: false }).waitFor();
    await shot(page, "settings-storage.png");
    assert.deepEqual(errors, []);
  });

  it("takes a store root only when the command accepts the folder, and resets it", async (t) => {
    const { space, host, page } = await session(t, browser, ["layers/scene-saved.kra"]);
    const [artwork] = space.paths;
    await open_with_versions(page, host, [artwork]);
    await open_settings(page, "Storage");
    const box = settings(page);
    const field = box.getByTestId("store-root");
    await until(async () => calls_of(host, "get_store_root").length === 1);
    assert.equal(await field.textContent(), "Beside each artwork");
    assert.equal(await box.getByRole("button", { name: "Reset" }).count(), 0);

    // A folder that is not there: the command refuses it, the field keeps its value and says why.
    const missing = join(space.dir, "no such folder");
    host.answerDialog(missing);
    await box.getByRole("button", { name: "Choose…" }).click();
    await box.getByText(`${missing}: the store root must be an existing folder`).waitFor();
    assert.deepEqual(host.dialogs.at(-1), { kind: "open", options: { title: "Choose where to keep version history", directory: true }, text: undefined });
    assert.equal(await field.textContent(), "Beside each artwork");
    assert.equal(await invoke(page, "get_store_root", {}), null);
    await shot(page, "settings-store-root-refused.png");

    // A real folder is taken; the error goes, and Reset brings the histories beside the artworks back.
    const root = join(space.dir, "histories");
    mkdirSync(root);
    host.answerDialog(root);
    await box.getByRole("button", { name: "Choose…" }).click();
    await until(async () => (await field.textContent()) === root);
    assert.equal(await box.locator(".store-root-error").count(), 0);
    assert.equal(await invoke(page, "get_store_root", {}), root);
    assert.equal(await invoke(page, "is_repository", { path: artwork }), false, "the history beside it is not found now");
    await shot(page, "settings-store-root.png");
    await box.getByRole("button", { name: "Reset" }).click();
    await until(async () => (await field.textContent()) === "Beside each artwork");
    assert.deepEqual(calls_of(host, "set_store_root").map((c) => c.args), [{ path: missing }, { path: root }, { path: null }]);
    assert.equal(await invoke(page, "is_repository", { path: artwork }), true);

    // A cancelled dialog sends nothing.
    await box.getByRole("button", { name: "Choose…" }).click();
    await until(async () => host.dialogs.length === 3);
    assert.equal(calls_of(host, "set_store_root").length, 3);
  });

  it("the shelf lists set-aside work and removes one piece or all of it after asking", async (t) => {
    const { space, host, page, errors } = await session(t, browser, ["layers/scene-saved.kra"]);
    const [artwork] = space.paths;
    await open_with_versions(page, host, [artwork]);
    const working = join(fixtures_folder(), "layers/scene-working.kra");
    for (const label of ["Moon sketch", ""]) {
      copyFileSync(working, artwork);
      await invoke(page, "create_stash", { path: artwork, label, author: "Ada", paths: null });
    }
    await open_settings(page, "Set-Aside");
    const box = settings(page);
    const rows = box.locator(".shelf-row");
    await until(async () => (await rows.count()) === 2);
    assert.deepEqual(await box.locator(".shelf-title").allTextContents(), ["scene-saved.kra", "Moon sketch"]);
    assert.match(await rows.nth(1).locator(".shelf-caption").textContent(), /^1 file · on main · just now$/);
    await rows.nth(1).hover();
    await shot(page, "settings-shelf.png");

    await rows.nth(1).getByRole("button", { name: "Remove this set-aside work" }).click();
    const question = dialog(page, "Remove this work for good?");
    await question
      .getByText(
        "Moon sketch will be gone for good — this doesn't bring the files back first. The space it uses is freed the next time you clean up storage.",
      )
      .waitFor();
    await question.getByRole("button", { name: "Remove", exact: true }).click();
    await question.waitFor({ state: "detached" });
    await until(async () => (await rows.count()) === 1);
    assert.deepEqual(calls_of(host, "drop_stash").map((c) => Object.keys(c.args)), [["path", "id"]]);

    // The technical words, and the last piece going with "Drop all stashes".
    await page.evaluate(() => localStorage.setItem("pentimo:artist-mode", "false"));
    await page.reload();
    await open_settings(page, "Stashes");
    await settings(page).getByRole("button", { name: "Drop all stashes" }).click();
    const all = dialog(page, "Drop all stashes?");
    await all.getByText("Drops all 1 stash without restoring them. Their objects are reclaimed by the next storage cleanup.").waitFor();
    await shot(page, "settings-shelf-drop-all.png");
    await all.getByRole("button", { name: "Remove all" }).click();
    await all.waitFor({ state: "detached" });
    await settings(page).getByText("No stashes. Use the ⋮ menu in the Changes panel to stash your working tree.").waitFor();
    assert.equal(calls_of(host, "drop_all_stashes").length, 1);
    assert.deepEqual(errors, []);
  });

  it("cleans up after a dry run, then finds storage tidy, and sends a damaged history to the check", async (t) => {
    const { space, host, page, errors } = await session(t, browser, ["layers/scene-saved.kra"]);
    const [artwork] = space.paths;
    await open_with_versions(page, host, [artwork]);
    // A second version, undone: what it stored is held by no history any more.
    copyFileSync(join(fixtures_folder(), "layers/scene-working.kra"), artwork);
    await invoke(page, "commit_snapshot", { path: artwork, message: "Second", author: "Ada", paths: null, layers: null });
    await invoke(page, "undo_last_commit", { path: artwork });

    await open_settings(page, "Storage");
    const release = host.hold("cleanup_repository");
    await settings(page).getByRole("button", { name: "Clean up storage…" }).click();
    const cleanup = dialog(page, "Clean up storage");
    await cleanup.getByText("Checking what can be cleaned…").waitFor();
    assert.equal(await cleanup.getByRole("button", { name: "Clean up" }).isDisabled(), true, "no estimate yet");
    await shot(page, "cleanup-estimating.png");
    release();
    const estimate = cleanup.getByText(/^About \d+(\.\d)? (KB|MB) can be freed(, including preview images that can be regenerated)?\.$/);
    await estimate.waitFor();
    assert.deepEqual(calls_of(host, "cleanup_repository")[0].args, { path: artwork, dryRun: true });
    await shot(page, "cleanup-estimate.png");
    await cleanup.getByRole("button", { name: "Clean up" }).click();
    await cleanup.getByText(/^Freed \d+(\.\d)? (KB|MB)( \(including .* of preview images that can be regenerated\))?\.$/).waitFor();
    assert.deepEqual(calls_of(host, "cleanup_repository")[1].args, { path: artwork, dryRun: false });
    assert.deepEqual(await cleanup.locator(".dialog-footer button").allTextContents(), ["Done"]);
    await shot(page, "cleanup-done.png");
    await close_dialog(page, "Clean up storage");

    await settings(page).getByRole("button", { name: "Clean up storage…" }).click();
    await cleanup.getByText("Nothing to clean up — storage is tidy.").waitFor();
    assert.equal(await cleanup.getByRole("button", { name: "Clean up" }).isDisabled(), true);
    await close_dialog(page, "Clean up storage", "Cancel");

    // A damaged history: the dialog offers the check instead, and the check names the damage.
    damage_history_file(artwork);
    await settings(page).getByRole("button", { name: "Clean up storage…" }).click();
    await cleanup.getByText("Clean up storage is unavailable because the history has problems. Run Check for problems first.").waitFor();
    assert.equal(await cleanup.getByRole("button", { name: "Clean up" }).count(), 0);
    await shot(page, "cleanup-damaged.png");
    await cleanup.getByRole("button", { name: "Check for problems…" }).click();
    await cleanup.waitFor({ state: "detached" });
    const check = dialog(page, "Check for problems");
    await check.getByRole("button", { name: "Run check" }).click();
    await check.getByText("The history file is damaged").waitFor();
    await check.getByText("commits.log line 1 is unreadable").waitFor();
    await check.getByText("Your current artwork on disk is untouched — restore from a backup if any version won't open.").waitFor();
    await shot(page, "check-damaged-history.png");
    await close_dialog(page, "Check for problems");
    await settings(page).waitFor();
    assert.deepEqual(errors, []);
  });

  it("checks one, all or the never-checked artworks, reads versions back, and stops between artworks when cancelled", async (t) => {
    const { space, host, page, errors } = await session(t, browser, ["layers/scene-saved.kra", "basic-rgba8.kra", "graya8.kra"]);
    const [scene, basic, gray] = space.paths;
    await open_with_versions(page, host, [scene, basic, gray]);
    truncate_an_object(basic);
    await open_settings(page, "Storage");
    const open_check = async () => {
      await settings(page).getByRole("button", { name: "Check for problems…" }).click();
      await check.waitFor();
    };
    const check = dialog(page, "Check for problems");
    const radio = (name) => check.getByRole("radio", { name });

    // The current artwork alone, without reading back.
    await open_check();
    assert.equal(await radio("Current repo (scene-saved)").isChecked(), true);
    assert.equal(await radio("All repos (3)").isEnabled(), true);
    assert.equal(await radio("Repos never checked before (3)").isEnabled(), true);
    assert.equal(await check.getByRole("checkbox", { name: "Also read back every version (slower)" }).isChecked(), false);
    await shot(page, "check-confirm.png");
    await check.getByRole("button", { name: "Run check" }).click();
    await check.getByText(/^All clear — 1 version and \d+ stored pieces checked out fine\.$/).waitFor();
    assert.deepEqual(calls_of(host, "check_repository").map((c) => c.args), [{ path: scene, scrub: false }]);
    assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem("pentimo:checked-repos"))), [scene]);
    await close_dialog(page, "Check for problems");

    // The two never checked, read back: the cut object shows.
    await open_check();
    await radio("Repos never checked before (2)").check();
    await check.getByRole("checkbox", { name: "Also read back every version (slower)" }).check();
    await check.getByRole("button", { name: "Run check" }).click();
    await check.getByRole("button", { name: "Done" }).waitFor();
    assert.deepEqual(await check.locator(".check-result-name").allTextContents(), ["basic-rgba8", "✓ graya8 — all clear"]);
    await check.getByText("Stored data doesn't match what it should be").waitFor();
    await check.getByText("Your current artwork on disk is untouched — restore from a backup if any version won't open.").waitFor();
    assert.deepEqual(
      calls_of(host, "check_repository").slice(1).map((c) => c.args),
      [{ path: basic, scrub: true }, { path: gray, scrub: true }],
    );
    await shot(page, "check-three-scrubbed.png");
    await close_dialog(page, "Check for problems");

    // Everything has been checked once: that scope has nothing to run.
    await open_check();
    assert.equal(await radio("Repos never checked before (0)").isDisabled(), true);

    // All three, cancelled while the first runs: it finishes, and the second never starts.
    await radio("All repos (3)").check();
    const release = host.hold("check_repository");
    await check.getByRole("button", { name: "Run check" }).click();
    await check.getByText("Checking scene-saved (1 of 3)…").waitFor();
    await check.getByRole("button", { name: "Cancel" }).click();
    const cancelling = check.getByRole("button", { name: "Cancelling…" });
    assert.equal(await cancelling.isDisabled(), true);
    await page.keyboard.press("Escape");
    await shot(page, "check-cancelling.png");
    assert.equal(await check.count(), 1, "a running check cannot be closed");
    release();
    await check.getByText("Cancelled after checking 1 of 3 repos.").waitFor();
    assert.deepEqual(await check.locator(".check-result-name").allTextContents(), ["✓ scene-saved — all clear"]);
    assert.equal(calls_of(host, "check_repository").length, 4);
    assert.deepEqual(await check.locator(".dialog-footer button").allTextContents(), ["Done"]);
    await shot(page, "check-cancelled.png");
    assert.deepEqual(errors, []);
  });
});

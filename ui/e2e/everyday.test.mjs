// The everyday screens in Chromium on real repositories: saving, version lines with unsaved work,
// set-aside work brought back onto a changed scene, stop tracking, undo, roll back and discard.

import assert from "node:assert/strict";
import { copyFileSync, existsSync, rmSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { calls_of, fixtures_folder, invoke, launch_browser, open_tracked, output_path, rail, save_version, session, shot, until } from "./support.mjs";

let browser;
before(async () => {
  browser = await launch_browser();
});
after(async () => {
  await browser?.close();
});

const fixture = (rel) => join(fixtures_folder(), rel);

const LEGACY = { "pentimo:legacy-history": "true" };

describe("everyday screens through the test host", () => {
  it("saves versions, shows them in the history and the inspector in both vocabularies", async (t) => {
    const { space, host, page, errors } = await session(t, browser, ["layers/scene-saved.kra"]);
    const artwork = space.paths[0];
    await open_tracked(page, host, artwork, LEGACY);

    await rail(page, "Changes").click();
    await page.getByText("First version — the whole artwork will be saved.").waitFor();
    const button = page.locator(".changes-save-button");
    assert.equal(await button.isDisabled(), true, "no message yet");
    await page.getByPlaceholder("Describe this version…").fill("   ");
    assert.equal(await button.isDisabled(), true, "a message of blanks");
    await save_version(page, "Sky and hills");
    const first = calls_of(host, "commit_snapshot")[0].args;
    assert.deepEqual(first, { path: artwork, message: "Sky and hills", author: "Ada", paths: null, layers: null });
    await page.getByText("No changes yet — this artwork matches its latest version.").waitFor();

    // Paint a change into it: the panel lists the changed layers, each ticked for the next version.
    copyFileSync(fixture("layers/scene-working.kra"), artwork);
    await page.getByRole("button", { name: "Rescan for changes" }).click();
    await page.locator(".change-row").first().waitFor();
    assert.ok(calls_of(host, "working_diff").length > 0);
    for (const box of await page.getByRole("checkbox", { name: /^Include / }).all()) assert.equal(await box.isChecked(), true);
    await page.waitForTimeout(300);
    await page.screenshot({ path: output_path("changes-artist.png") });
    await save_version(page, "Sun rises");

    await rail(page, "History").click();
    await page.locator(".history-row").nth(1).waitFor();
    assert.deepEqual(await page.locator(".history-title").allTextContents(), ["Version 2", "Version 1"]);
    assert.equal(await page.locator(".history-count").textContent(), "2 versions");
    assert.equal(await page.locator(".history-graph").first().evaluate((el) => el.style.width), "38px");
    await page.locator(".history-row").nth(1).click();
    const inspector = page.locator(".inspector");
    await inspector.getByText("Version 1", { exact: true }).waitFor();
    await inspector.getByText("Sky and hills").waitFor();
    await inspector.getByText("Changed files (1)").waitFor();
    await page.waitForTimeout(300);
    await page.screenshot({ path: output_path("history-inspector-artist.png") });

    // The performance view: the page's own timings of the two saves (the storage figures' command
    // is not in the command layer yet, so those parts say they have none).
    await rail(page, "Performance").click();
    await page.getByText("Storage saved", { exact: true }).waitFor();
    const save = page.locator(".perf-average").first();
    assert.equal(await save.locator(".perf-label").textContent(), "Save");
    assert.match(await save.locator(".perf-value").textContent(), /^\d+ms$|^\d+\.\ds$/);
    // The recent list holds the last five timed operations: the saves and the change views' diffs.
    const recent = await page.locator(".perf-recent-row").count();
    assert.ok(recent > 2 && recent <= 5, `${recent} recent operations`);
    await page.screenshot({ path: output_path("performance-artist.png") });

    // The technical vocabulary.
    await page.evaluate(() => localStorage.setItem("pentimo:artist-mode", "false"));
    await page.reload();
    await rail(page, "History").click();
    await page.locator(".history-row").nth(1).click();
    await page.locator(".history-count", { hasText: "2 commits" }).waitFor();
    await inspector.getByText("Hash").waitFor();
    await inspector.getByRole("button", { name: "Roll back to this commit" }).waitFor();
    assert.equal(await page.locator(".history-title.mono").count(), 2);
    await page.waitForTimeout(300);
    await page.screenshot({ path: output_path("history-inspector-technical.png") });
    await rail(page, "Changes").click();
    await page.locator(".changes-panel").waitFor();
    await page.screenshot({ path: output_path("changes-technical.png") });
    assert.deepEqual(errors.filter((e) => !e.includes("not found")), []);
  });

  it("switches a version line with unsaved work after setting it aside, retrying once", async (t) => {
    const { space, host, page } = await session(t, browser, ["layers/scene-saved.kra"]);
    const artwork = space.paths[0];
    await open_tracked(page, host, artwork, LEGACY);
    await save_version(page, "Start");
    await invoke(page, "create_branch", { path: artwork, name: "idea" });
    copyFileSync(fixture("layers/scene-aside.kra"), artwork);
    await page.reload();

    await rail(page, "History").click();
    await page.locator(".history-strip .branch-chip-name", { hasText: "idea" }).waitFor();
    await page.locator('[data-tour-id="history-branch"]').click();
    await page.getByRole("menuitem", { name: "main" }).click();
    const unsaved = page.getByRole("dialog", { name: "Unsaved changes" });
    await unsaved.waitFor();
    await unsaved
      .getByText("You have work that isn't saved as a version yet. Save it first so nothing gets lost — or set it aside and pick it up later.")
      .waitFor();
    assert.equal(calls_of(host, "switch_branch").length, 1);
    await shot(page, "unsaved-changes.png");
    await unsaved.getByRole("button", { name: "Set it aside" }).click();
    const aside = page.getByRole("dialog", { name: "Set your work aside" });
    await aside.getByPlaceholder("What's this? (optional)").fill("  moon  ");
    await aside.getByRole("button", { name: "Set aside" }).click();

    await page.locator(".history-strip .branch-chip-name", { hasText: "main" }).waitFor();
    const sent = host.calls.map((c) => c.command).filter((c) => c === "switch_branch" || c === "create_stash");
    assert.deepEqual(sent, ["switch_branch", "create_stash", "switch_branch"]);
    assert.deepEqual(calls_of(host, "create_stash")[0].args, { path: artwork, label: "moon", author: "Ada", paths: null });
    assert.deepEqual(calls_of(host, "switch_branch")[1].args, { path: artwork, name: "main" });
    assert.equal(await page.getByRole("dialog").count(), 0);
    const stashes = await invoke(page, "list_stashes", { path: artwork });
    assert.equal(stashes.length, 1);
    assert.equal(stashes[0].label, "moon");

    // Cancelling the dialog neither switches nor retries later.
    copyFileSync(fixture("layers/scene-meanwhile.kra"), artwork);
    await page.getByRole("button", { name: "Rescan for changes" }).count();
    await page.reload();
    await rail(page, "History").click();
    await page.locator('[data-tour-id="history-branch"]').click();
    await page.getByRole("menuitem", { name: "idea" }).click();
    await page.getByRole("dialog", { name: "Unsaved changes" }).getByRole("button", { name: "Cancel" }).click();
    await until(async () => (await page.getByRole("dialog").count()) === 0);
    await page.waitForTimeout(300);
    assert.equal(calls_of(host, "switch_branch").length, 3);
    assert.equal(await page.locator(".history-strip .branch-chip-name").textContent(), "main");
  });

  it("brings set-aside work back onto a changed scene: the conflict dialog names the paths", async (t) => {
    const { space, host, page } = await session(t, browser, ["layers/scene-saved.kra"]);
    const artwork = space.paths[0];
    await open_tracked(page, host, artwork);
    await save_version(page, "Start");

    // The artwork goes missing; that is set aside, which puts the saved scene back.
    rmSync(artwork);
    await page.getByRole("button", { name: "Rescan for changes" }).click();
    await page.getByText("This artwork is missing from its folder. Undo to bring the latest version back.").waitFor();
    await page.getByRole("button", { name: "Panel options" }).click();
    await page.getByRole("menuitem", { name: "Set this aside" }).click();
    await page.getByRole("dialog", { name: "Set your work aside" }).getByRole("button", { name: "Set aside" }).click();
    await page.getByText("No changes yet — this artwork matches its latest version.").waitFor();
    assert.ok(existsSync(artwork));

    // Meanwhile the scene is painted on; bringing the work back would overwrite it.
    copyFileSync(fixture("layers/scene-meanwhile.kra"), artwork);
    await page.getByRole("button", { name: "Rescan for changes" }).click();
    await page.locator(".change-row").first().waitFor();
    await page.getByRole("button", { name: "Panel options" }).click();
    await page.getByRole("menuitem", { name: /Bring back latest/ }).getByText("1 set aside").waitFor();
    await page.getByRole("menuitem", { name: /Bring back latest/ }).click();
    const conflict = page.getByRole("dialog", { name: "Can't bring this back yet" });
    await conflict.waitFor();
    assert.equal(await conflict.locator(".conflict-paths").textContent(), "scene-saved.kra");
    assert.match(await conflict.textContent(), /You've changed scene-saved\.kra since setting this aside\./);
    await shot(page, "stash-conflict.png");
    await conflict.getByRole("button", { name: "Go to Changes" }).click();
    await until(async () => (await page.getByRole("dialog").count()) === 0);
    assert.equal((await invoke(page, "list_stashes", { path: artwork })).length, 1, "the set-aside work stays on the shelf");
    assert.ok(calls_of(host, "pop_stash").length === 1);
  });

  it("saves chosen layers only: the layers left out stay unsaved for the next version", async (t) => {
    const { space, host, page, errors } = await session(t, browser, ["layers/scene-saved.kra"]);
    const artwork = space.paths[0];
    await open_tracked(page, host, artwork, LEGACY);
    await save_version(page, "One");
    copyFileSync(fixture("layers/scene-working.kra"), artwork);
    await page.getByRole("button", { name: "Rescan for changes" }).click();
    await page.locator(".change-row").first().waitFor();
    const names = await page.locator(".change-row-name").allTextContents();
    assert.ok(names.includes("Tree") && names.length > 2, names.join(", "));

    await page.getByRole("checkbox", { name: "Include Tree in this version" }).click();
    const button = page.locator(".changes-save-button");
    await until(async () => (await button.textContent()) === `Save ${names.length - 1} of ${names.length} layers`);
    await page.getByPlaceholder("Describe this version…").fill("Everything but the tree");
    await button.click();
    await until(async () => calls_of(host, "commit_snapshot").length === 2 && (await page.locator(".change-row").count()) === 1);
    const chosen = calls_of(host, "commit_snapshot")[1].args.layers;
    assert.ok(Array.isArray(chosen) && chosen.length === names.length - 1, JSON.stringify(chosen));
    assert.deepEqual(await page.locator(".change-row-name").allTextContents(), ["Tree"]);
    await shot(page, "changes-partial-saved.png");
    assert.deepEqual(errors, []);
  });

  it("undoes, rolls back and discards through the inspector and the panel menu", async (t) => {
    const { space, host, page } = await session(t, browser, ["layers/scene-saved.kra"]);
    const artwork = space.paths[0];
    await open_tracked(page, host, artwork, LEGACY);
    await save_version(page, "One");
    copyFileSync(fixture("layers/scene-working.kra"), artwork);
    await page.getByRole("button", { name: "Rescan for changes" }).click();
    await page.locator(".change-row").first().waitFor();
    await save_version(page, "Two");

    // Roll back to version 1 from the inspector: a new version is saved.
    await rail(page, "History").click();
    await page.locator(".history-row").nth(1).click();
    await page.locator(".inspector").getByRole("button", { name: "Restore this version" }).click();
    const restore = page.getByRole("dialog", { name: "Restore Version 1?" });
    await restore
      .getByText("This puts that version back on disk and saves the result as a new version. Nothing in your history is lost — you can always come back.")
      .waitFor();
    await restore.getByRole("button", { name: "Restore this version" }).click();
    await page.locator(".history-count", { hasText: "3 versions" }).waitFor();
    const [rollback] = calls_of(host, "rollback_to_commit");
    const commits = await invoke(page, "list_commits", { path: artwork, allBranches: false });
    assert.equal(rollback.args.commitId, commits[0].id);
    assert.equal(commits[2].restoredFrom, commits[0].id);
    await page.locator(".history-link").waitFor();

    // The tip's confirmation records nothing new.
    await page.locator(".history-row").first().click();
    await page.locator(".inspector").getByRole("button", { name: "Restore this version" }).click();
    await page
      .getByRole("dialog", { name: "Restore Version 3?" })
      .getByText("This discards any unsaved changes and restores your last saved version. No new version is recorded.")
      .waitFor();
    await page.getByRole("dialog", { name: "Restore Version 3?" }).getByRole("button", { name: "Cancel" }).click();
    await until(async () => (await page.getByRole("dialog").count()) === 0);

    // Undo the last version from the panel menu.
    await page.getByRole("button", { name: "Panel options" }).click();
    await page.getByRole("menuitem", { name: "Undo the last version" }).click();
    const undo = page.getByRole("dialog", { name: "Undo the last version?" });
    await undo.getByRole("button", { name: "Undo", exact: true }).click();
    await page.locator(".history-count", { hasText: "2 versions" }).waitFor();
    assert.equal(calls_of(host, "undo_last_commit").length, 1);

    // The undone version's files stay as unsaved work; discard them from the panel menu.
    await rail(page, "Changes").click();
    await page.locator(".changes-undo-all").waitFor();
    await page.getByRole("button", { name: "Panel options" }).click();
    await page.getByRole("menuitem", { name: "Discard current changes" }).click();
    await page.getByRole("dialog", { name: "Discard current changes?" }).getByRole("button", { name: "Discard" }).click();
    await page.getByText("No changes yet — this artwork matches its latest version.").waitFor();
    assert.deepEqual(calls_of(host, "discard_changes")[0].args, { path: artwork, paths: ["scene-saved.kra"] });

    // "Undo all" sends the working file explicitly.
    copyFileSync(fixture("layers/scene-meanwhile.kra"), artwork);
    await page.getByRole("button", { name: "Rescan for changes" }).click();
    await page.locator(".changes-undo-all").click();
    const all = page.getByRole("dialog", { name: "Undo everything since the last version?" });
    await all.getByText("This permanently reverts scene-saved to its latest saved version.", { exact: false }).waitFor();
    await all.getByRole("button", { name: "Undo changes" }).click();
    await page.getByText("No changes yet — this artwork matches its latest version.").waitFor();
    assert.deepEqual(calls_of(host, "discard_changes")[1].args, { path: artwork, paths: ["scene-saved.kra"] });
  });

  it("stops tracking after the artwork's name is typed exactly", async (t) => {
    const { space, host, page } = await session(t, browser, ["layers/scene-saved.kra"]);
    const artwork = space.paths[0];
    await open_tracked(page, host, artwork);
    await page.locator('[data-tour-id="repo-switcher"]').click();
    const switcher = page.getByRole("dialog", { name: "Switch artwork" });
    await switcher.getByPlaceholder("Search artworks…").fill("  SCENE ");
    await switcher.locator(".switcher-row").waitFor();
    await switcher.getByPlaceholder("Search artworks…").fill("nothing");
    await switcher.getByText("No artworks match “nothing”.").waitFor();
    await switcher.getByPlaceholder("Search artworks…").fill(" ART/ ");
    await switcher.locator(".switcher-row").hover();
    await page.getByRole("button", { name: "Stop tracking scene-saved" }).click();
    const stop = page.getByRole("dialog", { name: "Stop tracking “scene-saved”?" });
    await stop.getByText("Delete version history").click();
    const del = stop.getByRole("button", { name: "Delete history" });
    const field = stop.getByPlaceholder("scene-saved");
    await field.fill("Scene-Saved");
    assert.equal(await del.isDisabled(), true, "case matters");
    await field.fill("  scene-saved ");
    assert.equal(await del.isEnabled(), true);
    await page.screenshot({ path: output_path("stop-tracking.png") });
    await del.click();
    await page.getByText("No artwork yet").waitFor();
    assert.deepEqual(calls_of(host, "delete_repository")[0].args, { path: artwork });
    assert.equal(existsSync(join(space.dir, "art", ".ptm")), false, "the history went to the trash");
    assert.ok(existsSync(artwork), "the artwork file is untouched");
  });
});

// Backing up and restoring in Chromium on real repositories and a real zip file: two artworks with
// several versions go into one backup (a third, without a history, is reported as not backed up); then one's folder is lost and the other gets a newer
// version, and the restore puts the first into a new folder and, after comparing, replaces the
// second with the backup's. Both come back tracked with every version the backup held.

import assert from "node:assert/strict";
import { copyFileSync, existsSync, mkdirSync, readdirSync, rmSync, statSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { fixtures_folder, invoke, launch_browser, session, shot, until } from "./support.mjs";

let browser;
before(async () => {
  browser = await launch_browser();
});
after(async () => {
  await browser?.close();
});

const story = (n) => join(fixtures_folder(), "sequence", `story-v${n}.kra`);

/** Saves each fixture in turn over the artwork as a version of its own. */
async function save_versions(page, artwork, versions) {
  for (const [i, n] of versions.entries()) {
    copyFileSync(story(n), artwork);
    if (i === 0) await invoke(page, "init_repository", { path: artwork });
    await invoke(page, "commit_snapshot", { path: artwork, message: `Story ${n}`, author: "Ada", paths: null, layers: null });
  }
}

const dialog = (page, name) => page.getByRole("dialog", { name, exact: true });
const messages = async (page, artwork) => (await invoke(page, "list_commits", { path: artwork })).map((c) => c.message);

describe("backup and restore through the test host", () => {
  it("backs up two artworks, restores one into a new folder and one over a newer history after comparing", async (t) => {
    const { space, host, page, errors } = await session(t, browser, []);
    const alpha = join(space.dir, "art", "alpha", "alpha.kra");
    const beta = join(space.dir, "art", "beta", "beta.kra");
    // Tracked in the list, but its history is gone: the backup skips it.
    const gamma = join(space.dir, "art", "gamma.kra");
    mkdirSync(join(space.dir, "art", "alpha"), { recursive: true });
    mkdirSync(join(space.dir, "art", "beta"), { recursive: true });
    mkdirSync(join(space.dir, "backups"));
    const fresh = join(space.dir, "restored");
    mkdirSync(fresh);
    const zip = join(space.dir, "backups", "pentimo.zip");

    await page.goto(host.url);
    await save_versions(page, alpha, [1, 2, 3]);
    await save_versions(page, beta, [1, 2, 4]);
    copyFileSync(story(6), gamma);
    await page.evaluate(
      (paths) => {
        localStorage.setItem(
          "pentimo:repositories",
          JSON.stringify(paths.map((p) => ({ id: p, name: p.split("/").pop().replace(/\.kra$/, ""), path: p }))),
        );
        localStorage.setItem("pentimo:onboarding-completed", "true");
        localStorage.setItem("pentimo:tour-completed", "true");
        localStorage.setItem("pentimo:author-name", "Ada");
      },
      [alpha, beta, gamma],
    );
    await page.reload();
    await page.locator(".switcher-button-name").waitFor();

    // Back up all three: gamma has no history to back up.
    await page.locator(".nav-rail").getByRole("button", { name: "Back up artworks…" }).click();
    const backup = dialog(page, "Back up artworks");
    await backup.waitFor();
    assert.deepEqual(await backup.locator(".backup-row-name").allTextContents(), ["alpha", "beta", "gamma"]);
    assert.deepEqual(await backup.locator(".backup-row-caption").allTextContents(), ["Never backed up", "Never backed up", "Never backed up"]);
    const start = backup.getByRole("button", { name: "Back up 3 artworks…" });
    await shot(page, "backup-pick.png");
    host.answerDialog(zip);
    await start.click();
    const complete = dialog(page, "Backup complete");
    await complete.waitFor();
    assert.equal(await complete.locator(".backup-done-count").textContent(), "2 of 3 artworks backed up.");
    assert.equal(await complete.locator(".backup-dest").textContent(), `Saved to ${zip}`);
    await complete.getByText("These couldn’t be backed up:").waitFor();
    assert.deepEqual(await complete.locator(".backup-failed-list li").allTextContents(), [gamma]);
    const save = host.dialogs.at(-1);
    assert.equal(save.kind, "save");
    assert.match(save.options.defaultPath, /^krita-backup-\d{4}-\d{2}-\d{2}\.zip$/);
    assert.deepEqual(save.options.filters, [{ name: "Zip archive", extensions: ["zip"] }]);
    assert.ok(statSync(zip).size > 0 && !existsSync(`${zip}.partial`));
    await shot(page, "backup-done.png");
    await complete.getByRole("button", { name: "Close" }).click();
    await complete.waitFor({ state: "detached" });

    // Reopened, the two read as backed up today; the skipped one keeps its caption.
    await page.locator(".nav-rail").getByRole("button", { name: "Back up artworks…" }).click();
    await backup.waitFor();
    assert.deepEqual(await backup.locator(".backup-row-caption").allTextContents(), ["Backed up today", "Backed up today", "Never backed up"]);
    await backup.getByRole("button", { name: "Cancel" }).click();
    await backup.waitFor({ state: "detached" });

    // Alpha's folder is lost; beta gets a version the backup does not have.
    rmSync(join(space.dir, "art", "alpha"), { recursive: true, force: true });
    copyFileSync(story(5), beta);
    await invoke(page, "commit_snapshot", { path: beta, message: "Story 5", author: "Ada", paths: null, layers: null });
    assert.equal((await messages(page, beta)).length, 4);

    // Open the backup from the switcher.
    await page.locator(".switcher-button").click();
    host.answerDialog(zip);
    await dialog(page, "Switch artwork").getByRole("button", { name: "Restore from a backup…" }).click();
    const restore = dialog(page, "Restore from a backup");
    await restore.waitFor();
    await restore.locator(".restore-row").nth(1).waitFor();
    await until(async () => (await restore.getByText("Reading backup…").count()) === 0);
    const opened = host.dialogs.at(-1);
    assert.equal(opened.options.title, "Choose a backup to restore");
    assert.deepEqual(opened.options.filters, [{ name: "Backup archive", extensions: ["zip"] }]);
    const planCalls = host.calls.filter((c) => c.command === "plan_restore");
    assert.deepEqual(planCalls.map((c) => c.args), [{ archive: zip, fallbackDir: null }]);

    assert.deepEqual(await restore.locator(".restore-row-name").allTextContents(), ["alpha.kra", "beta.kra"]);
    assert.deepEqual(await restore.locator(".restore-row-dest").allTextContents(), [
      "Original folder is gone — choose a folder below",
      `Restore to ${join(space.dir, "art", "beta")}`,
    ]);
    assert.equal(
      await restore.locator(".restore-row-warning").textContent(),
      "Already here — restoring replaces this artwork and its history (the current ones are kept beside it)",
    );
    const boxes = restore.getByRole("checkbox");
    assert.deepEqual([await boxes.nth(0).isChecked(), await boxes.nth(1).isChecked()], [true, false]);
    const restoreButton = restore.locator(".dialog-footer .btn-primary");
    assert.equal(await restoreButton.textContent(), "Restore 1 artwork");
    assert.equal(await restoreButton.isDisabled(), true, "a folder is needed first");
    assert.match(await restore.locator(".restore-archive").textContent(), / · backed up /);
    assert.equal(
      await restore.locator(".restore-note").textContent(),
      "Version history will be kept in a hidden .ptm folder beside each artwork.",
    );
    await shot(page, "restore-plan.png");

    // A new folder for the lost one: the plan is read again with it.
    host.answerDialog(fresh);
    await restore.getByRole("button", { name: "Choose a folder…" }).click();
    await restore.getByRole("button", { name: "Change folder…" }).waitFor();
    await until(async () => (await restore.getByText("Reading backup…").count()) === 0);
    const folderDialog = host.dialogs.at(-1);
    assert.equal(folderDialog.options.title, "Choose where to restore");
    assert.equal(folderDialog.options.directory, true);
    const plan = await invoke(page, "plan_restore", { archive: zip, fallbackDir: fresh });
    assert.equal(plan[0].destDir.startsWith(fresh + "/"), true);
    assert.deepEqual(await restore.locator(".restore-row-dest").allTextContents(), [
      `Original folder is gone — restore to ${plan[0].destDir}`,
      `Restore to ${join(space.dir, "art", "beta")}`,
    ]);
    assert.equal(await restoreButton.isDisabled(), false);

    // Compare beta's versions and take the backup's.
    await restore.getByRole("button", { name: "Compare versions" }).click();
    const compare = dialog(page, "Compare versions — beta.kra");
    await compare.waitFor();
    await compare.locator(".compare-counts").waitFor();
    assert.equal(await compare.locator(".compare-counts").textContent(), "The backup has 3 versions. This computer has 4.");
    assert.equal(await compare.locator(".compare-detail").textContent(), "1 only on this computer — restoring would lose it");
    assert.deepEqual(await compare.locator(".compare-heading").allTextContents(), ["In this backup · 3", "On this computer · 4"]);
    const here = compare.getByRole("region", { name: "On this computer" });
    assert.deepEqual(await here.locator(".compare-row-title").allTextContents(), ["Version 4", "Version 3", "Version 2", "Version 1"]);
    assert.deepEqual(await here.locator(".compare-row-message").allTextContents(), ["Story 5", "Story 4", "Story 2", "Story 1"]);
    assert.deepEqual(await here.locator(".compare-row-only").allTextContents(), ["only here"]);
    await shot(page, "restore-compare.png");
    await compare.getByRole("button", { name: "Use the backup" }).click();
    await compare.waitFor({ state: "detached" });
    assert.equal(await boxes.nth(1).isChecked(), true);
    assert.equal(await restoreButton.textContent(), "Restore 2 artworks");
    await shot(page, "restore-ready.png");

    await restoreButton.click();
    const done = dialog(page, "Restore complete");
    await done.waitFor({ timeout: 60000 });
    const imports = host.calls.filter((c) => c.command === "import_repository_zip");
    assert.deepEqual(imports.map((c) => c.args), [
      {
        archive: zip,
        items: [
          { dir: plan[0].dir, destDir: plan[0].destDir },
          { dir: plan[1].dir, destDir: join(space.dir, "art", "beta") },
        ],
      },
    ]);
    assert.equal(await done.locator(".restore-done-count").textContent(), "2 of 2 artworks restored.");
    const restoredAlpha = join(plan[0].destDir, "alpha.kra");
    const entries = done.locator(".restore-result");
    assert.deepEqual(await entries.locator(".restore-result-name").allTextContents(), ["alpha.kra", "beta.kra"]);
    const betaLines = await entries.nth(1).locator(".restore-result-line").allTextContents();
    assert.equal(betaLines[0], beta);
    assert.match(betaLines[1], /^History kept in /);
    assert.match(betaLines[2], /^The artwork that was here is now .*beta\.replaced-.*\.kra$/);
    assert.match(betaLines[3], /^Its old history was set aside in .*\.replaced-.* — Clean up storage removes it after 14 days$/);
    assert.equal((await entries.nth(0).locator(".restore-result-line").allTextContents())[0], restoredAlpha);
    await shot(page, "restore-done.png");

    // Both are tracked with every version the backup held; beta's newer version was set aside.
    assert.deepEqual(await messages(page, restoredAlpha), ["Story 1", "Story 2", "Story 3"]);
    assert.deepEqual(await messages(page, beta), ["Story 1", "Story 2", "Story 4"]);
    assert.ok(readdirSync(join(space.dir, "art", "beta")).some((name) => /^beta\.replaced-.*\.kra$/.test(name)));
    const tracked = await page.evaluate(() => JSON.parse(localStorage.getItem("pentimo:repositories")).map((r) => r.path));
    assert.deepEqual(tracked, [alpha, beta, gamma, restoredAlpha]);
    await done.getByRole("button", { name: "Close" }).click();
    await done.waitFor({ state: "detached" });
    assert.equal(await page.locator(".switcher-button-name").textContent(), "beta");
    assert.deepEqual(errors, []);
  });
});

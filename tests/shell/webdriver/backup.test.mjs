// Backing up and restoring in the real window, the native save, open and folder dialogs answered
// through the shell's test hook: two artworks go into one zip; one's folder is then lost and it
// comes back, with its versions, into a folder chosen for it.

import assert from "node:assert/strict";
import { copyFileSync, existsSync, mkdirSync, rmSync, statSync } from "node:fs";
import path from "node:path";
import { describe, it } from "node:test";
import { By, until } from "selenium-webdriver";
import { FIXTURES, PENTIMO, clickWhenReady, makeUser, pageReady, screenshot, startApp, waiting } from "./harness.mjs";


const button = (text) => By.xpath(`.//button[normalize-space(.)=${JSON.stringify(text)} or @aria-label=${JSON.stringify(text)}]`);
const dialogNamed = (name) => By.xpath(`//*[@role='dialog' and @aria-label=${JSON.stringify(name)}]`);
const texts = async (driver, css) =>
  Promise.all((await driver.findElements(By.css(css))).map((e) => e.getAttribute("textContent")));

describe("backup and restore in the real window", () => {
  it("backs up two artworks into a zip and restores a lost one into a chosen folder", async (t) => {
    const user = await makeUser();
    const art = path.join(user.root, "art");
    const alpha = path.join(art, "alpha", "alpha.kra");
    const beta = path.join(art, "beta", "beta.kra");
    mkdirSync(path.dirname(alpha), { recursive: true });
    mkdirSync(path.dirname(beta), { recursive: true });
    const zip = path.join(user.root, "pentimo-backup.zip");
    const fresh = path.join(user.root, "restored");
    mkdirSync(fresh);
    const story = (n) => path.join(FIXTURES, "sequence", `story-v${n}.kra`);

    // The save dialog of the backup, the open dialog of the restore and its folder dialog.
    const app = await startApp(user, { binary: PENTIMO, ready: pageReady, extraEnv: { PENTIMO_TEST_DIALOGS: JSON.stringify([zip, zip, fresh]) } });
    try {
      const driver = app.driver;
      // The dialogs fade and redraw: an element the driver is handed may be gone when it is looked at.
      const { holds } = waiting(driver);
      if (!(await driver.executeScript("return !!document.querySelector('#root')"))) {
        t.skip("the program embeds the shell's own page (ui/dist was not built)");
        return;
      }
      for (const [artwork, versions] of [[alpha, [1, 2, 3]], [beta, [1, 4]]]) {
        for (const [i, n] of versions.entries()) {
          copyFileSync(story(n), artwork);
          if (i === 0) assert.ok("ok" in (await app.invoke("init_repository", { path: artwork })));
          const saved = await app.invoke("commit_snapshot", { path: artwork, message: `Story ${n}`, author: "Ada", paths: null, layers: null });
          assert.ok("ok" in saved, JSON.stringify(saved));
        }
      }
      await driver.executeScript(
        `localStorage.setItem("pentimo:repositories", JSON.stringify(arguments[0].map((p) => ({ id: p, name: p.split("/").pop().replace(/\\.kra$/, ""), path: p }))));
         localStorage.setItem("pentimo:onboarding-completed", "true");
         localStorage.setItem("pentimo:tour-completed", "true");
         localStorage.setItem("pentimo:author-name", "Ada");`, [alpha, beta]);
      await driver.navigate().refresh();
      await driver.wait(until.elementLocated(By.css(".switcher-button-name")), 30000, "the main screen");
      const bounds = await app.run("window.__PENTIMO__.window.state().then(done)");

      // The backup.
      await clickWhenReady(() => driver.findElement(By.xpath("//*[contains(@class,'nav-rail')]//button[@aria-label='Back up artworks…']")), "the backup rail button");
      const backup = await driver.wait(until.elementLocated(dialogNamed("Back up artworks")), 10000, "the backup dialog");
      await clickWhenReady(() => backup.findElement(button("Back up 2 artworks…")), "the backup button");
      const complete = await driver.wait(until.elementLocated(dialogNamed("Backup complete")), 60000, "the backup's done view");
      assert.equal(await complete.findElement(By.css(".backup-done-count")).getAttribute("textContent"), "2 of 2 artworks backed up.");
      assert.equal(await complete.findElement(By.css(".backup-dest")).getAttribute("textContent"), `Saved to ${zip}`);
      assert.ok(statSync(zip).size > 0, "the zip was written where the save dialog said");
      const backedUp = screenshot("backup-done", bounds);
      assert.ok(backedUp.painted > backedUp.pixels / 200, `the window is painted (${backedUp.painted} of ${backedUp.pixels})`);
      await clickWhenReady(() => complete.findElement(button("Close")), "the backup's Close button");
      await holds(async () => (await driver.findElements(dialogNamed("Backup complete"))).length === 0, 10000, "the backup dialog closed");

      // Alpha's folder is lost; restore it from the backup into a new folder.
      rmSync(path.dirname(alpha), { recursive: true, force: true });
      await clickWhenReady(() => driver.findElement(By.css(".switcher-button")), "the switcher button");
      const switcher = await driver.wait(until.elementLocated(dialogNamed("Switch artwork")), 10000, "the switcher");
      await clickWhenReady(() => switcher.findElement(button("Restore from a backup…")), "the switcher's restore button");
      const restore = await driver.wait(until.elementLocated(dialogNamed("Restore from a backup")), 10000, "the restore dialog");
      await holds(async () => (await texts(driver, ".restore-row-name")).length === 2, 30000, "the plan's rows");
      assert.deepEqual(await texts(driver, ".restore-row-dest"), [
        "Original folder is gone — choose a folder below",
        `Restore to ${path.dirname(beta)}`,
      ]);
      await clickWhenReady(() => restore.findElement(button("Choose a folder…")), "the folder button");
      await driver.wait(until.elementLocated(button("Change folder…")), 30000, "the plan read with the chosen folder");
      await holds(async () => (await texts(driver, ".restore-row-dest"))[0].startsWith(`Original folder is gone — restore to ${fresh}/`), 30000,
        "the lost artwork's new destination");
      const restoreButton = () => restore.findElement(By.css(".dialog-footer .btn-primary"));
      await holds(async () => {
        const shown = await restoreButton();
        return (await shown.getText()) === "Restore 1 artwork" && (await shown.isEnabled());
      }, 10000, "only the lost artwork is ticked: beta is still here");
      const planned = screenshot("restore-plan", bounds);
      assert.ok(planned.painted > planned.pixels / 200, `the window is painted (${planned.painted} of ${planned.pixels})`);
      await clickWhenReady(restoreButton, "the restore button");
      const done = await driver.wait(until.elementLocated(dialogNamed("Restore complete")), 60000, "the restore's done view");
      assert.equal(await done.findElement(By.css(".restore-done-count")).getAttribute("textContent"), "1 of 1 artwork restored.");
      const restored = (await texts(driver, ".restore-result-line"))[0];
      assert.ok(restored.startsWith(fresh + "/") && restored.endsWith("/alpha.kra"), restored);
      assert.ok(existsSync(restored));
      const commits = await app.invoke("list_commits", { path: restored });
      assert.deepEqual(commits.ok.map((c) => c.message), ["Story 1", "Story 2", "Story 3"]);
      await holds(async () => (await driver.findElement(By.css(".switcher-button-name")).getAttribute("textContent")) === "alpha", 10000,
        "the restored artwork is the current one");
      const shot = screenshot("restore-done", bounds);
      assert.ok(shot.painted > shot.pixels / 200, `the window is painted (${shot.painted} of ${shot.pixels})`);
    } finally {
      await app.quit();
      user.cleanup();
    }
  });
});

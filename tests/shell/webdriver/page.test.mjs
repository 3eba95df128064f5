// The page artists see (ui/dist, embedded in the program pentimo), driven in the real window: it
// boots through the bridge, and tracking an artwork reaches the real commands.

import assert from "node:assert/strict";
import { copyFileSync, existsSync, mkdirSync } from "node:fs";
import path from "node:path";
import { describe, it } from "node:test";
import { By, until } from "selenium-webdriver";
import { FIXTURES, PENTIMO, clickWhenReady, makeUser, pageReady, screenshot, startApp, waiting } from "./harness.mjs";


// A button by its text or label, inside the element it is looked for in; the page writes its labels
// with typographic punctuation.
const button = (text) => By.xpath(`.//button[normalize-space(.)=${JSON.stringify(text)} or @aria-label=${JSON.stringify(text)}]`);

describe("the page in the real window", () => {
  it("boots, shows the empty screen and tracks an artwork through the native dialog", async (t) => {
    const user = await makeUser();
    const folder = path.join(user.root, "art");
    mkdirSync(folder);
    const artwork = path.join(folder, "scene-working.kra");
    copyFileSync(path.join(FIXTURES, "layers", "scene-working.kra"), artwork);
    const app = await startApp(user, {
      binary: PENTIMO,
      ready: pageReady,
      extraEnv: { PENTIMO_TEST_DIALOGS: JSON.stringify([artwork]) },
    });
    try {
      const driver = app.driver;
      if (!(await driver.executeScript("return !!document.querySelector('#root')"))) {
        t.skip("the program embeds the shell's own page (ui/dist was not built)");
        return;
      }
      await driver.wait(until.elementLocated(By.xpath("//*[normalize-space(text())='No artwork yet']")), 30000,
        "the empty screen did not show");
      // A first start shows the welcome over the empty screen; this test is about what comes after.
      await driver.executeScript(
        `localStorage.setItem("pentimo:onboarding-completed", "true");
         localStorage.setItem("pentimo:tour-completed", "true");
         window.__beforeReload = true;
         location.reload();`);
      await driver.wait(async () => {
        try {
          return (await driver.executeScript("return window.__beforeReload !== true && !!document.querySelector('#root')")) === true;
        } catch {
          return false;  // the page is between documents
        }
      }, 30000, "the page did not reload");
      await driver.wait(until.elementLocated(By.xpath("//*[normalize-space(text())='No artwork yet']")), 30000,
        "the empty screen did not show again after the reload");
      const bounds = await app.run("window.__PENTIMO__.window.state().then(done)");
      const empty = screenshot("page-empty", bounds);
      assert.ok(empty.painted > empty.pixels / 200, `the window is painted (${empty.painted} of ${empty.pixels})`);

      await clickWhenReady(() => driver.findElement(button("Track an artwork…")), "the switcher button");
      const dialog = await driver.wait(until.elementLocated(By.css("[role=dialog]")), 10000, "the switcher did not open");
      await clickWhenReady(() => dialog.findElement(button("Track an artwork…")), "the switcher's track button");
      await driver.wait(until.elementLocated(By.xpath("//*[contains(@class,'switcher-button-name') and contains(., 'scene-working')]")),
        30000, "the tracked artwork did not become the current one");
      await driver.wait(until.elementLocated(By.xpath("//*[contains(@class,'status-branch') and contains(., 'main')]")), 30000,
        "the main screen did not read the new history");
      assert.ok(existsSync(path.join(folder, ".ptm")), "the history folder was made beside the artwork");
      assert.deepEqual(await app.invoke("is_repository", { path: artwork }), { ok: true });
      const tracked = screenshot("page-tracked", bounds);
      assert.ok(tracked.painted > tracked.pixels / 200, `the window is painted (${tracked.painted} of ${tracked.pixels})`);
    } finally {
      await app.quit();
      user.cleanup();
    }
  });

  it("saves a first version, sees a painted change, saves it and finds both in the history", async (t) => {
    const user = await makeUser();
    const folder = path.join(user.root, "art");
    mkdirSync(folder);
    const artwork = path.join(folder, "scene.kra");
    copyFileSync(path.join(FIXTURES, "layers", "scene-saved.kra"), artwork);
    const app = await startApp(user, { binary: PENTIMO, ready: pageReady });
    try {
      const driver = app.driver;
      // The page redraws as it goes: an element the driver is handed may be gone when it is looked at.
      const { holds } = waiting(driver);
      if (!(await driver.executeScript("return !!document.querySelector('#root')"))) {
        t.skip("the program embeds the shell's own page (ui/dist was not built)");
        return;
      }
      assert.ok("ok" in (await app.invoke("init_repository", { path: artwork })));
      await driver.executeScript(
        `localStorage.setItem("pentimo:repositories", JSON.stringify([{ id: arguments[0], name: "scene", path: arguments[0] }]));
         localStorage.setItem("pentimo:onboarding-completed", "true");
         localStorage.setItem("pentimo:tour-completed", "true");
         localStorage.setItem("pentimo:author-name", "Ada");
         localStorage.setItem("pentimo:legacy-history", "true");`, artwork);
      await driver.navigate().refresh();
      await driver.wait(until.elementLocated(By.css(".switcher-button-name")), 30000, "the tracked artwork's main screen");
      const text = (words) => By.xpath(`//*[normalize-space(text())=${JSON.stringify(words)}]`);
      const rail = (name) => driver.findElement(By.xpath(`//*[contains(@class,'nav-rail')]//button[@aria-label=${JSON.stringify(name)} or normalize-space(.)=${JSON.stringify(name)}]`));
      const save = async (message) => {
        const field = await driver.wait(until.elementLocated(By.css("textarea[placeholder='Describe this version…']")), 30000, "the message field");
        await field.sendKeys(message);
        const button = () => driver.findElement(By.css(".changes-save-button"));
        await holds(async () => {
          const shown = await button();
          return (await shown.isEnabled()) && (await shown.getText()) === "Save this version";
        }, 30000, "the save button");
        await clickWhenReady(button, "the save button");
        await driver.wait(until.elementLocated(text("No changes yet — this artwork matches its latest version.")), 30000, "the saved state");
      };

      await clickWhenReady(() => rail("Changes"), "the Changes rail button");
      await driver.wait(until.elementLocated(text("First version — the whole artwork will be saved.")), 30000, "the first-version note");
      await save("Sky and hills");

      copyFileSync(path.join(FIXTURES, "layers", "scene-working.kra"), artwork);  // as the painting program saves it
      await clickWhenReady(() => driver.findElement(button("Rescan for changes")), "the rescan button");
      await driver.wait(until.elementLocated(By.css(".change-row")), 60000, "the changed layers");
      const names = await Promise.all((await driver.findElements(By.css(".change-row-name"))).map((e) => e.getAttribute("textContent")));
      assert.ok(names.includes("Tree") && names.includes("Sun"), names.join(", "));
      await save("Sun rises");

      await clickWhenReady(() => rail("History"), "the History rail button");
      await holds(async () => (await driver.findElements(By.css(".history-row"))).length === 2, 30000, "two versions in the history");
      const titles = await Promise.all((await driver.findElements(By.css(".history-title"))).map((e) => e.getAttribute("textContent")));
      assert.deepEqual(titles, ["Version 2", "Version 1"]);
      assert.equal((await app.invoke("list_commits", { path: artwork })).ok.length, 2);
      const bounds = await app.run("window.__PENTIMO__.window.state().then(done)");
      const shot = screenshot("page-history", bounds);
      assert.ok(shot.painted > shot.pixels / 200, `the window is painted (${shot.painted} of ${shot.pixels})`);
    } finally {
      await app.quit();
      user.cleanup();
    }
  });
});

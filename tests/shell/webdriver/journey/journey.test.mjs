// A day with Pentimo in the real window, on documents Krita made: the artist's own clicks from the
// first start to a restored backup. After every step the working file is compared with the save of
// Krita's it should equal and the history is checked with ptm, rebuilding every version; then Krita
// itself opens every file the journey rebuilt.

import assert from "node:assert/strict";
import { copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, renameSync } from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { By } from "selenium-webdriver";
import { FIXTURES, PENTIMO, clickWhenReady, hover, makeUser, pageReady, picturesIn, saveAsKrita, startApp, waiting, windowScreenshot } from "../harness.mjs";
import { imageMagickMissing, kraDifferences, krita, pixelsDiffering, ptmCheck, writeComposite } from "./kra_oracle.mjs";

const button = (text) => By.xpath(`.//button[normalize-space(.)=${JSON.stringify(text)} or @aria-label=${JSON.stringify(text)}]`);
const words = (text) => By.xpath(`//*[normalize-space(text())=${JSON.stringify(text)}]`);
// A dialog once it has begun to fade in (before that, it takes no clicks).
const dialogNamed = (name) => By.xpath(`//*[@role='dialog' and @aria-label=${JSON.stringify(name)} and @data-visible='true']`);
const menuItem = (label) => By.xpath(`//*[@role='menuitem'][.//*[contains(@class,'menu-item-label') and normalize-space(.)=${JSON.stringify(label)}]]`);
const scene = (name) => path.join(FIXTURES, "layers", `scene-${name}.kra`);
const story = (n) => path.join(FIXTURES, "sequence", `story-v${n}.kra`);

// The page as the tests look at it and act on it. Elements are found afresh each time: the page
// replaces them as it redraws.
function pageOf(driver, bounds) {
  const { holds, find } = waiting(driver);
  const page = {
    holds,
    find,
    gone: (locator, what, ms = 30000) => holds(async () => (await driver.findElements(locator)).length === 0, ms, what),
    click: (locator, what) => clickWhenReady(() => driver.findElement(locator), what),
    texts: (css) => driver.executeScript("return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent)", css),
    // Opens a menu and waits until it has faded in.
    async openMenu(trigger) {
      await page.click(trigger, "the menu's button");
      await find(By.css("[role=menu][data-visible=true]"), "the open menu");
    },
    // Presses and holds, as the tour's skip button wants.
    async hold(locator) {
      const target = await find(locator, "the button to hold");
      await driver.actions({ async: true }).move({ origin: target }).press().pause(800).release().perform();
    },
    // Fits every card of the map into view. The map also centres itself when its layout changes (a
    // line shown or hidden, a version saved), which can land after a fit: fit until every card the
    // header counts is drawn inside the canvas and the canvas has stopped moving.
    async fitAll() {
      for (let attempt = 0; attempt < 10; attempt++) {
        await page.click(By.css("[aria-label='Fit all versions']"), "the fit button");
        let last = null;
        await holds(async () => {
          const now = await driver.executeScript("return document.querySelector('.react-flow__viewport')?.style.transform ?? ''");
          const still = now === last;
          last = now;
          if (!still) await new Promise((resolve) => setTimeout(resolve, 200));
          return still;
        }, 10000, "the map at rest");
        const fitted = await driver.executeScript(`const pane = document.querySelector(".react-flow").getBoundingClientRect();
          const cards = [...document.querySelectorAll(".map-card:not(.map-preview)")];
          const counted = Number.parseInt(document.querySelector(".map-panel .panel-meta").textContent, 10);
          return cards.length === counted && cards.every((card) => { const r = card.getBoundingClientRect();
            return r.left >= pane.left && r.right <= pane.right && r.top >= pane.top && r.bottom <= pane.bottom; });`);
        if (fitted) {
          // Off the button, so that its tooltip (shown while it has the pointer or the focus) leaves the picture.
          await driver.actions({ async: true }).move({ origin: "viewport", x: 2, y: Math.max(2, bounds.height - 4) }).perform();
          await driver.executeScript("document.activeElement?.blur()");
          return;
        }
      }
      throw new Error("the map never kept every card in view");
    },
    // Every picture in the elements `css` finds loads, and there is at least one; the addresses.
    async pictures(css, what) {
      const found = await picturesIn(driver, css);
      assert.ok(found.length > 0, `${what}: no pictures`);
      assert.deepEqual(found.filter((p) => !p.loaded), [], `${what}: every picture loads`);
      return found.map((p) => p.href);
    },
    // The diff view once every layer row shows its thumbnail: every picture in it loads.
    async diffPictures(what) {
      await holds(() => driver.executeScript(`const rows = [...document.querySelectorAll(".diff-area .diff-layer-row")];
        return rows.length > 0 && !document.querySelector(".diff-loading-layers") && rows.every((row) => row.querySelector(".diff-thumb image"));`),
        60000, `${what}: every layer's thumbnail`);
      await page.pictures(".diff-area", what);
    },
    // Numbered screenshots under a prefix, each once every fade and slide has ended (spinners turn
    // for ever and do not count).
    shooter(prefix) {
      let shots = 0;
      const shoot = async (name) => {
        await driver.wait(() => driver.executeScript(
          `return document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getComputedTiming().iterations === Infinity)`), 10000, `${name}: the page came to rest`);
        windowScreenshot(`${prefix}-${String(++shots).padStart(2, "0")}-${name}`, bounds);
      };
      shoot.count = () => shots;
      return shoot;
    },
  };
  return page;
}

let user;
let app;
let places;
// The working files the journey rebuilt, kept for Krita: { what, copy, original }, the original being
// the document the copy should equal, or null where there is none.
const rebuilt = [];

describe("a day with Pentimo", { skip: imageMagickMissing() ?? false }, () => {
  before(async () => {
    user = await makeUser();
    const art = path.join(user.root, "art");
    places = {
      art,
      scene: path.join(art, "scene", "scene.kra"),
      story: path.join(art, "story", "story.kra"),
      zip: path.join(user.root, "pentimo-backup.zip"),
      restored: path.join(user.root, "new-disk"),
      kept: path.join(user.root, "kept"),
    };
    for (const dir of [path.dirname(places.scene), path.dirname(places.story), places.restored, places.kept]) mkdirSync(dir, { recursive: true });
    copyFileSync(scene("saved"), places.scene);
    copyFileSync(story(1), places.story);
    // The native dialogs, in the order the journey opens them: two artworks to track, the backup's
    // save dialog, the restore's open dialog and its folder; then the backup to restore from in each
    // pass of the screens.
    const dialogs = [places.scene, places.story, places.zip, places.zip, places.restored, places.zip, places.zip];
    app = await startApp(user, { binary: PENTIMO, ready: "return true", extraEnv: { PENTIMO_TEST_DIALOGS: JSON.stringify(dialogs) } });
    await app.driver.wait(async () => (await app.driver.executeScript(pageReady)) === true, 60000, "the page did not boot");
  });
  after(async () => {
    await app?.quit();
    user?.cleanup();
  });

  it("tracks, saves, compares, branches, sets aside, merges, undoes, rolls back, backs up, restores, checks and cleans", { timeout: 15 * 60000 }, async (t) => {
    const driver = app.driver;
    if (!(await driver.executeScript("return !!document.querySelector('#root')"))) {
      t.skip("the program embeds the shell's own page (ui/dist was not built)");
      return;
    }
    const bounds = await app.run("window.__PENTIMO__.window.state().then(done)");
    const { holds, find, gone, click, texts, openMenu, hold, fitAll, diffPictures, pictures, shooter } = pageOf(driver, bounds);
    const shot = shooter("journey");
    const started = Date.now();
    const step = (name) => t.diagnostic(`${((Date.now() - started) / 1000).toFixed(1)} s: ${name}`);
    const rail = (name) => click(By.xpath(`//*[contains(@class,'nav-rail')]//button[@aria-label=${JSON.stringify(name)}]`), `the ${name} rail button`);
    const commits = async (artwork, allBranches = false) => (await app.invoke("list_commits", { path: artwork, allBranches })).ok;
    // The working file equals the Krita save; the history checks clean with every version rebuilt.
    const sameAs = (artwork, original, what) => {
      assert.deepEqual(kraDifferences(artwork, original), [], `${what}: the working file is the Krita save`);
    };
    const checked = (artwork, what) => {
      const report = ptmCheck(artwork);
      assert.deepEqual(report.problems, [], `${what}: ptm check finds no problem`);
      assert.equal(report.scrubPerformed, true);
    };
    const keep = (what, artwork, original) => {
      const copy = path.join(places.kept, `${String(rebuilt.length + 1).padStart(2, "0")}-${what}.kra`);
      copyFileSync(artwork, copy);
      rebuilt.push({ what, copy, original });
    };
    const saveVersion = async (message, label = "Save this version") => {
      const field = await find(By.css("textarea[placeholder='Describe this version…']"), "the message field");
      await field.sendKeys(message);
      const save = () => driver.findElement(By.css(".changes-save-button"));
      await holds(async () => (await save().isEnabled()) && (await save().getText()) === label, 30000, `the save button saying ${label}`);
      await clickWhenReady(save, "the save button");
    };
    const rescan = async () => {
      await click(button("Rescan for changes"), "the rescan button");
    };
    const lineMenu = By.css(`[aria-label="Choose which version line you're on"]`);
    const noChanges = () => find(words("No changes yet — this artwork matches its latest version."), "the saved state", 60000);

    step("the first start: the welcome");
    const name = await find(By.css(".welcome-name"), "the welcome");
    await name.sendKeys("Ada");
    await shot("welcome-name");
    await click(button("Next"), "Next");
    await find(words("Pick a look"), "the theme step");
    await shot("welcome-theme");
    await click(button("Get started"), "Get started");
    await find(words("No artwork yet"), "the empty screen");
    await shot("empty");

    step("track an artwork");
    await click(button("Track an artwork…"), "the switcher button");
    const switcher = await find(dialogNamed("Switch artwork"), "the switcher");
    await shot("switcher-empty");
    await clickWhenReady(() => switcher.findElement(button("Track an artwork…")), "the switcher's track button");
    await find(By.xpath("//*[contains(@class,'switcher-button-name') and normalize-space(.)='scene']"), "the tracked artwork");
    await find(By.css(".tour-card"), "the guided tour of a first start");
    await shot("tour");
    await hold(button("Skip"));
    await gone(By.css(".tour-card"), "the tour ended");
    await find(words("No versions yet — save your first version from the Changes tab."), "the empty map");
    await shot("map-empty");
    assert.ok(existsSync(path.join(path.dirname(places.scene), ".ptm")), "the history folder is beside the artwork");

    step("save a first version");
    await rail("Changes");
    await find(words("First version — the whole artwork will be saved."), "the first-version note");
    await shot("changes-first");
    await saveVersion("Sky and hills");
    await noChanges();
    sameAs(places.scene, scene("saved"), "after the first version");
    checked(places.scene, "after the first version");

    step("Krita saves a later version; the changes panel and the diff view show it");
    saveAsKrita(scene("working"), places.scene);
    await rescan();
    await find(By.css(".change-row"), "the changed layers", 60000);
    await holds(async () => (await driver.findElements(By.css(".diff-area svg image"))).length > 0, 60000, "the diff view's pictures");
    const changed = await texts(".change-row-name");
    for (const layer of ["Cloud", "Sun", "Tree"]) assert.ok(changed.includes(layer), `${layer} among the changed layers: ${changed.join(", ")}`);
    await holds(async () => (await driver.findElements(By.css(".diff-layer-row"))).length >= changed.length, 60000, "the diff view's layer list");
    await diffPictures("the diff view of the unsaved work");
    await shot("changes-later");
    await click(By.xpath("//*[contains(@class,'diff-layer-row')][.//*[normalize-space(.)='Sun']]"), "the Sun layer in the diff view");
    await diffPictures("the Sun layer's pictures");
    await shot("diff-layer");

    step("save chosen layers only");
    await click(By.css("[aria-label='Include Tree in this version']"), "the Tree checkbox");
    await saveVersion("Sun rises", `Save ${changed.length - 1} of ${changed.length} layers`);
    await holds(async () => (await texts(".change-row-name")).join() === "Tree", 60000, "only the tree left unsaved");
    await shot("changes-partial");
    sameAs(places.scene, scene("working"), "after saving chosen layers (the working file is untouched)");
    checked(places.scene, "after saving chosen layers");
    await saveVersion("Tree repainted");
    await noChanges();
    checked(places.scene, "after saving the tree");
    assert.deepEqual((await commits(places.scene)).map((c) => c.message), ["Sky and hills", "Sun rises", "Tree repainted"]);

    step("the version map: every card with its picture, one opened");
    await rail("Version map");
    await find(By.css(".map-card-picture[title='Tree repainted']"), "the newest card");
    await fitAll();
    await holds(async () => (await driver.findElements(By.css(".map-card svg image"))).length === 3 && (await driver.findElements(By.css(".map-card-loading"))).length === 0,
      60000, "the three cards' pictures");
    // The cards' pictures lie in the repository's image cache and come through the image scheme,
    // not inlined into the listing.
    const cardPictures = await pictures(".map-card", "the version map");
    assert.deepEqual(cardPictures.filter((href) => !href.startsWith("ptmimg://")), [], "the cards' pictures come through ptmimg");
    await shot("map");
    await click(By.css(".map-card-picture[title='Sun rises']"), "the card of the second version");
    await find(By.xpath("//*[contains(@class,'diff-area')]//*[normalize-space(.)='Sun rises']"), "the opened version");
    await holds(async () => (await driver.findElements(By.css(".diff-area .diff-layer-row"))).length > 0, 60000, "the opened version's layers");
    await diffPictures("the opened version");
    await shot("map-opened");
    await click(button("Back to the version map"), "the way back to the map");

    step("start a version line from an older version");
    await find(By.css(".map-card-picture[title='Sky and hills']"), "the map again");
    await fitAll();
    await click(button("Start a line here…"), "the start-a-line button");
    await find(words("Click the version to start the new line from"), "the picking prompt");
    await click(By.css(".map-card-picture[title='Sky and hills']"), "the first version's card");
    const create = await find(dialogNamed("Start a new line from Version 1"), "the new line dialog");
    await create.findElement(By.css("input.text-field")).sendKeys("moon");
    await shot("new-line");
    await clickWhenReady(() => create.findElement(button("Create")), "the Create button");
    await gone(dialogNamed("Start a new line from Version 1"), "the new line dialog closed", 60000);
    await find(By.xpath("//*[contains(@class,'map-branch-name') and normalize-space(.)='moon']"), "on the new line");
    sameAs(places.scene, scene("saved"), "on the new line");
    checked(places.scene, "on the new line");
    keep("new-line", places.scene, scene("saved"));
    await shot("map-new-line");

    step("set work aside and bring it back onto what was painted meanwhile");
    saveAsKrita(scene("aside"), places.scene);
    await rail("Changes");
    await rescan();
    await holds(async () => (await texts(".change-row-name")).includes("Moon"), 60000, "the moon among the changes");
    await openMenu(button("Panel options"));
    await click(menuItem("Set this aside"), "Set this aside");
    const aside = await find(dialogNamed("Set your work aside"), "the set-aside dialog");
    await aside.findElement(By.css("input.text-field")).sendKeys("Moon sketch");
    await shot("set-aside");
    await clickWhenReady(() => aside.findElement(button("Set aside")), "the Set aside button");
    await noChanges();
    sameAs(places.scene, scene("saved"), "after setting the moon aside");
    checked(places.scene, "after setting the moon aside");
    saveAsKrita(scene("meanwhile"), places.scene);
    await rescan();
    await holds(async () => (await texts(".change-row-name")).join() === "Tree", 60000, "the tree painted meanwhile");
    await openMenu(button("Panel options"));
    await find(By.xpath("//*[@role='menuitem']//*[normalize-space(.)='1 set aside']"), "one piece of work set aside");
    await shot("bring-back-menu");
    await click(menuItem("Bring back latest"), "Bring back latest");
    await holds(async () => (await texts(".change-row-name")).sort().join() === "Moon,Sky [2],Tree", 60000,
      "the moon and the stroked sky brought back beside the tree painted meanwhile");
    await diffPictures("the diff view of the work brought back");
    await shot("brought-back");
    keep("brought-back", places.scene, null);
    checked(places.scene, "after bringing the moon back");
    await saveVersion("Moon over the hill");
    await noChanges();
    const moonTip = path.join(places.kept, "moon-tip.kra");
    copyFileSync(places.scene, moonTip);

    step("switch back and bring the line in");
    await rail("Version map");
    await openMenu(lineMenu);
    await click(menuItem("main"), "the main line");
    await find(By.xpath("//*[contains(@class,'map-branch-name') and normalize-space(.)='main']"), "back on main", 60000);
    sameAs(places.scene, scene("working"), "back on main");
    checked(places.scene, "back on main");
    keep("switched-back", places.scene, scene("working"));
    await openMenu(lineMenu);
    const moonRow = await find(By.xpath("//*[contains(@class,'menu-item-row')][.//*[contains(@class,'menu-item-label') and normalize-space(.)='moon']]"), "the moon line in the menu");
    await hover(driver, moonRow);
    await click(button("Bring moon into main"), "the merge button");
    const merge = await find(dialogNamed("Bring moon into main?"), "the merge dialog");
    await shot("merge");
    await clickWhenReady(() => merge.findElement(button("Bring it in")), "Bring it in");
    await gone(dialogNamed("Bring moon into main?"), "the merge dialog closed", 60000);
    await holds(async () => (await commits(places.scene)).some((c) => c.parents.length === 2), 60000, "the merge version with two parents");
    assert.deepEqual(kraDifferences(places.scene, moonTip), [], "the merged file is the line's newest version");
    checked(places.scene, "after the merge");
    keep("merged", places.scene, rebuilt.find((r) => r.what === "brought-back").copy);
    await shot("map-merged");

    step("undo the merge, then put the last version back");
    const merged = readFileSync(places.scene);
    await rail("Changes");
    await openMenu(button("Panel options"));
    await click(menuItem("Undo the last version"), "Undo the last version");
    const undo = await find(dialogNamed("Undo the last version?"), "the undo dialog");
    await shot("undo");
    await clickWhenReady(() => undo.findElement(button("Undo")), "the Undo button");
    await gone(dialogNamed("Undo the last version?"), "the undo dialog closed", 60000);
    await find(By.css(".change-row"), "the merge's work back as unsaved work", 60000);
    assert.ok(readFileSync(places.scene).equals(merged), "undo leaves the working file as it is");
    assert.equal((await commits(places.scene)).some((c) => c.parents.length === 2), false, "the merge version is gone");
    checked(places.scene, "after the undo");
    await click(By.css(".changes-undo-all"), "Undo all");
    const discard = await find(dialogNamed("Undo everything since the last version?"), "the discard dialog");
    await clickWhenReady(() => discard.findElement(button("Undo changes")), "Undo changes");
    await noChanges();
    sameAs(places.scene, scene("working"), "after undoing everything since the last version");
    checked(places.scene, "after undoing everything since the last version");

    step("roll back to the first version");
    await rail("Version map");
    await fitAll();
    await click(By.css(".map-card-picture[title='Sky and hills']"), "the first version's card");
    await click(By.css(".inspector-restore"), "Restore this version");
    const rollback = await find(dialogNamed("Restore Version 1?"), "the roll-back dialog");
    await shot("roll-back");
    await clickWhenReady(() => rollback.findElement(button("Restore this version")), "the dialog's restore button");
    await gone(dialogNamed("Restore Version 1?"), "the roll-back dialog closed", 60000);
    await holds(async () => (await commits(places.scene)).at(-1).message.startsWith("Restored to"), 60000, "the restored version");
    sameAs(places.scene, scene("saved"), "after rolling back");
    checked(places.scene, "after rolling back");
    keep("rolled-back", places.scene, scene("saved"));
    await click(button("Back to the version map"), "the way back to the map");

    // A restored history holds nothing unreferenced, so the clean-up comes before the backup, while
    // the scene still holds the set-aside work brought back and the undone merge.
    step("check for problems");
    await rail("Settings");
    const settings = await find(dialogNamed("Settings"), "the settings");
    await clickWhenReady(() => settings.findElement(By.xpath(".//button[@role='tab' and normalize-space(.)='Storage']")), "the Storage tab");
    await shot("settings-storage");
    await clickWhenReady(() => settings.findElement(button("Check for problems…")), "the check button");
    const check = await find(dialogNamed("Check for problems"), "the check dialog");
    await clickWhenReady(() => check.findElement(By.css(".check-scrub")), "read back every version");
    await shot("check");
    await clickWhenReady(() => check.findElement(button("Run check")), "Run check");
    await find(By.css(".check-result-clear"), "the check's result", 120000);
    await shot("check-done");
    await clickWhenReady(() => check.findElement(button("Done")), "the check's Done button");

    step("clean up");
    await clickWhenReady(() => settings.findElement(button("Clean up storage…")), "the clean-up button");
    const cleanup = await find(dialogNamed("Clean up storage"), "the clean-up dialog");
    await holds(async () => !(await cleanup.getText()).includes("Checking what can be cleaned…"), 60000, "the estimate");
    await shot("cleanup");
    const before = readFileSync(places.scene);
    const cleanButton = await cleanup.findElement(By.css(".dialog-footer .btn-primary"));
    assert.ok(await cleanButton.isEnabled(), "there is something to clean up");
    await cleanButton.click();
    await holds(async () => (await cleanup.findElement(By.css(".maintenance-message")).getText()).startsWith("Freed"), 60000, "the clean-up's result");
    await shot("cleanup-done");
    await clickWhenReady(() => cleanup.findElement(By.css(".dialog-footer button")), "the clean-up's first button");
    await gone(dialogNamed("Clean up storage"), "the clean-up dialog closed");
    await clickWhenReady(() => settings.findElement(button("Done")), "the settings' Done button");
    await gone(dialogNamed("Settings"), "the settings closed");
    assert.ok(readFileSync(places.scene).equals(before), "cleaning up leaves the working file as it is");
    checked(places.scene, "after cleaning up");

    step("a second artwork");
    await click(By.css(".switcher-button"), "the switcher button");
    const switcher2 = await find(dialogNamed("Switch artwork"), "the switcher");
    await clickWhenReady(() => switcher2.findElement(button("Track an artwork…")), "the switcher's track button");
    await find(By.xpath("//*[contains(@class,'switcher-button-name') and normalize-space(.)='story']"), "the second artwork");
    await rail("Changes");
    await saveVersion("Lines and colour");
    await noChanges();
    for (const [n, message] of [[2, "A block of colour"], [3, "Highlights"]]) {
      saveAsKrita(story(n), places.story);
      await rescan();
      await find(By.css(".change-row"), "the story's changes", 60000);
      await saveVersion(message);
      await noChanges();
    }
    sameAs(places.story, story(3), "the story");
    checked(places.story, "the story");

    step("back up both artworks");
    await rail("Back up artworks…");
    const backup = await find(dialogNamed("Back up artworks"), "the backup dialog");
    await shot("backup");
    await clickWhenReady(() => backup.findElement(button("Back up 2 artworks…")), "the backup button");
    const backedUp = await find(dialogNamed("Backup complete"), "the backup's done view", 60000);
    assert.equal(await backedUp.findElement(By.css(".backup-done-count")).getAttribute("textContent"), "2 of 2 artworks backed up.");
    await shot("backup-done");
    await clickWhenReady(() => backedUp.findElement(button("Close")), "the backup's Close button");
    await gone(dialogNamed("Backup complete"), "the backup dialog closed");

    step("the folders are lost; restore both elsewhere");
    renameSync(places.art, `${places.art}-lost`);
    await click(By.css(".switcher-button"), "the switcher button");
    const switcher3 = await find(dialogNamed("Switch artwork"), "the switcher");
    await shot("switcher");
    await clickWhenReady(() => switcher3.findElement(button("Restore from a backup…")), "the switcher's restore button");
    const restore = await find(dialogNamed("Restore from a backup"), "the restore dialog");
    await holds(async () => (await texts(".restore-row-name")).length === 2, 30000, "the backup's two artworks");
    await clickWhenReady(() => restore.findElement(button("Choose a folder…")), "the folder button");
    await find(button("Change folder…"), "the chosen folder", 30000);
    const restoreButton = await restore.findElement(By.css(".dialog-footer .btn-primary"));
    await holds(async () => (await restoreButton.getText()) === "Restore 2 artworks" && (await restoreButton.isEnabled()), 30000, "both artworks ticked");
    await shot("restore-plan");
    await restoreButton.click();
    const restored = await find(dialogNamed("Restore complete"), "the restore's done view", 60000);
    assert.equal(await restored.findElement(By.css(".restore-done-count")).getAttribute("textContent"), "2 of 2 artworks restored.");
    await shot("restore-done");
    const lines = (await texts(".restore-result-line")).filter((l) => l.endsWith(".kra"));
    const restoredScene = lines.find((l) => l.endsWith("/scene.kra"));
    const restoredStory = lines.find((l) => l.endsWith("/story.kra"));
    assert.ok(restoredScene?.startsWith(places.restored + "/") && restoredStory?.startsWith(places.restored + "/"), lines.join("; "));
    sameAs(restoredScene, scene("saved"), "the restored scene");
    sameAs(restoredStory, story(3), "the restored story");
    for (const artwork of [restoredScene, restoredStory]) checked(artwork, `restored ${artwork}`);
    assert.deepEqual((await commits(restoredScene, true)).map((c) => c.message).sort(), (await commits(path.join(`${places.art}-lost`, "scene", "scene.kra"), true)).map((c) => c.message).sort());
    keep("restored-scene", restoredScene, scene("saved"));
    keep("restored-story", restoredStory, story(3));
    await clickWhenReady(() => restored.findElement(button("Close")), "the restore's Close button");
    await gone(dialogNamed("Restore complete"), "the restore dialog closed");
    await click(By.css(".switcher-button"), "the switcher button");
    await click(By.xpath(`//*[contains(@class,'switcher-row')][.//*[normalize-space(.)=${JSON.stringify(restoredScene)}]]`), "the restored scene");
    await find(By.xpath("//*[contains(@class,'switcher-button-name') and normalize-space(.)='scene']"), "the restored scene as the current artwork");
    places.current = restoredScene;

    step("done");
    places.done = true;
  });

  // Krita's own exporter opens each file and its picture is compared with Krita's picture of the
  // document the file should equal; a file with no such document (work brought back layer by
  // layer) must open and export, and equal the composite it carries if it carries one.
  it("Krita opens every working file the journey rebuilt", { skip: krita.missing() ?? false, timeout: 15 * 60000 }, async (t) => {
    if (!places.done) {
      t.skip("the journey did not reach its end");
      return;
    }
    const pictures = path.join(places.kept, "pictures");
    mkdirSync(pictures);
    const jobs = new Map();  // document -> its picture
    const pictureOf = (file) => {
      if (!jobs.has(file)) jobs.set(file, { file, png: path.join(pictures, `${jobs.size + 1}-${path.basename(file, ".kra")}.png`) });
      return jobs.get(file).png;
    };
    for (const r of rebuilt) {
      pictureOf(r.copy);
      if (r.original) pictureOf(r.original);
    }
    // Two at a time: every Krita start is mostly waiting for its own start-up.
    const started = Date.now();
    const queue = [...jobs.values()];
    const timings = [];
    await Promise.all([0, 1].map(async () => {
      for (let job = queue.shift(); job; job = queue.shift()) {
        const begun = Date.now();
        await krita.export(job.file, job.png);
        timings.push(Date.now() - begun);
      }
    }));
    t.diagnostic(`${jobs.size} Krita exports in ${((Date.now() - started) / 1000).toFixed(1)} s, each ${(Math.min(...timings) / 1000).toFixed(1)} to ${(Math.max(...timings) / 1000).toFixed(1)} s`);
    for (const r of rebuilt) {
      const ours = pictureOf(r.copy);
      if (r.original) {
        assert.equal(pixelsDiffering(ours, pictureOf(r.original)), 0, `${r.what}: Krita pictures it as it pictures the document it should equal`);
        continue;
      }
      const carried = path.join(pictures, `${r.what}-carried.png`);
      if (writeComposite(r.copy, carried)) assert.equal(pixelsDiffering(ours, carried), 0, `${r.what}: Krita pictures it as its composite does`);
    }
  });

  // Every screen the journey passed through, and the menus and dialogs beside them, once in the
  // artist's words on a light theme and once in the technical words on a dark one, chosen in the
  // settings as an artist would; the screenshots are for a person to look at.
  it("shows every screen in both vocabularies, on a light and a dark theme", { timeout: 15 * 60000 }, async (t) => {
    if (!places.done) {
      t.skip("the journey did not reach its end");
      return;
    }
    const driver = app.driver;
    const bounds = await app.run("window.__PENTIMO__.window.state().then(done)");
    const { holds, find, gone, click, openMenu, hold, fitAll, diffPictures, shooter } = pageOf(driver, bounds);
    const tour = (id) => By.css(`[data-tour-id=${JSON.stringify(id)}]`);
    const anyDialog = By.css("[role=dialog][data-visible=true]");
    const closeDialog = async (label = "Cancel") => {
      const [dialog] = (await driver.findElements(anyDialog)).slice(-1);
      await clickWhenReady(() => dialog.findElement(By.xpath(`.//*[contains(@class,'dialog-footer')]//button[normalize-space(.)=${JSON.stringify(label)}]`)), `the dialog's ${label} button`);
    };
    // A dialog that opened, shot and cancelled: the screen behind stays as it was.
    const cancelled = async (shot, name) => {
      await find(anyDialog, `the ${name} dialog`);
      await shot(name);
      await closeDialog();
      await gone(anyDialog, `the ${name} dialog closed`);
    };
    for (const pass of [{ artist: true, theme: "Gallery", name: "artist-light" }, { artist: false, theme: "Charcoal", name: "technical-dark" }]) {
      const shot = shooter(`screen-${pass.name}`);
      const begun = Date.now();

      // The settings: the vocabulary and the theme.
      await click(tour("settings"), "the settings button");
      await find(By.xpath("//*[@role='dialog' and @aria-label='Settings' and @data-visible='true']"), "the settings");
      // Without a GPU the web view draws no backdrop blur: the dialog is then plain, not see-through.
      const [blur, background] = await driver.executeScript(
        `return [window.__PENTIMO__.app.blur, getComputedStyle(document.querySelector("[role=dialog][aria-label=Settings]")).backgroundColor]`);
      const alpha = /rgba\([^)]*,\s*([\d.]+)\)|\/\s*([\d.]+)\s*\)/.exec(background)?.slice(1).find((a) => a !== undefined);
      const gpu = existsSync("/dev/dri") && readdirSync("/dev/dri").some((name) => name.startsWith("renderD"));
      if (!gpu) assert.equal(blur, false, "the shell says the web view draws no blur without a GPU");
      if (blur === false) assert.equal(Number(alpha ?? 1), 1, `the dialog's background ${background} hides what lies behind it`);
      const artistView = await find(By.css("[role=switch][aria-label='Artist view']"), "the artist view switch");
      if ((await artistView.getAttribute("aria-checked")) !== String(pass.artist)) await artistView.click();
      await openMenu(By.css(".settings-theme-trigger"));
      await click(By.xpath(`//*[@role='menuitem'][.//*[normalize-space(.)=${JSON.stringify(pass.theme)}]]`), `the ${pass.theme} theme`);
      await shot("settings-appearance");
      for (const tab of ["performance", "storage", "stash"]) {
        await click(By.css(`#settings-tab-${tab}`), `the ${tab} tab`);
        await shot(`settings-${tab}`);
      }
      await click(By.css("#settings-tab-storage"), "the storage tab");
      await click(button("Check for problems…"), "the check button");
      await find(By.xpath("//*[@role='dialog' and @aria-label='Check for problems' and @data-visible='true']"), "the check dialog");
      await shot("check");
      await click(button("Run check"), "Run check");
      await find(By.css(".check-result-clear"), "the check's result", 120000);
      await shot("check-done");
      await closeDialog("Done");
      await click(button("Clean up storage…"), "the clean-up button");
      await holds(async () => !(await driver.findElement(By.css(".maintenance-message")).getText()).includes("Checking what can be cleaned…"), 60000, "the estimate");
      await shot("cleanup");
      await closeDialog();
      await gone(By.xpath("//*[@role='dialog' and @aria-label='Clean up storage']"), "the clean-up dialog closed");
      await closeDialog("Done");
      await gone(anyDialog, "the settings closed");

      // The version map, its menu, its dialogs and an opened version.
      await click(tour("map"), "the map rail button");
      const allLines = await find(tour("map-all-lines"), "the all-lines switch");
      if ((await allLines.getAttribute("aria-checked")) !== "true") await allLines.click();
      await fitAll();
      await holds(async () => (await driver.findElements(By.css(".map-card-loading"))).length === 0, 60000, "the cards' pictures");
      await shot("map");
      await openMenu(By.xpath(`//button[.//*[@data-tour-id='map-branch']]`));
      const otherLine = await find(By.xpath("//*[contains(@class,'menu-item-row')][.//*[contains(@class,'menu-item-action')]]"), "another line in the menu");
      await hover(driver, otherLine);
      await shot("map-line-menu");
      await hover(driver, otherLine);
      await clickWhenReady(() => otherLine.findElement(By.css(".menu-item-action button")), "the merge button");
      await cancelled(shot, "merge");
      await click(tour("map-pick"), "the start-a-line button");
      await shot("map-pick");
      await click(By.css(".map-card-picture[title='Sky and hills']"), "the first version's card");
      await cancelled(shot, "new-line");
      await click(By.css(".map-card-picture[title='Sun rises']"), "the second version's card");
      await diffPictures("the opened version");
      await shot("map-opened");
      await click(By.css(".inspector-restore"), "the restore button");
      await cancelled(shot, "roll-back");
      await click(button("Back to the version map"), "the way back to the map");

      // Unsaved work: the changes panel, its menu and dialogs, and a switch it refuses.
      saveAsKrita(scene("aside"), places.current);
      await click(tour("changes"), "the changes rail button");
      await click(button("Rescan for changes"), "the rescan button");
      await find(By.css(".change-row"), "the unsaved work", 60000);
      await diffPictures("the unsaved work");
      await shot("changes");
      await openMenu(button("Panel options"));
      await shot("panel-menu");
      await click(tour("panel-option-stash-all"), "set aside");
      await cancelled(shot, "set-aside");
      await openMenu(button("Panel options"));
      await click(tour("panel-option-undo"), "undo");
      await cancelled(shot, "undo");
      await click(By.css(".changes-undo-all"), "Undo all");
      await cancelled(shot, "undo-all");
      await click(tour("map"), "the map rail button");
      await openMenu(By.xpath(`//button[.//*[@data-tour-id='map-branch']]`));
      await click(By.xpath("//*[contains(@class,'menu-item-row')][.//*[contains(@class,'menu-item-action')]]//button[@role='menuitem']"), "another line");
      await find(By.xpath("//*[@role='dialog' and @aria-label='Unsaved changes' and @data-visible='true']"), "the unsaved-changes dialog");
      await shot("unsaved-changes");
      await closeDialog();
      await gone(anyDialog, "the unsaved-changes dialog closed");
      await click(tour("performance"), "the performance rail button");
      await find(By.css(".perf-version .perf-message"), "the per-version figures", 60000);
      await shot("performance");

      // The switcher, stopping tracking, the backup and the restore plan.
      await click(tour("repo-switcher"), "the switcher button");
      const row = await find(By.css(".switcher-row[data-current=true]"), "the current artwork's row");
      await hover(driver, row);
      await shot("switcher");
      await click(By.xpath("//li[button[contains(@class,'switcher-row') and @data-current='true']]//button[contains(@class,'switcher-stop-button')]"), "the stop-tracking button");
      await find(By.xpath("//*[@role='dialog' and starts-with(@aria-label,'Stop tracking') and @data-visible='true']"), "the stop-tracking dialog");
      await click(By.xpath("//*[normalize-space(.)='Delete version history' and contains(@class,'stop-choice-title')]"), "delete version history");
      await shot("stop-tracking");
      await closeDialog();
      await gone(By.xpath("//*[@role='dialog' and starts-with(@aria-label,'Stop tracking')]"), "the stop-tracking dialog closed");
      await click(button("Restore from a backup…"), "the restore button");
      await find(By.css(".restore-row"), "the backup's artworks");
      await shot("restore-plan");
      await closeDialog();
      await gone(anyDialog, "the restore dialog closed");
      await click(tour("backup"), "the backup rail button");
      await cancelled(shot, "backup");

      // The welcome and the tour, replayed from the settings.
      await click(tour("settings"), "the settings button");
      await click(button("Replay welcome"), "Replay welcome");
      await find(By.css(".welcome-name"), "the welcome");
      await shot("welcome");
      await click(button("Skip"), "the welcome's Skip button");
      await gone(By.css(".welcome"), "the welcome closed");
      await click(tour("settings"), "the settings button");
      await click(button("Replay tour"), "Replay tour");
      await find(By.css(".tour-card"), "the tour");
      await shot("tour");
      await hold(button("Skip"));
      await gone(By.css(".tour-card"), "the tour ended");
      t.diagnostic(`${pass.name}: ${shot.count()} screens in ${((Date.now() - begun) / 1000).toFixed(1)} s`);
    }
  });
});

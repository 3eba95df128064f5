// Hostile content in the real window: an artwork whose file name, layer names, layer uuids, palette
// file name and swatch names are markup and quotes, an author and messages of the same kind, and a
// backup whose manifest names markup, paths that leave their folder and odd Unicode. Every screen
// that shows these texts is walked; each must show them as text, create no element from them, run
// nothing, and send no call the artist did not ask for (the shell writes every call the page posts
// to PENTIMO_TEST_CALL_LOG). The pictures of the map and the diff view come through ptmimg.

import assert from "node:assert/strict";
import { copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { By } from "selenium-webdriver";
import { craft_kra, read_zip, write_zip } from "../../../../ui/e2e/kra.mjs";
import { FIXTURES, PENTIMO, clickWhenReady, makeUser, pageReady, picturesIn, startApp, waiting, windowScreenshot } from "../harness.mjs";

const button = (text) => By.xpath(`.//button[normalize-space(.)=${JSON.stringify(text)} or @aria-label=${JSON.stringify(text)}]`);
const dialogNamed = (name) => By.xpath(`//*[@role='dialog' and @aria-label=${JSON.stringify(name)} and @data-visible='true']`);
const menuItem = (label) => By.xpath(`//*[@role='menuitem'][.//*[contains(@class,'menu-item-label') and normalize-space(.)=${JSON.stringify(label)}]]`);
const story = (n) => path.join(FIXTURES, "sequence", `story-v${n}.kra`);

// ---- the hostile texts --------------------------------------------------------------------------

// The four layers of the story documents: their uuids, and their names in the first and the second
// version (every layer is renamed, so every name reaches the changes panel and the inspector).
const LAYERS = [
  { uuid: "{88c87929-7e12-48ed-a7b4-23d393772c6e}", from: "Colour" },
  { uuid: "{14130099-63f8-427d-903b-b7602f441165}", from: "Lineart" },
  { uuid: "{bdfb7b96-66eb-4ffa-9446-226b04314fd7}", from: "Background", nth: 0 },
  { uuid: "{c4d7a779-8591-4b97-8f45-e506d2a0cf09}", from: "Background", nth: 1 },
];
const UUIDS = ['{x" onload="alert(101)">}', "{'><img src=x onerror=alert(102)>}", '{a&b"c>d</g>}', '{"><svg/onload=alert(103)>url(#x)}'];
const NAMES_1 = ["<img src=x onerror=alert(1)>", '"><svg onload=alert(2)>', `Tom & "Jerry" 'n' &amp; <b>bold</b>`, "</span><script>alert(3)</script>"];
const NAMES_2 = [
  "<img src=x onerror=alert(4)> v2",
  "'><iframe src=javascript:alert(5)>",
  "a &lt;b&gt; &#60;i&#62; \u201cfancy\u201d \u202etxt.exe\u202c",
  "<style>*{display:none}</style>{{constructor.constructor('alert(6)')()}}",
];
const PALETTE_FILE = '"><img src=x onerror=alert(10)>.gpl';
const SWATCH_KEPT = "<img src=x onerror=alert(11)>";
const SWATCH_GONE = '"><svg onload=alert(12)>';
const SWATCH_NEW = "<b onmouseover=alert(13)>Sunrise</b>";
const ARTWORK_FOLDER = `<i>art "&" 'x'`;
const ARTWORK_FILE = `"><img src=x onerror=alert(14)> & 'q'.kra`;
const AUTHOR = `Ada "<i>" & <img src=x onerror=alert(15)>`;
const MESSAGES = ["<img src=x onerror=alert(16)> first", `"><svg onload=alert(17)> & second`];
// The backup's own texts.
const ODD_DIR = "\u202egnp.kra\u202c \u200b\ufeff\u0301 \ud83c\udfa8 <svg onload=alert(24)>";
const GONE_FOLDER = `/gone/<img src=x onerror=alert(20)>"q"`;

const xmlAttr = (text) => text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");

// One story document with hostile uuids and the given names on its four layers.
function hostileMaindoc(names) {
  return (xml) => {
    let out = xml;
    LAYERS.forEach((layer, i) => {
      out = out.replace(`uuid="${layer.uuid}"`, `uuid="${xmlAttr(UUIDS[i])}"`);
    });
    // Names after uuids: each layer element is found by its (new) uuid.
    LAYERS.forEach((_, i) => {
      const at = out.indexOf(`uuid="${xmlAttr(UUIDS[i])}"`);
      const start = out.lastIndexOf("<layer ", at);
      const end = out.indexOf(">", at);
      const tag = out.slice(start, end).replace(/ name="[^"]*"/, ` name="${xmlAttr(names[i])}"`);
      out = out.slice(0, start) + tag + out.slice(end);
    });
    return out;
  };
}

function palette(kind) {
  const gpl = readFileSync(path.join(FIXTURES, "palettes", "pixelart-16.gpl"), "utf8")
    .replace("Name: PixelArt 16", "Name: <i onmouseover=alert(18)>Pal</i>")
    .replace("\tHaiti", `\t${SWATCH_KEPT}`)
    .replace("\tCastro", `\t${SWATCH_GONE}`);
  if (kind === 1) return gpl;
  return gpl
    .replace(`20\t12\t28\t${SWATCH_KEPT}`, `200\t40\t60\t${SWATCH_KEPT}`)
    .replace(`68\t36\t52\t${SWATCH_GONE}\n`, "")
    .concat(`250\t180\t90\t${SWATCH_NEW}\n`);
}

function writeVersion(artwork, n) {
  craft_kra(story(n), artwork, { edit: hostileMaindoc(n === 1 ? NAMES_1 : NAMES_2), add: { [`palettes/${PALETTE_FILE}`]: palette(n) } });
}

// ---- what the page may do -----------------------------------------------------------------------

// Calls that change nothing: the screens send them as they draw.
const READERS = new Set([
  "is_repository", "open_repository", "get_repo_config", "get_store_root", "list_commits", "scan_repository",
  "list_branches", "list_stashes", "working_layers", "working_diff", "commit_layers", "commit_diff", "layer_diff",
  "repo_storage_stats", "read_backup_manifest", "plan_restore", "compare_restore_versions",
]);
// The shell's services the walk uses: the file dialogs, the page's own window frame at each start,
// and the window's state for screenshots.
const SERVICES = new Set(["dialog.open", "dialog.save", "window.setDecorations", "window.state"]);

// Watches the page's body from the moment it is installed: any element or attribute made from
// markup, and any script that gets to run (every payload calls alert).
const TRAP = `if (!window.__hostile) {
  const seen = { ran: [], made: [] };
  window.__hostile = seen;
  for (const name of ["alert", "confirm", "prompt", "print", "open"]) window[name] = (...a) => { seen.ran.push(name + "(" + a.join(",") + ")"); };
  window.addEventListener("error", (e) => seen.ran.push("error: " + e.message));
  const FOREIGN = /^(b|i|script|style|iframe|object|embed|frame|link|meta|base|form)$/i;
  const bad = (el) => FOREIGN.test(el.localName) || (el.localName === "img" && el.getAttribute("src") === "x") ||
    [...el.attributes].some((a) => /^on/i.test(a.name) || (/^(href|src|xlink:href|action|formaction|srcdoc|data|style)$/i.test(a.name) && /javascript:|alert\\(/i.test(a.value)));
  const look = (node) => {
    if (node.nodeType !== 1) return;
    if (bad(node)) seen.made.push(node.outerHTML.slice(0, 200));
    for (const el of node.querySelectorAll("*")) if (bad(el)) seen.made.push(el.outerHTML.slice(0, 200));
  };
  new MutationObserver((records) => {
    for (const r of records) {
      if (r.type === "attributes") look(r.target);
      for (const n of r.addedNodes) look(n);
    }
  }).observe(document.body, { subtree: true, childList: true, attributes: true });
}`;

// Files below `root`, as paths relative to it, leaving out the folders named in `skip`.
function filesBelow(root, skip = []) {
  const out = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const full = path.join(dir, name);
      if (skip.includes(full)) continue;
      if (statSync(full).isDirectory()) walk(full);
      else out.push(path.relative(root, full));
    }
  };
  walk(root);
  return out.sort();
}

let user;
let app;
let places;
const screens = [];
const refused = [];

describe("hostile content in the real window", () => {
  before(async () => {
    user = await makeUser();
    const art = path.join(user.root, "art", ARTWORK_FOLDER);
    mkdirSync(art, { recursive: true });
    places = {
      artwork: path.join(art, ARTWORK_FILE),
      zip: path.join(user.root, "backup.zip"),
      hostileZip: path.join(user.root, "hostile backup.zip"),
      restored: path.join(user.root, "restored"),
      calls: path.join(user.root, "calls.jsonl"),
    };
    mkdirSync(places.restored);
    writeVersion(places.artwork, 1);
    // The native dialogs in the order the walk opens them: the artwork to track, the backup's save
    // dialog, the restore's open dialog and the restore's folder.
    const dialogs = [places.artwork, places.zip, places.hostileZip, places.restored];
    app = await startApp(user, {
      binary: PENTIMO,
      ready: "return true",
      extraEnv: { PENTIMO_TEST_DIALOGS: JSON.stringify(dialogs), PENTIMO_TEST_CALL_LOG: places.calls },
    });
    await app.driver.wait(async () => (await app.driver.executeScript(pageReady)) === true, 60000, "the page did not boot");
  });
  after(async () => {
    await app?.quit();
    user?.cleanup();
  });

  it("shows every hostile text as text, runs nothing, sends only what the artist asked for, and restores only inside the chosen folder", { timeout: 10 * 60000 }, async (t) => {
    const driver = app.driver;
    if (!(await driver.executeScript("return !!document.querySelector('#root')"))) {
      t.skip("the program embeds the shell's own page (ui/dist was not built)");
      return;
    }
    await driver.executeScript(
      `localStorage.setItem("pentimo:onboarding-completed", "true");
       localStorage.setItem("pentimo:tour-completed", "true");
       localStorage.setItem("pentimo:legacy-history", "true");
       localStorage.setItem("pentimo:author-name", arguments[0]);`, AUTHOR);
    await driver.navigate().refresh();
    await driver.wait(async () => (await driver.executeScript(pageReady)) === true, 60000, "the page after the reload");
    await driver.executeScript(TRAP);
    const bounds = await app.run("window.__PENTIMO__.window.state().then(done)");

    const { holds, find } = waiting(driver);
    const click = (locator, what) => clickWhenReady(() => driver.findElement(locator), what);
    const texts = (css) => driver.executeScript("return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent)", css);
    const rail = (name) => click(By.xpath(`//*[contains(@class,'nav-rail')]//button[@aria-label=${JSON.stringify(name)}]`), `the ${name} rail button`);
    // Elements whose whole text is exactly `text`, inside `css`.
    const exactly = (css, text) =>
      driver.executeScript(
        `return [...document.querySelectorAll(arguments[0] + " *")].filter((e) => e.textContent === arguments[1]).length`, css, text);
    // The screen shows each text as the whole text of some element, nothing was made from markup and
    // nothing ran; then a screenshot for a person to look at.
    let shots = 0;
    const walked = async (name, css, shown) => {
      for (const text of shown) await holds(async () => (await exactly(css, text)) > 0, 30000, `${name}: ${JSON.stringify(text)} shown as text`);
      const seen = await driver.executeScript("return window.__hostile");
      assert.deepEqual(seen, { ran: [], made: [] }, `${name}: nothing made from markup, nothing ran`);
      const stat = await driver.executeScript(
        `return document.querySelectorAll("img[src='x'], [onerror], [onload], [onmouseover], iframe, b, i, #root script, #root style").length`);
      assert.equal(stat, 0, `${name}: no element from markup`);
      await driver.wait(() => driver.executeScript(
        `return document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getComputedTiming().iterations === Infinity)`), 10000, `${name}: the page came to rest`);
      windowScreenshot(`hostile-${String(++shots).padStart(2, "0")}-${name}`, bounds);
      screens.push({ name, texts: shown.length });
    };
    // The diff view shows the layers' thumbnails before the large pictures; those follow.
    const diffShown = (what) => holds(() => driver.executeScript(
      `return !document.querySelector(".diff-loading-layers, .diff-picture-pending") && document.querySelector(".diff-area image") !== null`),
      60000, `${what}: its pictures`);
    const ptmimgPictures = async (css, what) => {
      const found = await picturesIn(driver, css);
      assert.ok(found.length > 0, `${what}: no pictures`);
      assert.deepEqual(found.filter((p) => !p.href.startsWith("ptmimg://")).map((p) => p.href.slice(0, 40)), [], `${what}: every picture comes through ptmimg`);
      assert.deepEqual(found.filter((p) => !p.loaded).map((p) => p.href), [], `${what}: every picture loads`);
      return found.length;
    };
    const saveVersion = async (message, label) => {
      const field = await find(By.css("textarea[placeholder='Describe this version…']"), "the message field");
      await field.sendKeys(message);
      const save = () => driver.findElement(By.css(".changes-save-button"));
      await holds(async () => (await save().isEnabled()) && (await save().getText()) === label, 30000, `the save button saying ${label}`);
      await clickWhenReady(save, "the save button");
      await find(By.xpath("//*[normalize-space(text())='No changes yet — this artwork matches its latest version.']"), "the saved state", 60000);
    };
    const stem = ARTWORK_FILE.replace(/\.kra$/, "");

    // Tracking: the switcher and the title bar name the artwork by its file name.
    await click(button("Track an artwork…"), "the track button");
    const switcher = await find(dialogNamed("Switch artwork"), "the switcher");
    await clickWhenReady(() => switcher.findElement(button("Track an artwork…")), "the switcher's track button");
    await holds(async () => (await texts(".switcher-button-name")).includes(stem), 30000, "the tracked artwork in the title bar");
    await walked("title-bar", ".title-bar", [stem]);

    // The first version, then the second: every layer renamed, the colour repainted, the palette changed.
    await rail("Changes");
    await saveVersion(MESSAGES[0], "Save this version");
    writeVersion(places.artwork, 2);
    await click(button("Rescan for changes"), "the rescan button");
    await holds(async () => (await texts(".change-row-name")).length >= 4, 60000, "the renamed layers among the changes");
    assert.deepEqual((await texts(".change-row-name")).filter((n) => NAMES_2.includes(n)).sort(), [...NAMES_2].sort(), "the changes panel names every renamed layer");
    await walked("changes-panel", ".changes-panel", NAMES_2);

    // The diff view of the unsaved work: the layer list and, for each layer, the inspector with the
    // old and the new name.
    await holds(async () => (await driver.findElements(By.css(".diff-area .diff-layer-row"))).length >= 4, 60000, "the diff view's layers");
    await walked("diff-layers", ".diff-area", NAMES_2);
    await diffShown("the diff view");
    await ptmimgPictures(".diff-area", "the diff view");
    for (const [i, name] of NAMES_2.entries()) {
      const rows = await driver.findElements(By.css(".diff-area .diff-layer-row"));
      let row = null;
      for (const r of rows) if ((await r.findElement(By.css(".diff-layer-name")).getAttribute("textContent")) === name) row = r;
      assert.ok(row, `a layer row named ${JSON.stringify(name)}`);
      await row.click();
      await walked(`inspector-layer-${i + 1}`, ".inspector", [name, NAMES_1[i]]);
    }
    const ids = await driver.executeScript(`return [...document.querySelectorAll("#root [id]")].map((e) => e.id)`);
    assert.deepEqual(ids.filter((id) => UUIDS.some((u) => id.includes(u) || id.includes(u.slice(1, 4)))), [], "no element id taken from a uuid");

    await saveVersion(MESSAGES[1], "Save this version");

    // The history: both messages and the author.
    await rail("History");
    await holds(async () => (await texts(".history-message")).length === 2, 30000, "two versions in the history");
    assert.deepEqual(await texts(".history-message"), [MESSAGES[1], MESSAGES[0]]);
    for (const meta of await texts(".history-meta")) assert.ok(meta.startsWith(`${AUTHOR} · `), meta);
    await walked("history", ".history-list", MESSAGES);

    // The version map: cards named by their messages, pictures through ptmimg; the newest opened.
    await rail("Version map");
    await holds(async () => (await driver.findElements(By.css(".map-card svg image"))).length === 2 && (await driver.findElements(By.css(".map-card-loading"))).length === 0,
      60000, "the two cards' pictures");
    const cardPictures = await ptmimgPictures(".map-card", "the version map");
    assert.equal(cardPictures, 2);
    assert.deepEqual(await driver.executeScript(`return [...document.querySelectorAll(".map-card-picture")].map((e) => e.getAttribute("title"))`).then((l) => l.sort()), [...MESSAGES].sort());
    // The cards name their versions and the layers each changed.
    await walked("map", ".map-panel", [...MESSAGES, ...NAMES_1, ...NAMES_2]);
    const newest = await driver.executeScript(`return [...document.querySelectorAll(".map-card-picture")].find((e) => e.getAttribute("title") === arguments[0])`, MESSAGES[1]);
    await newest.click();
    await holds(async () => (await driver.findElements(By.css(".diff-area .diff-layer-row"))).length >= 4, 60000, "the opened version's layers");
    await diffShown("the opened version");
    await ptmimgPictures(".diff-area", "the opened version");
    await walked("map-opened", "#root", [...NAMES_2, MESSAGES[1], AUTHOR]);

    // Its palette: the row, the inspector's palette file and the grid of swatches.
    const paletteName = "\"><img src=x onerror=alert(10)>";
    await holds(async () => (await exactly(".diff-area", paletteName)) > 0, 30000, "the palette's row");
    await click(By.css(".inspector .inspector-palette"), "the palette in the inspector");
    await find(By.css(".diff-area .palette-grid"), "the palette grid");
    const swatch = (change) => texts(`.palette-grid .swatch[data-change="${change}"] .swatch-name`);
    assert.deepEqual(await swatch("modified"), [SWATCH_KEPT]);
    assert.deepEqual(await swatch("removed"), [SWATCH_GONE]);
    assert.deepEqual(await swatch("added"), [SWATCH_NEW]);
    await walked("palette", "#root", [paletteName, SWATCH_KEPT, SWATCH_GONE, SWATCH_NEW]);
    await click(button("Back to the version map"), "the way back to the map");

    // Set the work aside; the shelf names it by the artwork's file name.
    writeVersion(places.artwork, 1);
    await rail("Changes");
    await click(button("Rescan for changes"), "the rescan button");
    await holds(async () => (await texts(".change-row-name")).length >= 4, 60000, "the unsaved work");
    await click(button("Panel options"), "the panel menu");
    await click(menuItem("Set this aside"), "the set-aside item");
    const aside = await find(dialogNamed("Set your work aside"), "the set-aside dialog");
    await clickWhenReady(() => aside.findElement(button("Set aside")), "the Set aside button");
    await find(By.xpath("//*[normalize-space(text())='No changes yet — this artwork matches its latest version.']"), "the work set aside", 60000);
    await click(By.css("[aria-label='Settings']"), "the settings button");
    await click(By.css("#settings-tab-stash"), "the shelf tab");
    await holds(async () => (await texts(".shelf-title")).length === 1, 30000, "the shelf's entry");
    await walked("shelf", ".settings-panel", [ARTWORK_FILE]);
    await click(button("Done"), "the settings' Done button");

    // The backup dialog lists the artwork by name; its zip then becomes the hostile one.
    await rail("Back up artworks…");
    const backup = await find(dialogNamed("Back up artworks"), "the backup dialog");
    await walked("backup", "[role=dialog]", [stem]);
    await clickWhenReady(() => backup.findElement(button("Back up 1 artwork…")), "the backup button");
    const complete = await find(dialogNamed("Backup complete"), "the backup's done view", 60000);
    await clickWhenReady(() => complete.findElement(button("Close")), "the backup's Close button");

    const members = read_zip(places.zip);
    const manifest = JSON.parse(members.find((m) => m.name === "MANIFEST.json").data.toString("utf8"));
    assert.equal(manifest.entries.length, 1);
    const real = manifest.entries[0];
    const copies = members
      .filter((m) => m.name.startsWith(`${real.dir}/`))
      .map((m) => ({ name: ODD_DIR + m.name.slice(real.dir.length), data: m.data }));
    const entry = (fields) => ({ dir: "x", relpath: "x.kra", originalDir: GONE_FOLDER, branch: "<img src=x onerror=alert(21)>", tipCommit: "", ...fields });
    const hostileEntries = [
      // The artwork as it was backed up: its folder is still there, so it is left unticked.
      real,
      // The same history under a folder name of odd Unicode whose original folder is gone: restored
      // into the chosen folder.
      { ...real, dir: ODD_DIR, originalDir: GONE_FOLDER },
      // Plain names the archive holds nothing for: the import says so.
      entry({ dir: `"><svg onload=alert(22)>`, relpath: `<img src=x onerror=alert(23)>.kra` }),
      // Names that leave their folder: no proposal, refused before anything is written.
      entry({ dir: "../escaped", relpath: "escaped.kra" }),
      entry({ dir: "dots", relpath: "../../../dots.kra" }),
      entry({ dir: "absolute", relpath: path.join(user.root, "absolute.kra") }),
      entry({ dir: "no-kra", relpath: "autostart.desktop" }),
      entry({ dir: "relative", originalDir: "relative/<b>dir</b>", relpath: "relative.kra" }),
      entry({ dir: path.join(user.root, "rooted"), relpath: "rooted.kra" }),
      // A second entry of the odd folder: import would restore the first one's artwork for it.
      { ...real, dir: ODD_DIR, relpath: `second "copy".kra`, originalDir: GONE_FOLDER },
    ];
    const hostileManifest = { ...manifest, entries: hostileEntries };
    write_zip(places.hostileZip, [
      ...members.filter((m) => m.name !== "MANIFEST.json"),
      ...copies,
      { name: "MANIFEST.json", data: Buffer.from(JSON.stringify(hostileManifest), "utf8") },
    ]);
    const outside = filesBelow(user.root, [places.restored, path.join(user.root, "home"), path.join(user.root, "data"), path.join(user.root, "runtime")]);

    // The restore dialog: every row's name as text, the unusable ones unticked and disabled.
    await click(By.css(".switcher-button"), "the switcher button");
    const switcher2 = await find(dialogNamed("Switch artwork"), "the switcher");
    await clickWhenReady(() => switcher2.findElement(button("Restore from a backup…")), "the switcher's restore button");
    const restore = await find(dialogNamed("Restore from a backup"), "the restore dialog");
    await holds(async () => (await texts(".restore-row-name")).length === hostileEntries.length, 30000, "the plan's rows");
    assert.deepEqual(await texts(".restore-row-name"), hostileEntries.map((e) => e.relpath));
    await clickWhenReady(() => restore.findElement(button("Choose a folder…")), "the folder button");
    await find(button("Change folder…"), "the plan read with the chosen folder");
    const rows = async () => driver.executeScript(`return [...document.querySelectorAll(".restore-row")].map((r) => ({
      name: r.querySelector(".restore-row-name").textContent, dest: r.querySelector(".restore-row-dest").textContent,
      ticked: r.dataset.ticked, disabled: r.querySelector("input[type=checkbox], [role=checkbox]")?.disabled ?? null }))`);
    await holds(async () => (await rows())[1].dest.startsWith("Original folder is gone — restore to "), 30000, "the odd folder's destination");
    const plan = await rows();
    // The odd folder's first row starts unticked with its namesake, which cannot be ticked.
    assert.deepEqual(plan.map((r) => r.ticked), ["false", "false", "true", ...Array(7).fill("false")], JSON.stringify(plan, null, 1));
    assert.deepEqual(plan.map((r) => r.disabled), [false, false, false, ...Array(7).fill(true)], JSON.stringify(plan, null, 1));
    assert.equal(plan[0].dest, `Restore to ${path.dirname(places.artwork)}`);
    assert.equal(plan[1].dest, `Original folder is gone — restore to ${path.join(places.restored, ODD_DIR)}`);
    for (const row of plan.slice(3)) {
      assert.equal(row.dest, "This backup names no folder it can be restored to", row.name);
      refused.push(row.name);
    }
    await walked("restore-plan", "[role=dialog]", hostileEntries.map((e) => e.relpath));

    // The versions of the backed-up artwork beside those on disk: messages and authors as text.
    await clickWhenReady(() => restore.findElement(By.css(".restore-compare")), "the compare button");
    await find(By.css(".compare-dialog .compare-row"), "the compared versions");
    await walked("restore-compare", ".compare-dialog", MESSAGES);
    await click(By.xpath("//*[contains(@class,'compare-dialog')]//button[normalize-space(.)='Cancel']"), "the comparison's Cancel button");
    await holds(async () => (await driver.findElements(By.css(".compare-dialog"))).length === 0, 10000, "the comparison closed");

    await clickWhenReady(async () => (await driver.findElements(By.css(".restore-row .restore-row-head")))[1], "the odd folder's row");
    await holds(async () => (await rows())[1].ticked === "true", 10000, "the odd folder's row ticked");
    const restoreButton = await restore.findElement(By.css(".dialog-footer .btn-primary"));
    await holds(async () => (await restoreButton.getText()) === "Restore 2 artworks" && (await restoreButton.isEnabled()), 10000, "two rows to restore");
    await restoreButton.click();
    await find(dialogNamed("Restore complete"), "the restore's done view", 60000);
    const results = await driver.executeScript(`return [...document.querySelectorAll(".restore-result")].map((r) => ({
      name: r.querySelector(".restore-result-name").textContent, failed: r.dataset.failed,
      lines: [...r.querySelectorAll(".restore-result-line")].map((l) => l.textContent) }))`);
    assert.equal(results.length, 2, JSON.stringify(results));
    assert.deepEqual(results[0], { name: ARTWORK_FILE, failed: "false", lines: results[0].lines });
    assert.equal(results[0].lines[0], path.join(places.restored, ODD_DIR, ARTWORK_FILE));
    assert.deepEqual(results[1], { name: hostileEntries[2].relpath, failed: "true", lines: ["corrupted or unreadable .kra archive: specified file not found in archive"] });
    await walked("restore-done", "[role=dialog]", [ARTWORK_FILE, hostileEntries[2].relpath]);

    // Nothing was written outside the chosen folder; inside it, only the restored artwork and its history.
    assert.deepEqual(filesBelow(user.root, [places.restored, path.join(user.root, "home"), path.join(user.root, "data"), path.join(user.root, "runtime"), places.calls]),
      outside.filter((f) => f !== path.basename(places.calls)));
    assert.ok(existsSync(path.join(places.restored, ODD_DIR, ARTWORK_FILE)));
    const inside = filesBelow(places.restored);
    assert.deepEqual(inside.filter((f) => !f.startsWith(path.join(ODD_DIR, ".ptm") + path.sep)), [path.join(ODD_DIR, ARTWORK_FILE)]);
    for (const name of ["escaped.kra", "dots.kra", "absolute.kra", "autostart.desktop", "relative.kra", "rooted.kra"]) {
      assert.ok(!existsSync(path.join(user.root, name)) && !existsSync(path.join(path.dirname(user.root), name)), name);
    }

    // Every call the page posted: reading calls, the writing calls the artist asked for, the dialogs.
    const calls = readFileSync(places.calls, "utf8").trim().split("\n").map((line) => JSON.parse(line));
    const writes = calls.filter((c) => !c.command.includes(".") && !READERS.has(c.command) && c.command !== "set_cpu_budget");
    const restoredArtwork = path.join(places.restored, ODD_DIR, ARTWORK_FILE);
    assert.deepEqual(writes.map((c) => [c.command, c.args]), [
      ["init_repository", { path: places.artwork }],
      ["commit_snapshot", { path: places.artwork, message: MESSAGES[0], author: AUTHOR, paths: null, layers: null }],
      ["commit_snapshot", { path: places.artwork, message: MESSAGES[1], author: AUTHOR, paths: null, layers: null }],
      ["create_stash", { path: places.artwork, label: "", author: AUTHOR, paths: null }],
      ["export_repositories_zip", { paths: [places.artwork], dest: places.zip }],
      ["import_repository_zip", { archive: places.hostileZip, items: [
        { dir: ODD_DIR, destDir: path.join(places.restored, ODD_DIR) },
        { dir: hostileEntries[2].dir, destDir: path.join(places.restored, hostileEntries[2].dir) },
      ] }],
    ]);
    for (const c of calls.filter((c) => c.command === "set_cpu_budget")) assert.deepEqual(c.args, { percent: 75 });
    assert.deepEqual(calls.filter((c) => c.command.includes(".") && !SERVICES.has(c.command)), [], "no other service of the shell");
    const paths = new Set(calls.filter((c) => typeof c.args?.path === "string" && !c.command.includes(".")).map((c) => c.args.path));
    assert.deepEqual([...paths].filter((p) => p !== places.artwork && p !== restoredArtwork), [], "every call names the tracked or the restored artwork");
    const readers = calls.filter((c) => READERS.has(c.command)).length;
    // The palette's file name and title, three swatch names, the artwork's folder and file name;
    // in the backup the odd folder, the gone folder, the branch and the crafted entries' names.
    const documentTexts = UUIDS.length + NAMES_1.length + NAMES_2.length + 5 + 2 + 1 + MESSAGES.length;
    t.diagnostic(`hostile texts: ${documentTexts} in the artwork, its author and messages; ${3 + hostileEntries.length - 2} in the backup's manifest`);
    t.diagnostic(`screens walked: ${screens.length} (${screens.map((s) => s.name).join(", ")})`);
    t.diagnostic(`calls posted: ${calls.length}: ${readers} reading, ${writes.length} writing (all ${writes.length} expected), ${calls.filter((c) => c.command === "set_cpu_budget").length} budget, ${calls.filter((c) => c.command.includes(".")).length} shell services`);
    t.diagnostic(`restore rows refused: ${refused.length} (${refused.map((r) => JSON.stringify(r)).join(", ")}); failed in the import: 1`);
  });
});

// Starting and ending: one instance per user, storage that outlives a start, the dialogs a person
// answers, the real program's own page, and the failure of a start without a display.

import assert from "node:assert/strict";
import { copyFileSync } from "node:fs";
import path from "node:path";
import { describe, it } from "node:test";
import { By, until } from "selenium-webdriver";
import { FIXTURES, HOST, PENTIMO, TEST_X, exitOf, lineFrom, makeUser, sleep, startApp, startPlain } from "./harness.mjs";

const state = (app) => app.run("window.__PENTIMO__.window.state().then(done)");

async function until_(predicate, what, ms = 10000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await predicate()) return;
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what}`);
}

for (const bus of [true, false]) {
  describe(bus ? "a second start with a session bus" : "a second start without a session bus", () => {
    it("exits 0 at once and presents the first window, opening nothing", async () => {
      const user = await makeUser({ bus });
      const app = await startApp(user);
      const thief = startPlain(user, TEST_X, ["focus", "60"]);
      try {
        await lineFrom(thief, thief.stdout, /^focused/);
        await until_(async () => !(await state(app)).focused, "the first window to lose the focus");
        const url = await app.driver.getCurrentUrl();
        const artwork = path.join(user.root, "cat.kra");
        copyFileSync(path.join(FIXTURES, "basic-rgba8.kra"), artwork);
        const second = await exitOf(startPlain(user, HOST, [artwork]), 15000);
        assert.equal(second.code, 0, second.out);
        assert.doesNotMatch(second.out, /first paint/);  // it never showed a page
        await until_(async () => (await state(app)).focused, "the first window to be presented");
        assert.equal(await app.driver.getCurrentUrl(), url);
        assert.deepEqual(await app.invoke("is_repository", { path: artwork }), { ok: false });
      } finally {
        thief.kill();
        await app.quit();
        user.cleanup();
      }
    });
  });
}

describe("page storage", () => {
  it("keeps a local-storage value from one start to the next", async () => {
    const user = await makeUser();
    try {
      let app = await startApp(user);
      await app.driver.executeScript("localStorage.setItem('pentimo:theme', 'gallery')");
      await app.quit();
      app = await startApp(user);
      assert.equal(await app.driver.executeScript("return localStorage.getItem('pentimo:theme')"), "gallery");
      await app.quit();
    } finally {
      user.cleanup();
    }
  });
});

describe("the shell's own page, clicked through", () => {
  it("chooses an artwork in the open dialog and asks whether it is tracked", async () => {
    const user = await makeUser();
    const artwork = path.join(user.root, "cat.kra");
    copyFileSync(path.join(FIXTURES, "basic-rgba8.kra"), artwork);
    const app = await startApp(user, { extraEnv: { PENTIMO_TEST_DIALOGS: JSON.stringify([artwork, null, "ok"]) } });
    try {
      const { driver } = app;
      await driver.findElement(By.id("again")).click();
      await driver.wait(until.elementTextIs(driver.findElement(By.id("status")), "Pentimo is running"), 60000, "the answers");
      await driver.findElement(By.id("open")).click();
      const chosen = driver.findElement(By.id("chosen"));
      await driver.wait(until.elementTextIs(chosen, `Chosen: ${artwork}`), 60000,
        () => `the chosen artwork (the program said: ${app.log().slice(-1500)})`);
      await driver.findElement(By.id("check")).click();
      await driver.wait(until.elementTextIs(chosen, `${artwork} is not tracked.`), 60000, "the answer for the artwork");
      await driver.findElement(By.id("open")).click();  // the second answer cancels
      await driver.wait(until.elementTextIs(chosen, "Nothing chosen."), 60000, "the cancelled dialog");
      assert.equal(await driver.findElement(By.id("check")).isEnabled(), false);

      // alert() is a message box (answered here by the third answer); confirm() is never offered.
      const dialogs = await app.run("alert('Saved.'); done(confirm('Really?'))");
      assert.equal(dialogs, false);
      await until_(async () => /test dialog message "Saved\." answered "ok"/.test(app.log()), "the message box");
      assert.match(app.log(), /test dialog open "Choose an artwork" answered "/);

      // Window operations from the page.
      await app.run("window.__PENTIMO__.window.setDecorations(true).then(done)");
      assert.equal((await state(app)).decorated, true);
      await app.run("window.__PENTIMO__.window.setDecorations(false).then(done)");
      assert.equal((await state(app)).decorated, false);
      const opened = await app.run(
        "window.__PENTIMO__.openUrl('file:///etc/passwd').then(() => done('opened'), (e) => done(e))");
      assert.equal(opened, "only http, https, mailto and tel addresses can be opened");
      const reveal = () => app.run(
        "window.__PENTIMO__.reveal(arguments[0]).then(() => done('shown'), (e) => done(e))", artwork);
      assert.equal(await reveal(), `not a tracked artwork: ${artwork}`);
      const fileManager = startPlain(user, TEST_X, ["file-manager"]);
      try {
        await lineFrom(fileManager, fileManager.stdout, /^ready/);
        assert.ok("ok" in (await app.invoke("init_repository", { path: artwork })));
        const shown = lineFrom(fileManager, fileManager.stdout, /^ShowItems /);
        assert.equal(await reveal(), "shown");
        assert.equal((await shown).trim(), `ShowItems file://${artwork}`);
      } finally {
        fileManager.kill();
      }

      // Dragging the page's title bar moves the window; its bottom right edge resizes it.
      const before = await state(app);
      await exitOf(startPlain(user, TEST_X, ["drag", ...[before.x + 700, before.y + 18, before.x + 800, before.y + 68].map(String)]));
      await until_(async () => (await state(app)).x !== before.x, "the window to move");
      const moved = await state(app);
      assert.ok(Math.abs(moved.x - before.x - 100) <= 10 && Math.abs(moved.y - before.y - 50) <= 10, JSON.stringify(moved));
      const corner = [moved.x + moved.width - 2, moved.y + moved.height - 2];
      await exitOf(startPlain(user, TEST_X, ["drag", ...[...corner, corner[0] - 200, corner[1] - 100].map(String)]));
      await until_(async () => (await state(app)).width < moved.width, "the window to shrink");
      const resized = await state(app);
      assert.ok(Math.abs(resized.width - (moved.width - 200)) <= 10 && Math.abs(resized.height - (moved.height - 100)) <= 10,
                JSON.stringify(resized));
    } finally {
      await app.quit();
      user.cleanup();
    }
  });
});

describe("the program pentimo itself", () => {
  it("boots its embedded page with the bridge and answers a command", async () => {
    const user = await makeUser();
    const app = await startApp(user, { binary: PENTIMO, ready: "return document.readyState === 'complete' && !!window.__PENTIMO__" });
    try {
      assert.deepEqual(await app.invoke("is_repository", { path: "/nowhere.kra" }), { ok: false });
      assert.deepEqual(await app.invoke("test_echo", { text: "x" }), { error: "Command test_echo not found", type: "string" });
    } finally {
      await app.quit();
      user.cleanup();
    }
  });

  it("fails with status 101 and says why when there is no display", async () => {
    const user = await makeUser();
    try {
      const run = await exitOf(startPlain(user, PENTIMO, [], { DISPLAY: "", WAYLAND_DISPLAY: "" }));
      assert.equal(run.code, 101);
      assert.match(run.out, /^running the application failed: /m);
    } finally {
      user.cleanup();
    }
  });
});

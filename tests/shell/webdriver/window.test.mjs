// The real window: its page, the bridge to the commands, the content security policy and the
// image scheme, seen from the page as a person's artwork would see them.

import assert from "node:assert/strict";
import { copyFileSync, mkdirSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { FIXTURES, TEST_X, exitOf, makeUser, screenshot, sleep, startApp, startPlain } from "./harness.mjs";

// A whole 1 x 1 PNG.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==", "base64");

describe("the window and its page", () => {
  let user;
  let app;
  before(async () => {
    user = await makeUser();
    app = await startApp(user);
  });
  after(async () => {
    await app?.quit();
    user?.cleanup();
  });

  it("opens as main, 1440 x 900, without native decorations, and the page paints", async () => {
    const state = (await app.run("window.__PENTIMO__.window.state().then(done)"));
    assert.equal(state.label, "main");
    assert.equal(state.title, "pentimo");
    assert.equal(state.width, 1440);
    assert.equal(state.height, 900);
    assert.equal(state.decorated, false);
    assert.equal(state.resizable, true);
    assert.equal(state.visible, true);
    const shot = screenshot("main-window", state);
    // Text, rules and buttons of the page, not only the background colour.
    assert.ok(shot.painted > shot.pixels / 200, `only ${shot.painted} of ${shot.pixels} pixels painted (${shot.file})`);
    assert.equal(await app.driver.executeScript("return document.querySelector('#answers tbody').rows.length"), 5);
  });

  it("answers names that are no command with the shell's text", async () => {
    for (const name of ["Is_repository", "is_repository ", "repo", "", "is_repositoryy"]) {
      assert.deepEqual(await app.invoke(name, { path: "/a.kra" }), { error: `Command ${name} not found`, type: "string" });
    }
    // The shortest name is a command.
    const pop = await app.invoke("pop_stash", {});
    assert.match(pop.error, /^invalid args `path` for command `pop_stash`/);
  });

  it("carries real commands there and back, failures as plain text", async () => {
    const artwork = path.join(user.root, "cat.kra");
    copyFileSync(path.join(FIXTURES, "basic-rgba8.kra"), artwork);
    assert.deepEqual(await app.invoke("is_repository", { path: artwork }), { ok: false });
    assert.deepEqual(await app.invoke("list_branches", { path: artwork }), { error: `not tracked yet: ${artwork}`, type: "string" });
    assert.ok("ok" in (await app.invoke("init_repository", { path: artwork })));
    assert.deepEqual(await app.invoke("is_repository", { path: artwork }), { ok: true });
    const branches = await app.invoke("list_branches", { path: artwork });
    assert.ok(Array.isArray(branches.ok) && branches.ok.some((b) => b.current), JSON.stringify(branches));
    assert.deepEqual(await app.invoke("get_store_root"), { ok: null });
    assert.deepEqual(await app.invoke("is_repository", {}), {
      error: "invalid args `path` for command `is_repository`: command is_repository missing required key path",
      type: "string",
    });
    const bytes = await app.run(
      "window.__PENTIMO__.invoke('is_repository', new Uint8Array([1, 2])).then((ok) => done({ ok }), (e) => done({ e, t: typeof e }))");
    assert.deepEqual(bytes, {
      e: "invalid args `path` for command `is_repository`: command is_repository expected a value for key path but the IPC call used a bytes payload",
      t: "string",
    });
  });

  it("delivers a 500-message channel stream whole and in order before the call settles", async () => {
    const result = await app.run(`
      const seen = [];
      const channel = window.__PENTIMO__.channel((m) => seen.push(m.n));
      window.__PENTIMO__.invoke("test_stream", { count: 500, onLayer: channel }).then((answer) => {
        const atSettle = seen.slice();
        setTimeout(() => done({ answer, atSettle, later: seen.length }), 200);
      }, (e) => done({ error: e }));`);
    assert.equal(result.answer, 500);
    assert.equal(result.atSettle.length, 500);
    assert.deepEqual(result.atSettle, Array.from({ length: 500 }, (_, i) => i));
    assert.equal(result.later, 500);

    // Messages sent from many worker threads at once, on three calls in flight together.
    const parallel = await app.run(`
      const calls = [0, 1, 2].map(() => {
        const got = [];
        const channel = window.__PENTIMO__.channel((m) => got.push(m.layer));
        return window.__PENTIMO__.invoke("test_layers", { count: 200, onLayer: channel }).then(() => got.length);
      });
      Promise.all(calls).then(done, (e) => done({ error: e }));`);
    assert.deepEqual(parallel, [200, 200, 200]);
  });

  it("runs the boot page's own script and blocks other inline scripts and foreign images", async () => {
    let requests = 0;
    const server = createServer((req, res) => { requests += 1; res.writeHead(200, { "Content-Type": "image/png" }); res.end(PNG); });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    try {
      const { port } = server.address();
      const outcome = await app.run(`
        const violations = [];
        document.addEventListener("securitypolicyviolation", (e) => violations.push(e.effectiveDirective));
        const script = document.createElement("script");
        script.textContent = "window.__unhashedRan = true;";
        document.head.append(script);
        const img = new Image();
        img.onload = () => finish("loaded");
        img.onerror = () => finish("blocked");
        img.src = "http://127.0.0.1:${port}/foreign.png";
        function finish(image) {
          setTimeout(() => done({ boot: document.documentElement.dataset.boot, unhashed: window.__unhashedRan === true, image, violations }), 100);
        }`);
      assert.equal(outcome.boot, "ran");
      assert.equal(outcome.unhashed, false);
      assert.equal(outcome.image, "blocked");
      assert.ok(outcome.violations.includes("script-src-elem") || outcome.violations.includes("script-src"), outcome.violations.join());
      assert.ok(outcome.violations.includes("img-src"), outcome.violations.join());
      assert.equal(requests, 0);
    } finally {
      server.close();
    }
  });

  describe("the image scheme", () => {
    let folder;
    let hex;
    const load = (urls) =>
      app.run(`
        Promise.all(arguments[0].map((url) => new Promise((resolve) => {
          const img = new Image();
          img.onload = () => resolve("load");
          img.onerror = () => resolve("error");
          img.src = url;
        }))).then(done);`, urls);
    const responses = async () => {
      const { answered, loaded } = (await app.invoke("test_image_responses", {})).ok;
      return { answered: new Map(answered.map((r) => [r.uri, r])), loaded: new Map(loaded.map((r) => [r.uri, r.status])) };
    };

    before(async () => {
      folder = path.join(user.root, "repo");
      mkdirSync(path.join(folder, "cache"), { recursive: true });
      for (const key of ["ab12", "7", "f".repeat(64), "f".repeat(65)]) writeFileSync(path.join(folder, "cache", `${key}.png`), PNG);
      writeFileSync(path.join(folder, "cache", "ab12.PNG"), PNG);
      mkdirSync(path.join(user.root, "other", "cache"), { recursive: true });
      writeFileSync(path.join(user.root, "other", "cache", "ab12.png"), PNG);
      assert.ok("ok" in (await app.invoke("test_register_image_root", { path: folder })));
      hex = Buffer.from(folder).toString("hex");
    });

    it("answers as the image handler says, through the web view", async () => {
      const url = (folderHex, file) => `ptmimg://localhost/${folderHex}/${file}`;
      const ok = [url(hex, "ab12.png"), url(hex, "7.png"), url(hex, `${"f".repeat(64)}.png`)];
      const missing = [
        url(hex + "zz", "ab12.png"),                                   // not hexadecimal
        url(hex.slice(1), "ab12.png"),                                 // odd length
        url("ff" + hex, "ab12.png"),                                   // not UTF-8
        url(Buffer.from(path.join(user.root, "other")).toString("hex"), "ab12.png"),  // not registered
        url(hex, `${"f".repeat(65)}.png`),                             // 65-digit key
        url(hex, "ab12.PNG"),
        url(hex, "cd34.png"),                                          // no such file
      ];
      const outcomes = await load([...ok, ...missing]);
      assert.deepEqual(outcomes, [...ok.map(() => "load"), ...missing.map(() => "error")]);
      const { answered, loaded } = await responses();
      for (const u of ok) {
        assert.equal(answered.get(u)?.status, 200, u);
        assert.deepEqual(answered.get(u).headers, [["Content-Type", "image/png"], ["Cache-Control", "public, max-age=31536000, immutable"]], u);
        assert.equal(loaded.get(u), 200, u);
      }
      for (const u of missing) {
        assert.equal(answered.get(u)?.status, 404, u);
        assert.deepEqual(answered.get(u).headers, [], u);
      }
      // The change views place their pictures as SVG image elements.
      const svg = await app.run(`
        const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
        const image = document.createElementNS("http://www.w3.org/2000/svg", "image");
        image.addEventListener("load", () => done("load"));
        image.addEventListener("error", () => done("error"));
        image.setAttribute("href", arguments[0]);
        svg.append(image);
        document.body.append(svg);`, `${ok[0]}?svg`);
      assert.equal(svg, "load");
    });

    it("answers 300 requests at once, never more at a time than its threads", async () => {
      const before = (await app.invoke("test_image_stats", {})).ok;
      const urls = Array.from({ length: 300 }, (_, i) => `ptmimg://localhost/${hex}/${i % 2 ? "ab12" : "cd34"}.png?n=${i}`);
      const outcomes = await load(urls);
      assert.equal(outcomes.length, 300);
      assert.equal(outcomes.filter((o) => o === "load").length, 150);
      const stats = (await app.invoke("test_image_stats", {})).ok;
      assert.equal(stats.answered - before.answered, 300);
      assert.equal(stats.requests, stats.answered);
      assert.ok(stats.peakBusy >= 1 && stats.peakBusy <= stats.threads, JSON.stringify(stats));
      const perRequestMs = (stats.routeNs + stats.answerNs) / stats.answered / 1e6;
      console.log(`main-thread time per image request: ${perRequestMs.toFixed(4)} ms over ${stats.answered} requests`);
    });

    it("keeps answering while two heavy commands run and a third waits", async () => {
      await app.run(`
        window.__holds = [0, 1, 2].map(() => window.__PENTIMO__.invoke("test_hold", {}).then(() => "ended"));
        done();`);
      let holding = 0;
      for (let i = 0; i < 100 && holding < 2; ++i) {
        holding = (await app.invoke("test_holding", {})).ok;
        await sleep(20);
      }
      assert.equal(holding, 2);
      const started = Date.now();
      assert.deepEqual(await load([`ptmimg://localhost/${hex}/ab12.png?while=held`]), ["load"]);
      assert.ok(Date.now() - started < 5000);
      assert.equal((await app.invoke("test_holding", {})).ok, 2);  // the third still waits
      let released = 0;
      for (let i = 0; i < 200 && released < 3; ++i) {
        released += (await app.invoke("test_release", {})).ok;
        await sleep(20);
      }
      assert.equal(released, 3);
      assert.deepEqual(await app.run("Promise.all(window.__holds).then(done)"), ["ended", "ended", "ended"]);
    });
  });

  it("stays on its own page: no other address, no file, no new window", async () => {
    const start = await app.driver.getCurrentUrl();
    await app.driver.executeScript(`
      window.open("pentimo://localhost/index.html");
      const a = document.createElement("a");
      a.href = "https://example.org/";
      document.body.append(a);
      a.click();
      location.href = "file:///etc/hostname";`);
    await sleep(500);
    assert.equal(await app.driver.getCurrentUrl(), start);
    assert.equal((await app.driver.getAllWindowHandles()).length, 1);
    assert.equal(await app.driver.executeScript("return document.documentElement.dataset.bridge"), "ok");
  });

  it("keeps its page when a file is dropped on the window", async () => {
    const start = await app.driver.getCurrentUrl();
    await app.driver.executeScript(`
      window.__dragged = false;
      document.addEventListener("dragenter", () => { window.__dragged = true; });`);
    const artwork = path.join(user.root, "dropped.kra");
    copyFileSync(path.join(FIXTURES, "basic-rgba8.kra"), artwork);
    const dropped = await exitOf(startPlain(user, TEST_X, ["drop", artwork, "700", "500"]));
    assert.match(dropped.out, /dropped/);
    await sleep(500);
    assert.equal(await app.driver.executeScript("return window.__dragged"), true);  // the drop did reach the page
    assert.equal(await app.driver.getCurrentUrl(), start);
    assert.equal(await app.driver.executeScript("return document.documentElement.dataset.bridge"), "ok");
  });
});

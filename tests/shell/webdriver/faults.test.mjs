// The desktop under faults: the window's process killed with SIGKILL in the middle of a save, a
// switch, a backup and a restore; the command-line program saving the same artwork while the page
// saves; a disk that fills up while a backup is written. After every fault the history checks clean
// with every version rebuilt, the working file is wholly the old or wholly the new document, a
// backup's destination holds the old archive or a whole new one, and the next start works on the
// artwork.
//
// PTM_RELIABILITY_ROUNDS=<n> kills each operation n times instead of the short default (and lets a
// case run for up to an hour); PTM_RELIABILITY_SEED=<n> repeats the kill moments of a printed seed.

import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import {
  copyFileSync, cpSync, existsSync, mkdirSync, readFileSync, readdirSync, readlinkSync, realpathSync, renameSync, rmSync,
  statSync, statfsSync,
} from "node:fs";
import path from "node:path";
import { describe, it } from "node:test";
import { inflateRawSync } from "node:zlib";
import { By, Key, until } from "selenium-webdriver";
import { FIXTURES, PENTIMO, clickWhenReady, makeUser, screenshot, showArtworks, sleep, startApp } from "./harness.mjs";

const BINARY_DIR = process.env.PTM_BINARY_DIR ?? "";
const PTM = process.env.PTM_PROGRAM ?? path.join(BINARY_DIR, "src", "ptm");
const DRIVER = process.env.PTM_COMMAND_DRIVER ?? path.join(BINARY_DIR, "tests", "ptm_command_driver");

const BUSY = /^repository is busy \(locked by another process\): /;

// ---- Rounds and moments -------------------------------------------------------------------------

const ROUNDS = Number(process.env.PTM_RELIABILITY_ROUNDS) > 0 ? Number(process.env.PTM_RELIABILITY_ROUNDS) : 0;
const rounds = (normal) => ROUNDS || normal;
// Every case stops at this budget even when rounds remain, so a slow machine stays in time.
const BUDGET_MS = ROUNDS ? 3600_000 : 120_000;

const SEED = process.env.PTM_RELIABILITY_SEED ? Number(process.env.PTM_RELIABILITY_SEED) >>> 0 : (Math.random() * 2 ** 32) >>> 0;

// A small seeded generator (mulberry32): numbers in [0, 1).
function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const nowMs = () => Number(process.hrtime.bigint()) / 1e6;

// Waits until `predicate` holds, looking again at once after whatever input the other processes
// sent (the programs block when their output is not read); the time it held, or null at the end.
async function spinUntil(predicate, timeoutMs) {
  const end = nowMs() + timeoutMs;
  for (;;) {
    if (predicate()) return nowMs();
    if (nowMs() > end) return null;
    await new Promise((resolve) => setImmediate(resolve));
  }
}

// ---- Files --------------------------------------------------------------------------------------

// A larger painting and three later saves of it: saving one takes long enough for a second writer
// to arrive while the first holds the lock.
const BENCHMARKS = path.join(FIXTURES, "..", "benchmarks");
const painting = (n) => path.join(BENCHMARKS, n === 0 ? "painting.kra" : `painting-edit-${n}.kra`);
const story = (n) => path.join(FIXTURES, "sequence", `story-v${n}.kra`);
const bytesOf = (file) => (existsSync(file) ? readFileSync(file) : null);
const same = (a, b) => a !== null && b !== null && a.equals(b);

// The members of a document (a zip archive) in their order, each uncompressed; null when the bytes
// are no whole archive. A rebuilt document stamps its members with the time it was written, so two
// rebuilds of one version are the same document without being the same bytes.
function membersOf(data) {
  try {
    const end = data.lastIndexOf(Buffer.from("PK\x05\x06", "latin1"));
    if (end < 0) return null;
    const out = [];
    for (let i = 0, at = data.readUInt32LE(end + 16); i < data.readUInt16LE(end + 10); ++i) {
      if (data.readUInt32LE(at) !== 0x02014b50) return null;
      const method = data.readUInt16LE(at + 10);
      const size = data.readUInt32LE(at + 20);
      const nameLength = data.readUInt16LE(at + 28);
      const local = data.readUInt32LE(at + 42);
      if (data.readUInt32LE(local) !== 0x04034b50) return null;
      const start = local + 30 + data.readUInt16LE(local + 26) + data.readUInt16LE(local + 28);
      const stored = data.subarray(start, start + size);
      if (stored.length !== size || (method !== 0 && method !== 8)) return null;
      out.push([data.toString("utf8", at + 46, at + 46 + nameLength), method === 0 ? stored : inflateRawSync(stored)]);
      at += 46 + nameLength + data.readUInt16LE(at + 30) + data.readUInt16LE(at + 32);
    }
    return out;
  } catch {
    return null;
  }
}
function sameDocument(a, b) {
  if (a === null || b === null) return false;
  if (a.equals(b)) return true;
  const [x, y] = [membersOf(a), membersOf(b)];
  return x !== null && y !== null && x.length === y.length && x.every(([name, bytes], i) => name === y[i][0] && bytes.equals(y[i][1]));
}

// Replaces a file the way a painting program saves: a whole new file renamed over the old one.
function saveAs(source, target) {
  const tmp = `${target}.saving`;
  copyFileSync(source, tmp);
  renameSync(tmp, target);
}

// The history folder beside an artwork: the one folder in ".ptm" named after it.
function historyOf(artwork) {
  const folder = path.join(path.dirname(artwork), ".ptm");
  const stem = path.basename(artwork, ".kra").toLowerCase();
  const found = readdirSync(folder).filter((n) => n.startsWith(`${stem}-`) && !n.includes("."));
  assert.equal(found.length, 1, `one history for ${artwork}: ${found.join(", ")}`);
  return path.join(folder, found[0]);
}

// What a folder holds, file by file, but the lock files (each start of a writer rewrites them) and
// what only looking at a history writes: the image cache and the digest cache of the working file.
const NOT_HISTORY = new Set(["ptm.lock", "ptm.lock.info", "worktree.json", "cache"]);
function treeDigest(root) {
  const out = {};
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (NOT_HISTORY.has(entry.name)) continue;
      if (entry.isDirectory()) walk(full);
      else out[path.relative(root, full)] = createHash("sha256").update(readFileSync(full)).digest("hex");
    }
  };
  if (existsSync(root)) walk(root);
  return out;
}
const fileCount = (dir) => readdirSync(dir, { recursive: true, withFileTypes: true }).filter((e) => e.isFile()).length;
// The temporary files and folders of interrupted writes under a folder, by name (a stored piece's
// hash as "{hash}").
const leftoversIn = (dir) =>
  readdirSync(dir, { recursive: true }).map(String).filter((n) => /\.(partial|restoring|ptmtmp|tmp)$/.test(n))
    .map((n) => path.basename(n).replace(/[0-9a-f]{16,}/g, "{hash}"));
const times = (n) => (n === 0 ? "never" : n === 1 ? "once" : `${n} times`);
// "a ×2, b" from a list of texts.
function counted(list) {
  if (list.length === 0) return "nothing";
  const counts = new Map();
  for (const item of list) counts.set(item, (counts.get(item) ?? 0) + 1);
  return [...counts].map(([item, n]) => (n > 1 ? `${item} ×${n}` : item)).join(", ");
}
const sameTree = (a, b) => JSON.stringify(Object.entries(a).sort()) === JSON.stringify(Object.entries(b).sort());

// A round's copy of a prepared folder, without the lock's holder file, whose appearance tells
// when an operation has taken the lock.
function copyScene(from, to) {
  rmSync(to, { recursive: true, force: true });
  cpSync(from, to, { recursive: true });
  const drop = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) drop(full);
      else if (entry.name === "ptm.lock.info") rmSync(full);
    }
  };
  drop(to);
}

// ---- The programs -------------------------------------------------------------------------------

function ptm(env, args) {
  const run = spawnSync(PTM, args, { env, encoding: "utf8" });
  if (run.status === 0) return { ok: JSON.parse(run.stdout) };
  const error = /^\{"error":/.test(run.stderr) ? JSON.parse(run.stderr.trim().split("\n").pop()).error : run.stderr;
  return { error };
}

// One command through the command driver, as the page would send it.
function drive(env, command, args) {
  const run = spawnSync(DRIVER, [], { env, input: `${JSON.stringify({ id: 1, command, args })}\n`, encoding: "utf8" });
  const line = run.stdout.split("\n").find((l) => l.startsWith('{"id":1,"ok"') || l.startsWith('{"id":1,"error"'));
  assert.ok(line, `${command}: no answer from the command driver: ${run.stdout}${run.stderr}`);
  return JSON.parse(line);
}
function driveOk(env, command, args) {
  const answer = drive(env, command, args);
  assert.ok("ok" in answer, `${command}: ${answer.error}`);
  return answer.ok;
}

// `ptm check --scrub true`: what it found, or why it could not look.
function checkProblems(env, artwork) {
  const run = ptm(env, ["check", "--repo", artwork, "--scrub", "true"]);
  if (run.error !== undefined) return [`ptm check failed: ${run.error}`];
  const report = run.ok;
  const out = report.problems.map((p) => (typeof p === "string" ? p : JSON.stringify(p)));
  if (!report.scrubPerformed) out.push("the check did not rebuild the versions");
  if (!report.ok && out.length === 0) out.push(`the check was not ok: ${JSON.stringify(report)}`);
  return out;
}

const currentBranch = (env, artwork) => driveOk(env, "list_branches", { path: artwork }).find((b) => b.current)?.name;
const messages = (env, artwork) => driveOk(env, "list_commits", { path: artwork }).map((c) => c.message);

// Starts a new history with `docs[0]` and saves each document in turn as a version.
function track(env, artwork, docs, names) {
  mkdirSync(path.dirname(artwork), { recursive: true });
  copyFileSync(docs[0], artwork);
  driveOk(env, "init_repository", { path: artwork });
  docs.forEach((doc, i) => {
    saveAs(doc, artwork);
    driveOk(env, "commit_snapshot", { path: artwork, message: names[i], author: "Ada", paths: null, layers: null });
  });
}

// `unzip -t`: every entry of the archive reads back through its checksum.
function wholeArchive(file) {
  const run = spawnSync("unzip", ["-tqq", file], { encoding: "utf8" });
  return run.status === 0;
}

// ---- The window ---------------------------------------------------------------------------------

// The running program of this user: the one process of the binary with the user's home.
function programPid(user) {
  const binary = realpathSync(PENTIMO);
  const found = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readlinkSync(`/proc/${name}/exe`) !== binary) continue;
      const environ = readFileSync(`/proc/${name}/environ`, "utf8").split("\0");
      if (environ.includes(`HOME=${user.env.HOME}`)) found.push(Number(name));
    } catch {}
  }
  assert.equal(found.length, 1, `one running program for the user: ${found.join(", ")}`);
  return found[0];
}

function gone(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2, stat.lastIndexOf(")") + 3) === "Z";
  } catch {
    return true;
  }
}

// A start of the program. A loaded machine may take a while to show the page: the wait for it is
// this file's own and longer, and a start that fails ends its program.
async function startWindow(user, extraEnv = {}) {
  const app = await startApp(user, { binary: PENTIMO, ready: "return true", extraEnv });
  const end = Date.now() + 90000;
  for (;;) {
    try {
      if (await app.driver.executeScript("return document.readyState === 'complete' && !!window.__PENTIMO__")) return app;
    } catch {}
    if (Date.now() > end) {
      await app.quit();
      throw new Error("the page did not boot within 90 s");
    }
    await sleep(100);
  }
}

// Sends a command through the page's bridge without waiting for it; `answerOf` reads its answer later.
async function send(app, command, args) {
  await app.driver.executeScript(
    `window.__faultAnswer = null;
     window.__PENTIMO__.invoke(arguments[0], arguments[1]).then(
       (ok) => { window.__faultAnswer = { ok }; },
       (error) => { window.__faultAnswer = { error: typeof error === "string" ? error : String(error?.message ?? error) }; });`,
    command, args);
}
async function answerOf(app, timeoutMs = 60000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const answer = await app.driver.executeScript("return window.__faultAnswer");
    if (answer) return answer;
    if (Date.now() > end) throw new Error("no answer from the page's command");
    await sleep(2);
  }
}

const button = (text) => By.xpath(`.//button[normalize-space(.)=${JSON.stringify(text)} or @aria-label=${JSON.stringify(text)}]`);
const rail = (driver, name) =>
  driver.findElement(By.xpath(`//*[contains(@class,'nav-rail')]//button[@aria-label=${JSON.stringify(name)} or normalize-space(.)=${JSON.stringify(name)}]`));
const dialogNamed = (name) => By.xpath(`//*[@role='dialog' and @aria-label=${JSON.stringify(name)}]`);

// The texts of the elements that match, or null while the page is redrawing them.
async function textsOf(driver, css) {
  try {
    return await Promise.all((await driver.findElements(By.css(css))).map((e) => e.getAttribute("textContent")));
  } catch (error) {
    if (error.name === "StaleElementReferenceError") return null;
    throw error;
  }
}

// Skips, saying why, where a program or the larger painting is missing.
function skipWithout(t) {
  for (const [what, file] of [["ptm is not built", PTM], ["the command driver is not built", DRIVER],
    ["the larger painting is missing", painting(3)]]) {
    if (!existsSync(file)) {
      t.skip(`${what}: ${file}`);
      return true;
    }
  }
  return false;
}

async function pageIsBuilt(t, app) {
  if (await app.driver.executeScript("return !!document.querySelector('#root')")) return true;
  t.skip("the program embeds the shell's own page (ui/dist was not built)");
  return false;
}

// ---- The operations killed ----------------------------------------------------------------------

// Each operation: how its starting folder is made (`prepare`, once), the page command and its
// arguments for a round's copy, when it has begun (`begun`: from the first sign on, such as the
// lock's holder file) and when its result is all on disk (`done`), moments worth a kill of their
// own (`moments`: files that appear part-way through), and what must hold after a kill.
const operations = [
  {
    name: "a save",
    command: "commit_snapshot",
    prepare(env, dir) {
      track(env, path.join(dir, "art", "story.kra"), [story(1), story(2)], ["first", "painted"]);
      saveAs(story(3), path.join(dir, "art", "story.kra"));
    },
    scene: (dir) => ({ dir, art: path.join(dir, "art", "story.kra") }),
    args: (s) => ({ path: s.art, message: "highlights", author: "Ada", paths: null, layers: null }),
    begun: (s) => existsSync(path.join(historyOf(s.art), "ptm.lock.info")),
    done: (s, env) => messages(env, s.art).length >= 3,
    moments: [
      ["the new pieces are being stored", (s) => fileCount(path.join(historyOf(s.art), "objects")) > s.objects],
      ["the history's records are being replaced", (s) => readdirSync(historyOf(s.art)).some((n) => n.endsWith(".tmp"))],
    ],
    before(s) { s.objects = fileCount(path.join(historyOf(s.art), "objects")); },
    // The same save again: it goes through, or finds its work done.
    again: ["nothing to commit"],
    repeated: (s, env) => messages(env, s.art).length === 4,
    check(s, env, base) {
      const out = [];
      if (!same(bytesOf(s.art), base.working)) out.push("saving a version changed the working file");
      // Killed after the new version was recorded but before the record of what the working file
      // last saved (written last, so that it never claims work no version holds), the next start
      // still sees the change, and saving it again repeats the version with the same content.
      const saved = driveOk(env, "list_commits", { path: s.art });
      const names = saved.map((c) => c.message).join();
      if (!["first,painted", "first,painted,highlights", "first,painted,highlights,highlights"].includes(names)) {
        out.push(`versions: ${names}`);
      } else if (saved.length === 4 && JSON.stringify(saved[2].files.map((f) => f.content)) !== JSON.stringify(saved[3].files.map((f) => f.content))) {
        out.push("the repeated version holds other content");
      }
      return out;
    },
  },
  {
    name: "a switch",
    command: "switch_branch",
    prepare(env, dir) {
      const art = path.join(dir, "art", "story.kra");
      track(env, art, [story(1)], ["first"]);
      driveOk(env, "create_branch", { path: art, name: "side" });
      driveOk(env, "switch_branch", { path: art, name: "side" });
      saveAs(story(3), art);
      driveOk(env, "commit_snapshot", { path: art, message: "highlights", author: "Ada", paths: null, layers: null });
      driveOk(env, "switch_branch", { path: art, name: "main" });
      saveAs(story(2), art);
      driveOk(env, "commit_snapshot", { path: art, message: "painted", author: "Ada", paths: null, layers: null });
    },
    scene: (dir) => ({ dir, art: path.join(dir, "art", "story.kra") }),
    args: (s) => ({ path: s.art, name: "side" }),
    begun: (s) => existsSync(path.join(historyOf(s.art), "ptm.lock.info")),
    done: (s, env, base) => sameDocument(bytesOf(s.art), base.after) && currentBranch(env, s.art) === "side",
    moments: [["the working file is being rebuilt", (s) => existsSync(`${s.art}.ptmtmp`)]],
    // Killed after the working file was rebuilt but before the history was saved, the file holds the
    // other line's work and reads as an unsaved change on the old line: nothing is lost, and the
    // switch refuses to go on over it.
    again: ["unsaved changes"],
    check(s, env, base) {
      const out = [];
      const now = bytesOf(s.art);
      if (!same(now, base.working) && !sameDocument(now, base.after)) out.push("the working file is neither the old nor the new document");
      const current = currentBranch(env, s.art);
      if (current === "side" && !sameDocument(now, base.after)) out.push("the history is on the new line but the working file is not");
      return out;
    },
  },
  {
    name: "a backup",
    command: "export_repositories_zip",
    prepare(env, dir) {
      // The larger painting makes the copy long enough for the kill moments to fall inside it.
      track(env, path.join(dir, "art", "alpha", "alpha.kra"), [painting(0), painting(1), painting(2)], ["first", "stroke", "signed"]);
      track(env, path.join(dir, "art", "beta", "beta.kra"), [story(1), story(4)], ["first", "night"]);
      mkdirSync(path.join(dir, "backups"));
      const s = this.scene(dir);
      driveOk(env, "export_repositories_zip", { paths: [s.alpha, s.beta], dest: s.dest });
      // Later work, so that the new backup differs from the old one.
      saveAs(story(5), s.beta);
      driveOk(env, "commit_snapshot", { path: s.beta, message: "rain", author: "Ada", paths: null, layers: null });
    },
    scene: (dir) => ({
      dir,
      art: path.join(dir, "art", "alpha", "alpha.kra"),
      alpha: path.join(dir, "art", "alpha", "alpha.kra"),
      beta: path.join(dir, "art", "beta", "beta.kra"),
      dest: path.join(dir, "backups", "pentimo-backup.zip"),
    }),
    args: (s) => ({ paths: [s.alpha, s.beta], dest: s.dest }),
    begun: (s) => existsSync(`${s.dest}.partial`) || existsSync(path.join(historyOf(s.alpha), "ptm.lock.info")),
    done: (s, env, base) => !same(bytesOf(s.dest), base.oldBackup),
    moments: [
      ["the first artwork is being copied", (s) => existsSync(path.join(historyOf(s.alpha), "ptm.lock.info"))],
      ["the second artwork is being copied", (s) => existsSync(path.join(historyOf(s.beta), "ptm.lock.info"))],
    ],
    again: [],
    before(s) { s.trees = [treeDigest(historyOf(s.alpha)), treeDigest(historyOf(s.beta))]; },
    check(s, env, base) {
      const out = [];
      const dest = bytesOf(s.dest);
      if (dest === null) out.push("the old backup is gone");
      else if (!same(dest, base.oldBackup)) {
        if (!wholeArchive(s.dest)) out.push("the destination holds a damaged archive");
        const read = drive(env, "read_backup_manifest", { archive: s.dest });
        if (!("ok" in read) || read.ok.entries.length !== 2) out.push(`the new backup's manifest: ${JSON.stringify(read)}`);
      }
      [s.alpha, s.beta].forEach((art, i) => {
        if (!sameTree(treeDigest(historyOf(art)), s.trees[i])) out.push(`backing up changed the history of ${art}`);
      });
      out.push(...checkProblems(env, s.beta).map((p) => `beta: ${p}`));
      return out;
    },
  },
  {
    name: "a restore",
    command: "import_repository_zip",
    prepare(env, dir) {
      // The backup holds a later state of the artwork than its folder does now; the larger painting
      // makes the restore long enough for the kill moments to fall inside it.
      const source = path.join(dir, "source", "painting.kra");
      track(env, source, [painting(0), painting(1), painting(2)], ["first", "stroke", "signed"]);
      mkdirSync(path.join(dir, "backups"));
      driveOk(env, "export_repositories_zip", { paths: [source], dest: path.join(dir, "backups", "painting.zip") });
      track(env, path.join(dir, "art", "painting.kra"), [painting(0), painting(1)], ["first", "stroke"]);
    },
    scene: (dir) => ({ dir, art: path.join(dir, "art", "painting.kra"), zip: path.join(dir, "backups", "painting.zip") }),
    args: (s) => ({ archive: s.zip, items: [{ dir: s.entry, destDir: path.dirname(s.art) }] }),
    begun: (s) => existsSync(`${s.history}.restoring`) || asideHistories(s).length > 0,
    done: (s, env, base) => same(bytesOf(s.art), base.after) && !existsSync(`${s.history}.restoring`) && messages(env, s.art).length === 3,
    moments: [
      ["the old history is being moved aside", (s) => asideHistories(s).length > 0],
      ["the old artwork is being moved aside", (s) => asideArtworks(s).length > 0],
    ],
    before(s, env) {
      s.history = historyOf(s.art);
      s.entry = driveOk(env, "read_backup_manifest", { archive: s.zip }).entries[0].dir;
      s.oldTree = treeDigest(s.history);
    },
    again: [],
    check(s, env, base) {
      const out = [];
      const now = bytesOf(s.art);
      if (now === null) out.push("the artwork is missing from its folder");
      else if (!same(now, base.working) && !same(now, base.after)) out.push("the artwork is neither the old nor the restored document");
      if (!same(now, base.working) && !asideArtworks(s).some((f) => same(bytesOf(f), base.working))) {
        out.push("the old artwork is neither in its place nor moved aside");
      }
      const held = [s.history, ...asideHistories(s)].filter((h) => sameTree(treeDigest(h), s.oldTree));
      if (held.length === 0) out.push("the old history is neither in its place nor moved aside whole");
      const versions = messages(env, s.art).length;
      if (versions !== 2 && versions !== 3) out.push(`${versions} versions in the history at the artwork`);
      if (same(now, base.after) && versions !== 3) out.push("the restored artwork stands beside the old history");
      return out;
    },
  },
];

const asideHistories = (s) =>
  readdirSync(path.dirname(s.history)).filter((n) => n.startsWith(`${path.basename(s.history)}.replaced-`)).map((n) => path.join(path.dirname(s.history), n));
const asideArtworks = (s) =>
  readdirSync(path.dirname(s.art)).filter((n) => n.startsWith(`${path.basename(s.art, ".kra")}.replaced-`)).map((n) => path.join(path.dirname(s.art), n));

function answerOk(op, answer) {
  if (!("ok" in answer)) return false;
  if (op.command === "import_repository_zip") return answer.ok.every((item) => item.error === null || item.error === undefined);
  return true;
}

describe("the window killed in the middle of an operation", () => {
  console.log(`[ seed     ] PTM_RELIABILITY_SEED=${SEED}`);
  for (const [index, op] of operations.entries()) {
    it(`loses nothing when killed during ${op.name}`, async (t) => {
      if (skipWithout(t)) return;
      const user = await makeUser();
      const draw = random(SEED + index);
      const started = Date.now();
      const env = user.env;
      const baseDir = path.join(user.root, "base");
      const base = {};
      let app = null;
      try {
        op.prepare(env, baseDir);
        app = await startWindow(user);
        if (!(await pageIsBuilt(t, app))) return;
        // One uninterrupted run: the new state, and how long the work takes from its first sign.
        const ref = op.scene(path.join(user.root, "reference"));
        copyScene(baseDir, ref.dir);
        op.before?.(ref, env);
        base.working = bytesOf(ref.art);
        base.oldBackup = ref.dest ? bytesOf(ref.dest) : null;
        const sent = send(app, op.command, op.args(ref));
        const t0 = await spinUntil(() => op.begun(ref), 30000);
        await sent;
        if (t0 === null) assert.fail(`the operation never began: ${JSON.stringify(await answerOf(app, 1000).catch(() => null))}`);
        const answer = await answerOf(app);
        const took = nowMs() - t0;
        assert.ok(answerOk(op, answer), JSON.stringify(answer));
        base.after = bytesOf(ref.art);
        assert.deepEqual(checkProblems(env, ref.art), []);

        const count = rounds(op.moments.length + 3);
        const tally = { mid: 0, total: 0, finished: 0, leftovers: [], refused: [], repeated: 0 };
        let s = null;
        for (let round = 0; round < count && Date.now() - started < BUDGET_MS; ++round) {
          if (s) rmSync(s.dir, { recursive: true, force: true });
          s = op.scene(path.join(user.root, `round-${round}`));
          copyScene(baseDir, s.dir);
          op.before?.(s, env);
          // The first rounds kill at the moments that matter, the others after a random delay from
          // the first sign, up to a little past the usual end.
          const moment = op.moments[round];
          const delay = moment ? null : draw() * took * 1.1;
          const where = `round ${round}, ${moment ? `killed when ${moment[0]}` : `killed ${delay.toFixed(1)} ms after the start`}`;
          const pid = programPid(user);
          // Watched from before the command reaches the page, so that its first sign is seen at once.
          const sent = send(app, op.command, op.args(s)).catch(() => {});
          const began = await spinUntil(() => op.begun(s), 30000);
          if (began === null) assert.fail(`${where}: the operation never began: ${JSON.stringify(await answerOf(app, 1000).catch(() => null))}`);
          if (moment) await spinUntil(() => moment[1](s), 20000);
          else await spinUntil(() => false, delay);
          process.kill(pid, "SIGKILL");
          await spinUntil(() => gone(pid), 10000);
          await sent;
          // (A second quit would wait for an end that has come already.)
          await app.quit();
          app = null;
          tally.total += 1;
          const landed = !op.done(s, env, base);
          if (landed) tally.mid += 1;
          else tally.finished += 1;

          const problems = [...checkProblems(env, s.art), ...op.check(s, env, base)];
          assert.deepEqual(problems, [], `${where}${landed ? "" : " (after its result was on disk)"}`);
          tally.leftovers.push(...leftoversIn(s.dir));

          // The next start is not kept out, and works on the artwork: the operation again goes
          // through or finds its work done.
          app = await startWindow(user);
          await send(app, op.command, op.args(s));
          const again = await answerOf(app);
          if (!answerOk(op, again)) {
            const text = again.error ?? JSON.stringify(again.ok);
            assert.ok(op.again.some((start) => text.startsWith(start)), `${where}, then run again: ${text}`);
            tally.refused.push(text.split(":")[0]);
          }
          assert.deepEqual([...checkProblems(env, s.art), ...op.check(s, env, base)], [], `${where}, then run again`);
          if (answerOk(op, again)) assert.deepEqual(leftoversIn(s.dir), [], `${where}: what the killed run left was cleared by the next`);
          if (answerOk(op, again)) assert.ok(op.done(s, env, base), `${where}: the run again did the work`);
          if (op.repeated?.(s, env)) tally.repeated += 1;
        }
        // The restarted window shows the artwork of the last kill as a tracked artwork.
        await showArtworks(app, [s.art]);
        const seconds = ((Date.now() - started) / 1000).toFixed(1);
        console.log(`[ figures  ] killed during ${op.name}: ${tally.mid} of ${tally.total} kills landed mid-operation` +
          ` (${tally.finished} after its result was on disk); the operation takes about ${took.toFixed(0)} ms;` +
          ` left for the next run to clear: ${counted(tally.leftovers)};` +
          ` run again refused: ${tally.refused.length ? counted(tally.refused) : "never"}` +
          `${op.repeated ? `; the version saved twice: ${times(tally.repeated)}` : ""}; ${seconds} s`);
      } finally {
        await app?.quit();
        user.cleanup();
      }
    });
  }
});

// ---- Two writers at once ------------------------------------------------------------------------

// Runs `ptm commit` on the artwork again and again while running; what each run answered.
function commandLineWriter(env, artwork) {
  const runs = [];
  let running = null;
  let stopping = false;
  const once = async (message) => {
    const child = spawn(PTM, ["commit", "--repo", artwork, "--message", message, "--author", "Cli"], { env, stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    let err = "";
    child.stdout.on("data", (c) => { out += c; });
    child.stderr.on("data", (c) => { err += c; });
    const code = await new Promise((resolve) => child.once("close", resolve));
    runs.push(code === 0 ? { message, ok: JSON.parse(out) } : { message, error: JSON.parse(err.trim().split("\n").pop()).error });
  };
  return {
    runs,
    start() {
      stopping = false;
      running = (async () => {
        while (!stopping) await once(`cli ${runs.length + 1}`);
      })();
    },
    async stop() {
      stopping = true;
      await running;
      running = null;
    },
  };
}

describe("the page saving while the command line saves the same artwork", () => {
  it("lets one writer in at a time, refuses the other with the busy text and tears nothing", async (t) => {
    if (skipWithout(t)) return;
    const user = await makeUser();
    const env = user.env;
    const started = Date.now();
    const artwork = path.join(user.root, "art", "painting.kra");
    let app = null;
    let cli = null;
    try {
      track(env, artwork, [painting(0)], ["first"]);
      app = await startWindow(user);
      if (!(await pageIsBuilt(t, app))) return;
      const { driver } = app;
      await showArtworks(app, [artwork]);
      await clickWhenReady(() => rail(driver, "Changes"), "the Changes rail button");
      await driver.wait(until.elementLocated(By.css("textarea[placeholder='Describe this version…']")), 30000, "the message field");
      // Found afresh each time: the panel draws them anew as it reads the changes again.
      const field = () => driver.findElement(By.css("textarea[placeholder='Describe this version…']"));
      const saveButton = () => driver.findElement(By.css(".changes-save-button"));
      const saveText = async () => {
        try {
          const b = await saveButton();
          return (await b.isEnabled()) ? await b.getText() : "";
        } catch {
          return "";
        }
      };
      // Counts the page's saves as they show their busy message, however briefly.
      await driver.executeScript(
        `window.__saves = 0;
         window.__saving = false;
         new MutationObserver(() => {
           const shown = document.querySelector(".busy-overlay .busy-message");
           const saving = !!shown && shown.textContent === arguments[0];
           if (saving && !window.__saving) window.__saves += 1;
           window.__saving = saving;
         }).observe(document.body, { childList: true, subtree: true, characterData: true });`, "Saving this version — please wait…");
      const saves = () => driver.executeScript("return [window.__saves, window.__saving]");
      // Waits for the save button to take a press; how many saves the page has made.
      const readyToSave = async () => {
        await driver.wait(async () => /^Save /.test(await saveText()), 60000, "the save button");
        return (await saves())[0];
      };
      // Presses the save button until a save begins (a press can meet the button disabled while the
      // page looks at the file again), then waits for that save to end.
      const pressSave = async (before) => {
        for (;;) {
          await clickWhenReady(saveButton, "the save button");
          if (await driver.wait(async () => (await saves())[0] > before, 3000).then(() => true, () => false)) break;
          await readyToSave();
        }
        await driver.wait(async () => !(await saves())[1], 60000, "the save to end");
      };

      // Each round the painting program saves again and the page shows the change; then the page's
      // save button is pressed while ptm commits in a loop. The rounds go on until each writer has
      // been refused at least once.
      cli = commandLineWriter(env, artwork);
      const draw = random(SEED);
      const page = [];
      let busyShot = null;
      const count = rounds(6);
      // When each writer takes the lock: the time of the lock's holder file changes at every start.
      const info = path.join(historyOf(artwork), "ptm.lock.info");
      let pageWay = null;  // the shortest time from pressing the save button to the page's lock
      const lockStamp = () => statSync(info, { bigint: true, throwIfNoEntry: false })?.mtimeNs ?? 0n;
      for (let round = 1; round <= Math.max(30, count) && Date.now() - started < BUDGET_MS; ++round) {
        saveAs(painting(round % 4), artwork);
        const message = `page ${round}`;
        // A refused save keeps its message in the field: it is replaced, as a person would.
        const typed = await (await field()).getAttribute("value");
        await (await field()).sendKeys(Key.END, ...Array(typed.length).fill(Key.BACK_SPACE), message);
        await clickWhenReady(() => driver.findElement(button("Rescan for changes")), "the rescan button");
        const before = await readyToSave();
        // One writer takes the lock first, chosen at random (the page in the first round), and the
        // other arrives while it holds it. The page's save reaches the lock only after its way
        // through the page and the bridge, ptm's within milliseconds: for ptm to come first it starts
        // a random moment into the page's way there, as measured in the rounds the page came first.
        const stamp = lockStamp();
        const t0 = nowMs();
        const pressed = pressSave(before);
        if (pageWay !== null && draw() < 0.5) {
          await sleep(draw() * pageWay * 0.5);
          cli.start();
        } else {
          if ((await spinUntil(() => lockStamp() !== stamp, 30000)) === null) assert.fail(`round ${round}: the page never took the lock`);
          pageWay = Math.min(pageWay ?? Infinity, nowMs() - t0);
          await sleep(draw() * 100);
          cli.start();
        }
        await pressed;
        await cli.stop();
        let errors = null;
        await driver.wait(async () => (errors = await textsOf(driver, ".changes-save-error")) !== null, 10000, "the save's error, if any");
        const text = errors.length ? errors[0] : null;
        // A save that went through empties the field; one that was refused shows why.
        if (text === null) assert.equal(await (await field()).getAttribute("value"), "", `round ${round}: the save neither went through nor was refused`);
        page.push({ round, message, error: text });
        if (text && BUSY.test(text) && !busyShot) {
          const bounds = await app.run("window.__PENTIMO__.window.state().then(done)");
          busyShot = screenshot("faults-save-busy", bounds);
        }
        const pageBusy = page.filter((p) => p.error && BUSY.test(p.error)).length;
        if (page.length >= count && pageBusy > 0 && cli.runs.some((r) => r.error && BUSY.test(r.error))) break;
      }

      // Every refusal is the busy text (or finds that the other writer saved the work first).
      const allowed = (text) => BUSY.test(text) || text === "nothing to commit";
      for (const p of page) if (p.error) assert.ok(allowed(p.error), `the page, round ${p.round}: ${p.error}`);
      for (const r of cli.runs) if (r.error) assert.ok(allowed(r.error), `ptm, ${r.message}: ${r.error}`);
      const pageBusy = page.filter((p) => p.error && BUSY.test(p.error));
      const cliBusy = cli.runs.filter((r) => r.error && BUSY.test(r.error));
      assert.ok(pageBusy.length > 0, "the page met the command line's lock at least once");
      assert.ok(cliBusy.length > 0, "the command line met the page's lock at least once");
      for (const p of pageBusy) assert.match(p.error, /^repository is busy \(locked by another process\): painting\.kra — committing( for \d+s)?$/);
      assert.ok(busyShot.painted > busyShot.pixels / 200, "the busy message is painted");

      // Nothing torn: the history checks clean with every version rebuilt, and every save that
      // succeeded is in it exactly once, and nothing else is.
      assert.deepEqual(checkProblems(env, artwork), []);
      const saved = messages(env, artwork);
      const succeeded = ["first", ...page.filter((p) => !p.error).map((p) => p.message),
        ...cli.runs.filter((r) => r.ok).map((r) => r.message)];
      assert.deepEqual([...saved].sort(), [...succeeded].sort());
      assert.equal(new Set(saved).size, saved.length);
      const ids = cli.runs.filter((r) => r.ok).map((r) => r.ok.id);
      const listed = driveOk(env, "list_commits", { path: artwork }).map((c) => c.id);
      for (const id of ids) assert.equal(listed.filter((x) => x === id).length, 1, `ptm's version ${id}`);
      console.log(`[ figures  ] two writers: the page saved ${times(page.filter((p) => !p.error).length)} and was refused` +
        ` ${times(pageBusy.length)} as busy (${page.filter((p) => p.error === "nothing to commit").length} found it saved already);` +
        ` ptm ran ${cli.runs.length} times:` +
        ` ${ids.length} saved, ${cliBusy.length} refused as busy, ${cli.runs.filter((r) => r.error === "nothing to commit").length}` +
        ` found nothing to commit; the page showed "${pageBusy[0].error}"; ${((Date.now() - started) / 1000).toFixed(1)} s`);
    } finally {
      await cli?.stop();
      await app?.quit();
      user.cleanup();
    }
  });
});

// ---- A full disk --------------------------------------------------------------------------------

// A small tmpfs over a fresh folder, so that a disk can fill up on purpose; needs root.
function mountSmallDisk(dir, bytes) {
  mkdirSync(dir, { recursive: true });
  const run = spawnSync("mount", ["-t", "tmpfs", "-o", `size=${bytes},mode=0700`, "tmpfs", dir], { encoding: "utf8" });
  return run.status === 0 ? null : (run.stderr || run.error?.message || "mount failed").trim();
}
const freeBytes = (dir) => {
  const st = statfsSync(dir);
  return st.bavail * st.bsize;
};
// Takes space away until about `left` bytes stay free.
function fillDisk(file, left) {
  const take = freeBytes(path.dirname(file)) - left;
  if (take > 0) assert.equal(spawnSync("fallocate", ["-l", String(take), file]).status, 0, "fallocate");
}

describe("a disk that fills up during a backup", () => {
  it("shows a clear error, leaves no half archive and touches nothing else", async (t) => {
    if (skipWithout(t)) return;
    const user = await makeUser();
    const env = user.env;
    const disk = path.join(user.root, "disk");
    let mounted = false;
    let app = null;
    try {
      const alpha = path.join(user.root, "art", "alpha", "alpha.kra");
      const beta = path.join(user.root, "art", "beta", "beta.kra");
      track(env, alpha, [story(1), story(2), story(3)], ["first", "painted", "highlights"]);
      track(env, beta, [story(1), story(4)], ["first", "night"]);
      // How big the archive is: one backup where there is room.
      const sized = path.join(user.root, "sized.zip");
      driveOk(env, "export_repositories_zip", { paths: [alpha, beta], dest: sized });
      const archive = statSync(sized).size;

      const refusal = mountSmallDisk(disk, Math.ceil((3 * archive) / 4096) * 4096 + (1 << 20));
      if (refusal) {
        t.skip(`cannot mount a small disk for the full-disk case (${refusal}); it needs root`);
        return;
      }
      mounted = true;
      // An older backup in the folder, which must stay as it is; the space runs out half-way.
      const older = path.join(disk, "krita-backup-older.zip");
      copyFileSync(sized, older);
      const olderBytes = bytesOf(older);
      fillDisk(path.join(disk, "filler"), Math.floor(archive / 2));
      const dest = path.join(disk, "pentimo-backup.zip");
      const histories = [alpha, beta].map((a) => treeDigest(path.dirname(a)));

      app = await startWindow(user, { PENTIMO_TEST_DIALOGS: JSON.stringify([dest, dest]) });
      if (!(await pageIsBuilt(t, app))) return;
      const { driver } = app;
      await showArtworks(app, [alpha, beta]);
      await clickWhenReady(() => driver.findElement(By.xpath("//*[contains(@class,'nav-rail')]//button[@aria-label='Back up artworks…']")), "the backup rail button");
      const dialog = await driver.wait(until.elementLocated(dialogNamed("Back up artworks")), 10000, "the backup dialog");
      await clickWhenReady(() => dialog.findElement(button("Back up 2 artworks…")), "the backup button");
      const shown = await driver.wait(until.elementLocated(By.css(".dialog-error")), 60000, "the backup's error");
      const text = await shown.getAttribute("textContent");
      const bounds = await app.run("window.__PENTIMO__.window.state().then(done)");
      const shot = screenshot("faults-backup-disk-full", bounds);
      assert.ok(shot.painted > shot.pixels / 200, "the error is painted");

      // The text says what happened and where; nothing half-written is left, nothing else changed.
      assert.match(text, /No space left on device/);
      assert.ok(text.includes(dest), text);
      assert.deepEqual(readdirSync(disk).sort(), ["filler", "krita-backup-older.zip"]);
      assert.ok(same(bytesOf(older), olderBytes), "the older backup is as it was");
      [alpha, beta].forEach((a, i) => assert.ok(sameTree(treeDigest(path.dirname(a)), histories[i]), `${a} and its history are as they were`));

      // With room again the same dialog backs both up.
      rmSync(path.join(disk, "filler"));
      await clickWhenReady(() => dialog.findElement(button("Back up 2 artworks…")), "the backup button again");
      const complete = await driver.wait(until.elementLocated(dialogNamed("Backup complete")), 60000, "the backup's done view");
      assert.equal(await complete.findElement(By.css(".backup-done-count")).getAttribute("textContent"), "2 of 2 artworks backed up.");
      assert.ok(wholeArchive(dest));
      console.log(`[ figures  ] full disk: a ${archive}-byte backup with ${Math.floor(archive / 2)} bytes free was refused with "${text}"`);
    } finally {
      await app?.quit();
      if (mounted) spawnSync("umount", ["-l", disk]);
      user.cleanup();
    }
  });
});

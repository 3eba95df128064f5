// The scene of the version map at scale, shared by its slow browser test and the side-by-side
// comparison of frame times: a stand-in bridge with a long made-up history, and the stepping of the
// map one step a frame with the work and the interval of each frame.

import { deflateSync } from "node:zlib";

/** A small PNG as a data address: sky over ground, the sky in the given colour. */
export function png(width, height, [r, g, b]) {
  const table = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (bytes) => {
    let c = 0xffffffff;
    for (const byte of bytes) c = table[(c ^ byte) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([length, body, sum]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 2;
  const rows = [];
  for (let y = 0; y < height; y++) {
    rows.push(0);
    for (let x = 0; x < width; x++) rows.push(...(y < height * 0.6 ? [r, g, b] : [60, 120 + (x % 20), 60]));
  }
  const bytes = Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(Buffer.from(rows))),
    chunk("IEND", Buffer.alloc(0)),
  ]);
  return `data:image/png;base64,${bytes.toString("base64")}`;
}

/**
 * The stand-in bridge, run in the page before its scripts: a history where the versions go round
 * the lines in turn, each line branching from "main", and "main" taking in "line3" every 80
 * versions; every card's records carry a picture and three layers, answered after `diffMs`.
 */
export function fake_bridge({ versions, lines, pictures, diffMs }) {
  const path = "/art/story.kra";
  const commits = [];
  const tips = {};
  const start = Date.parse("2026-01-01T00:00:00Z");
  for (let i = 0; i < versions; i++) {
    const name = i % lines === 0 ? "main" : `line${i % lines}`;
    const first = tips[name] ?? tips.main;
    const parents = first ? [first] : [];
    if (name === "main" && i % 80 === 0 && tips.line3) parents.push(tips.line3);
    commits.push({
      id: `v${i}`,
      hash: `${i.toString(16).padStart(8, "0")}00000000`,
      message: `Step ${i}`,
      author: "Ada",
      timestamp: new Date(start + i * 60000).toISOString(),
      parents,
      branch: name,
      files: [{ path: "story.kra", status: "M" }],
    });
    tips[name] = `v${i}`;
  }
  const branches = Object.entries(tips).map(([name, tip]) => ({ name, tip, current: name === "main" }));
  const byId = new Map(commits.map((c) => [c.id, c]));
  const line_of = (tip) => {
    const keep = new Set();
    for (const stack = [tip]; stack.length; ) {
      const id = stack.pop();
      if (!id || keep.has(id)) continue;
      keep.add(id);
      stack.push(...byId.get(id).parents);
    }
    return commits.filter((c) => keep.has(c.id));
  };
  const records = (i) => [
    {
      kind: "art",
      path: "story.kra",
      status: "M",
      width: 640,
      height: 480,
      layers: [
        { id: "u1", topLevelId: "u1", name: "Sky", change: i % 2 ? "modified" : "unchanged", layerType: "paintlayer", visible: true },
        { id: "u2", topLevelId: "u2", name: "Ink", change: "added", layerType: "paintlayer", visible: true },
        { id: "u3", topLevelId: "u3", name: "Light", change: "removed", layerType: "grouplayer", visible: true },
      ],
      regions: [],
      afterImage: `<image href="${pictures[i % pictures.length]}" x="0" y="0" width="640" height="480" preserveAspectRatio="xMidYMid meet"/>`,
    },
  ];
  localStorage.setItem("pentimo:repositories", JSON.stringify([{ id: "r1", name: "story", path }]));
  localStorage.setItem("pentimo:repository", "r1");
  localStorage.setItem("pentimo:onboarding-completed", "true");
  localStorage.setItem("pentimo:tour-completed", "true");
  localStorage.setItem("pentimo:map-show-all", "1");
  const marks = (window.__mapMarks = { diffs: 0 });
  const copy = (value) => JSON.parse(JSON.stringify(value));
  const quiet = async () => null;
  window.__mapHistory = { commits, branches };
  window.__PENTIMO__ = {
    async invoke(command, args) {
      if (command === "list_commits") {
        const list = copy(args.allBranches ? commits : line_of(branches.find((b) => b.current).tip));
        if (args.allBranches) setTimeout(() => (marks.allListed ??= performance.now()), 0);
        return list;
      }
      if (command === "list_branches") return copy(branches);
      if (command === "scan_repository") return [{ change: { path: "story.kra", status: "M" }, staged: false }];
      if (command === "is_repository") return true;
      if (command === "commit_diff") {
        marks.diffs++;
        await new Promise((done) => setTimeout(done, diffMs));
        return records(Number(args.commitId.slice(1)));
      }
      return null;
    },
    channel: () => ({ id: 1, toJSON: () => "__CHANNEL__:1" }),
    dialog: { open: quiet, save: quiet, message: quiet },
    window: { minimize: quiet, toggleMaximize: quiet, close: quiet, setDecorations: quiet, startDragging: quiet },
    reveal: quiet,
    openUrl: quiet,
  };
  // First card and first picture on screen: a message posted from the next frame's callback
  // arrives once that frame is painted.
  const painted = (name) =>
    requestAnimationFrame(() => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => (marks[name] ??= performance.now());
      channel.port2.postMessage(0);
    });
  new MutationObserver(() => {
    if (!marks.cardSeen && document.querySelector(".map-card")) {
      marks.cardSeen = performance.now();
      painted("firstCard");
    }
  }).observe(document, { childList: true, subtree: true });
  document.addEventListener(
    "load",
    (e) => {
      if (!marks.pictureSeen && e.target instanceof SVGImageElement && e.target.closest(".map-card")) {
        marks.pictureSeen = performance.now();
        painted("firstPicture");
      }
    },
    true,
  );
  const longTasks = (window.__longTasks = []);
  new PerformanceObserver((list) => list.getEntries().forEach((e) => longTasks.push({ start: e.startTime, ms: e.duration }))).observe({
    type: "longtask",
    buffered: true,
  });
}

/** In the page: steps the map, one step a frame, and reports each frame's work. */
export function step_frames({ kind, steps }) {
  const pane = document.querySelector(".react-flow__pane");
  const box = pane.getBoundingClientRect();
  const cx = box.left + box.width / 2;
  const cy = box.top + box.height / 2;
  const mouse = (type, x, y, target) =>
    target.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, view: window, clientX: x, clientY: y, button: 0, buttons: type === "mouseup" ? 0 : 1 }));
  const channel = new MessageChannel();
  const longTasks = window.__longTasks;
  return new Promise((done) => {
    const work = [];
    const intervals = [];
    let mostNodes = 0;
    let i = -1;
    let last = null;
    let position = { x: cx, y: cy };
    const zooms = [];
    const startedAt = performance.now();
    const frame = (now) => {
      if (last !== null) intervals.push(now - last);
      last = now;
      i++;
      if (i === steps.length) {
        if (kind === "pan") mouse("mouseup", position.x, position.y, window);
        const ms = performance.now() - startedAt;
        setTimeout(() => {
          const tasks = longTasks.filter((t) => t.start >= startedAt && t.start < startedAt + ms);
          done({ work, intervals, mostNodes, zooms, longestTaskMs: Math.max(0, ...tasks.map((t) => t.ms)), longTasks: tasks.length });
        }, 200);
        return;
      }
      const t0 = performance.now();
      const step = steps[i];
      if (kind === "pan") {
        if (i === 0) mouse("mousedown", position.x, position.y, pane);
        position = { x: position.x + step[0], y: position.y + step[1] };
        mouse("mousemove", position.x, position.y, window);
      } else if (kind === "zoom") {
        pane.dispatchEvent(new WheelEvent("wheel", { bubbles: true, cancelable: true, view: window, clientX: cx, clientY: cy, deltaY: step, deltaMode: 0 }));
      }
      channel.port1.onmessage = () => {
        work.push(performance.now() - t0);
        mostNodes = Math.max(mostNodes, document.querySelectorAll(".react-flow__node").length);
        const t = document.querySelector(".react-flow__viewport")?.style.transform ?? "";
        zooms.push(Number(/scale\(([\d.]+)\)/.exec(t)?.[1] ?? 0));
        requestAnimationFrame(frame);
      };
      channel.port2.postMessage(0);
    };
    requestAnimationFrame(frame);
  });
}

export const percentile = (list, p) => {
  const sorted = [...list].sort((a, b) => a - b);
  return Number(sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))].toFixed(1));
};
export const summary = (run) => ({
  frames: run.work.length,
  workP50Ms: percentile(run.work, 0.5),
  workP95Ms: percentile(run.work, 0.95),
  workMaxMs: percentile(run.work, 1),
  frameP50Ms: percentile(run.intervals, 0.5),
  frameP95Ms: percentile(run.intervals, 0.95),
  longestTaskMs: Math.round(run.longestTaskMs),
  longTasks: run.longTasks,
  mostCardsInDocument: run.mostNodes,
});


const range = (n, f) => Array.from({ length: n }, (_, i) => f(i));

/** A pan over the cards (towards older versions and back), one step a frame. */
export const PAN_STEPS = range(240, (i) => [i < 120 ? 18 : -18, i % 40 < 20 ? -4 : 4]);
/** Out to the smallest zoom, in to the largest, back to 1, twice: the card texts go and come back. */
const WHEEL = [...range(14, () => 100), ...range(20, () => -100), ...range(6, () => 100)];
export const ZOOM_STEPS = [...WHEEL, ...WHEEL];

export const PICTURE_COLOURS = [[90, 140, 220], [220, 150, 90], [150, 90, 200], [90, 200, 180], [230, 200, 90]];

/** Opens the map of `versions` over `lines` in a new page and waits until its pictures are in. */
export async function open_scene(open_page, browser, url, { versions, lines }) {
  const { context, page, errors } = await open_page(browser);
  const pictures = PICTURE_COLOURS.map((c) => png(64, 48, c));
  await page.addInitScript(fake_bridge, { versions, lines, pictures, diffMs: 30 });
  await page.goto(url);
  await page.locator(".panel-header", { hasText: `${versions} versions · ${lines} lines` }).waitFor({ timeout: 5 * 60 * 1000 });
  await page.waitForFunction(() => window.__mapMarks.firstPicture !== undefined, null, { timeout: 5 * 60 * 1000 });
  // The centring on the unsaved card takes 350 ms; let the pictures in view come in.
  await page.waitForTimeout(3000);
  return { context, page, errors };
}

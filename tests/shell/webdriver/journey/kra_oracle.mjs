// The judges of what the window wrote: a document compared member by member with Krita's own save,
// the history checked by ptm, and Krita itself exporting a document's picture.

import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { read_zip } from "../../../../ui/e2e/kra.mjs";

export const PTM = process.env.PTM ?? path.join(process.env.PTM_BINARY_DIR ?? "", "src", "ptm");

const onPath = (program) => spawnSync("sh", ["-c", `command -v ${program}`]).status === 0;

// Why the documents cannot be compared here, or null: the pictures are compared and cropped with
// ImageMagick.
export function imageMagickMissing() {
  return onPath("compare") && onPath("convert") ? null : "ImageMagick is not installed (Debian package imagemagick; scripts/deps installs it)";
}

// The number of pixels that differ between two pictures (ImageMagick's absolute error count).
export function pixelsDiffering(a, b) {
  const done = spawnSync("compare", ["-metric", "AE", a, b, "null:"], { encoding: "utf8" });
  const count = Number.parseFloat(done.stderr);
  if (done.status === 2 || Number.isNaN(count)) throw new Error(`compare ${a} ${b} failed: ${done.stderr}`);
  return count;
}

function pngPixelsDiffering(a, b) {
  const dir = mkdtempSync(path.join(tmpdir(), "pentimo-pixels-"));
  try {
    writeFileSync(path.join(dir, "a.png"), a);
    writeFileSync(path.join(dir, "b.png"), b);
    return pixelsDiffering(path.join(dir, "a.png"), path.join(dir, "b.png"));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// A layer's tile-data block: its header lines and its tiles by position, or null for another member.
function tileBlock(data) {
  if (!data.subarray(0, 8).equals(Buffer.from("VERSION "))) return null;
  let at = 0;
  const line = () => {
    const end = data.indexOf(10, at);
    if (end < 0) throw new Error("a tile-data block ends inside a line");
    const text = data.toString("latin1", at, end);
    at = end + 1;
    return text;
  };
  const header = [];
  for (;;) {
    header.push(line());
    if (header.at(-1).startsWith("DATA ")) break;
  }
  const tiles = new Map();
  while (at < data.length) {
    const [x, y, compression, length] = line().split(",");
    tiles.set(`${x},${y}`, { compression, payload: data.subarray(at, at + Number(length)) });
    at += Number(length);
  }
  return { header: header.join("\n"), tiles };
}

// Whether two tile-data blocks hold the same tiles: the order of the tiles in a block means nothing
// to Krita, and a rebuilt document may take a layer's block from the working file, where Krita wrote
// the same tiles in another order.
function sameTiles(a, b) {
  const ours = tileBlock(a);
  const theirs = tileBlock(b);
  if (!ours || !theirs || ours.header !== theirs.header || ours.tiles.size !== theirs.tiles.size) return false;
  for (const [at, tile] of ours.tiles) {
    const other = theirs.tiles.get(at);
    if (!other || other.compression !== tile.compression || !other.payload.equals(tile.payload)) return false;
  }
  return true;
}

// How `file` differs from `original`: members missing, added or with other bytes, a layer's tiles
// in any order, the composite image by its pixels (a rebuilt composite is encoded anew). Empty when
// they are the same document.
export function kraDifferences(file, original) {
  const ours = new Map(read_zip(file).map((m) => [m.name, m.data]));
  const theirs = new Map(read_zip(original).map((m) => [m.name, m.data]));
  const differences = [];
  for (const name of theirs.keys()) if (!ours.has(name)) differences.push(`${name} is missing`);
  for (const [name, data] of ours) {
    const expected = theirs.get(name);
    if (expected === undefined) differences.push(`${name} is extra`);
    else if (name === "mergedimage.png") {
      const differing = pngPixelsDiffering(data, expected);
      if (differing !== 0) differences.push(`${name}: ${differing} pixels differ`);
    } else if (!data.equals(expected) && !sameTiles(data, expected)) differences.push(`${name} differs`);
  }
  return differences;
}

// The composite image the document carries, written to `png`.
export function writeComposite(file, png) {
  const composite = read_zip(file).find((m) => m.name === "mergedimage.png");
  if (!composite) return false;
  writeFileSync(png, composite.data);
  return true;
}

// `ptm check --scrub true` of the artwork: its report.
export function ptmCheck(artwork) {
  const done = spawnSync(PTM, ["check", "--repo", artwork, "--scrub", "true"], { encoding: "utf8" });
  if (done.status !== 0) throw new Error(`ptm check of ${artwork} failed: ${done.stderr}`);
  return JSON.parse(done.stdout);
}

// Krita's exporter, on the display the tests have (else on a virtual one of its own), with the
// machine's own Krita settings: a temporary home would make it build its resource database anew on
// every start.
export const krita = {
  missing() {
    if (!onPath("krita")) return "Krita is not installed (Debian package krita; scripts/deps installs it)";
    if (!process.env.DISPLAY && !onPath("xvfb-run")) return "there is no display and xvfb-run is not installed (Debian package xvfb)";
    if (!onPath("compare")) return "ImageMagick is not installed (Debian package imagemagick)";
    return null;
  },
  // Resolves when Krita has written the picture of `file` to `png`.
  export(file, png) {
    return new Promise((resolve, reject) => {
      const command = ["krita", "--export", "--export-filename", png, file];
      if (!process.env.DISPLAY) command.unshift("xvfb-run", "-a");
      const child = spawn(command[0], command.slice(1), { stdio: ["ignore", "ignore", "pipe"] });
      let errors = "";
      child.stderr.on("data", (chunk) => {
        errors = (errors + chunk).slice(-2000);
      });
      const timer = setTimeout(() => child.kill("SIGKILL"), 300000);
      child.once("exit", (code, signal) => {
        clearTimeout(timer);
        if (code === 0 && existsSync(png)) resolve();
        else reject(new Error(`Krita could not export ${file}: ${code ?? signal} ${errors}`));
      });
    });
  },
};

// Prints the size of the built page: the main script and stylesheet, raw and gzip, and the total.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { gzipSync } from "node:zlib";

const dist = new URL("../dist/", import.meta.url).pathname;

export function bundle_sizes(folder = dist) {
  const html = readFileSync(join(folder, "index.html"), "utf8");
  const entry = html.match(/<script type="module"[^>]*src="\/([^"]+)"/)?.[1];
  const style = html.match(/<link rel="stylesheet"[^>]*href="\/([^"]+)"/)?.[1];
  const size = (rel) => {
    const bytes = readFileSync(join(folder, rel));
    return { file: rel, bytes: bytes.length, gzip: gzipSync(bytes, { level: 9 }).length };
  };
  let total = 0;
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const p = join(dir, name);
      if (statSync(p).isDirectory()) walk(p);
      else total += statSync(p).size;
    }
  };
  walk(folder);
  return { script: entry ? size(entry) : null, style: style ? size(style) : null, totalBytes: total };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const s = bundle_sizes();
  const kib = (n) => `${(n / 1024).toFixed(1)} KiB`;
  if (s.script) console.log(`main script ${s.script.file}: ${kib(s.script.bytes)}, gzip ${kib(s.script.gzip)}`);
  if (s.style) console.log(`stylesheet ${s.style.file}: ${kib(s.style.bytes)}, gzip ${kib(s.style.gzip)}`);
  console.log(`all files in dist: ${kib(s.totalBytes)}`);
}

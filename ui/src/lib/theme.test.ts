import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import type { PentimoBridge } from "./bridge";
import { apply_surfaces, THEMES, type ThemeColors } from "./theme";

// The tests run from the page's folder.
const css = readFileSync("src/styles/tokens.css", "utf8").replace(/\/\*[\s\S]*?\*\//g, "");
const html = readFileSync("index.html", "utf8");

const COLUMNS: [keyof ThemeColors, string][] = [
  ["bg", "--color-bg"],
  ["surface", "--color-surface"],
  ["surface2", "--color-surface-2"],
  ["surface3", "--color-surface-3"],
  ["border", "--color-border"],
  ["accent", "--color-accent"],
  ["text", "--color-text"],
  ["textMuted", "--color-text-muted"],
  ["danger", "--color-danger"],
];

/** The declarations of the stylesheet block whose selector list names `selector`, merged in order. */
function block_for(selector: string): Record<string, string> {
  const props: Record<string, string> = {};
  for (const m of css.matchAll(/([^{}]+)\{([^}]*)\}/g)) {
    const selectors = m[1].split(",").map((s) => s.trim());
    if (!selectors.includes(selector)) continue;
    for (const d of m[2].matchAll(/(--[\w-]+)\s*:\s*([^;]+);/g)) props[d[1]] = d[2].trim();
  }
  return props;
}

describe("themes", () => {
  it("the stylesheet has every column of every theme, for the page and for previews", () => {
    for (const theme of THEMES) {
      const selectors = theme.id === "charcoal" ? [":root", '[data-theme-preview="charcoal"]'] : [`[data-theme="${theme.id}"]`, `[data-theme-preview="${theme.id}"]`];
      for (const selector of selectors) {
        const block = block_for(selector);
        for (const [key, prop] of COLUMNS) expect(block[prop], `${selector} ${prop}`).toBe(theme.colors[key]);
      }
    }
  });

  it("light themes switch the colour scheme and their own shadow tint", () => {
    for (const theme of THEMES.filter((t) => t.light)) {
      const block = block_for(`[data-theme="${theme.id}"]`);
      expect(block["--edge-light"]).toBe("transparent");
      expect(block["--shadow-tint"]).toBe(theme.id === "gallery" ? "#5e4a2a6b" : "#242c4061");
      expect(css).toMatch(new RegExp(`\\[data-theme="${theme.id}"\\][^{]*\\{\\s*color-scheme: light`));
    }
  });

  it("the boot page's copy of bg and accent agrees with the theme table", () => {
    const table = Object.fromEntries(
      [...html.matchAll(/"([\w-]+)": \["(#[0-9a-f]{6})", "(#[0-9a-f]{6})"\]/g)].map((m) => [m[1], [m[2], m[3]]]),
    );
    expect(table).toEqual(Object.fromEntries(THEMES.map((t) => [t.id, [t.colors.bg, t.colors.accent]])));
    expect(html).toContain('themes["charcoal"]');
  });
});

describe("see-through surfaces", () => {
  const app = (blur?: boolean) => ({ app: { name: "Pentimo", version: "1", identifier: "x", ...(blur === undefined ? {} : { blur }) } }) as unknown as PentimoBridge;
  it.each([
    ["a host whose web view draws no blur", app(false), "plain"],
    ["a host whose web view blurs", app(true), null],
    ["a host that does not say", app(), null],
    ["no host", null, null],
  ])("%s", (_, bridge, surfaces) => {
    document.documentElement.setAttribute("data-surfaces", "plain");
    apply_surfaces(bridge);
    expect(document.documentElement.getAttribute("data-surfaces")).toBe(surfaces);
  });
});

// The words of the comparison: a layer row's second line, the note under the picture, the one-line
// summary of a file that is not an artwork, and the colours of a palette's swatches.

import { blend_label, describe_layer_change, file_kind, layer_summary, type LayerRecord } from "./layer_labels";

/** The line under a layer's name: its change summary, else its plain attributes in monospace. */
export function layer_row_detail(layer: LayerRecord, layers: LayerRecord[]): { text: string; title: string; mono: boolean } {
  const summary = layer_summary(layer, layers);
  const hidden = layer.visible === false;
  if (summary.text) {
    const noted = hidden && !(layer.changes ?? []).includes("visibility");
    return { text: noted ? `${summary.text} (hidden)` : summary.text, title: summary.title, mono: false };
  }
  const text = `${hidden ? "Hidden · " : ""}${layer.opacity}% · ${blend_label(layer.blendOp || layer.blendMode)}`;
  return { text, title: "", mono: true };
}

/** The warning under the picture for a layer whose change is more than (or other than) paint. */
export function change_note(layer: LayerRecord | null, layers: LayerRecord[]): string | null {
  const kinds = layer?.changes ?? [];
  if (!layer || kinds.length === 0) return null;
  const descriptions = describe_layer_change(layer, layers);
  const others = descriptions.filter((_, i) => kinds[i] !== "pixels").map((d) => d.full);
  if (others.length === 0) return null;
  const texts = others.join(" · ");
  return kinds.includes("pixels") ? `Also: ${texts}` : `No pixels changed. ${texts}`;
}

const CARD_STATUS: Record<string, string> = { M: "Updated", A: "Added", D: "Deleted", R: "Renamed", C: "Needs review", U: "New" };

export function card_status_word(status: string): string {
  return CARD_STATUS[status] ?? status;
}

function entries(count: number, verb: string): string {
  return `${count} ${count === 1 ? "entry" : "entries"} ${verb}`;
}

/** "Palette created — 3 entries added, 1 entry removed." and the like. */
export function file_sentence(path: string, status: string, lines: unknown): string {
  const kind = file_kind(path);
  const label = kind.charAt(0).toUpperCase() + kind.slice(1).toLowerCase();
  const verb = status === "A" ? "created" : status === "D" ? "removed" : "updated";
  const list = Array.isArray(lines) ? (lines as { kind?: unknown }[]) : [];
  const added = list.filter((l) => l?.kind === "add").length;
  const removed = list.filter((l) => l?.kind === "del").length;
  const parts: string[] = [];
  if (added > 0) parts.push(entries(added, "added"));
  if (removed > 0) parts.push(entries(removed, "removed"));
  return `${label} ${verb}${parts.length > 0 ? ` — ${parts.join(", ")}` : ""}.`;
}

// ---- palettes --------------------------------------------------------------------------------

export interface Swatch {
  name: string;
  before: string | null;
  after: string | null;
  change: string;
}

const COLOUR = /^#[0-9a-fA-F]{6}$/;

/** A swatch colour as the record gives it, or none: only "#" and six hexadecimal digits pass. */
export function safe_colour(value: unknown): string | null {
  return typeof value === "string" && COLOUR.test(value) ? value : null;
}

export function read_swatches(list: unknown): Swatch[] {
  if (!Array.isArray(list)) return [];
  return list
    .filter((s): s is Record<string, unknown> => s !== null && typeof s === "object")
    .map((s) => ({
      name: typeof s.name === "string" ? s.name : "",
      before: safe_colour(s.before),
      after: safe_colour(s.after),
      change: typeof s.change === "string" ? s.change : "unchanged",
    }));
}

/** True for a modified swatch that has both colours: its tile is split along the diagonal. */
export function is_split(swatch: Swatch): boolean {
  return swatch.change === "modified" && swatch.before !== null && swatch.after !== null;
}

export function swatch_colour(swatch: Swatch, fallback = "#888888"): string {
  return swatch.after ?? swatch.before ?? fallback;
}

export function swatch_tooltip(swatch: Swatch): string {
  const value = is_split(swatch) ? `${swatch.before} → ${swatch.after}` : swatch_colour(swatch);
  return `${swatch.name}: ${value}`;
}

/** Dark text on light colours, light text on dark ones. */
export function text_on(colour: string): "dark" | "light" {
  const n = parseInt(colour.slice(1), 16);
  const r = (n >> 16) & 255;
  const g = (n >> 8) & 255;
  const b = n & 255;
  return 0.299 * r + 0.587 * g + 0.114 * b > 150 ? "dark" : "light";
}

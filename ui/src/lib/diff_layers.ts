// The layers of one compared artwork as the comparison draws them: streamed records merged into
// the fetched ones, the stacking order, and what each side of a layer, a group or the whole
// document is made of. Every picture goes through `parse_picture`, so nothing a document holds is
// ever drawn except a picture address of the two forms the core writes.

import { parse_picture, type Picture } from "./card_pictures";
import type { FileDiff, LayerChange } from "./client";
import { layer_family, type LayerRecord } from "./layer_labels";

export type Side = "before" | "after";

export interface Region {
  x: number;
  y: number;
  w: number;
  h: number;
  label?: string;
}

/** A layer with the pictures and highlight of its change record. */
export interface DiffLayer extends LayerRecord {
  before?: string | null;
  after?: string | null;
  beforeThumb?: string;
  afterThumb?: string;
  diffImage?: string;
  diffOutline?: string;
  regions?: Region[];
}

export interface ArtDiff extends FileDiff {
  kind: "art";
  status: string;
  width: number;
  height: number;
  layers: DiffLayer[];
  regions?: Region[];
  beforeImage?: string;
  afterImage?: string;
  diffImage?: string;
  diffOutline?: string;
}

export const COMPOSITE_ID = "composite";

/** The document's size for the panes' view box; a record without one still gives a drawable box. */
export function document_size(art: ArtDiff): { width: number; height: number } {
  const side = (value: unknown) => (typeof value === "number" && Number.isFinite(value) && value > 0 ? value : 1);
  return { width: side(art.width), height: side(art.height) };
}
export const PALETTE_ID = "palette";

/** The whole document as one layer, when the record carries whole-document pictures. */
export function composite_layer(art: ArtDiff): DiffLayer | null {
  if (!art.beforeImage && !art.afterImage) return null;
  return {
    id: COMPOSITE_ID,
    name: "Composite",
    opacity: 100,
    blendMode: "normal",
    blendOp: "normal",
    change: "modified",
    before: art.beforeImage ?? null,
    after: art.afterImage ?? null,
  };
}

const has_pixels = (layer: DiffLayer) => (layer.changes ?? []).includes("pixels");

/**
 * The fetched layers with the streamed ones in their place. While the stream still shows an
 * earlier reading of the same document (`stale`), a fetched layer keeps its own description and
 * takes only pictures from the streamed one: a layer whose pixels did not change shows the same
 * picture on both sides, and a highlight is kept only where the pixels did change.
 */
export function merge_streamed_layers(
  fetched: DiffLayer[],
  streamed: Map<string, LayerChange> | null,
  stale: boolean,
): DiffLayer[] {
  if (!streamed) return fetched;
  return fetched.map((layer) => {
    const record = streamed.get(layer.id) as DiffLayer | undefined;
    if (!record) return layer;
    if (!stale) return record;
    const pixels = has_pixels(layer);
    const same = layer.change === "modified" && !pixels;
    const merged: DiffLayer = {
      ...layer,
      before: same ? record.after : record.before,
      beforeThumb: same ? record.afterThumb : record.beforeThumb,
      after: record.after,
      afterThumb: record.afterThumb,
    };
    delete merged.diffImage;
    delete merged.diffOutline;
    delete merged.regions;
    if (pixels) {
      if (record.diffImage !== undefined) merged.diffImage = record.diffImage;
      if (record.diffOutline !== undefined) merged.diffOutline = record.diffOutline;
      if (record.regions !== undefined) merged.regions = record.regions;
    }
    return merged;
  });
}

/** The list's rows: the top layer first (the record runs bottom to top). */
export function top_first<T>(layers: T[]): T[] {
  return [...layers].reverse();
}

export function is_group(layer: LayerRecord): boolean {
  return layer_family(layer.layerType) === "group";
}

interface SideAttributes {
  opacity: number;
  blendMode: string;
  visible: boolean;
  parentId: string | undefined;
}

/** A layer's attributes on one side: the earlier ones from `prev` where it has them. */
export function side_attributes(layer: DiffLayer, side: Side): SideAttributes {
  const source = side === "before" && layer.prev ? layer.prev : layer;
  return {
    opacity: percent(source.opacity),
    blendMode: String(source.blendMode ?? "normal"),
    visible: source.visible !== false,
    parentId: typeof source.parentId === "string" ? source.parentId : undefined,
  };
}

function percent(value: unknown): number {
  const n = Number(value);
  return Number.isFinite(n) ? Math.min(100, Math.max(0, n)) : 100;
}

export type CssBlend = "normal" | "multiply" | "screen" | "overlay" | "plus-lighter";

export function css_blend(mode: string): CssBlend {
  if (mode === "multiply" || mode === "screen" || mode === "overlay") return mode;
  if (mode === "add") return "plus-lighter";
  return "normal";
}

/** One drawn element of a pane: a picture, or a composed group, under its opacity and blend. */
export interface DrawItem {
  opacity: number;
  blend: CssBlend;
  picture?: Picture;
  children?: DrawItem[];
}

function side_picture(layer: DiffLayer, side: Side, thumbs: boolean): Picture | null {
  const full = side === "before" ? layer.before : layer.after;
  if (!thumbs) return parse_picture(full);
  return parse_picture(side === "before" ? layer.beforeThumb : layer.afterThumb) ?? parse_picture(full);
}

function wrap(layer: DiffLayer, side: Side, content: Pick<DrawItem, "picture" | "children">): DrawItem {
  const attributes = side_attributes(layer, side);
  return { opacity: attributes.opacity / 100, blend: css_blend(attributes.blendMode), ...content };
}

/**
 * The children of a group (or of the document, for `group` null) that show on one side, bottom
 * first. With parent ids in the record they decide; older records only name the top-level
 * ancestor, and then a group holds the non-group layers below it.
 */
export function group_children(group: DiffLayer | null, layers: DiffLayer[], side: Side): DiffLayer[] {
  const parents = layers.some((l) => l.parentId !== undefined);
  return layers.filter((l) => {
    if (group && l.id === group.id) return false;
    const attributes = side_attributes(l, side);
    if (!attributes.visible) return false;
    if (parents) return group ? attributes.parentId === group.id : attributes.parentId === undefined;
    if (!group) return l.topLevelId === undefined || l.topLevelId === l.id;
    return l.topLevelId === group.id && !is_group(l);
  });
}

function compose(group: DiffLayer | null, layers: DiffLayer[], side: Side, thumbs: boolean, seen: Set<string>): DrawItem[] {
  const items: DrawItem[] = [];
  for (const child of group_children(group, layers, side)) {
    const item = draw_layer(child, layers, side, thumbs, seen);
    if (item) items.push(item);
  }
  return items;
}

/** One layer as drawn on one side, a group composed of its visible children; none when empty. */
export function draw_layer(layer: DiffLayer, layers: DiffLayer[], side: Side, thumbs = false, seen = new Set<string>()): DrawItem | null {
  if (is_group(layer) && layer.id !== COMPOSITE_ID) {
    // A record whose groups name each other as parents must not send the drawing round in circles.
    if (seen.has(layer.id)) return null;
    const inner = compose(layer, layers, side, thumbs, new Set(seen).add(layer.id));
    return inner.length > 0 ? wrap(layer, side, { children: inner }) : null;
  }
  const picture = side_picture(layer, side, thumbs);
  return picture ? wrap(layer, side, { picture }) : null;
}

/** The document rebuilt from its layers: the visible top-level layers, groups composed. */
export function draw_document(layers: DiffLayer[], side: Side, thumbs = false): DrawItem[] {
  return compose(null, layers, side, thumbs, new Set());
}

/** What the comparison shows for a focus: the composite, one layer or group, or the rebuilt document. */
export function focused_layer(art: ArtDiff, layers: DiffLayer[], focusId: string): DiffLayer | null {
  if (focusId === COMPOSITE_ID) return composite_layer(art);
  return layers.find((l) => l.id === focusId) ?? null;
}

export function draw_focus(art: ArtDiff, layers: DiffLayer[], focusId: string, side: Side): DrawItem[] {
  const layer = focused_layer(art, layers, focusId);
  if (!layer) return draw_document(layers, side);
  const item = draw_layer(layer, layers, side);
  return item ? [item] : [];
}

export interface Highlight {
  mask: Picture | null;
  outline: string | null;
  regions: Region[];
}

// Path data only: commands, numbers, separators.
const PATH_DATA = /^[MmLlHhVvCcSsQqTtAaZz0-9eE.,+\-\s]*$/;

export function safe_outline(outline: unknown): string | null {
  return typeof outline === "string" && outline.length > 0 && PATH_DATA.test(outline) ? outline : null;
}

export function safe_regions(regions: unknown): Region[] {
  if (!Array.isArray(regions)) return [];
  return regions.filter(
    (r): r is Region =>
      r !== null && typeof r === "object" && [r.x, r.y, r.w, r.h].every((v) => typeof v === "number" && Number.isFinite(v)),
  );
}

/** A focused layer's own highlight; for the composite or the rebuilt document, the record's. */
export function highlight_for(art: ArtDiff, layers: DiffLayer[], focusId: string): Highlight {
  const layer = focusId === COMPOSITE_ID ? undefined : layers.find((l) => l.id === focusId);
  const source: { diffImage?: unknown; diffOutline?: unknown; regions?: unknown } = layer ?? art;
  return { mask: parse_picture(source.diffImage), outline: safe_outline(source.diffOutline), regions: safe_regions(source.regions) };
}

/** The hatch's cell: at least 6 units, else 1.4 % of the document's smaller side. */
export function hatch_size(width: number, height: number): number {
  return Math.max(6, 0.014 * Math.min(width, height));
}

/** The corner brackets of a region box, in document units. */
export function bracket_length(boxW: number, boxH: number, width: number, height: number): number {
  return Math.min(0.3 * Math.min(boxW, boxH), 0.1 * Math.min(width, height));
}

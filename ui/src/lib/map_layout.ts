// Where every version stands on the version map: its number, its lane (one per line of work) and
// its column, oldest on the left; the card for unsaved work; the edges between cards and where they
// bend; and the frame of the visible area drawn over the minimap.

import type { BranchEntry, CommitEntry } from "./client";
import { version_numbers } from "./history_lanes";

export const MAP = {
  cardWidth: 208,
  cardHeight: 280,
  pictureHeight: 150,
  columnStep: 208 + 72,
  laneStep: 280 + 60,
  laneLineY: 150 + 8 + 5,
  edgeOffset: 20,
  edgeRadius: 16,
  edgeWidth: 1.5,
  textZoom: 0.55,
  maxChips: 6,
  minZoom: 0.2,
  maxZoom: 2.5,
  fitPadding: 0.15,
  minimapWidth: 180,
  minimapHeight: 96,
  minimapMargin: 1.5,
  gridGap: 24,
  gridWidth: 1,
  centreMs: 350,
  resetZoomMs: 200,
} as const;

export const PREVIEW_ID = "__preview__";

export type MapVersion = Pick<CommitEntry, "id" | "parents" | "branch">;

export interface MapPlace {
  lane: number;
  col: number;
  version: number;
  /** The line's name; none on lane 0. */
  branch?: string;
}

export interface MapLayout {
  places: Map<string, MapPlace>;
  laneCount: number;
  /** Version id → names of the branches whose tip it is. */
  tips: Map<string, string[]>;
  currentLane: number;
}

/** `versions` newest first, as the lists come. */
export function layout_map(versions: MapVersion[], branches: Pick<BranchEntry, "name" | "tip">[], currentBranch: string): MapLayout {
  const byId = new Map(versions.map((v) => [v.id, v]));
  const oldestFirst = [...versions].reverse();

  const tips = new Map<string, string[]>();
  for (const b of branches) {
    if (b.tip && byId.has(b.tip)) tips.set(b.tip, [...(tips.get(b.tip) ?? []), b.name]);
  }

  const tipOf = (name: string) => {
    const tip = branches.find((b) => b.name === name)?.tip;
    return tip && byId.has(tip) ? tip : null;
  };
  const mainStart = tipOf("main") ?? versions.find((v) => v.branch === "main")?.id ?? tipOf(currentBranch);
  const mainChain = new Set<string>();
  for (let id = mainStart ?? null; id !== null && byId.has(id) && !mainChain.has(id); ) {
    mainChain.add(id);
    id = byId.get(id)!.parents[0] ?? null;
  }

  const numbers = version_numbers(versions);
  const branchLanes = new Map<string, number>();
  const taken = new Set<string>();
  const places = new Map<string, MapPlace>();
  let largestLane = 0;
  for (const v of oldestFirst) {
    const number = numbers.get(v.id) ?? 1;

    let lane = 0;
    if (!mainChain.has(v.id) && v.branch && v.branch !== "main") {
      let known = branchLanes.get(v.branch);
      if (known === undefined) {
        known = branchLanes.size + 1;
        branchLanes.set(v.branch, known);
      }
      lane = known;
    }
    let col = number;
    while (taken.has(`${lane}:${col}`)) col++;
    taken.add(`${lane}:${col}`);
    largestLane = Math.max(largestLane, lane);
    const place: MapPlace = { lane, col, version: number };
    if (lane !== 0 && v.branch) place.branch = v.branch;
    places.set(v.id, place);
  }

  const currentTip = tipOf(currentBranch);
  const currentLane = (currentTip && places.get(currentTip)?.lane) || 0;
  return { places, laneCount: largestLane + 1, tips, currentLane };
}

export interface PreviewPlace {
  lane: number;
  col: number;
  version: number;
  tipId: string;
}

/** The card for unsaved work: right of the current lane's last card, numbered after the tip. */
export function preview_place(layout: MapLayout, currentTip: string | null, dirty: boolean): PreviewPlace | null {
  if (!dirty || layout.places.size === 0 || currentTip === null) return null;
  const tip = layout.places.get(currentTip);
  if (!tip) return null;
  let last = 0;
  for (const p of layout.places.values()) if (p.lane === layout.currentLane) last = Math.max(last, p.col);
  return { lane: layout.currentLane, col: last + 1, version: tip.version + 1, tipId: currentTip };
}

export function card_position(place: { col: number; lane: number }): { x: number; y: number } {
  return { x: place.col * MAP.columnStep, y: place.lane * MAP.laneStep };
}

/** The point the view centres on for a card. */
export function card_centre(place: { col: number; lane: number }): { x: number; y: number } {
  return { x: place.col * MAP.columnStep + MAP.cardWidth / 2, y: place.lane * MAP.laneStep + MAP.laneLineY };
}

/**
 * Where along the way an edge bends, 0 at its source and 1 at its target: a line leaves its lane
 * close to the parent when it goes down and joins the other lane close to the child when it goes up.
 */
export function bend_position(distance: number, parentLane: number, childLane: number): number {
  const room = distance - 2 * MAP.edgeOffset;
  if (room <= 0) return 0.5;
  const f = Math.min(1, Math.max(0, (140 - MAP.edgeOffset) / room));
  return childLane > parentLane ? f : 1 - f;
}

export function gradient_id(parentLane: number, childLane: number): string {
  return `ptm-lane-${parentLane}-${childLane}`;
}

export function edge_id(parent: string, child: string): string {
  return `${parent}->${child}`;
}

export interface MapEdge {
  id: string;
  source: string;
  target: string;
  pathOptions: { offset: number; borderRadius: number; stepPosition: number };
  /** Both ends on one lane: that lane; else the gradient's lanes. */
  fromLane: number;
  toLane: number;
  dashed: boolean;
}

export function map_edges(versions: MapVersion[], layout: MapLayout, preview: PreviewPlace | null): MapEdge[] {
  const edges: MapEdge[] = [];
  for (const v of versions) {
    const child = layout.places.get(v.id);
    if (!child) continue;
    for (const p of v.parents) {
      const parent = layout.places.get(p);
      if (!parent) continue;
      const distance = (child.col - parent.col) * MAP.columnStep - MAP.cardWidth;
      edges.push({
        id: edge_id(p, v.id),
        source: p,
        target: v.id,
        pathOptions: { offset: MAP.edgeOffset, borderRadius: MAP.edgeRadius, stepPosition: bend_position(distance, parent.lane, child.lane) },
        fromLane: parent.lane,
        toLane: child.lane,
        dashed: false,
      });
    }
  }
  if (preview) {
    edges.push({
      id: edge_id(preview.tipId, PREVIEW_ID),
      source: preview.tipId,
      target: PREVIEW_ID,
      pathOptions: { offset: MAP.edgeOffset, borderRadius: MAP.edgeRadius, stepPosition: 0.5 },
      fromLane: preview.lane,
      toLane: preview.lane,
      dashed: true,
    });
  }
  return edges;
}

const LANE_FG = ["var(--color-info-fg)", "var(--color-success-fg)", "var(--color-warning-fg)"] as const;

export function map_lane_colour(lane: number, currentLane: number): string {
  return lane === currentLane ? "var(--color-accent)" : LANE_FG[lane % 3];
}

export function map_edge_colour(lane: number, currentLane: number): string {
  return `color-mix(in srgb, ${map_lane_colour(lane, currentLane)} 55%, var(--color-bg))`;
}

// ---- minimap frame ---------------------------------------------------------------------------

export interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface MinimapFrame {
  viewBox: Box;
  visible: Box;
  strokeWidth: number;
  radius: number;
}

/** The part of the canvas in view, in canvas units. */
export function visible_box(pan: { x: number; y: number; zoom: number }, canvas: { width: number; height: number }): Box {
  return { x: (0 - pan.x) / pan.zoom, y: (0 - pan.y) / pan.zoom, width: canvas.width / pan.zoom, height: canvas.height / pan.zoom };
}

export function minimap_frame(pan: { x: number; y: number; zoom: number }, canvas: { width: number; height: number }, cards: Box): MinimapFrame {
  const visible = visible_box(pan, canvas);
  const left = Math.min(visible.x, cards.x);
  const top = Math.min(visible.y, cards.y);
  const right = Math.max(visible.x + visible.width, cards.x + cards.width);
  const bottom = Math.max(visible.y + visible.height, cards.y + cards.height);
  const union = { width: right - left, height: bottom - top };
  const s = Math.max(union.width / MAP.minimapWidth, union.height / MAP.minimapHeight);
  const m = MAP.minimapMargin * s;
  const width = MAP.minimapWidth * s + 2 * m;
  const height = MAP.minimapHeight * s + 2 * m;
  const cx = left + union.width / 2;
  const cy = top + union.height / 2;
  return {
    viewBox: { x: cx - width / 2, y: cy - height / 2, width, height },
    visible,
    strokeWidth: 3 * s,
    radius: Math.min(6 * s, visible.width / 2, visible.height / 2),
  };
}

export function cards_box(places: Iterable<{ col: number; lane: number }>): Box {
  let left = Infinity;
  let top = Infinity;
  let right = -Infinity;
  let bottom = -Infinity;
  for (const p of places) {
    const { x, y } = card_position(p);
    left = Math.min(left, x);
    top = Math.min(top, y);
    right = Math.max(right, x + MAP.cardWidth);
    bottom = Math.max(bottom, y + MAP.cardHeight);
  }
  if (left === Infinity) return { x: 0, y: 0, width: 0, height: 0 };
  return { x: left, y: top, width: right - left, height: bottom - top };
}

// ---- minimap blocks ----------------------------------------------------------------------------

/**
 * Every card as a block, one path per lane: a history of thousands of versions is then a handful of
 * elements that never redraw while the view moves.
 */
export function minimap_blocks(places: Iterable<{ col: number; lane: number }>): { lane: number; d: string }[] {
  const parts = new Map<number, string[]>();
  for (const p of places) {
    const { x, y } = card_position(p);
    const list = parts.get(p.lane) ?? [];
    list.push(`M${x} ${y}h${MAP.cardWidth}v${MAP.cardHeight}h${-MAP.cardWidth}z`);
    parts.set(p.lane, list);
  }
  return [...parts].sort(([a], [b]) => a - b).map(([lane, list]) => ({ lane, d: list.join("") }));
}

export interface Pan {
  x: number;
  y: number;
  zoom: number;
}

/** Dragging in the minimap by (dx, dy) of its pixels moves the visible area with the pointer. */
export function minimap_drag(pan: Pan, dx: number, dy: number, unitsPerPixel: number): Pan {
  return { x: pan.x - dx * unitsPerPixel * pan.zoom, y: pan.y - dy * unitsPerPixel * pan.zoom, zoom: pan.zoom };
}

/** The wheel over the minimap zooms about the middle of the visible area, within the zoom range. */
export function minimap_wheel(pan: Pan, canvas: { width: number; height: number }, deltaY: number, deltaMode: number): Pan {
  const perStep = deltaMode === 1 ? 0.05 : deltaMode ? 1 : 0.002;
  const zoom = Math.min(MAP.maxZoom, Math.max(MAP.minZoom, pan.zoom * 2 ** (-deltaY * perStep)));
  const cx = (canvas.width / 2 - pan.x) / pan.zoom;
  const cy = (canvas.height / 2 - pan.y) / pan.zoom;
  return { x: canvas.width / 2 - cx * zoom, y: canvas.height / 2 - cy * zoom, zoom };
}

// ---- the cards of a view -----------------------------------------------------------------------

function boxes_meet(a: Box, b: Box): boolean {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

function card_box(place: { col: number; lane: number }): Box {
  return { ...card_position(place), width: MAP.cardWidth, height: MAP.cardHeight };
}

/**
 * What a part of the canvas shows: the cards that meet it, the edges whose span between their two
 * cards meets it, and the cards at both ends of those edges (an edge is drawn between two cards).
 */
export function view_contents(
  places: Iterable<[string, { col: number; lane: number }]>,
  edges: readonly Pick<MapEdge, "id" | "source" | "target">[],
  view: Box,
): { cards: Set<string>; edges: Set<string> } {
  const at = new Map(places);
  const cards = new Set<string>();
  for (const [id, place] of at) if (boxes_meet(card_box(place), view)) cards.add(id);
  const shown = new Set<string>();
  for (const e of edges) {
    const from = at.get(e.source);
    const to = at.get(e.target);
    if (!from || !to) continue;
    if ((!cards.has(e.source) || !cards.has(e.target)) && !boxes_meet(cards_box([from, to]), view)) continue;
    shown.add(e.id);
  }
  for (const e of edges) {
    if (!shown.has(e.id)) continue;
    cards.add(e.source);
    cards.add(e.target);
  }
  return { cards, edges: shown };
}

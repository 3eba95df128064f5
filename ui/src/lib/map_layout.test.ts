import { describe, expect, it } from "vitest";
import {
  MAP,
  PREVIEW_ID,
  bend_position,
  cards_box,
  layout_map,
  map_edges,
  map_lane_colour,
  minimap_blocks,
  minimap_drag,
  minimap_frame,
  minimap_wheel,
  preview_place,
  view_contents,
  type MapVersion,
} from "./map_layout";

/** Versions written oldest first as "id<parents" with an optional "@branch"; returned newest first. */
function history(...entries: string[]): MapVersion[] {
  return entries
    .map((entry) => {
      const [body, branch] = entry.split("@");
      const [id, parents = ""] = body.split("<");
      const v: MapVersion = { id, parents: parents ? parents.split(",") : [] };
      if (branch) v.branch = branch;
      return v;
    })
    .reverse();
}

const cells = (layout: ReturnType<typeof layout_map>) =>
  Object.fromEntries([...layout.places].map(([id, p]) => [id, [p.version, p.lane, p.col, p.branch ?? null]]));

describe("layout of the version map", () => {
  const cases: {
    name: string;
    versions: MapVersion[];
    branches: { name: string; tip: string | null }[];
    current: string;
    expected: Record<string, [number, number, number, string | null]>;
    lanes: number;
    currentLane: number;
  }[] = [
    {
      name: "one line lies on lane 0 in columns 1, 2, 3",
      versions: history("a@main", "b<a@main", "c<b@main"),
      branches: [{ name: "main", tip: "c" }],
      current: "main",
      expected: { a: [1, 0, 1, null], b: [2, 0, 2, null], c: [3, 0, 3, null] },
      lanes: 1,
      currentLane: 0,
    },
    {
      name: "a branch takes lane 1 and its versions number on from where it left",
      versions: history("a@main", "b<a@main", "x<b@sketch", "c<b@main", "y<x@sketch"),
      branches: [
        { name: "main", tip: "c" },
        { name: "sketch", tip: "y" },
      ],
      current: "sketch",
      expected: { a: [1, 0, 1, null], b: [2, 0, 2, null], x: [3, 1, 3, "sketch"], c: [3, 0, 3, null], y: [4, 1, 4, "sketch"] },
      lanes: 2,
      currentLane: 1,
    },
    {
      name: "a merge takes 1 + the larger parent number; equal numbers on one lane take adjacent columns",
      versions: history("a@main", "x<a@sketch", "y<x@sketch", "b<a@main", "m<b,y@main", "r<a@main"),
      branches: [
        { name: "main", tip: "m" },
        { name: "sketch", tip: "y" },
      ],
      current: "main",
      // r (number 2) is not on the main chain but names "main": lane 0, where b already holds column 2.
      expected: { a: [1, 0, 1, null], x: [2, 1, 2, "sketch"], y: [3, 1, 3, "sketch"], b: [2, 0, 2, null], m: [4, 0, 4, null], r: [2, 0, 3, null] },
      lanes: 2,
      currentLane: 0,
    },
    {
      name: "lanes follow the order of each branch's first version, not which branch was current",
      versions: history("a@main", "p<a@paint", "q<a@ink", "p2<p@paint"),
      branches: [
        { name: "main", tip: "a" },
        { name: "ink", tip: "q" },
        { name: "paint", tip: "p2" },
      ],
      current: "ink",
      expected: { a: [1, 0, 1, null], p: [2, 1, 2, "paint"], q: [2, 2, 2, "ink"], p2: [3, 1, 3, "paint"] },
      lanes: 3,
      currentLane: 2,
    },
    {
      name: "versions on the main chain stay on lane 0 whatever line they were saved on",
      versions: history("a@main", "b<a@feature", "c<b@feature"),
      branches: [
        { name: "main", tip: "c" },
        { name: "feature", tip: "c" },
      ],
      current: "feature",
      expected: { a: [1, 0, 1, null], b: [2, 0, 2, null], c: [3, 0, 3, null] },
      lanes: 1,
      currentLane: 0,
    },
    {
      name: "without a known main tip the chain starts at the current branch's tip",
      versions: history("a", "b<a", "c<b@sketch"),
      branches: [{ name: "sketch", tip: "c" }],
      current: "sketch",
      expected: { a: [1, 0, 1, null], b: [2, 0, 2, null], c: [3, 0, 3, null] },
      lanes: 1,
      currentLane: 0,
    },
  ];

  it.each(cases)("$name", ({ versions, branches, current, expected, lanes, currentLane }) => {
    const layout = layout_map(versions, branches, current);
    expect(cells(layout)).toEqual(expected);
    expect(layout.laneCount).toBe(lanes);
    expect(layout.currentLane).toBe(currentLane);
  });

  it("lists every branch at the version it points to and ignores tips that are not shown", () => {
    const layout = layout_map(history("a@main", "b<a@main"), [
      { name: "main", tip: "b" },
      { name: "copy", tip: "b" },
      { name: "elsewhere", tip: "zzz" },
      { name: "empty", tip: null },
    ], "main");
    expect([...layout.tips]).toEqual([["b", ["main", "copy"]]]);
  });

  it("lays an empty history out as one empty lane", () => {
    const layout = layout_map([], [{ name: "main", tip: null }], "main");
    expect(layout.places.size).toBe(0);
    expect(layout.laneCount).toBe(1);
  });

  it("colours the current lane with the accent and the others by lane number", () => {
    expect([0, 1, 2, 3].map((lane) => map_lane_colour(lane, 1))).toEqual([
      "var(--color-info-fg)",
      "var(--color-accent)",
      "var(--color-warning-fg)",
      "var(--color-info-fg)",
    ]);
  });
});

describe("the card for unsaved work", () => {
  const versions = history("a@main", "b<a@main", "x<a@sketch", "c<b@main");
  const branches = [
    { name: "main", tip: "c" },
    { name: "sketch", tip: "x" },
  ];

  it.each([
    { name: "stands right of the current lane's last card, numbered tip + 1", current: "main", tip: "c", dirty: true, expected: { lane: 0, col: 4, version: 4, tipId: "c" } },
    { name: "on another lane follows that lane's last card", current: "sketch", tip: "x", dirty: true, expected: { lane: 1, col: 3, version: 3, tipId: "x" } },
    { name: "is absent without unsaved work", current: "main", tip: "c", dirty: false, expected: null },
    { name: "is absent when the current tip is not on the map", current: "main", tip: "gone", dirty: true, expected: null },
    { name: "is absent when the line has no version", current: "main", tip: null, dirty: true, expected: null },
  ])("$name", ({ current, tip, dirty, expected }) => {
    const layout = layout_map(versions, branches, current);
    expect(preview_place(layout, tip, dirty)).toEqual(expected);
  });

  it("is joined to the tip by a dashed edge", () => {
    const layout = layout_map(versions, branches, "main");
    const preview = preview_place(layout, "c", true);
    const last = map_edges(versions, layout, preview).at(-1);
    expect(last).toMatchObject({ id: `c->${PREVIEW_ID}`, source: "c", target: PREVIEW_ID, dashed: true, fromLane: 0, toLane: 0 });
  });
});

describe("edges", () => {
  it("joins each placed parent to its child and skips parents that are not shown", () => {
    const versions = history("a@main", "x<a@sketch", "b<a@main", "m<b,x@main", "o<gone@main");
    const layout = layout_map(versions, [{ name: "main", tip: "m" }], "main");
    const edges = map_edges(versions, layout, null);
    expect(edges.map((e) => [e.id, e.fromLane, e.toLane]).sort()).toEqual([
      ["a->b", 0, 0],
      ["a->x", 0, 1],
      ["b->m", 0, 0],
      ["x->m", 1, 0],
    ]);
    for (const e of edges) expect(e.pathOptions).toMatchObject({ offset: MAP.edgeOffset, borderRadius: MAP.edgeRadius });
  });

  it.each([
    { name: "one column apart going down: clamped to the child's end", distance: 72, from: 0, to: 1, expected: 1 },
    { name: "one column apart going up: the parent's end", distance: 72, from: 1, to: 0, expected: 0 },
    { name: "ends overlapping: the middle", distance: -208, from: 0, to: 1, expected: 0.5 },
    { name: "exactly twice the offset: the middle", distance: 40, from: 0, to: 0, expected: 0.5 },
    { name: "going down bends near the parent", distance: 352, from: 0, to: 1, expected: 120 / 312 },
    { name: "going up bends near the child", distance: 352, from: 1, to: 0, expected: 1 - 120 / 312 },
    { name: "inside a lane counts as not going down", distance: 352, from: 2, to: 2, expected: 1 - 120 / 312 },
    { name: "a short way clamps at the far end", distance: 100, from: 0, to: 1, expected: 1 },
  ])("bend position: $name", ({ distance, from, to, expected }) => {
    expect(bend_position(distance, from, to)).toBeCloseTo(expected, 10);
  });

  it("measures the bend over the gap between the two cards", () => {
    // x in column 2 of lane 1 merges into m in column 4 of lane 0: 2 × 280 − 208 = 352 px apart.
    const versions = history("a@main", "b<a@main", "x<a@sketch", "c<b@main", "m<c,x@main");
    const layout = layout_map(versions, [{ name: "main", tip: "m" }], "main");
    const step = (id: string) => map_edges(versions, layout, null).find((e) => e.id === id)?.pathOptions.stepPosition;
    expect(step("a->x")).toBe(1);
    expect(step("x->m")).toBeCloseTo(1 - 120 / 312, 10);
  });
});

describe("the minimap's visible-area frame", () => {
  it("centres the union of the view and the cards and scales to the minimap", () => {
    const cards = cards_box([
      { col: 1, lane: 0 },
      { col: 3, lane: 1 },
    ]);
    expect(cards).toEqual({ x: 280, y: 0, width: 2 * 280 + 208, height: 340 + 280 });
    // The view shows canvas x 0..900, y 0..300 at zoom 1.
    const frame = minimap_frame({ x: 0, y: 0, zoom: 1 }, { width: 900, height: 300 }, cards);
    const s = Math.max(1048 / 180, 620 / 96);
    expect(frame.visible).toEqual({ x: 0, y: 0, width: 900, height: 300 });
    expect(frame.viewBox.width).toBeCloseTo(180 * s + 3 * s);
    expect(frame.viewBox.height).toBeCloseTo(96 * s + 3 * s);
    expect(frame.viewBox.x + frame.viewBox.width / 2).toBeCloseTo(1048 / 2);
    expect(frame.viewBox.y + frame.viewBox.height / 2).toBeCloseTo(620 / 2);
    expect(frame.strokeWidth).toBeCloseTo(3 * s);
    expect(frame.radius).toBeCloseTo(6 * s);
  });

  it("reads the visible rectangle from pan and zoom and keeps the corner within a small view", () => {
    const frame = minimap_frame({ x: -200, y: 100, zoom: 2 }, { width: 20, height: 400 }, { x: 0, y: 0, width: 5000, height: 300 });
    expect(frame.visible).toEqual({ x: 100, y: -50, width: 10, height: 200 });
    expect(frame.radius).toBe(5);
  });
});

describe("the minimap's blocks and controls", () => {
  it("draws every card as a block at its place, one path per lane", () => {
    const blocks = minimap_blocks([
      { col: 1, lane: 0 },
      { col: 2, lane: 1 },
      { col: 3, lane: 0 },
    ]);
    expect(blocks).toEqual([
      { lane: 0, d: "M280 0h208v280h-208zM840 0h208v280h-208z" },
      { lane: 1, d: "M560 340h208v280h-208z" },
    ]);
  });

  it("moves the view with the pointer and zooms about the middle of the view, within the range", () => {
    expect(minimap_drag({ x: 100, y: 50, zoom: 0.5 }, 10, -4, 20)).toEqual({ x: 0, y: 90, zoom: 0.5 });
    const canvas = { width: 800, height: 600 };
    const middle = (p: { x: number; y: number; zoom: number }) => [(400 - p.x) / p.zoom, (300 - p.y) / p.zoom];
    const start = { x: -1000, y: 200, zoom: 1 };
    for (const [deltaY, mode, zoom] of [
      [-500, 0, 2],
      [500, 0, 0.5],
      [-10, 1, 1.414],
      [5000, 0, 0.2],
      [-5000, 0, 2.5],
    ] as const) {
      const next = minimap_wheel(start, canvas, deltaY, mode);
      expect(next.zoom).toBeCloseTo(zoom, 3);
      expect(middle(next)[0]).toBeCloseTo(middle(start)[0]);
      expect(middle(next)[1]).toBeCloseTo(middle(start)[1]);
    }
  });
});

describe("the cards of a view", () => {
  // Cards at (col, lane): a and b in view, c just right of it, far away on lane 1; edges a→b, b→c,
  // and one from d, left of the view, to far, right of it, passing under it.
  const places: [string, { col: number; lane: number }][] = [
    ["a", { col: 1, lane: 0 }],
    ["b", { col: 2, lane: 0 }],
    ["c", { col: 5, lane: 0 }],
    ["d", { col: -6, lane: 1 }],
    ["far", { col: 40, lane: 1 }],
    ["alone", { col: 60, lane: 3 }],
  ];
  const edges = [
    { id: "a->b", source: "a", target: "b" },
    { id: "b->c", source: "b", target: "c" },
    { id: "d->far", source: "d", target: "far" },
    { id: "c->alone", source: "c", target: "alone" },
  ];
  // Canvas x 200..1300, y 0..700: a (280..488) and b (560..768) inside, c (1400) outside.
  const view = { x: 200, y: 0, width: 1100, height: 700 };

  it("holds the cards in view, the edges that cross it and the cards at both their ends", () => {
    const { cards, edges: shown } = view_contents(places, edges, view);
    expect([...shown].sort()).toEqual(["a->b", "b->c", "d->far"]);
    expect([...cards].sort()).toEqual(["a", "b", "c", "d", "far"]);
  });

  it("holds nothing for a view beside every card, and skips edges to cards it does not know", () => {
    expect(view_contents(places, [...edges, { id: "a->gone", source: "a", target: "gone" }], { x: 0, y: 5000, width: 100, height: 100 })).toEqual({
      cards: new Set(),
      edges: new Set(),
    });
    expect(view_contents(places, [{ id: "a->gone", source: "a", target: "gone" }], view).edges.size).toBe(0);
  });
});

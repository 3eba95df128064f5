import { describe, expect, it } from "vitest";
import type { LayerChange } from "./client";
import {
  css_blend,
  document_size,
  draw_document,
  draw_focus,
  draw_layer,
  highlight_for,
  merge_streamed_layers,
  safe_outline,
  top_first,
  type ArtDiff,
  type DiffLayer,
  type DrawItem,
} from "./diff_layers";

const picture = (name: string) =>
  `<image href="ptmimg://localhost/2f77/${name}.png" x="0" y="0" width="64" height="32" preserveAspectRatio="xMidYMid meet"/>`;

function layer(id: string, extra: Partial<DiffLayer> = {}): DiffLayer {
  return {
    id,
    topLevelId: id,
    name: id,
    opacity: 100,
    blendMode: "normal",
    blendOp: "normal",
    change: "unchanged",
    visible: true,
    layerType: "paintlayer",
    before: picture(`${id}-before`),
    after: picture(`${id}-after`),
    ...extra,
  };
}

function art(layers: DiffLayer[], extra: Partial<ArtDiff> = {}): ArtDiff {
  return { kind: "art", path: "story.kra", status: "M", width: 64, height: 32, layers, regions: [], ...extra };
}

/** The pictures an item tree draws, bottom first, as their file names. */
function names(items: DrawItem[]): string[] {
  return items.flatMap((i) => (i.picture ? [i.picture.href.split("/").pop()!.replace(".png", "")] : names(i.children ?? [])));
}

describe("merging streamed layers", () => {
  const fetched = [
    layer("paint", { change: "modified", changes: ["pixels"], before: null, after: null }),
    layer("faded", { change: "modified", changes: ["opacity"], opacity: 40, before: null, after: null, diffImage: picture("stray") }),
    layer("quiet", { before: null, after: null }),
  ];
  const streamed = new Map<string, LayerChange>([
    [
      "paint",
      layer("paint", {
        name: "old name",
        change: "modified",
        changes: ["pixels"],
        before: picture("p0"),
        after: picture("p1"),
        diffImage: picture("pmask"),
        diffOutline: "M0 0L1 1Z",
        regions: [{ x: 0, y: 0, w: 1, h: 1 }],
      }),
    ],
    ["faded", layer("faded", { before: picture("f0"), after: picture("f1"), afterThumb: picture("f1t"), diffImage: picture("fmask") })],
  ]);

  it("keeps the fetched record while nothing was streamed", () => {
    expect(merge_streamed_layers(fetched, null, false)).toBe(fetched);
  });

  it("takes the streamed record whole for a fresh stream", () => {
    const merged = merge_streamed_layers(fetched, streamed, false);
    expect(merged[0]).toBe(streamed.get("paint"));
    expect(merged[1]).toBe(streamed.get("faded"));
    expect(merged[2]).toBe(fetched[2]);
  });

  it("takes only pictures from a stale stream, the same picture both sides where no pixels changed", () => {
    const [paint, faded, quiet] = merge_streamed_layers(fetched, streamed, true);
    // Repainted: the fetched description, both streamed sides, the highlight kept.
    expect(paint.name).toBe("paint");
    expect([paint.before, paint.after]).toEqual([picture("p0"), picture("p1")]);
    expect(paint.diffImage).toBe(picture("pmask"));
    expect(paint.diffOutline).toBe("M0 0L1 1Z");
    expect(paint.regions).toHaveLength(1);
    // Only its opacity changed: the new picture on both sides, and no highlight at all.
    expect(faded.opacity).toBe(40);
    expect([faded.before, faded.after]).toEqual([picture("f1"), picture("f1")]);
    expect(faded.beforeThumb).toBe(picture("f1t"));
    expect(faded.diffImage).toBeUndefined();
    expect("regions" in faded).toBe(false);
    // Not streamed yet.
    expect(quiet).toBe(fetched[2]);
  });
});

describe("what a side draws", () => {
  it("runs the list bottom first and the layer rows top first", () => {
    const layers = [layer("bottom"), layer("middle"), layer("top")];
    expect(names(draw_document(layers, "after"))).toEqual(["bottom-after", "middle-after", "top-after"]);
    expect(top_first(layers).map((l) => l.id)).toEqual(["top", "middle", "bottom"]);
  });

  it("uses the earlier opacity, blend, visibility and parent on the before side", () => {
    const layers = [
      layer("a", { opacity: 40, blendMode: "multiply", prev: { opacity: 100, blendMode: "screen", visible: true } }),
      layer("b", { visible: true, prev: { opacity: 100, blendMode: "normal", visible: false } }),
    ];
    const before = draw_document(layers, "before");
    expect(names(before)).toEqual(["a-before"]);
    expect(before[0]).toMatchObject({ opacity: 1, blend: "screen" });
    const after = draw_document(layers, "after");
    expect(names(after)).toEqual(["a-after", "b-after"]);
    expect(after[0]).toMatchObject({ opacity: 0.4, blend: "multiply" });
  });

  it("maps blend modes to CSS", () => {
    const table: [string, string][] = [
      ["multiply", "multiply"],
      ["screen", "screen"],
      ["overlay", "overlay"],
      ["add", "plus-lighter"],
      ["normal", "normal"],
      ["color-dodge", "normal"],
      ["", "normal"],
    ];
    for (const [mode, css] of table) expect(css_blend(mode)).toBe(css);
  });

  it("leaves out a side that has no picture, such as the before side of an added layer", () => {
    const added = layer("new", { change: "added", before: null });
    expect(draw_layer(added, [added], "before")).toBeNull();
    expect(draw_focus(art([added]), [added], "new", "before")).toEqual([]);
  });
});

describe("group composition", () => {
  // Top first: group "g" holding "ink" (visible) and "sketch" (hidden), then "paper" at the top level.
  const withParents = [
    layer("paper"),
    layer("sketch", { topLevelId: "g", parentId: "g", visible: false }),
    layer("ink", { topLevelId: "g", parentId: "g", opacity: 50 }),
    layer("g", { layerType: "grouplayer", opacity: 80, blendMode: "multiply", before: null, after: null }),
  ];

  it("composes a group of its visible children, under the group's own opacity and blend", () => {
    const [item] = draw_focus(art(withParents), withParents, "g", "after");
    expect(item).toMatchObject({ opacity: 0.8, blend: "multiply" });
    expect(names([item])).toEqual(["ink-after"]);
    expect(item.children?.[0].opacity).toBe(0.5);
  });

  it("follows the earlier parent on the before side: a layer moved out of the group was in it then", () => {
    const layers = [
      layer("moved", { prev: { opacity: 100, blendMode: "normal", visible: true, parentId: "g" } }),
      ...withParents.slice(1),
    ];
    expect(names(draw_focus(art(layers), layers, "g", "before"))).toEqual(["moved-before", "ink-before"]);
    expect(names(draw_focus(art(layers), layers, "g", "after"))).toEqual(["ink-after"]);
  });

  it("composes nested groups, and survives groups that name each other as parents", () => {
    const nested = [
      layer("leaf", { topLevelId: "outer", parentId: "inner" }),
      layer("inner", { topLevelId: "outer", parentId: "outer", layerType: "grouplayer", after: null }),
      layer("outer", { layerType: "grouplayer", after: null }),
    ];
    expect(names(draw_focus(art(nested), nested, "outer", "after"))).toEqual(["leaf-after"]);
    const circle = [
      layer("x", { layerType: "grouplayer", parentId: "y", after: null }),
      layer("y", { layerType: "grouplayer", parentId: "x", after: null }),
      layer("z", { parentId: "x" }),
    ];
    expect(names(draw_focus(art(circle), circle, "x", "after"))).toEqual(["z-after"]);
  });

  it("falls back to the top-level ancestor in records without parent ids, groups left out", () => {
    const older = [
      layer("child", { topLevelId: "g" }),
      layer("subgroup", { topLevelId: "g", layerType: "grouplayer" }),
      layer("g", { layerType: "grouplayer", after: null }),
      layer("top"),
    ];
    expect(names(draw_focus(art(older), older, "g", "after"))).toEqual(["child-after"]);
  });

  it("rebuilds the document from its visible top-level layers when there is no composite", () => {
    // Each child drawn once, inside its group; the hidden child not at all.
    expect(names(draw_focus(art(withParents), withParents, "composite", "after"))).toEqual(["paper-after", "ink-after"]);
    // A focus that names no layer draws the same.
    expect(names(draw_focus(art(withParents), withParents, "gone", "after"))).toEqual(["paper-after", "ink-after"]);
    // With whole-document pictures, the composite is those alone.
    const whole = art(withParents, { beforeImage: picture("doc-before"), afterImage: picture("doc-after") });
    expect(names(draw_focus(whole, withParents, "composite", "before"))).toEqual(["doc-before"]);
  });

  it("uses thumbnails for a group's thumbnail, a child's picture where it has none", () => {
    const layers = [
      layer("a", { topLevelId: "g", parentId: "g", afterThumb: picture("a-thumb") }),
      layer("b", { topLevelId: "g", parentId: "g" }),
      layer("g", { layerType: "grouplayer", after: null }),
    ];
    expect(names([draw_layer(layers[2], layers, "after", true)!])).toEqual(["a-thumb", "b-after"]);
  });
});

describe("the highlight", () => {
  const painted = layer("paint", { diffImage: picture("mask"), diffOutline: "M0 0L1 0L1 1Z", regions: [{ x: 0.5, y: 0.5, w: 0.1, h: 0.1 }] });
  const record = art([painted], { diffImage: picture("doc-mask"), regions: [{ x: 0, y: 0, w: 1, h: 1 }] });

  it("is the focused layer's own, else the whole document's", () => {
    expect(highlight_for(record, [painted], "paint").mask?.href).toContain("/mask.png");
    expect(highlight_for(record, [painted], "paint").regions).toEqual([{ x: 0.5, y: 0.5, w: 0.1, h: 0.1 }]);
    expect(highlight_for(record, [painted], "composite").mask?.href).toContain("/doc-mask.png");
    expect(highlight_for(record, [painted], "composite").outline).toBeNull();
  });

  it("takes outline path data only, and regions only with finite numbers", () => {
    expect(safe_outline("M0.5 0.5L0.5 0.6Z m1e-3,2")).not.toBeNull();
    expect(safe_outline('M0 0"/><script>')).toBeNull();
    const odd = art([], { regions: [{ x: 0, y: 0, w: 1, h: 1 }, { x: "0", y: 0, w: 1, h: 1 }, null, { x: NaN, y: 0, w: 1, h: 1 }] as never });
    expect(highlight_for(odd, [], "composite").regions).toHaveLength(1);
  });
});

describe("the document's size", () => {
  it("is the record's, or a unit box where the record has none that can be drawn", () => {
    const table: [unknown, unknown, { width: number; height: number }][] = [
      [512, 256, { width: 512, height: 256 }],
      [0, -3, { width: 1, height: 1 }],
      ["512", NaN, { width: 1, height: 1 }],
    ];
    for (const [width, height, size] of table) expect(document_size(art([], { width, height } as never))).toEqual(size);
  });
});

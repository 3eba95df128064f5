import { describe, expect, it } from "vitest";
import { assign_history_lanes, branch_colours, graph_width, LANE_COLOURS, restore_links, version_numbers } from "./history_lanes";
import {
  blend_label,
  change_kind_names,
  describe_layer_change,
  file_kind,
  layer_summary,
  layer_type_label,
  status_word,
  type LayerRecord,
} from "./layer_labels";
import { format_duration, format_size, op_label, saved_percent, timings_by_version } from "./perf_format";

const layer = (over: Partial<LayerRecord>): LayerRecord => ({
  id: "l",
  name: "Tree",
  opacity: 100,
  blendMode: "normal",
  blendOp: "svg:src-over",
  change: "modified",
  ...over,
});

describe("describe_layer_change and layer_summary", () => {
  const group = layer({ id: "g", name: "Forest", layerType: "grouplayer" });
  const cases: { name: string; l: LayerRecord; short: string[]; full: string[]; text: string; title: string }[] = [
    { name: "repainted", l: layer({ changes: ["pixels"] }), short: ["Repainted"], full: ["Repainted"], text: "Repainted", title: "Repainted" },
    {
      name: "hidden and repainted",
      l: layer({ changes: ["pixels", "visibility"], visible: false, prev: { visible: true } }),
      short: ["Repainted", "Hidden"],
      full: ["Repainted", "Shown → Hidden"],
      text: "Repainted · Hidden",
      title: "Repainted, Shown → Hidden",
    },
    {
      name: "three kinds",
      l: layer({ changes: ["pixels", "visibility", "opacity"], visible: true, opacity: 40, prev: { visible: false, opacity: 100 } }),
      short: ["Repainted", "Shown", "Opacity 40%"],
      full: ["Repainted", "Hidden → Shown", "Opacity 100% → 40%"],
      text: "Repainted · +2",
      title: "Repainted, Hidden → Shown, Opacity 100% → 40%",
    },
    {
      name: "two long kinds",
      l: layer({ changes: ["pixels", "opacity"], opacity: 40, prev: { opacity: 100 } }),
      short: ["Repainted", "Opacity 40%"],
      full: ["Repainted", "Opacity 100% → 40%"],
      text: "Repainted · +1",
      title: "Repainted, Opacity 100% → 40%",
    },
    {
      name: "opacity without an earlier value",
      l: layer({ changes: ["opacity"], opacity: 40 }),
      short: ["Opacity 40%"],
      full: ["Opacity ?% → 40%"],
      text: "Opacity 40%",
      title: "Opacity ?% → 40%",
    },
    {
      name: "moved into a group",
      l: layer({ changes: ["moved"], parentId: "g", prev: {} }),
      short: ["Moved"],
      full: ["Moved into Forest"],
      text: "Moved",
      title: "Moved into Forest",
    },
    {
      name: "moved into an unknown group",
      l: layer({ changes: ["moved"], parentId: "x", prev: {} }),
      short: ["Moved"],
      full: ["Moved into a group"],
      text: "Moved",
      title: "Moved into a group",
    },
    {
      name: "moved out of a group",
      l: layer({ changes: ["moved"], prev: { parentId: "g", parentName: "Forest" } }),
      short: ["Moved"],
      full: ["Moved out of Forest"],
      text: "Moved",
      title: "Moved out of Forest",
    },
    {
      name: "moved out of a nameless group",
      l: layer({ changes: ["moved"], prev: { parentId: "g" } }),
      short: ["Moved"],
      full: ["Moved out of its group"],
      text: "Moved",
      title: "Moved out of its group",
    },
    {
      name: "reordered in the same parent",
      l: layer({ changes: ["moved"], parentId: "g", prev: { parentId: "g" } }),
      short: ["Reordered"],
      full: ["Moved up or down the stack"],
      text: "Reordered",
      title: "Moved up or down the stack",
    },
    {
      name: "reordered without prev",
      l: layer({ changes: ["moved"] }),
      short: ["Reordered"],
      full: ["Moved up or down the stack"],
      text: "Reordered",
      title: "Moved up or down the stack",
    },
    {
      name: "blend and rename",
      l: layer({ changes: ["blend", "renamed"], blendOp: "svg:color-dodge", prev: { blendOp: "svg:src-over", name: "Old" } }),
      short: ["Color dodge", "Renamed"],
      full: ["Blend Src over → Color dodge", "Renamed from Old"],
      text: "Color dodge · Renamed",
      title: "Blend Src over → Color dodge, Renamed from Old",
    },
    { name: "no changes", l: layer({ change: "added" }), short: [], full: [], text: "", title: "" },
  ];
  it.each(cases)("$name", ({ l, short, full, text, title }) => {
    const all = [group, l];
    const d = describe_layer_change(l, all);
    expect(d.map((x) => x.short)).toEqual(short);
    expect(d.map((x) => x.full)).toEqual(full);
    expect(layer_summary(l, all)).toEqual({ text, title });
  });

  it("names kinds one by one", () => {
    const l = layer({ changes: ["pixels", "visibility", "moved", "opacity", "blend", "renamed"], prev: { name: "Old" } });
    expect(change_kind_names(l, [l])).toEqual(["Repainted", "Visibility", "Moved up or down the stack", "Opacity", "Blend", "Renamed from Old"]);
  });
});

describe("labels", () => {
  it.each([
    ["paintlayer", "Paint"],
    ["grouplayer", "Group"],
    ["adjustmentlayer", "Filter"],
    ["shapelayer", "Vector"],
    ["selectionmask", "Mask"],
    ["foo_layer", "Foo"],
    ["fancy-thing__layer", "Fancy Thing"],
    [undefined, "Layer"],
  ])("layer type %s reads %s", (type, label) => expect(layer_type_label(type)).toBe(label));

  it.each([
    ["svg:color-dodge", "Color dodge"],
    ["", "Normal"],
    [undefined, "Normal"],
    ["linear__burn", "Linear burn"],
  ])("blend %s reads %s", (text, label) => expect(blend_label(text)).toBe(label));

  it.each([
    ["a/b.KRA", "Artwork"],
    ["p.gpl", "Palette"],
    ["r.JPEG", "Reference"],
    ["x.webp", "Reference"],
    ["notes.txt", "Settings"],
    ["noext", "Settings"],
  ])("file %s is %s", (path, kind) => expect(file_kind(path)).toBe(kind));

  it("status words", () => expect(["M", "A", "D", "R", "C", "U"].map(status_word)).toEqual(["Updated", "Added", "Deleted", "Renamed", "Needs review", "New"]));
});

describe("assign_history_lanes", () => {
  const c = (id: string, ...parents: string[]) => ({ id, parents });
  it("keeps a straight history in one 38 px lane", () => {
    const { rows, laneCount } = assign_history_lanes([c("c3", "c2"), c("c2", "c1"), c("c1")]);
    expect(laneCount).toBe(1);
    expect(graph_width(laneCount)).toBe(38);
    expect(rows.map((r) => r.nodeLane)).toEqual([0, 0, 0]);
    expect(rows.map((r) => r.color)).toEqual([LANE_COLOURS[0], LANE_COLOURS[0], LANE_COLOURS[0]]);
    expect(rows[0].segments).toEqual([{ fromLane: 0, fromY: 50, toLane: 0, toY: 100, color: LANE_COLOURS[0] }]);
    expect(rows[1].segments.map((s) => [s.fromY, s.toY])).toEqual([[0, 50], [50, 100]]);
    expect(rows[2].segments).toEqual([{ fromLane: 0, fromY: 0, toLane: 0, toY: 50, color: LANE_COLOURS[0] }]);
    expect(graph_width(0)).toBe(38);
  });

  it("gives a merge's second parent its own lane until it is met", () => {
    // m merges b (side line) into a; both come from root.
    const { rows, laneCount } = assign_history_lanes([c("m", "a", "b"), c("a", "root"), c("b", "root"), c("root")]);
    expect(laneCount).toBe(2);
    expect(graph_width(laneCount)).toBe(54);
    expect(rows[0].merge).toBe(true);
    expect(rows[0].segments).toEqual([
      { fromLane: 0, fromY: 50, toLane: 0, toY: 100, color: LANE_COLOURS[0] },
      { fromLane: 0, fromY: 50, toLane: 1, toY: 100, color: LANE_COLOURS[1] },
    ]);
    expect(rows.map((r) => r.nodeLane)).toEqual([0, 0, 1, 0]);
    expect(rows[2].color).toBe(LANE_COLOURS[1]);
    // a's line passes b's row straight; b's lane bends into root, which then ends both lanes.
    expect(rows[2].segments).toContainEqual({ fromLane: 0, fromY: 0, toLane: 0, toY: 100, color: LANE_COLOURS[0] });
    expect(rows[3].segments).toEqual([
      { fromLane: 0, fromY: 0, toLane: 0, toY: 50, color: LANE_COLOURS[0] },
      { fromLane: 1, fromY: 0, toLane: 0, toY: 50, color: LANE_COLOURS[1] },
    ]);
  });

  it("opens new lanes for tips of other lines and reuses freed slots", () => {
    // Two branch tips listed before their common parent, then a third after the first closes.
    const { rows, laneCount } = assign_history_lanes([c("x2", "x1"), c("y1", "x1"), c("x1", "r"), c("z1", "r"), c("r")]);
    expect(rows.map((r) => r.nodeLane)).toEqual([0, 1, 0, 1, 0]);
    expect(rows.map((r) => r.merge)).toEqual([false, false, false, false, false]);
    expect(laneCount).toBe(2);
    expect(rows[2].segments.slice(0, 2)).toEqual([
      { fromLane: 0, fromY: 0, toLane: 0, toY: 50, color: LANE_COLOURS[0] },
      { fromLane: 1, fromY: 0, toLane: 0, toY: 50, color: LANE_COLOURS[1] },
    ]);
  });

  it("cycles four lane colours", () => {
    const tips = ["a", "b", "c", "d", "e"].map((id) => c(id, "root"));
    const { rows, laneCount } = assign_history_lanes([...tips, c("root")]);
    expect(laneCount).toBe(5);
    expect(rows.slice(0, 5).map((r) => r.color)).toEqual([...LANE_COLOURS, LANE_COLOURS[0]]);
    expect(graph_width(laneCount)).toBe(22 + 16 * 5);
  });

  it("numbers, branch colours and restore links", () => {
    const list = [
      { id: "c3", parents: ["c2"], restoredFrom: "c1", branch: "idea" },
      { id: "c2", parents: ["c1"], restoredFrom: "gone", branch: "main" },
      { id: "c1", parents: [], branch: "other" },
    ];
    expect([...version_numbers(list)]).toEqual([["c3", 3], ["c2", 2], ["c1", 1]]);
    // A merge takes 1 + its larger parent; parallel versions share a number, unlike list positions.
    const merged = [
      { id: "m", parents: ["b", "x"] },
      { id: "x", parents: ["a"] },
      { id: "b", parents: ["a"] },
      { id: "a", parents: [] },
    ];
    expect([...version_numbers(merged)]).toEqual([["m", 3], ["x", 2], ["b", 2], ["a", 1]]);
    expect(restore_links(list)).toEqual([[0, 2]]);
    expect([...branch_colours(list, "main")]).toEqual([
      ["main", LANE_COLOURS[0]],
      ["idea", LANE_COLOURS[1]],
      ["other", LANE_COLOURS[2]],
    ]);
  });
});

describe("performance formats", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1024 * 1024 * 5.25, "5.3 MB"],
    [1024 ** 4 * 2048, "2048.0 TB"],
  ])("size %d is %s", (bytes, text) => expect(format_size(bytes)).toBe(text));

  it.each([
    [0.4, "0ms"],
    [999.4, "999ms"],
    [999.6, "1000ms"],
    [1000, "1.0s"],
    [12345, "12.3s"],
  ])("duration %d is %s", (ms, text) => expect(format_duration(ms)).toBe(text));

  it.each([
    [10, 1000, 99],
    [999, 1000, 1],
    [0, 1000, 100],
    [1000, 1000, 0],
    [2000, 1000, 0],
    [5, 0, 0],
    [500, 1000, 50],
  ])("stored %d of %d saves %d%%", (stored, full, percent) => expect(saved_percent(stored, full)).toBe(percent));

  it("op labels in both vocabularies", () => {
    expect(["commit", "create", "rollback", "stash"].map((o) => op_label(o, true))).toEqual(["Save", "New line", "Restore", "stash"]);
    expect(["commit", "rollback"].map((o) => op_label(o, false))).toEqual(["Commit", "Rollback"]);
  });

  it("timings by version: later samples replace, merges fill only a missing save time", () => {
    const t = timings_by_version([
      { op: "commit", ms: 10, ts: 1, commitId: "a" },
      { op: "diff", ms: 5, ts: 2, commitId: "a" },
      { op: "diff", ms: 7, ts: 3, commitId: "a" },
      { op: "merge", ms: 99, ts: 4, commitId: "a" },
      { op: "merge", ms: 30, ts: 5, commitId: "m" },
      { op: "diff", ms: 1, ts: 6 },
    ]);
    expect(t.get("a")).toEqual({ saveMs: 10, compareMs: 7 });
    expect(t.get("m")).toEqual({ saveMs: 30 });
  });
});

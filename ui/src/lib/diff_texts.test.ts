import { describe, expect, it } from "vitest";
import { change_note, file_sentence, layer_row_detail, read_swatches, swatch_tooltip } from "./diff_texts";
import type { LayerRecord } from "./layer_labels";

const layer = (extra: Partial<LayerRecord>): LayerRecord => ({
  id: "l",
  name: "Ink",
  opacity: 100,
  blendMode: "normal",
  blendOp: "normal",
  change: "modified",
  visible: true,
  ...extra,
});

describe("the one line about a file that is not an artwork", () => {
  it("names the kind, what happened and how many entries", () => {
    const lines = (adds: number, dels: number) => [...Array(adds).fill({ kind: "add" }), ...Array(dels).fill({ kind: "del" }), { kind: "ctx" }];
    const table: [string, string, unknown, string][] = [
      ["swatches/warm.gpl", "A", lines(3, 1), "Palette created — 3 entries added, 1 entry removed."],
      ["refs/face.PNG", "D", [], "Reference removed."],
      ["brushes.conf", "M", lines(0, 2), "Settings updated — 2 entries removed."],
      ["art/old.kra", "R", lines(1, 0), "Artwork updated — 1 entry added."],
      ["notes", "M", "not a list", "Settings updated."],
    ];
    for (const [path, status, given, sentence] of table) expect(file_sentence(path, status, given)).toBe(sentence);
  });
});

describe("the note under the picture", () => {
  it("lists the changes other than paint", () => {
    const table: [Partial<LayerRecord>, string | null][] = [
      [{ changes: ["opacity"], opacity: 40, prev: { opacity: 100 } }, "No pixels changed. Opacity 100% → 40%"],
      [{ changes: ["pixels", "renamed"], prev: { name: "Lines" } }, "Also: Renamed from Lines"],
      [{ changes: ["pixels"] }, null],
      [{}, null],
      [{ changes: ["visibility", "blend"], visible: false, blendOp: "multiply", prev: { visible: true, blendOp: "normal" } }, "No pixels changed. Shown → Hidden · Blend Normal → Multiply"],
    ];
    for (const [extra, note] of table) expect(change_note(layer(extra), [])).toBe(note);
    expect(change_note(null, [])).toBeNull();
  });
});

describe("a layer row's second line", () => {
  it("is the change summary, marked when the layer is hidden, else its attributes in monospace", () => {
    expect(layer_row_detail(layer({ changes: ["pixels"] }), [])).toEqual({ text: "Repainted", title: "Repainted", mono: false });
    expect(layer_row_detail(layer({ changes: ["pixels"], visible: false }), []).text).toBe("Repainted (hidden)");
    expect(layer_row_detail(layer({ changes: ["visibility"], visible: false, prev: { visible: true } }), []).text).toBe("Hidden");
    expect(layer_row_detail(layer({ change: "unchanged", opacity: 55, blendOp: "svg:color-dodge" }), [])).toEqual({
      text: "55% · Color dodge",
      title: "",
      mono: true,
    });
    expect(layer_row_detail(layer({ change: "unchanged", visible: false, blendOp: "", blendMode: "add" }), []).text).toBe("Hidden · 100% · Add");
  });
});

describe("palette swatches", () => {
  it("keeps only plain colours and says before → after for a changed one", () => {
    const [changed, hostile, added] = read_swatches([
      { name: "Sky", before: "#112233", after: "#445566", change: "modified" },
      { name: "<b>x</b>", before: "red;background:url(http://x)", after: null, change: "removed" },
      { name: "New", before: null, after: "#ABCDEF", change: "added" },
    ]);
    expect(swatch_tooltip(changed)).toBe("Sky: #112233 → #445566");
    expect(hostile.before).toBeNull();
    expect(swatch_tooltip(hostile)).toBe("<b>x</b>: #888888");
    expect(swatch_tooltip(added)).toBe("New: #ABCDEF");
  });
});

import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { App } from "../shell/App";
import { match_artworks } from "../shell/TitleBar";
import { clear_diff_caches } from "../lib/client";
import type { LayerRecord } from "../lib/layer_labels";
import { STORAGE_KEYS } from "../lib/storage";
import { install_bridge } from "../test/fake_bridge";
import { changed_layer_rows } from "./changes/change_rows";
import { composite_detail_rows, layer_detail_rows } from "./inspector/Inspector";
import { conflict_paths, stash_caption, stash_title } from "./side/stash_text";

const L = (over: Partial<LayerRecord>): LayerRecord => ({
  id: "x",
  name: "x",
  opacity: 100,
  blendMode: "normal",
  blendOp: "svg:src-over",
  change: "unchanged",
  ...over,
});

// The saved scene edited: "Cloud" deleted, "Hill" moved to the top, "Sun" new, "Tree" repainted.
// Layers bottom first, removed ones first.
const SCENE: LayerRecord[] = [
  L({ id: "cloud", name: "Cloud", change: "removed", layerType: "paintlayer" }),
  L({ id: "bg", name: "Background", layerType: "paintlayer" }),
  L({ id: "tree", name: "Tree", change: "modified", changes: ["pixels"], layerType: "paintlayer" }),
  L({ id: "sky", name: "Sky", layerType: "paintlayer" }),
  L({ id: "sun", name: "Sun", change: "added", layerType: "paintlayer" }),
  L({ id: "hill", name: "Hill", change: "modified", changes: ["moved"], layerType: "paintlayer", prev: {} }),
];
const art = (layers: LayerRecord[], status = "M") => ({ kind: "art", path: "scene.kra", status, width: 320, height: 240, layers, regions: [] });

describe("changed layer rows", () => {
  it("one row per changed top-level layer, top of the stack first, order-only moves marked", () => {
    const rows = changed_layer_rows([art(SCENE)]);
    expect(rows.map((r) => [r.id, r.change, r.orderOnly, r.summary.text])).toEqual([
      ["hill", "modified", true, "Reordered"],
      ["sun", "added", false, ""],
      ["tree", "modified", false, "Repainted"],
      ["cloud", "removed", false, ""],
    ]);
  });

  it("a change inside a group is one row for the group; a group changed only inside counts as modified", () => {
    const rows = changed_layer_rows([
      art([
        L({ id: "leaf", name: "Leaf", topLevelId: "g", parentId: "g", change: "modified", changes: ["pixels"] }),
        L({ id: "g", name: "Forest", topLevelId: "g", layerType: "grouplayer" }),
        L({ id: "solo", name: "Solo", topLevelId: "solo", change: "modified", changes: ["moved"], prev: {} }),
      ]),
      { kind: "palette", path: "scene.kra::p.gpl", status: "M" },
    ]);
    expect(rows.map((r) => [r.id, r.name, r.change, r.nested, r.orderOnly])).toEqual([
      ["solo", "Solo", "modified", 0, true],
      ["g", "Forest", "modified", 1, false],
    ]);
  });

  it("a nested layer whose group the records lack makes a row of its own name", () => {
    const rows = changed_layer_rows([art([L({ id: "leaf", name: "Leaf", topLevelId: "lost", change: "added" })])]);
    expect(rows.map((r) => [r.id, r.name, r.nested])).toEqual([["lost", "Leaf", 1]]);
  });
});

describe("set-aside texts and conflict paths", () => {
  const now = Date.parse("2026-01-10T12:00:00Z");
  it.each([
    [{ label: "Moon sketch", changes: [] }, "Moon sketch"],
    [{ label: "   ", changes: [] }, "Empty"],
    [{ label: "", changes: [{ path: "art/a.kra", status: "M" }] }, "a.kra"],
    [{ label: "", changes: [{ path: "a.kra", status: "M" }, { path: "x/b.gpl", status: "A" }] }, "a.kra, b.gpl"],
    [{ label: "", changes: ["a", "b", "c"].map((p) => ({ path: `d/${p}.kra`, status: "M" })) }, "a.kra, b.kra +1"],
  ])("%j is titled %s", (entry, title) => expect(stash_title(entry)).toBe(title));

  it("captions", () => {
    const one = { changes: [{ path: "a", status: "M" }], branch: "main", timestamp: "2026-01-10T11:55:00Z" };
    expect(stash_caption(one, now)).toBe("1 file · on main · 5m ago");
    expect(stash_caption({ ...one, changes: [] }, now)).toMatch(/^0 files · on main · /);
  });

  it.each([
    ["stash conflict: a.kra, b.kra changed since you set this aside — save or discard first", "a.kra, b.kra"],
    ["stash conflict:   scene.kra  changed since you set this aside — save or discard first", "scene.kra"],
  ])("%s names %s", (message, paths) => expect(conflict_paths(message)).toBe(paths));
});

describe("inspector details", () => {
  it("marks what changed with the earlier value; an added layer has none", () => {
    const faded = L({ id: "t", name: "Tree", change: "modified", changes: ["opacity"], opacity: 50, prev: { name: "Tree", opacity: 100, visible: true, blendOp: "svg:src-over" }, visible: true, layerType: "paintlayer", bounds: { x: 1, y: 2, w: 30, h: 40 } });
    expect(layer_detail_rows(faded, [faded])).toEqual([
      { label: "Name", value: "Tree" },
      { label: "Type", value: "Paint" },
      { label: "Visible", value: "Visible" },
      { label: "Opacity", value: "50%", before: "100%" },
      { label: "Blend", value: "Src over" },
      { label: "Change", value: "Opacity" },
      { label: "Bounds", value: "30 × 40 at (1, 2)" },
    ]);
    const added = L({ id: "s", name: "Sun", change: "added" });
    expect(layer_detail_rows(added, [added]).filter((r) => r.before !== undefined)).toEqual([]);
    expect(layer_detail_rows(added, [added]).find((r) => r.label === "Change")?.value).toBe("Added");
  });

  it("composite rows; no resolution, no Res row", () => {
    const rows = composite_detail_rows({ ...art(SCENE), dpi: 299.6, colorModel: "RGBA", colorProfile: "sRGB" });
    expect(rows.map((r) => `${r.label}=${r.value}`)).toEqual(["Size=320 × 240", "Res=300 DPI", "Color=RGBA · sRGB", "Layers=6", "Changed=4", "Status=Updated"]);
    expect(composite_detail_rows(art(SCENE)).map((r) => r.label)).toEqual(["Size", "Layers", "Changed", "Status"]);
  });
});

it("artwork search: trimmed, any case, name or folder", () => {
  const list = [
    { id: "1", name: "Portrait", path: "/art/faces/portrait.kra" },
    { id: "2", name: "Forest", path: "/art/trees/forest.kra" },
  ];
  expect(match_artworks(list, "  PORT ").map((a) => a.id)).toEqual(["1"]);
  expect(match_artworks(list, "Trees").map((a) => a.id)).toEqual(["2"]);
  expect(match_artworks(list, "   ").map((a) => a.id)).toEqual(["1", "2"]);
});

describe("the changes panel against the command layer", () => {
  beforeEach(() => {
    clear_diff_caches();
    window.localStorage.setItem(STORAGE_KEYS.repositories, JSON.stringify([{ id: "/w/scene.kra", name: "scene", path: "/w/scene.kra" }]));
    window.localStorage.setItem(STORAGE_KEYS.authorName, "Ada");
    window.localStorage.setItem(STORAGE_KEYS.onboardingCompleted, "true");
    window.localStorage.setItem(STORAGE_KEYS.tourCompleted, "true");
  });
  afterEach(() => window.localStorage.clear());

  const COMMIT = { id: "c1", hash: "c1ffffffff", message: "one", author: "Ada", timestamp: "2026-01-01T00:00:00Z", parents: [], files: [] };

  function scene(status: string, diff: (() => unknown) | null) {
    return install_bridge((command) => {
      switch (command) {
        case "list_commits":
          return [COMMIT];
        case "list_branches":
          return [{ name: "main", tip: "c1", current: true }];
        case "scan_repository":
          return [{ change: { path: "scene.kra", status }, staged: false }];
        case "working_diff":
          if (!diff) throw "Command working_diff not found";
          return diff();
        case "commit_snapshot":
          return { ...COMMIT, id: "c2" };
        default:
          return [];
      }
    });
  }

  async function open_changes() {
    render(<App />);
    await act(async () => {});
    fireEvent.click(screen.getByRole("button", { name: "Changes" }));
    await act(async () => {});
  }

  it("saves only the chosen layers: the order-only row always goes along, the message trimmed", async () => {
    const fake = scene("M", () => [art(SCENE)]);
    await open_changes();
    expect(screen.getByLabelText("Hill moved; layer order is always saved")).toHaveProperty("disabled", true);
    fireEvent.click(screen.getByLabelText("Include Sun in this version"));
    expect(screen.getByText("The layers you leave out stay unsaved, ready for a later version. Canvas size, layer order and document settings are always included.")).toBeTruthy();
    expect(screen.getByText("3/4")).toBeTruthy();
    fireEvent.change(screen.getByPlaceholderText("Describe this version…"), { target: { value: "  sky work \n" } });
    const button = screen.getByRole("button", { name: "Save 3 of 4 layers" });
    await act(async () => {
      fireEvent.click(button);
    });
    const sent = fake.calls.find((c) => c.command === "commit_snapshot")!.args;
    expect(sent).toEqual({ path: "/w/scene.kra", message: "sky work", author: "Ada", paths: null, layers: ["hill", "tree", "cloud"] });
    expect((screen.getByPlaceholderText("Describe this version…") as HTMLTextAreaElement).value).toBe("");
    // The refresh after the save empties the excluded set.
    expect(screen.getByRole("button", { name: "Save this version" })).toBeTruthy();
  });

  it("choose none and all; nothing chosen disables saving", async () => {
    scene("M", () => [art(SCENE)]);
    await open_changes();
    fireEvent.change(screen.getByPlaceholderText("Describe this version…"), { target: { value: "x" } });
    fireEvent.click(screen.getByRole("button", { name: "Choose none" }));
    // The order-only row stays chosen, so the save is partial but not empty.
    expect(screen.getByRole("button", { name: "Save 1 of 4 layers" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Choose all" }));
    expect(screen.getByRole("button", { name: "Save this version" })).toBeTruthy();
    for (const name of ["Sun", "Tree"]) fireEvent.click(screen.getByLabelText(`Include ${name} in this version`));
    fireEvent.click(screen.getByLabelText("Include Cloud in this version"));
    expect(screen.getByRole("button", { name: "Save 1 of 4 layers" })).toBeTruthy();
  });

  it("with nothing chosen the button asks for a layer and stays disabled", async () => {
    scene("M", () => [art(SCENE.slice(0, 5))]);
    await open_changes();
    fireEvent.change(screen.getByPlaceholderText("Describe this version…"), { target: { value: "x" } });
    fireEvent.click(screen.getByRole("button", { name: "Choose none" }));
    expect(screen.getByRole("button", { name: "Choose at least one layer" })).toHaveProperty("disabled", true);
  });

  it.each([
    ["M", null, "Changed outside the layer stack (canvas size, animation, or document settings)."],
    ["U", null, "First version — the whole artwork will be saved."],
    // A first version's layers are all new: they are saved together, never offered one by one.
    ["U", () => [art(SCENE)], "First version — the whole artwork will be saved."],
  ])("without layer rows (status %s) it says what it can and saves the whole artwork", async (status, records, sentence) => {
    const fake = scene(status, records);
    await open_changes();
    expect(screen.getByText(sentence)).toBeTruthy();
    fireEvent.change(screen.getByPlaceholderText("Describe this version…"), { target: { value: "all" } });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Save this version" }));
    });
    expect(fake.calls.find((c) => c.command === "commit_snapshot")!.args.layers).toBeNull();
  });

  it("a refused save keeps the message and shows the reason", async () => {
    const fake = scene("M", () => [art(SCENE)]);
    const invoke = fake.bridge.invoke;
    fake.bridge.invoke = async (command, args) => {
      if (command === "commit_snapshot") throw "nothing to commit";
      return invoke(command, args);
    };
    await open_changes();
    fireEvent.change(screen.getByPlaceholderText("Describe this version…"), { target: { value: "keep me" } });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Save this version" }));
    });
    expect(screen.getByText("nothing to commit")).toBeTruthy();
    expect((screen.getByPlaceholderText("Describe this version…") as HTMLTextAreaElement).value).toBe("keep me");
  });

  it("a failed bring-back that is no conflict is shown where the artist is", async () => {
    const fake = scene("M", null);
    const invoke = fake.bridge.invoke;
    fake.bridge.invoke = async (command, args) => {
      if (command === "list_stashes") return [{ id: "s1", label: "", author: "Ada", timestamp: "2026-01-01T00:00:00Z", branch: "main", changes: [] }];
      if (command === "pop_stash") throw "couldn't merge set-aside work: layer missing";
      return invoke(command, args);
    };
    await open_changes();
    fireEvent.click(screen.getByRole("button", { name: "Panel options" }));
    const item = screen.getByRole("menuitem", { name: /Bring back latest/ });
    expect(within(item).getByText("1 set aside")).toBeTruthy();
    await act(async () => {
      fireEvent.click(item);
    });
    expect(screen.getByRole("status").textContent).toContain("couldn't merge set-aside work: layer missing");
  });
});

/** One tracked artwork "/w/a.kra" with the legacy views on, for each test of the block. */
function with_legacy_artwork() {
  beforeEach(() => {
    window.localStorage.setItem(STORAGE_KEYS.repositories, JSON.stringify([{ id: "/w/a.kra", name: "a", path: "/w/a.kra" }]));
    window.localStorage.setItem(STORAGE_KEYS.legacyHistory, "true");
    window.localStorage.setItem(STORAGE_KEYS.onboardingCompleted, "true");
    window.localStorage.setItem(STORAGE_KEYS.tourCompleted, "true");
  });
  afterEach(() => window.localStorage.clear());
}

describe("version-line actions", () => {
  with_legacy_artwork();

  it("a second refusal after setting work aside asks again instead of looping; other failures show as the error line", async () => {
    let refusal = "unsaved changes: a.kra";
    const fake = install_bridge((command) => {
      if (command === "list_branches")
        return [
          { name: "main", tip: "c1", current: true },
          { name: "idea", tip: "c1", current: false },
        ];
      if (command === "switch_branch") throw refusal;
      return [];
    });
    render(<App />);
    await act(async () => {});
    fireEvent.click(screen.getByRole("button", { name: "History" }));
    const pick = async (name: string) => {
      fireEvent.click(screen.getByRole("button", { name: "Choose which version line to view" }));
      await act(async () => {
        fireEvent.click(screen.getByRole("menuitem", { name }));
      });
    };
    await pick("idea");
    fireEvent.click(within(screen.getByRole("dialog", { name: "Unsaved changes" })).getByRole("button", { name: "Set it aside" }));
    await act(async () => {
      fireEvent.click(within(screen.getByRole("dialog", { name: "Set your work aside" })).getByRole("button", { name: "Set aside" }));
    });
    await act(async () => {});
    expect(fake.commands().filter((c) => c === "switch_branch" || c === "create_stash")).toEqual(["switch_branch", "create_stash", "switch_branch"]);
    expect(screen.getByRole("dialog", { name: "Unsaved changes" })).toBeTruthy();

    refusal = "no such branch: idea";
    fireEvent.click(within(screen.getByRole("dialog", { name: "Unsaved changes" })).getByRole("button", { name: "Go to Changes" }));
    await act(async () => {});
    fireEvent.click(screen.getByRole("button", { name: "History" }));
    await pick("idea");
    expect(screen.getByText("no such branch: idea")).toBeTruthy();
  });
});

describe("the legacy Branches view", () => {
  with_legacy_artwork();

  it("offers merging every other line, removing any but main, and asks before merging", async () => {
    const fake = install_bridge((command) => {
      if (command === "list_branches")
        return [
          { name: "main", tip: "c1", current: false },
          { name: "idea", tip: "c2", current: true },
          { name: "empty", tip: null, current: false },
        ];
      return [];
    });
    render(<App />);
    await act(async () => {});
    fireEvent.click(screen.getByRole("button", { name: "Branches" }));
    expect(screen.getAllByRole("button", { name: "Remove this version line" })).toHaveLength(1);
    expect(screen.getByRole("button", { name: "Bring empty into idea" })).toHaveProperty("disabled", true);
    fireEvent.click(screen.getByRole("button", { name: "Bring main into idea" }));
    const dialog = screen.getByRole("dialog", { name: "Bring main into idea?" });
    await act(async () => {
      fireEvent.click(within(dialog).getByRole("button", { name: "Bring it in" }));
    });
    expect(fake.calls.find((c) => c.command === "merge_branch")?.args).toMatchObject({ path: "/w/a.kra", source: "main" });
  });
});

describe("the performance view", () => {
  beforeEach(() => {
    window.localStorage.setItem(STORAGE_KEYS.repositories, JSON.stringify([{ id: "/w/a.kra", name: "a", path: "/w/a.kra" }]));
    window.localStorage.setItem(STORAGE_KEYS.onboardingCompleted, "true");
    window.localStorage.setItem(STORAGE_KEYS.tourCompleted, "true");
  });
  afterEach(() => window.localStorage.clear());

  it("numbers each version's card as the map does, by its place on its line, not by when it was saved", async () => {
    // main: v1, v2, v3; the line "idea" starts at v1 and was saved between v2 and v3.
    const commit = (id: string, parents: string[]) => ({ id, hash: `${id}ffffffff`, message: id, author: "Ada", timestamp: "2026-01-01T00:00:00Z", parents, files: [] });
    const history = [commit("m1", []), commit("m2", ["m1"]), commit("i2", ["m1"]), commit("m3", ["m2"])];
    const row = (id: string, version: number) => ({ version, commitId: id, message: id, fileCount: 1, originalBytes: 0, storedBytes: 0 });
    install_bridge((command) => {
      if (command === "list_commits") return history;
      if (command === "list_branches")
        return [
          { name: "main", tip: "m3", current: true },
          { name: "idea", tip: "i2", current: false },
        ];
      if (command === "repo_storage_stats") return { naiveBytes: 0, actualBytes: 0, savedBytes: 0, perVersion: history.map((c, i) => row(c.id, i + 1)) };
      return [];
    });
    render(<App />);
    await act(async () => {});
    fireEvent.click(screen.getByRole("button", { name: "Performance" }));
    await act(async () => {});
    const cards = [...document.querySelectorAll(".perf-version")].map((card) => [card.querySelector(".perf-message")?.textContent, card.querySelector(".perf-version-top span")?.textContent]);
    expect(cards).toEqual([
      ["m3", "Version 3"],
      ["i2", "Version 2"],
      ["m2", "Version 2"],
      ["m1", "Version 1"],
    ]);
  });
});

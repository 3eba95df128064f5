import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { clear_diff_caches, type FileDiff } from "../../lib/client";
import { ArtistModeProvider } from "../../lib/preferences";
import { install_bridge } from "../../test/fake_bridge";
import { DiffArea, type DiffAreaProps } from "./DiffArea";

const HOSTILE = "<img src=x onerror=alert(1)>";
const HOSTILE_UUID = `{x" onload="alert(2)"><svg onload=alert(3)>}`;
const W = 512;
const H = 256;
const fragment = (name: string) =>
  `<image href="ptmimg://localhost/2f77/${name}.png" x="0" y="0" width="${W}" height="${H}" preserveAspectRatio="xMidYMid meet"/>`;

function layer(id: string, name: string, extra: Record<string, unknown> = {}) {
  return {
    id,
    topLevelId: id,
    name,
    opacity: 100,
    blendMode: "normal",
    blendOp: "normal",
    change: "unchanged",
    visible: true,
    layerType: "paintlayer",
    before: null,
    after: null,
    ...extra,
  };
}

const painted = layer(HOSTILE_UUID, HOSTILE, {
  change: "modified",
  changes: ["pixels"],
  diffImage: fragment("ink-mask"),
  regions: [{ x: 0.5, y: 0.5, w: 0.125, h: 0.25, label: HOSTILE }],
});
const paper = layer("paper", "Paper");

function record(extra: Record<string, unknown> = {}): FileDiff {
  return {
    kind: "art",
    path: "art/story.kra",
    status: "M",
    width: W,
    height: H,
    layers: [paper, painted],
    regions: [{ x: 0.5, y: 0.5, w: 0.125, h: 0.25 }],
    beforeImage: fragment("doc-before"),
    afterImage: fragment("doc-after"),
    diffImage: fragment("doc-mask"),
    diffOutline: "M0.5 0.5L0.625 0.5L0.625 0.75Z",
    ...extra,
  };
}

const palette: FileDiff = {
  kind: "palette",
  path: "art/story.kra::palettes/warm-set.gpl",
  status: "M",
  columns: 4,
  swatches: [
    { name: "Sky", before: "#112233", after: "#445566", change: "modified" },
    { name: HOSTILE, before: null, after: "#ffeedd", change: "added" },
    { name: "Old", before: "#000000", after: null, change: "removed" },
  ],
};

function show(props: Partial<DiffAreaProps> = {}) {
  const base: DiffAreaProps = {
    diff: [record(), palette],
    error: null,
    loading: false,
    repoPath: "/w/art/story.kra",
    commitId: "c2",
    working: false,
    selectedFile: "art/story.kra",
    ...props,
  };
  const wrapped = (more: Partial<DiffAreaProps>) => (
    <ArtistModeProvider>
      <DiffArea {...base} {...more} />
    </ArtistModeProvider>
  );
  const view = render(wrapped({}));
  return { ...view, again: (more: Partial<DiffAreaProps>) => view.rerender(wrapped(more)) };
}

/** The layers' thumbnails load, as the web view would load them. */
function loadThumbnails(container: HTMLElement) {
  for (const image of container.querySelectorAll(".diff-layer-row:not(.diff-composite-row) .diff-thumb image")) fireEvent.load(image);
}

const button = (name: string) => screen.getByRole("button", { name });
const pressed = (name: string) => button(name).getAttribute("aria-pressed");

beforeEach(() => clear_diff_caches());

describe("the comparison of a document from outside", () => {
  it("shows hostile names and labels as text, runs nothing, and never takes an id from the document", async () => {
    const alerts = vi.spyOn(window, "alert").mockImplementation(() => {});
    const { container } = show();
    await act(async () => {});
    // The layer's name, the palette's swatch and the region label are text, nowhere elements.
    expect(screen.getAllByText(HOSTILE).length).toBeGreaterThan(0);
    expect(container.querySelector("img")).toBeNull();
    expect(document.querySelectorAll("[onerror], [onload]")).toHaveLength(0);
    fireEvent.click(screen.getByText(HOSTILE));
    fireEvent.click(button("Highlight: region boxes"));
    expect(container.querySelector(".diff-region text")?.textContent).toBe(HOSTILE);
    fireEvent.click(button("Highlight: changed pixels"));
    const ids = [...container.querySelectorAll("[id]")].map((e) => e.id);
    expect(ids.length).toBeGreaterThan(0);
    for (const id of ids) expect(id).toMatch(/^ptm-(hatch|diffmask)-[A-Za-z0-9]+$/);
    expect(new Set(ids).size).toBe(ids.length);
    // The swatch of the same name in the palette grid.
    fireEvent.click(screen.getByText("warm set"));
    expect(container.querySelector(".swatch-name")?.parentElement?.textContent).toBeTruthy();
    expect(screen.getAllByText(HOSTILE).some((e) => e.classList.contains("swatch-name"))).toBe(true);
    expect(document.querySelectorAll("[onerror], [onload]")).toHaveLength(0);
    expect(alerts).not.toHaveBeenCalled();
    alerts.mockRestore();
  });

  it("draws no picture whose address is not one the core writes", () => {
    const bad = record({ afterImage: `<image href="javascript:alert(1)" x="0" y="0" width="${W}" height="${H}" preserveAspectRatio="xMidYMid meet"/>` });
    const { container } = show({ diff: [bad] });
    const hrefs = [...container.querySelectorAll(".diff-pane svg > g > image")].map((i) => i.getAttribute("href"));
    expect(hrefs).toEqual([expect.stringContaining("doc-before")]);
  });
});

describe("the artwork comparison", () => {
  it("highlights with hatch and outline, or with boxes and brackets, on the after side only", () => {
    const { container } = show();
    const after = container.querySelector('.diff-pane[data-side="after"]')!;
    const before = container.querySelector('.diff-pane[data-side="before"]')!;
    expect(after.querySelectorAll("rect[mask]")).toHaveLength(2);
    expect(after.querySelector("path.diff-outline")?.getAttribute("transform")).toBe(`scale(${W} ${H})`);
    expect(before.querySelector("mask, .diff-region")).toBeNull();
    // The hatch cell: 1.4 % of the shorter side, at least 6.
    expect(after.querySelector("pattern")?.getAttribute("width")).toBe(String(Math.max(6, 0.014 * H)));
    fireEvent.click(button("Highlight: region boxes"));
    const box = after.querySelector(".diff-region rect")!;
    expect([box.getAttribute("x"), box.getAttribute("y"), box.getAttribute("width"), box.getAttribute("height")]).toEqual(["256", "128", "64", "64"]);
    expect(after.querySelectorAll(".diff-region path")).toHaveLength(4);
  });

  it("draws nothing over the picture for region boxes without regions; highlight off disables both modes", () => {
    const { container } = show({ diff: [record({ regions: [] })] });
    fireEvent.click(button("Highlight: region boxes"));
    expect(container.querySelector(".diff-regions")?.childElementCount).toBe(0);
    fireEvent.click(screen.getByRole("switch", { name: "Hide change highlight" }));
    expect(screen.getByRole("switch", { name: "Show change highlight" }).getAttribute("aria-checked")).toBe("false");
    expect((button("Highlight: changed pixels") as HTMLButtonElement).disabled).toBe(true);
    expect((button("Highlight: region boxes") as HTMLButtonElement).disabled).toBe(true);
    expect([pressed("Highlight: changed pixels"), pressed("Highlight: region boxes")]).toEqual(["false", "false"]);
    expect(container.querySelector(".diff-hatch, .diff-regions")).toBeNull();
  });

  it("rebuilds the composite from the layers when the record has no whole-document pictures", () => {
    const layers = [
      layer("paper", "Paper", { before: fragment("paper0"), after: fragment("paper1") }),
      layer("ink", "Ink", { after: fragment("ink1"), change: "added" }),
    ];
    const { container } = show({ diff: [record({ layers, beforeImage: undefined, afterImage: undefined, diffImage: undefined })] });
    loadThumbnails(container);
    const hrefs = (selector: string) => [...container.querySelectorAll(`${selector} image`)].map((i) => i.getAttribute("href")!.split("/").pop());
    expect(hrefs('.diff-pane[data-side="after"]')).toEqual(["paper1.png", "ink1.png"]);
    expect(hrefs('.diff-pane[data-side="before"]')).toEqual(["paper0.png"]);
    expect(hrefs(".diff-composite-row")).toEqual(["paper1.png", "ink1.png"]);
  });

  it("draws the whole document's pictures once the layers' thumbnails have loaded, or after a while", () => {
    vi.useFakeTimers();
    try {
      const layers = [layer("paper", "Paper", { afterThumb: fragment("paper-thumb") }), layer("ink", "Ink", { afterThumb: fragment("ink-thumb") })];
      const panes = (c: HTMLElement) => [...c.querySelectorAll(".diff-pane image")].map((i) => i.getAttribute("href")!.split("/").pop());
      const composite = (c: HTMLElement) => c.querySelector(".diff-composite-row .diff-thumb image");
      const first = show({ diff: [record({ layers })] });
      expect(panes(first.container)).toEqual([]);
      expect(composite(first.container)).toBeNull();
      expect(first.container.querySelector(".diff-picture-pending")).not.toBeNull();
      // One thumbnail in is not enough; the one that fails to load counts as in.
      const thumbs = first.container.querySelectorAll(".diff-layer-row:not(.diff-composite-row) .diff-thumb image");
      fireEvent.load(thumbs[0]);
      expect(panes(first.container)).toEqual([]);
      fireEvent.error(thumbs[1]);
      expect(panes(first.container)).toEqual(expect.arrayContaining(["doc-before.png", "doc-after.png"]));
      expect(composite(first.container)?.getAttribute("href")).toContain("doc-after");
      expect(first.container.querySelector(".diff-picture-pending")).toBeNull();
      first.unmount();
      // Thumbnails that never load hold nothing back for long.
      const second = show({ diff: [record({ layers })] });
      expect(panes(second.container)).toEqual([]);
      act(() => void vi.advanceTimersByTime(600));
      expect(panes(second.container)).toEqual(expect.arrayContaining(["doc-before.png", "doc-after.png"]));
    } finally {
      vi.useRealTimers();
    }
  });

  it("lists layers top first with their summaries and badges, and the palette with its swatches", () => {
    const layers = [layer("bg", "Background", { visible: false, opacity: 60 }), layer("ink", "Ink", { change: "modified", changes: ["pixels"] })];
    show({ diff: [record({ layers }), palette] });
    const rows = screen.getAllByRole("button").filter((b) => b.classList.contains("diff-layer-row"));
    expect(rows.map((r) => r.querySelector(".diff-layer-name")?.textContent)).toEqual(["Composite", "Ink", "Background", "warm set"]);
    expect(within(rows[1]).getByText("Repainted").getAttribute("title")).toBe("Repainted");
    expect(within(rows[2]).getByText("Hidden · 60% · Normal").className).toContain("mono");
    expect(within(rows[3]).getByText("3 swatches")).toBeTruthy();
    expect(rows[1].querySelector(".status-badge")?.getAttribute("data-letter")).toBe("M");
    expect(rows[2].querySelector(".status-badge")).toBeNull();
  });

  it("notes a layer whose pixels did not change, without a pixel highlight", () => {
    const faded = layer("f", "Glaze", { change: "modified", changes: ["opacity"], opacity: 40, prev: { opacity: 100, visible: true, blendMode: "normal", blendOp: "normal", name: "Glaze" } });
    const { container } = show({ diff: [record({ layers: [faded] })] });
    fireEvent.click(screen.getByText("Glaze"));
    expect(screen.getByText("No pixels changed. Opacity 100% → 40%")).toBeTruthy();
    expect(container.querySelector(".diff-hatch")).toBeNull();
  });
});

describe("focus", () => {
  it("reports each focus with the file; View details focuses and opens the inspector; Escape closes the menu", () => {
    const onFocus = vi.fn();
    const onOpenInspector = vi.fn();
    show({ onFocus, onOpenInspector });
    expect(onFocus).toHaveBeenLastCalledWith("art/story.kra", "composite");
    fireEvent.click(screen.getByText("Paper"));
    expect(onFocus).toHaveBeenLastCalledWith("art/story.kra", "paper");
    fireEvent.contextMenu(screen.getByText(HOSTILE), { clientX: 40, clientY: 60 });
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("menuitem")).toBeNull();
    fireEvent.contextMenu(screen.getByText(HOSTILE), { clientX: 40, clientY: 60 });
    fireEvent.click(screen.getByRole("menuitem", { name: "View details" }));
    expect(onFocus).toHaveBeenLastCalledWith("art/story.kra", HOSTILE_UUID);
    expect(onOpenInspector).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("menuitem")).toBeNull();
  });

  it("starts afresh for a focus from outside, not for its own report coming back", () => {
    const { again } = show({ focusId: null });
    fireEvent.click(button("Swipe slider"));
    fireEvent.click(screen.getByText("Paper"));
    again({ focusId: "paper" });
    expect(pressed("Swipe slider")).toBe("true");
    again({ focusId: "palette" });
    expect(screen.getByText("Unchanged")).toBeTruthy();
    again({ focusId: "composite" });
    expect(pressed("Side-by-side")).toBe("true");
  });
});

describe("the swipe slider", () => {
  it("is a slider from 0 to 100 that the arrow keys move by 2", () => {
    show();
    fireEvent.click(button("Swipe slider"));
    const slider = screen.getByRole("slider", { name: "Reveal before/after" });
    expect(slider.getAttribute("aria-valuenow")).toBe("50");
    fireEvent.keyDown(slider, { key: "ArrowRight" });
    fireEvent.keyDown(slider, { key: "ArrowRight" });
    expect(slider.getAttribute("aria-valuenow")).toBe("54");
    for (let i = 0; i < 40; i++) fireEvent.keyDown(slider, { key: "ArrowLeft" });
    expect(slider.getAttribute("aria-valuenow")).toBe("0");
  });
});

describe("the palette grid", () => {
  afterEach(() => vi.useRealTimers());

  it("splits a changed swatch, copies a colour and shows ✓ for 1.5 s; a refused copy does nothing", async () => {
    const writes: string[] = [];
    let refuse = false;
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: { writeText: (t: string) => (refuse ? Promise.reject(new Error("no")) : (writes.push(t), Promise.resolve())) },
    });
    vi.useFakeTimers();
    const { container } = show({ focusId: "palette" });
    expect(["Added", "Removed", "Changed", "Unchanged"].every((t) => container.querySelector(".palette-legend")!.textContent!.includes(t))).toBe(true);
    const changed = container.querySelector('.swatch[data-change="modified"]')!;
    expect(changed.querySelectorAll(".swatch-half")).toHaveLength(2);
    expect(container.querySelector('.swatch[data-change="removed"] .swatch-name')?.textContent).toBe("Old");
    await act(async () => {
      fireEvent.click(within(changed as HTMLElement).getByText("#445566"));
    });
    expect(writes).toEqual(["#445566"]);
    expect(within(changed as HTMLElement).getByText("✓")).toBeTruthy();
    await act(async () => {
      vi.advanceTimersByTime(1500);
    });
    expect(within(changed as HTMLElement).queryByText("✓")).toBeNull();
    refuse = true;
    await act(async () => {
      fireEvent.click(within(changed as HTMLElement).getByText("#112233"));
    });
    expect(within(changed as HTMLElement).queryByText("✓")).toBeNull();
    Reflect.deleteProperty(navigator, "clipboard");
  });
});

describe("the outer area", () => {
  it("shows the error, the hint, or a line for a file that is not an artwork", () => {
    const { again } = show({ diff: [], error: "no such commit: c9" });
    expect(screen.getByText("Couldn’t build this diff.")).toBeTruthy();
    expect(screen.getByText("no such commit: c9")).toBeTruthy();
    again({ diff: [], error: null });
    expect(screen.getByText("Select a commit to view its diff.")).toBeTruthy();
    again({ diff: [{ kind: "text", path: "art/warm.gpl", status: "A", lines: [{ kind: "add" }, { kind: "add" }, { kind: "add" }, { kind: "del" }] }], selectedFile: null });
    expect(screen.getByText("warm.gpl")).toBeTruthy();
    expect(screen.getByText("Added")).toBeTruthy();
    expect(screen.getByText("Palette created — 3 entries added, 1 entry removed.")).toBeTruthy();
  });

  it("says Analyzing changes… only once loading has lasted 180 ms", () => {
    vi.useFakeTimers();
    show({ diff: [], loading: true });
    expect(screen.queryByText("Analyzing changes…")).toBeNull();
    act(() => {
      vi.advanceTimersByTime(180);
    });
    expect(screen.getByText("Analyzing changes…")).toBeTruthy();
    vi.useRealTimers();
  });
});

describe("streamed layers", () => {
  it("replace the fetched ones as they arrive and mark the rest pending after 180 ms", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const fake = install_bridge(() => new Promise(() => {}));
    const { container } = show({ diff: [record({ beforeImage: undefined, afterImage: undefined })] });
    await act(async () => {});
    const call = fake.calls.find((c) => c.command === "commit_layers")!;
    expect(call.args).toMatchObject({ path: "/w/art/story.kra", commitId: "c2", file: "art/story.kra" });
    act(() => {
      vi.advanceTimersByTime(200);
    });
    expect(screen.getByText("Loading layers…")).toBeTruthy();
    expect(container.querySelectorAll(".diff-layer-row:not(.diff-composite-row) .spinner")).toHaveLength(2);
    const channel = Number(String(call.args.onLayer).split(":")[1]);
    await act(async () => {
      fake.channels.get(channel)!({ ...paper, before: fragment("paper0"), after: fragment("paper1") });
      await new Promise((r) => requestAnimationFrame(r));
    });
    expect(container.querySelectorAll(".diff-layer-row:not(.diff-composite-row) .spinner")).toHaveLength(1);
    // The changed layer's record is still to come, so the panes wait for it, for a while.
    const hrefs = () => [...container.querySelectorAll('.diff-pane[data-side="after"] image')].map((i) => i.getAttribute("href"));
    expect(hrefs()).toEqual([]);
    act(() => {
      vi.advanceTimersByTime(400);
    });
    expect(hrefs().some((h) => h?.includes("paper1"))).toBe(true);
    vi.useRealTimers();
  });
});

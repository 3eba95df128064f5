import { act, fireEvent, render, screen } from "@testing-library/react";
import { ReactFlowProvider } from "@xyflow/react";
import { ArtistModeProvider } from "../../lib/preferences";
import type { ComponentProps } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import { clear_diff_caches, type CommitEntry } from "../../lib/client";
import { STORAGE_KEYS } from "../../lib/storage";
import { App } from "../../shell/App";
import { install_bridge } from "../../test/fake_bridge";
import { VersionCard } from "./VersionMap";

const PATH = "/w/story.kra";
const PICTURE = "ptmimg://localhost/2f77/after-composite.png";
const HOSTILE = "<img src=x onerror=alert(1)>";

const commit = (id: string, parents: string[], branch = "main") => ({
  id,
  hash: `${id}ffffffffff`,
  message: `saved ${id}`,
  author: "Ada",
  timestamp: "2026-01-01T00:00:00Z",
  parents,
  branch,
  files: [{ path: "story.kra", status: "M", isKra: true, content: null, originalSize: 1 }],
});

function artwork(branches: { name: string; tip: string | null; current: boolean }[], dirty = false) {
  return install_bridge((command) => {
    switch (command) {
      case "list_commits":
        return [commit("c1", []), commit("c2", ["c1"]), commit("c3", ["c2"])];
      case "list_branches":
        return branches;
      case "scan_repository":
        return dirty ? [{ change: { path: "story.kra", status: "M" }, staged: false }] : [];
      case "commit_diff":
        throw "not tracked yet";
      default:
        return [];
    }
  });
}

async function open_map() {
  render(<App />);
  await act(async () => {});
  await act(async () => {});
}

describe("the version map in the page", () => {
  beforeEach(() => {
    clear_diff_caches();
    window.localStorage.setItem(STORAGE_KEYS.repositories, JSON.stringify([{ id: PATH, name: "story", path: PATH }]));
    window.localStorage.setItem(STORAGE_KEYS.onboardingCompleted, "true");
    window.localStorage.setItem(STORAGE_KEYS.tourCompleted, "true");
  });

  it("is the first view: header, toolbar and picking, which Escape ends", async () => {
    artwork([{ name: "main", tip: "c3", current: true }]);
    await open_map();
    expect(screen.getByText("Version map")).toBeTruthy();
    expect(screen.getAllByText("3 versions").length).toBeGreaterThan(0);
    // With only "main" there is no show-all switch.
    expect(screen.queryByRole("switch")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Start a line here…" }));
    expect(screen.getByText("Click the version to start the new line from")).toBeTruthy();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByText("Click the version to start the new line from")).toBeNull();
    expect(screen.getByRole("button", { name: "Start a line here…" })).toBeTruthy();
  });

  it("offers all lines with other branches and stores the choice as 1 or 0", async () => {
    artwork([
      { name: "main", tip: "c3", current: true },
      { name: "idea", tip: "c2", current: false },
    ]);
    await open_map();
    const toggle = screen.getByRole("switch", { name: "Show all version lines (1 other)" });
    await act(async () => {
      fireEvent.click(toggle);
    });
    expect(window.localStorage.getItem(STORAGE_KEYS.mapShowAll)).toBe("1");
    await act(async () => {
      fireEvent.click(screen.getByRole("switch", { name: "Show only the line you're on" }));
    });
    expect(window.localStorage.getItem(STORAGE_KEYS.mapShowAll)).toBe("0");
  });

  it("shows the empty map without versions", async () => {
    install_bridge((command) => (command === "list_branches" ? [{ name: "main", tip: null, current: true }] : []));
    await open_map();
    expect(screen.getByText("No versions yet — save your first version from the Changes tab.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Go to Changes" })).toBeTruthy();
  });
});

describe("a version card", () => {
  const entry: CommitEntry = { ...commit("c9", []), changes: [{ path: "story.kra", status: "M" }, { path: "notes.txt", status: "A" }] };
  const card_props = (path: string) => ({
    id: "c9",
    data: {
      path,
      commit: entry,
      place: { lane: 1, col: 4, version: 4, branch: "idea" },
      colour: "var(--color-info-fg)",
      tips: [],
      currentTip: false,
      picking: false,
      onOpen: () => {},
    },
  });
  const card = (path: string) => (
    <ArtistModeProvider>
      <ReactFlowProvider>
        <VersionCard {...(card_props(path) as unknown as ComponentProps<typeof VersionCard>)} />
      </ReactFlowProvider>
    </ArtistModeProvider>
  );

  it("draws the version's picture from its records and shows hostile layer names as text", async () => {
    install_bridge((command) =>
      command === "commit_diff"
        ? [
            {
              kind: "art",
              path: "story.kra",
              status: "M",
              width: 640,
              height: 480,
              layers: [
                { id: "a", topLevelId: "a", name: HOSTILE, change: "added", layerType: "paintlayer", visible: true, before: null, after: null },
                { id: "b", topLevelId: "b", name: "Same", change: "unchanged", layerType: "paintlayer", visible: true, before: null, after: null },
              ],
              regions: [],
              afterImage: `<image href="${PICTURE}" x="0" y="0" width="640" height="480" preserveAspectRatio="xMidYMid meet"/>`,
            },
          ]
        : [],
    );
    const { container } = render(card("/w/a.kra"));
    await act(async () => {});
    await act(async () => {});
    const image = container.querySelector(".map-card-svg image");
    expect(image?.getAttribute("href")).toBe(PICTURE);
    expect(container.querySelector(".map-card-svg")?.getAttribute("viewBox")).toBe("0 0 640 480");
    expect(screen.getByText(HOSTILE)).toBeTruthy();
    expect(container.querySelector("img")).toBeNull();
    // Unchanged layers get no chip; the other changed file is counted.
    expect(screen.queryByText("Same")).toBeNull();
    expect(screen.getByText("+1 file")).toBeTruthy();
    expect(screen.getByText("Version 4")).toBeTruthy();
    expect(screen.getByText("idea")).toBeTruthy();
  });

  it("keeps its file icon when the diff fails", async () => {
    install_bridge(() => {
      throw "version history is damaged";
    });
    const { container } = render(card("/w/b.kra"));
    await act(async () => {});
    await act(async () => {});
    expect(container.querySelector(".map-card-svg")).toBeNull();
    expect(container.querySelector(".map-card-loading")).toBeNull();
    expect(container.querySelector(".map-card-picture svg")).toBeTruthy();
  });
});

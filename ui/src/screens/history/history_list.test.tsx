import { act, fireEvent, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { CommitEntry } from "../../lib/client";
import { ArtistModeProvider } from "../../lib/preferences";
import { HistoryList } from "./HistoryList";

// The document lays nothing out here: the list is 300 px high and every row 60 px.
const VIEW = 300;
const ROW = 60;
const restore: (() => void)[] = [];
function stub(name: "clientHeight" | "offsetHeight", get: (el: HTMLElement) => number) {
  const previous = Object.getOwnPropertyDescriptor(HTMLElement.prototype, name);
  Object.defineProperty(HTMLElement.prototype, name, { configurable: true, get() { return get(this as HTMLElement); } });
  restore.push(() => previous && Object.defineProperty(HTMLElement.prototype, name, previous));
}
beforeEach(() => {
  stub("clientHeight", (el) => (el.classList.contains("history-list") ? VIEW : 0));
  stub("offsetHeight", (el) => (el.classList.contains("history-slot") ? ROW : 0));
});
afterEach(() => restore.splice(0).forEach((f) => f()));

/** n versions on one line, newest first; version k (1-based) is "c{k}". */
function history(n: number, restored: Record<number, number> = {}): CommitEntry[] {
  return Array.from({ length: n }, (_, i) => {
    const k = n - i;
    return {
      id: `c${k}`,
      hash: `h${k}`,
      message: `m${k}`,
      author: "Ada",
      timestamp: "2026-01-01T00:00:00Z",
      parents: k > 1 ? [`c${k - 1}`] : [],
      changes: [],
      ...(restored[k] ? { restoredFrom: `c${restored[k]}` } : {}),
    };
  });
}

function show(commits: CommitEntry[], selectedId: string | null = null) {
  const ui = (id: string | null) => (
    <ArtistModeProvider>
      <HistoryList commits={commits} branches={[]} selectedId={id} onSelect={() => {}} />
    </ArtistModeProvider>
  );
  const view = render(ui(selectedId));
  const list = view.container.querySelector<HTMLElement>(".history-list")!;
  const titles = () => [...list.querySelectorAll(".history-title")].map((e) => e.textContent);
  const scroll_to = (top: number) => {
    list.scrollTop = top;
    act(() => {
      fireEvent.scroll(list);
    });
  };
  return { ...view, list, titles, scroll_to, select: (id: string) => view.rerender(ui(id)) };
}

describe("the history list of many versions", () => {
  it("draws only the rows in view and a margin, wherever it is scrolled, in a list as high as all rows", async () => {
    const { list, titles, scroll_to } = show(history(1000));
    expect(list.querySelector<HTMLElement>(".history-rows")!.style.height).toBe(`${1000 * ROW}px`);
    expect(titles().length).toBeLessThan(40);
    expect(titles()[0]).toBe("Version 1000");
    // A jump far away draws the rows in view at once and the margin once the list rests.
    scroll_to(500 * ROW);
    expect(titles()).toEqual(["Version 500", "Version 499", "Version 498", "Version 497", "Version 496"]);
    await act(() => new Promise((r) => setTimeout(r, 100)));
    expect(titles().length).toBeGreaterThan(5);
    expect(titles()).toContain("Version 501");
    expect(titles()).not.toContain("Version 1000");
    const slot = [...list.querySelectorAll<HTMLElement>(".history-slot")].find((s) => s.textContent?.includes("Version 500"))!;
    expect(slot.style.top).toBe(`${500 * ROW}px`);
    scroll_to(1000 * ROW - VIEW);
    expect(titles().at(-1)).toBe("Version 1");
  });

  it("brings a version chosen elsewhere into view, and leaves the list where it is for one in view", () => {
    const { list, titles, select } = show(history(1000));
    select("c400");
    expect(list.scrollTop).toBe(600 * ROW + ROW - VIEW);
    expect(list.querySelector('[aria-pressed="true"] .history-title')?.textContent).toBe("Version 400");
    select("c401");
    expect(list.scrollTop).toBe(600 * ROW + ROW - VIEW);
    expect(titles()).toContain("Version 401");
  });

  it("keeps the row holding the keyboard focus while it is scrolled away", () => {
    const { list, scroll_to } = show(history(1000));
    const first = list.querySelector<HTMLButtonElement>(".history-row")!;
    act(() => first.focus());
    scroll_to(500 * ROW);
    expect(document.activeElement).toBe(first);
    expect(first.isConnected).toBe(true);
    act(() => first.blur());
    expect(first.isConnected).toBe(false);
  });

  it("draws the restore links that meet the rows drawn, from the rows' measured middles", () => {
    // Version 999 restores 995 (both near the top); version 3 restores 1 (far below).
    const { list, scroll_to } = show(history(1000, { 999: 995, 3: 1 }));
    const links = () => [...list.querySelectorAll(".history-link")].map((p) => p.getAttribute("d"));
    expect(links()).toEqual([`M22 ${1.5 * ROW}L15 ${1.5 * ROW}Q11 ${1.5 * ROW} 11 ${1.5 * ROW + 4}L11 ${5.5 * ROW - 4}Q11 ${5.5 * ROW} 15 ${5.5 * ROW}L22 ${5.5 * ROW}`]);
    scroll_to(1000 * ROW - VIEW);
    expect(links()).toHaveLength(1);
    expect(links()[0]).toContain(`M22 ${997.5 * ROW}`);
  });
});

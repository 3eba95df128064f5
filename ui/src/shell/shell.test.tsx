import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { install_bridge } from "../test/fake_bridge";
import { STORAGE_KEYS } from "../lib/storage";
import { ToastProvider } from "../lib/toast";
import { useLegacyHistory } from "../lib/preferences";
import { App, AppProviders } from "./App";
import { AppShell } from "./AppShell";
import { BusyOverlay } from "./BusyOverlay";
import { useRepository } from "../lib/repository";
import { LEFT_CLICK_HINT, LeftClickHint } from "./LeftClickHint";
import { current_branch, keep_file, keep_selection } from "./MainLayout";

describe("LeftClickHint", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function page() {
    render(
      <ToastProvider>
        <LeftClickHint />
        <button type="button">Save</button>
        <span role="button">Chip</span>
        <p>text</p>
      </ToastProvider>,
    );
  }
  const hint = () => screen.queryByText(LEFT_CLICK_HINT);

  it("three right or middle presses on buttons within 1.5 s show the hint", () => {
    page();
    fireEvent.mouseDown(screen.getByText("Save"), { button: 2 });
    act(() => vi.advanceTimersByTime(700));
    fireEvent.mouseDown(screen.getByText("Chip"), { button: 1 });
    act(() => vi.advanceTimersByTime(700));
    expect(hint()).toBeNull();
    fireEvent.mouseDown(screen.getByText("Save"), { button: 2 });
    expect(hint()).not.toBeNull();
  });

  it("two, then a third after 2 s, show nothing; left presses and presses off buttons never count", () => {
    page();
    fireEvent.mouseDown(screen.getByText("Save"), { button: 2 });
    fireEvent.mouseDown(screen.getByText("Save"), { button: 2 });
    act(() => vi.advanceTimersByTime(2000));
    fireEvent.mouseDown(screen.getByText("Save"), { button: 2 });
    fireEvent.mouseDown(screen.getByText("Save"), { button: 0 });
    fireEvent.mouseDown(screen.getByText("text"), { button: 2 });
    expect(hint()).toBeNull();
  });
});

describe("main screen rules", () => {
  const entry = (id: string) => ({ id, hash: id, message: "", author: "", timestamp: "", parents: [], changes: [] });

  it("keeps a selection only while it is listed", () => {
    const list = [entry("c"), entry("b"), entry("a")];
    expect(keep_selection("b", list)).toBe("b");
    expect(keep_selection("gone", list)).toBe("c");
    expect(keep_selection(null, list)).toBe("c");
    expect(keep_selection("b", [])).toBeNull();
  });

  it("the current branch, else the first, else a stand-in named main", () => {
    expect(current_branch([{ name: "a", kind: "local", tip: null }, { name: "b", kind: "current", tip: "x" }]).name).toBe("b");
    expect(current_branch([{ name: "a", kind: "local", tip: null }]).name).toBe("a");
    expect(current_branch([])).toEqual({ name: "main", kind: "current", tip: null });
  });

  it("the shown file falls back to the first entry; palettes inside an artwork do not count", () => {
    const entries = [{ path: "cat.kra::palette.kpl" }, { path: "cat.kra" }, { path: "notes.txt" }];
    expect(keep_file("notes.txt", entries)).toBe("notes.txt");
    expect(keep_file("cat.kra::palette.kpl", entries)).toBe("cat.kra");
    expect(keep_file(null, [])).toBeNull();
  });
});

describe("busy overlay", () => {
  it("covers the window with the busy text while one is set", () => {
    let setBusy: (m: string | null) => void = () => {};
    function Grab() {
      setBusy = useRepository().setBusyMessage;
      return null;
    }
    render(
      <AppProviders>
        <Grab />
        <BusyOverlay />
      </AppProviders>,
    );
    expect(screen.queryByRole("alert")).toBeNull();
    act(() => setBusy("Switching branches — please wait…"));
    const overlay = screen.getByRole("alert");
    expect(overlay.textContent).toBe("Switching branches — please wait…");
    expect(overlay.getAttribute("aria-live")).toBe("assertive");
    act(() => setBusy(null));
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("the page", () => {
  function with_artwork() {
    window.localStorage.setItem(STORAGE_KEYS.repositories, JSON.stringify([{ id: "/a.kra", name: "a", path: "/a.kra" }]));
    window.localStorage.setItem(STORAGE_KEYS.authorName, "Ada");
    window.localStorage.setItem(STORAGE_KEYS.tourCompleted, "true");
  }

  it("refreshes on the first window focus, not again within 30 s, and never during a scan", async () => {
    with_artwork();
    vi.useFakeTimers();
    const fake = install_bridge((command) => (command === "scan_repository" ? [] : []));
    render(<App />);
    await act(async () => vi.advanceTimersByTime(10));
    const scans = () => fake.commands().filter((c) => c === "scan_repository").length;
    expect(scans()).toBe(1);
    await act(async () => {
      window.dispatchEvent(new Event("focus"));
    });
    expect(scans()).toBe(2);
    await act(async () => vi.advanceTimersByTime(10_000));
    await act(async () => {
      window.dispatchEvent(new Event("focus"));
    });
    expect(scans()).toBe(2);
    await act(async () => vi.advanceTimersByTime(25_000));
    await act(async () => {
      window.dispatchEvent(new Event("focus"));
    });
    expect(scans()).toBe(3);
    vi.useRealTimers();
  });

  it("a rescan on the changes screen sends the likely file's comparison before the scan answers", async () => {
    with_artwork();
    const version = { id: "v1", hash: "v1", message: "First", author: "Ada", timestamp: "2026-01-01T00:00:00Z", parents: [] };
    const saved = { path: "a.kra", status: "A", content: "c1", isKra: true, originalSize: 10 };
    let scans = 0;
    const fake = install_bridge((command) => {
      if (command === "list_commits") return [{ ...version, branch: "main", files: [saved] }];
      if (command === "list_branches") return [{ name: "main", tip: "v1", current: true }];
      if (command === "scan_repository") return scans++ === 0 ? [] : new Promise(() => {});
      return command === "working_layers" ? new Promise(() => {}) : [];
    });
    render(<App />);
    await act(async () => {});
    fireEvent.click(screen.getByRole("button", { name: "Changes" }));
    await act(async () => {});
    expect(fake.commands()).not.toContain("working_diff");
    const before = fake.calls.length;
    fireEvent.click(screen.getByRole("button", { name: "Rescan for changes" }));
    await act(async () => {});
    const sent = fake.calls.slice(before);
    expect(sent.map((c) => c.command)).toEqual(expect.arrayContaining(["scan_repository", "working_diff", "working_layers"]));
    expect(sent.find((c) => c.command === "working_diff")?.args).toEqual({ path: "/a.kra", file: "a.kra" });
  });

  it("turning legacy history off while its view is open goes back to the version map", async () => {
    with_artwork();
    window.localStorage.setItem(STORAGE_KEYS.legacyHistory, "true");
    install_bridge(() => []);
    function Toggle() {
      const { toggle } = useLegacyHistory();
      return <button onClick={toggle}>toggle legacy</button>;
    }
    render(
      <AppProviders>
        <Toggle />
        <AppShell />
      </AppProviders>,
    );
    await act(async () => {});
    fireEvent.click(screen.getByRole("button", { name: "History" }));
    expect(screen.getByRole("button", { name: "History" }).getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(screen.getByText("toggle legacy"));
    expect(screen.queryByRole("button", { name: "History" })).toBeNull();
    expect(screen.getByRole("button", { name: "Version map" }).getAttribute("aria-pressed")).toBe("true");
  });
});

describe("stopping tracking", () => {
  const NOTICE =
    "The Trash wasn’t available, so the version history was deleted permanently instead of moved there. It can’t be recovered from the file manager. Your artwork file is untouched.";
  // The history goes to the desktop's trash; when no trash can take it, it is deleted for good and a
  // notice says so, also when the artwork was the current one and its screen goes away.
  it.each([
    ["moved to the Trash", true, ["cat"], "No artwork yet"],
    ["deleted permanently, the only artwork", false, ["cat"], "No artwork yet"],
    ["deleted permanently, another artwork left", false, ["cat", "dog"], "dog"],
  ])("a history %s", async (_, answer, names, after) => {
    const list = names.map((name) => ({ id: `/art/${name}.kra`, name, path: `/art/${name}.kra` }));
    window.localStorage.setItem(STORAGE_KEYS.repositories, JSON.stringify(list));
    window.localStorage.setItem(STORAGE_KEYS.onboardingCompleted, "true");
    window.localStorage.setItem(STORAGE_KEYS.tourCompleted, "true");
    const fake = install_bridge((command) => (command === "delete_repository" ? answer : []));
    render(<App />);
    await act(async () => {});
    fireEvent.click(screen.getByRole("button", { name: /cat/ }));
    fireEvent.click(screen.getByRole("button", { name: "Stop tracking cat" }));
    fireEvent.click(screen.getByText("Delete version history"));
    expect(
      screen.getByText("Moves every saved version of this artwork to the Trash. The artwork file itself is never touched — only its history."),
    ).toBeTruthy();
    fireEvent.change(screen.getByPlaceholderText("cat"), { target: { value: "cat" } });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Delete history" }));
    });
    expect(fake.calls.filter((c) => c.command === "delete_repository")).toEqual([{ command: "delete_repository", args: { path: "/art/cat.kra" } }]);
    expect(screen.getAllByText(after).length).toBeGreaterThan(0);
    const notice = screen.queryByRole("dialog", { name: "“cat” removed" });
    if (answer) {
      expect(notice).toBeNull();
      return;
    }
    expect(notice?.textContent).toContain(NOTICE);
    fireEvent.click(within(notice as HTMLElement).getByText("Close"));
    await act(async () => {});
  });
});

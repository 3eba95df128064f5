import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { SelectField } from "../../components/SelectField";
import { ArtistModeProvider } from "../../lib/preferences";
import { RepositoryProvider, type TrackedArtwork } from "../../lib/repository";
import { STORAGE_KEYS } from "../../lib/storage";
import { ToastProvider } from "../../lib/toast";
import { deferred, install_bridge } from "../../test/fake_bridge";
import { CheckDialog } from "../maintenance/CheckDialog";
import {
  all_clear_text,
  check_done_notes,
  check_status,
  cleanup_view,
  problem_label,
  result_heading,
  run_checks,
  scope_choices,
  type CheckReport,
  type CheckResult,
  type CleanupReport,
  type CleanupState,
} from "../maintenance/maintenance_model";
import { ShelfTab } from "./ShelfTab";
import {
  backup_age_text,
  cache_size_value,
  CACHE_SIZE_OPTIONS,
  format_bytes,
  nearest_stop,
  NO_CLOUD,
  remove_all_text,
  stop_for_key,
} from "./settings_model";

const MIB = 1024 * 1024;

describe("sizes", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1536, "2 KB"],
    [MIB - 1, "1024 KB"],
    [1572864, "1.5 MB"],
    [1073741824, "1.0 GB"],
    [5.25 * 1073741824, "5.3 GB"],
  ])("%d bytes show as %s", (bytes, text) => expect(format_bytes(bytes)).toBe(text));

  it("offers five cache sizes, the large ones in GB", () => {
    expect(CACHE_SIZE_OPTIONS).toEqual([
      { value: "128", label: "128 MB" },
      { value: "256", label: "256 MB" },
      { value: "512", label: "512 MB" },
      { value: "1024", label: "1 GB" },
      { value: "2048", label: "2 GB" },
    ]);
  });

  it.each([
    ["not loaded", null, "128 MB"],
    ["the default", 268435456, "256 MB"],
    ["a size of its own", 300 * MIB, ""],
    ["nearly 2 GB", 2048 * MIB - 1000, "2 GB"],
  ])("the picker for %s (%j bytes) shows %j", (_name, bytes, label) => {
    const value = cache_size_value(bytes === null ? null : { cacheMaxBytes: bytes });
    render(<SelectField label="Preview cache size" value={value} options={CACHE_SIZE_OPTIONS} onChange={() => {}} />);
    expect(screen.getByRole("button", { name: "Preview cache size" }).textContent).toBe(label);
  });
});

describe("backup age", () => {
  const now = Date.parse("2026-03-10T12:00:00Z");
  it.each([
    [undefined, "You haven't backed up this repository yet."],
    ["not a time", "You haven't backed up this repository yet."],
    ["2026-03-10T09:00:00.000Z", "Last backed up today."],
    ["2026-03-11T09:00:00.000Z", "Last backed up today."],
    ["2026-03-09T11:00:00.000Z", "Last backed up 1 day ago."],
    ["2026-03-08T13:00:00.000Z", "Last backed up 1 day ago."],
    ["2026-03-05T12:00:00.000Z", "Last backed up 5 days ago."],
  ])("%s reads %s", (last, age) => expect(backup_age_text(last, now)).toBe(age + NO_CLOUD));
});

describe("stop slider", () => {
  it.each([
    [-0.5, 0],
    [0, 0],
    [0.24, 0],
    [0.26, 1],
    [0.74, 1],
    [0.76, 2],
    [1.4, 2],
  ])("a pointer at %d of the track picks stop %d of three", (share, stop) => expect(nearest_stop(share, 3)).toBe(stop));

  it.each([
    ["ArrowRight", 1, 2],
    ["ArrowUp", 2, 2],
    ["ArrowLeft", 1, 0],
    ["ArrowDown", 0, 0],
    ["Home", 2, 0],
    ["End", 0, 2],
    ["Enter", 1, null],
    ["PageUp", 1, null],
  ])("%s from stop %d goes to %s", (key, from, to) => expect(stop_for_key(key, from, 3)).toBe(to));
});

describe("the shelf's remove-all question counts the pieces", () => {
  it.each([
    [true, 1, /^All 1 piece of set-aside work /],
    [true, 3, /^All 3 pieces of set-aside work /],
    [false, 1, /^Drops all 1 stash without restoring them\./],
    [false, 2, /^Drops all 2 stashes without restoring them\./],
  ])("artist view %s, %d entries", (artist, n, text) => expect(remove_all_text(artist, n)).toMatch(text));
});

const report = (over: Partial<CleanupReport>): CleanupReport => ({
  dryRun: true,
  commitsRemoved: 0,
  versionsRemoved: 0,
  objectsDeleted: 0,
  bytesReclaimed: 0,
  cacheBytesReclaimed: 0,
  trashBytesPruned: 0,
  ...over,
});

describe("clean-up dialog states", () => {
  const damaged =
    "version history is damaged: commits.log line 1 is unreadable. Run Check for problems (Settings → Storage) to see what's wrong";
  const cases: [string, CleanupState, string, string, string | null, boolean | null][] = [
    ["before the estimate", { phase: "estimating" }, "Checking what can be cleaned…", "Cancel", "Clean up", true],
    ["nothing to free", { phase: "estimated", estimate: report({}) }, "Nothing to clean up — storage is tidy.", "Cancel", "Clean up", true],
    ["old versions", { phase: "estimated", estimate: report({ bytesReclaimed: 1572864 }) }, "About 1.5 MB can be freed.", "Cancel", "Clean up", false],
    [
      "only previews",
      { phase: "estimated", estimate: report({ cacheBytesReclaimed: 2048 }) },
      "About 2 KB can be freed, including preview images that can be regenerated.",
      "Cancel",
      "Clean up",
      false,
    ],
    ["running", { phase: "cleaning", estimate: report({ bytesReclaimed: 4096 }) }, "About 4 KB can be freed.", "Cancel", "Cleaning…", true],
    ["done", { phase: "done", result: report({ dryRun: false, bytesReclaimed: 3000 }) }, "Freed 3 KB.", "Done", null, null],
    [
      "done with previews",
      { phase: "done", result: report({ dryRun: false, bytesReclaimed: MIB, cacheBytesReclaimed: MIB / 2 }) },
      "Freed 1.5 MB (including 512 KB of preview images that can be regenerated).",
      "Done",
      null,
      null,
    ],
    [
      "a damaged history",
      { phase: "failed", error: damaged, estimate: null },
      "Clean up storage is unavailable because the history has problems. Run Check for problems first.",
      "Cancel",
      "Check for problems…",
      false,
    ],
    ["a busy repository, estimate in hand", { phase: "failed", error: "repository is busy (locked by another process): x", estimate: report({ bytesReclaimed: 5000 }) }, "repository is busy (locked by another process): x", "Cancel", "Clean up", false],
    ["a failed dry run", { phase: "failed", error: "not tracked yet: /a.kra", estimate: null }, "not tracked yet: /a.kra", "Cancel", "Clean up", true],
  ];
  it.each(cases)("%s", (_name, state, message, dismiss, primary, disabled) => {
    const view = cleanup_view(state);
    expect(view.message).toBe(message);
    expect(view.danger).toBe(state.phase === "failed" && primary === "Clean up");
    expect(view.dismissLabel).toBe(dismiss);
    expect(view.primary?.label ?? null).toBe(primary);
    expect(view.primary?.disabled ?? null).toBe(disabled);
  });
});

const art = (name: string): TrackedArtwork => ({ id: `/art/${name}.kra`, name, path: `/art/${name}.kra` });
const healthy = (over: Partial<CheckReport> = {}): CheckReport => ({
  commitsChecked: 3,
  objectsChecked: 40,
  scrubPerformed: false,
  versionsScrubbed: 0,
  problems: [],
  ...over,
});

describe("check texts", () => {
  it("names every problem kind, and an unknown one by itself", () => {
    expect(
      ["missingObject", "brokenChain", "danglingTip", "badLogLine", "missingParent", "badChains", "badPack", "corruptContent", "newKind", "toString"].map(
        problem_label,
      ),
    ).toEqual([
      "Missing stored data",
      "A version can't be rebuilt",
      "A branch points at a version that isn't there",
      "The history file is damaged",
      "A version's earlier history is missing",
      "The version index is unreadable",
      "A storage bundle is unreadable",
      "Stored data doesn't match what it should be",
      "newKind",
      "toString",
    ]);
  });

  it.each([
    [healthy({ commitsChecked: 1, objectsChecked: 1 }), "All clear — 1 version and 1 stored piece checked out fine."],
    [healthy(), "All clear — 3 versions and 40 stored pieces checked out fine."],
    [healthy({ scrubPerformed: true, versionsScrubbed: 38 }), "All clear — 3 versions and 40 stored pieces checked out fine, including a full read-back of all 38 of them."],
  ])("a clear report: %j", (r, text) => expect(all_clear_text(r)).toBe(text));

  it("status, headings and the closing notes", () => {
    expect(check_status("cat", 2, 3)).toBe("Checking cat (2 of 3)…");
    expect(check_status("cat", 1, 1)).toBe("Checking…");
    const clear: CheckResult = { artwork: art("cat"), report: healthy() };
    const bad: CheckResult = { artwork: art("dog"), report: healthy({ problems: [{ kind: "missingObject", detail: "x" }] }) };
    const failed: CheckResult = { artwork: art("owl"), error: "not tracked yet: /art/owl.kra" };
    expect([clear, bad, failed].map(result_heading)).toEqual(["✓ cat — all clear", "dog", "owl"]);
    const untouched = "Your current artwork on disk is untouched — restore from a backup if any version won't open.";
    expect(check_done_notes([clear, failed], 2, false)).toEqual([]);
    expect(check_done_notes([clear, bad], 3, true)).toEqual([untouched, "Cancelled after checking 2 of 3 repos."]);
    expect(check_done_notes([clear, bad, failed], 3, true)).toEqual([untouched]);
  });

  it("scopes: the current artwork, all of them, and those never checked", () => {
    const [a, b, c] = [art("a"), art("b"), art("c")];
    const checked = new Set([a.path, c.path]);
    const view = (list: TrackedArtwork[], current: TrackedArtwork | null, seen: Set<string>) =>
      scope_choices(list, current, (p) => seen.has(p)).map((s) => [s.label, s.artworks.map((x) => x.name), s.disabled]);
    expect(view([a, b, c], b, checked)).toEqual([
      ["Current repo (b)", ["b"], false],
      ["All repos (3)", ["a", "b", "c"], false],
      ["Repos never checked before (1)", ["b"], false],
    ]);
    expect(view([a], a, new Set([a.path]))[2]).toEqual(["Repos never checked before (0)", [], true]);
    expect(view([], null, new Set())).toEqual([
      ["Current repo", [], true],
      ["All repos (0)", [], true],
      ["Repos never checked before (0)", [], true],
    ]);
  });
});

describe("running the check one artwork at a time", () => {
  it("a cancel during the first check lets it finish and stops before the second", async () => {
    const first = deferred<CheckReport>();
    let cancel = false;
    const started: string[] = [];
    const results: CheckResult[] = [];
    const run = run_checks(
      [art("a"), art("b"), art("c")],
      (artwork) => (artwork.name === "a" ? first.promise : Promise.resolve(healthy())),
      () => cancel,
      (artwork) => started.push(artwork.name),
      (r) => results.push(r),
    );
    cancel = true;
    first.resolve(healthy());
    expect(await run).toBe(true);
    expect(started).toEqual(["a"]);
    expect(results.map((r) => r.artwork.name)).toEqual(["a"]);
  });

  it("a failed check is a result and the next artwork is still checked; a cancel after the last changes nothing", async () => {
    const results: CheckResult[] = [];
    let cancel = false;
    const ended = await run_checks(
      [art("a"), art("b")],
      async (artwork) => {
        if (artwork.name === "a") throw "not tracked yet: /art/a.kra";
        cancel = true;
        return healthy();
      },
      () => cancel,
      () => {},
      (r) => results.push(r),
    );
    expect(ended).toBe(false);
    expect(results).toEqual([
      { artwork: art("a"), error: "not tracked yet: /art/a.kra" },
      { artwork: art("b"), report: healthy() },
    ]);
  });
});

describe("check dialog", () => {
  it("shows a failed artwork's text, goes on with the next, and marks only the checked one", async () => {
    const artworks = [art("cat"), art("dog")];
    window.localStorage.setItem(STORAGE_KEYS.repositories, JSON.stringify(artworks));
    const fake = install_bridge((command, args) => {
      if (command !== "check_repository") return null;
      if (args.path === "/art/cat.kra") throw "history isn't reachable: the version history is kept in /mnt/x, which isn't available right now";
      return healthy({ problems: [{ kind: "danglingTip", detail: "branch sketch names 1234" }] });
    });
    render(
      <ToastProvider>
        <RepositoryProvider>
          <CheckDialog onClose={() => {}} />
        </RepositoryProvider>
      </ToastProvider>,
    );
    const box = screen.getByRole("dialog", { name: "Check for problems" });
    fireEvent.click(within(box).getByRole("radio", { name: "All repos (2)" }));
    await act(async () => {
      fireEvent.click(within(box).getByRole("button", { name: "Run check" }));
    });
    await within(box).findByRole("button", { name: "Done" });
    expect(fake.calls.map((c) => c.args.path)).toEqual(["/art/cat.kra", "/art/dog.kra"]);
    expect(box.querySelector(".check-result-error")?.textContent).toMatch(/^history isn't reachable: /);
    expect([...box.querySelectorAll(".check-result-name")].map((e) => e.textContent)).toEqual(["cat", "dog"]);
    within(box).getByText("A branch points at a version that isn't there");
    within(box).getByText("branch sketch names 1234");
    expect(JSON.parse(window.localStorage.getItem(STORAGE_KEYS.checkedRepos) ?? "[]")).toEqual(["/art/dog.kra"]);
  });
});

describe("set-aside shelf", () => {
  it("a removal that fails keeps the question open with the command's text", async () => {
    window.localStorage.setItem(STORAGE_KEYS.repositories, JSON.stringify([art("cat")]));
    const entry = { id: "s1", label: "Moon sketch", author: "Ada", timestamp: new Date().toISOString(), branch: "main", changes: [{ path: "cat.kra", status: "M" }] };
    install_bridge((command) => {
      if (command === "list_stashes") return [entry];
      if (command === "drop_stash") throw "repository is busy (locked by another process): saving settings";
      return null;
    });
    render(
      <ToastProvider>
        <RepositoryProvider>
          <ArtistModeProvider>
            <ShelfTab />
          </ArtistModeProvider>
        </RepositoryProvider>
      </ToastProvider>,
    );
    fireEvent.click(await screen.findByRole("button", { name: "Remove this set-aside work" }));
    const question = screen.getByRole("dialog", { name: "Remove this work for good?" });
    await act(async () => {
      fireEvent.click(within(question).getByRole("button", { name: "Remove" }));
    });
    expect(await within(question).findByText("repository is busy (locked by another process): saving settings")).toBeTruthy();
    expect(screen.getByRole("dialog", { name: "Remove this work for good?" })).toBe(question);
    expect(screen.getByText("Moon sketch")).toBeTruthy();
  });
});

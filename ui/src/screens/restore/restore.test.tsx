import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { AppProviders } from "../../shell/App";
import { AppShell } from "../../shell/AppShell";
import { RepositoryProvider } from "../../lib/repository";
import { STORAGE_KEYS } from "../../lib/storage";
import { ToastProvider } from "../../lib/toast";
import { deferred, install_bridge } from "../../test/fake_bridge";
import RestoreModal from "./RestoreModal";
import {
  INITIAL_RESTORE_STATE,
  can_restore,
  comparison_rows,
  comparison_summary,
  is_ticked,
  needs_folder,
  restore_button_text,
  restore_done_text,
  restore_items,
  restore_reducer,
  result_lines,
  ticked_count,
  row_destination,
  type ImportResult,
  type RestoreAction,
  type RestorePlanItem,
  type RestoreState,
  type VersionSummary,
} from "./restore_state";

const row = (dir: string, over: Partial<RestorePlanItem> = {}): RestorePlanItem => ({
  dir,
  relpath: `${dir}.kra`,
  originalDir: `/art/${dir}`,
  originalDirExists: true,
  destDir: `/art/${dir}`,
  destPath: `/art/${dir}/${dir}.kra`,
  occupied: false,
  tracked: false,
  ...over,
});
const gone = (dir: string, fallback?: string) =>
  row(dir, {
    originalDir: `/lost/${dir}`,
    originalDirExists: false,
    destDir: fallback ? `${fallback}/${dir}` : "",
    destPath: fallback ? `${fallback}/${dir}/${dir}.kra` : `${dir}.kra`,
  });
const here = (dir: string) => row(dir, { occupied: true, tracked: true });

const loaded = (plan: RestorePlanItem[]): RestoreAction => ({ type: "loaded", plan, storeRoot: null, timestamp: null });
const play = (actions: RestoreAction[]) => actions.reduce(restore_reducer, INITIAL_RESTORE_STATE);
const ticked = (s: RestoreState) => (s.plan ?? []).filter((r) => is_ticked(s, r)).map((r) => r.dir);

describe("restore dialog state", () => {
  it.each<[string, RestoreAction[], string[], boolean, boolean]>([
    // [what, actions, ticked rows, folder needed, restore possible]
    ["loading", [], [], false, false],
    ["occupied rows start unticked", [loaded([row("a"), here("b")])], ["a"], false, true],
    ["every row occupied: nothing to restore", [loaded([here("a"), row("b", { occupied: true })])], [], false, false],
    ["a ticked gone row counts but waits for a folder", [loaded([gone("b")])], ["b"], true, false],
    ["a gone row blocks even while unticked", [loaded([row("a"), gone("b")]), { type: "toggle", dir: "b" }], ["a"], true, false],
    [
      "a chosen folder unblocks it and unticks again the occupied rows the user ticked",
      [
        loaded([here("a"), gone("b")]),
        { type: "toggle", dir: "a" },
        { type: "load", folder: "/new" },
        loaded([here("a"), gone("b", "/new")]),
      ],
      ["b"],
      false,
      true,
    ],
    ["nothing can start while a plan is read again", [loaded([row("a")]), { type: "load", folder: "/new" }], ["a"], false, false],
    [
      "a failed re-read keeps the rows and shows its text",
      [loaded([row("a")]), { type: "load", folder: "/new" }, { type: "load_failed", error: "denied" }],
      ["a"],
      false,
      true,
    ],
    ["Keep mine unticks a ticked row", [loaded([row("a", { tracked: true })]), { type: "keep_mine", dir: "a" }], [], false, false],
    ["Use the backup ticks an unticked row", [loaded([here("a")]), { type: "use_backup", dir: "a" }], ["a"], false, true],
    ["running", [loaded([row("a")]), { type: "run" }], ["a"], false, false],
    ["a failed import goes back to picking", [loaded([row("a")]), { type: "run" }, { type: "import_failed", error: "x" }], ["a"], false, true],
  ])("%s", (_what, actions, rows, folderNeeded, possible) => {
    const s = play(actions);
    expect(ticked(s)).toEqual(rows);
    expect(ticked_count(s)).toBe(rows.length);
    expect(needs_folder(s)).toBe(folderNeeded);
    expect(can_restore(s)).toBe(possible);
  });

  it("sends the ticked rows in plan order with the destination each row showed", () => {
    const s = play([
      { type: "load", folder: "/new" },
      loaded([gone("c", "/new"), here("a"), row("b")]),
      { type: "use_backup", dir: "a" },
      { type: "toggle", dir: "b" },
    ]);
    expect(restore_items(s)).toEqual([
      { dir: "c", destDir: "/new/c" },
      { dir: "a", destDir: "/art/a" },
    ]);
    expect(s.comparing).toBeNull();
  });

  it("a row the backup gives no destination even with a folder is never sent and cannot be ticked", () => {
    const bad = gone("evil");
    const s = play([{ type: "load", folder: "/new" }, loaded([row("a"), bad]), { type: "toggle", dir: "evil" }, { type: "use_backup", dir: "evil" }]);
    expect(ticked(s)).toEqual(["a"]);
    expect(restore_items(s)).toEqual([{ dir: "a", destDir: "/art/a" }]);
    expect(row_destination(bad, s.folder).folder).toBeNull();
  });

  it("a plan error is cleared by the next read; an import clears the last error when it starts", () => {
    const failed = play([{ type: "load_failed", error: "no such file" }]);
    expect(failed).toMatchObject({ phase: "pick", error: "no such file", plan: null });
    expect(restore_reducer(failed, { type: "load", folder: null }).error).toBeNull();
    expect(restore_reducer({ ...failed, plan: [row("a")] }, { type: "run" }).error).toBeNull();
  });
});

describe("restore texts", () => {
  it.each<[RestorePlanItem, string | null, string]>([
    [row("a"), null, "Restore to /art/a"],
    [row("a"), "/new", "Restore to /art/a"],
    [gone("b"), null, "Original folder is gone — choose a folder below"],
    [gone("b", "/new"), "/new", "Original folder is gone — restore to /new/b"],
  ])("row %j with folder %s: %s", (r, folder, text) => {
    const d = row_destination(r, folder);
    expect(d.words + (d.folder ?? "")).toBe(text);
  });

  it.each([
    [0, false, "Restore 0 artworks"],
    [1, false, "Restore 1 artwork"],
    [2, false, "Restore 2 artworks"],
    [2, true, "Restoring…"],
  ])("restore button for %i (running %s): %s", (n, running, text) => expect(restore_button_text(n, running)).toBe(text));

  const v = (id: string): VersionSummary => ({ id, message: "", timestamp: "2024-01-01T00:00:00Z", author: "Ada", branch: "main" });
  it.each<[string[], string[], string, string]>([
    [["c", "b", "a"], ["c", "b", "a"], "The backup has 3 versions. This computer has 3.", "Both sides hold the same versions."],
    [[], [], "The backup has 0 versions. This computer has 0.", "Both sides hold the same versions."],
    [["c", "b", "a"], ["b", "a"], "The backup has 3 versions. This computer has 2.", "1 only in the backup"],
    [["a"], ["d", "a"], "The backup has 1 version. This computer has 2.", "1 only on this computer — restoring would lose it"],
    [["c", "a"], ["e", "d", "a"], "The backup has 2 versions. This computer has 3.", "1 only in the backup · 2 only on this computer — restoring would lose them"],
  ])("backup %j beside %j", (backup, current, counts, detail) => {
    expect(comparison_summary({ backup: backup.map(v), current: current.map(v) })).toEqual({ counts, detail });
  });

  it("numbers each side's versions from its newest and marks the ones the other side lacks", () => {
    const rows = comparison_rows(["c", "b", "a"].map(v), ["b", "a"].map(v));
    expect(rows.map((r) => [r.title, r.only])).toEqual([
      ["Version 3", true],
      ["Version 2", false],
      ["Version 1", false],
    ]);
  });

  const result = (over: Partial<ImportResult>): ImportResult => ({
    dir: "a",
    path: "/art/a/a.kra",
    name: "a.kra",
    store: "/art/a/.ptm/a",
    problems: [],
    error: null,
    replacedArtwork: null,
    replacedHistory: null,
    ...over,
  });
  it("the done view's lines per result", () => {
    expect(restore_done_text([result({}), result({ error: "not in this backup" })])).toBe("1 of 2 artworks restored.");
    expect(restore_done_text([result({})])).toBe("1 of 1 artwork restored.");
    expect(result_lines(result({ error: "not in this backup" }))).toEqual([{ text: "not in this backup", tone: "danger" }]);
    expect(
      result_lines(
        result({ replacedArtwork: "/art/a/a.replaced-1.kra", replacedHistory: "/art/a/.ptm/a.replaced-1", problems: ["missing-object: x"] }),
      ).map((l) => `${l.tone}: ${l.text}`),
    ).toEqual([
      "plain: /art/a/a.kra",
      "plain: History kept in /art/a/.ptm/a",
      "plain: The artwork that was here is now /art/a/a.replaced-1.kra",
      "plain: Its old history was set aside in /art/a/.ptm/a.replaced-1 — Clean up storage removes it after 14 days",
      "warning: missing-object: x",
    ]);
  });
});

// ---- the dialog on a fake bridge -------------------------------------------------------------

const ARCHIVE = "/backups/krita-backup-2024-03-01.zip";

function modal() {
  return render(
    <ToastProvider>
      <RepositoryProvider>
        <RestoreModal archive={ARCHIVE} onClose={() => {}} />
      </RepositoryProvider>
    </ToastProvider>,
  );
}

const settle = () => act(async () => {});

describe("restore dialog", () => {
  it("asks for the plan, the store root and the manifest at once, and shows what they say", async () => {
    const plan = deferred<unknown>();
    const fake = install_bridge((command) =>
      command === "plan_restore"
        ? plan.promise
        : command === "get_store_root"
          ? "/store"
          : { version: 2, timestamp: "2024-03-01T10:00:00Z", appVersion: "1", entries: [] },
    );
    modal();
    await settle();
    expect(fake.commands().sort()).toEqual(["get_store_root", "plan_restore", "read_backup_manifest"]);
    expect(fake.calls.find((c) => c.command === "plan_restore")?.args).toEqual({ archive: ARCHIVE, fallbackDir: null });
    expect(screen.getByText("Reading backup…")).toBeTruthy();
    await act(async () => plan.resolve([row("a"), here("b")]));
    expect(screen.queryByText("Reading backup…")).toBeNull();
    expect(document.querySelector(".restore-archive")?.textContent).toBe(`${ARCHIVE} · backed up ${new Date("2024-03-01T10:00:00Z").toLocaleDateString()}`);
    expect(screen.getByText("Version history will be kept in /store — the folder set in Settings → Storage.")).toBeTruthy();
    expect(document.querySelectorAll(".restore-row-dest")[1].textContent).toBe("Restore to /art/b");
    expect(screen.getByText("Already here — restoring replaces this artwork and its history (the current ones are kept beside it)")).toBeTruthy();
    expect(screen.getByRole("button", { name: /^Restore 1 artwork$/ })).toBeTruthy();
  });

  it("shows the backup's names as text, never as markup", async () => {
    install_bridge((command) =>
      command === "plan_restore" ? [row("x", { relpath: '<img src="x" onerror="alert(1)">.kra', destDir: "<b>bold</b>" })] : null,
    );
    modal();
    await settle();
    expect(screen.getByText('<img src="x" onerror="alert(1)">.kra')).toBeTruthy();
    expect(document.querySelector(".restore-row-folder")?.textContent).toBe("<b>bold</b>");
    expect(document.querySelector(".restore-dialog img, .restore-dialog b")).toBeNull();
  });

  it("shows both rows of a dir named twice, and sends only the first, which the core planned", async () => {
    // The core gives the second row of "d" no destination.
    const fake = install_bridge((command, args) => {
      const folder = (args.fallbackDir as string | null) ?? undefined;
      return command === "plan_restore" ? [gone("d", folder), { ...gone("d"), relpath: "second.kra", destPath: "" }, gone("e", folder)] : null;
    });
    fake.dialogAnswers.push("/new");
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    modal();
    await settle();
    const names = () => [...document.querySelectorAll(".restore-row-name")].map((e) => e.textContent);
    const dests = () => [...document.querySelectorAll(".restore-row-dest")].map((e) => e.textContent);
    expect(names()).toEqual(["d.kra", "second.kra", "e.kra"]);
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Choose a folder…" }));
    });
    await settle();
    expect(names()).toEqual(["d.kra", "second.kra", "e.kra"]);
    expect(dests()).toEqual([
      "Original folder is gone — restore to /new/d",
      "This backup names no folder it can be restored to",
      "Original folder is gone — restore to /new/e",
    ]);
    const boxes = () => screen.getAllByRole("checkbox") as HTMLInputElement[];
    expect(boxes().map((b) => b.disabled)).toEqual([false, true, false]);
    // The first row starts unticked with its namesake; ticking it ticks it alone.
    fireEvent.click(boxes()[0]);
    expect(boxes().map((b) => b.checked)).toEqual([true, false, true]);
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: /^Restore 2 artworks$/ }));
    });
    await settle();
    expect(fake.calls.find((c) => c.command === "import_repository_zip")?.args).toEqual({
      archive: ARCHIVE,
      items: [
        { dir: "d", destDir: "/new/d" },
        { dir: "e", destDir: "/new/e" },
      ],
    });
    // Rows keyed by dir would be two children of one key, which React may duplicate or drop.
    expect(errors.mock.calls.map((c) => c.join(" ")).filter((t) => t.includes("same key"))).toEqual([]);
    errors.mockRestore();
  });

  it("a chosen folder re-plans with it; the comparison's choices tick and untick the row", async () => {
    const fake = install_bridge((command, args) => {
      if (command === "plan_restore") return args.fallbackDir ? [here("a"), gone("b", "/new")] : [here("a"), gone("b")];
      if (command === "compare_restore_versions") return { backup: [{ id: "v2", message: "", timestamp: "2024-01-01T00:00:00Z", author: "A", branch: "main" }], current: [] };
      return null;
    });
    fake.dialogAnswers.push("/new");
    modal();
    await settle();
    const restoreButton = () => screen.getByRole("button", { name: /^Restor/ }) as HTMLButtonElement;
    expect(restoreButton().disabled).toBe(true);
    expect(screen.getByText("Needed for artworks whose original folder no longer exists.")).toBeTruthy();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Choose a folder…" }));
    });
    await settle();
    expect(fake.dialogs[0]).toMatchObject({ kind: "open", title: "Choose where to restore", directory: true });
    expect(fake.calls.filter((c) => c.command === "plan_restore").map((c) => c.args.fallbackDir)).toEqual([null, "/new"]);
    expect(screen.getByRole("button", { name: "Change folder…" })).toBeTruthy();
    expect(document.querySelectorAll(".restore-row-dest")[1].textContent).toBe("Original folder is gone — restore to /new/b");
    expect(restoreButton().textContent).toBe("Restore 1 artwork");

    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Compare versions" }));
    });
    await settle();
    const compare = screen.getByRole("dialog", { name: "Compare versions — a.kra" });
    expect(within(compare).getByText("The backup has 1 version. This computer has 0.")).toBeTruthy();
    expect(within(compare).getByText("No versions saved yet.")).toBeTruthy();
    expect(within(compare).getByText("No description")).toBeTruthy();
    expect(fake.calls.find((c) => c.command === "compare_restore_versions")?.args).toEqual({ archive: ARCHIVE, dir: "a", destPath: "/art/a/a.kra" });
    await act(async () => {
      fireEvent.click(within(compare).getByRole("button", { name: "Use the backup" }));
    });
    await act(async () => {
      fireEvent.transitionEnd(compare, { propertyName: "opacity" });
    });
    expect(screen.queryByRole("dialog", { name: "Compare versions — a.kra" })).toBeNull();
    expect(restoreButton().textContent).toBe("Restore 2 artworks");
  });

  it("restores, tracks only the results without an error, and reports each", async () => {
    const fake = install_bridge((command) => {
      if (command === "plan_restore") return [row("a"), row("b")];
      if (command === "import_repository_zip")
        return [
          { dir: "a", path: "/art/a/a.kra", name: "a.kra", store: "/art/a/.ptm/a", problems: [], error: null, replacedArtwork: null, replacedHistory: null },
          { dir: "b", path: "/art/b/b.kra", name: "b.kra", store: "/art/b/.ptm/b", problems: [], error: "repository is busy (locked by another process): /art/b", replacedArtwork: null, replacedHistory: null },
        ];
      if (command === "is_repository") return true;
      return null;
    });
    modal();
    await settle();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Restore 2 artworks" }));
    });
    await settle();
    expect(fake.calls.find((c) => c.command === "import_repository_zip")?.args).toEqual({
      archive: ARCHIVE,
      items: [
        { dir: "a", destDir: "/art/a" },
        { dir: "b", destDir: "/art/b" },
      ],
    });
    expect(fake.calls.filter((c) => c.command === "is_repository").map((c) => c.args.path)).toEqual(["/art/a/a.kra"]);
    expect(screen.getByRole("dialog").getAttribute("aria-label")).toBe("Restore complete");
    expect(screen.getByText("1 of 2 artworks restored.")).toBeTruthy();
    expect(screen.getByText("repository is busy (locked by another process): /art/b")).toBeTruthy();
    expect(JSON.parse(window.localStorage.getItem(STORAGE_KEYS.repositories) ?? "[]").map((r: { path: string }) => r.path)).toEqual(["/art/a/a.kra"]);
  });

  it("stays open with its report while the restored artwork replaces the empty screen", async () => {
    window.localStorage.setItem(STORAGE_KEYS.repositories, "[]");
    window.localStorage.setItem("pentimo:onboarding-completed", "true");
    window.localStorage.setItem("pentimo:tour-completed", "true");
    const fake = install_bridge((command) => {
      if (command === "plan_restore") return [row("a")];
      if (command === "import_repository_zip")
        return [{ dir: "a", path: "/art/a/a.kra", name: "a.kra", store: "/art/a/.ptm/a", problems: [], error: null, replacedArtwork: null, replacedHistory: null }];
      if (command === "is_repository") return true;
      if (command === "get_store_root" || command === "read_backup_manifest") return null;
      return [];
    });
    fake.dialogAnswers.push(ARCHIVE);
    render(
      <AppProviders>
        <AppShell />
      </AppProviders>,
    );
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Track an artwork…" }));
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Restore from a backup…" }));
    });
    await settle();
    expect(fake.dialogs[0]).toMatchObject({ kind: "open", title: "Choose a backup to restore", filters: [{ name: "Backup archive", extensions: ["zip"] }] });
    await act(async () => {
      fireEvent.click(await screen.findByRole("button", { name: "Restore 1 artwork" }));
    });
    await settle();
    expect(screen.queryByText("No artwork yet")).toBeNull();
    expect(screen.getByRole("dialog", { name: "Restore complete" })).toBeTruthy();
    expect(screen.getByText("1 of 1 artwork restored.")).toBeTruthy();
  });
});

// The restore dialog's records, its state and the texts that depend on them. Everything here comes
// from a backup archive the user picked, so it is only ever shown as text.

export interface RestorePlanItem {
  dir: string;
  relpath: string;
  originalDir: string;
  originalDirExists: boolean;
  destDir: string;
  destPath: string;
  occupied: boolean;
  tracked: boolean;
}

export interface ImportResult {
  dir: string;
  path: string;
  name: string;
  store: string;
  problems: string[];
  error: string | null;
  replacedArtwork: string | null;
  replacedHistory: string | null;
}

export interface VersionSummary {
  id: string;
  message: string;
  timestamp: string;
  author: string;
  branch: string;
}

export interface RestoreComparison {
  backup: VersionSummary[];
  current: VersionSummary[];
}

export type RestorePhase = "loading" | "pick" | "running" | "done";

export interface RestoreState {
  phase: RestorePhase;
  plan: RestorePlanItem[] | null;
  /** The folder chosen for artworks whose original folder is gone. */
  folder: string | null;
  storeRoot: string | null;
  /** The backup's time stamp, from its manifest. */
  timestamp: string | null;
  /** Rows left out of the restore, by `dir`. */
  leftOut: ReadonlySet<string>;
  results: ImportResult[];
  error: string | null;
  /** The `dir` of the row whose versions are being compared. */
  comparing: string | null;
}

export type RestoreAction =
  | { type: "load"; folder: string | null }
  | { type: "loaded"; plan: RestorePlanItem[]; storeRoot: string | null; timestamp: string | null }
  | { type: "load_failed"; error: string }
  | { type: "toggle"; dir: string }
  | { type: "compare"; dir: string | null }
  | { type: "keep_mine"; dir: string }
  | { type: "use_backup"; dir: string }
  | { type: "run" }
  | { type: "imported"; results: ImportResult[] }
  | { type: "import_failed"; error: string };

export const INITIAL_RESTORE_STATE: RestoreState = {
  phase: "loading",
  plan: null,
  folder: null,
  storeRoot: null,
  timestamp: null,
  leftOut: new Set(),
  results: [],
  error: null,
  comparing: null,
};

/**
 * A row the backup gives no destination for even with a folder chosen (its entry names a folder
 * or file that is not a plain name). Sending it would make the command refuse every row.
 */
export function row_unusable(row: RestorePlanItem, folder: string | null): boolean {
  return folder !== null && row.destDir === "";
}

function with_row(set: ReadonlySet<string>, dir: string, leftOut: boolean): ReadonlySet<string> {
  if (set.has(dir) === leftOut) return set;
  const next = new Set(set);
  if (leftOut) next.add(dir);
  else next.delete(dir);
  return next;
}

function unusable_dir(state: RestoreState, dir: string): boolean {
  const row = state.plan?.find((r) => r.dir === dir);
  return row !== undefined && row_unusable(row, state.folder);
}

export function restore_reducer(state: RestoreState, action: RestoreAction): RestoreState {
  switch (action.type) {
    case "load":
      return { ...state, phase: "loading", folder: action.folder ?? state.folder, error: null };
    case "loaded":
      // Rows whose destination already holds a file start unticked, also when the user had
      // ticked them under the previous plan.
      return {
        ...state,
        phase: "pick",
        plan: action.plan,
        storeRoot: action.storeRoot,
        timestamp: action.timestamp,
        leftOut: new Set(action.plan.filter((r) => r.occupied || row_unusable(r, state.folder)).map((r) => r.dir)),
      };
    case "load_failed":
      return { ...state, phase: "pick", error: action.error };
    case "toggle":
      if (unusable_dir(state, action.dir)) return state;
      return { ...state, leftOut: with_row(state.leftOut, action.dir, !state.leftOut.has(action.dir)) };
    case "compare":
      return { ...state, comparing: action.dir };
    case "keep_mine":
      return { ...state, comparing: null, leftOut: with_row(state.leftOut, action.dir, true) };
    case "use_backup":
      if (unusable_dir(state, action.dir)) return { ...state, comparing: null };
      return { ...state, comparing: null, leftOut: with_row(state.leftOut, action.dir, false) };
    case "run":
      return { ...state, phase: "running", error: null };
    case "imported":
      return { ...state, phase: "done", results: action.results };
    case "import_failed":
      return { ...state, phase: "pick", error: action.error };
  }
}

/** Any row, ticked or not, whose original folder is gone keeps the restore waiting for a folder. */
export function needs_folder(state: RestoreState): boolean {
  return state.folder === null && (state.plan ?? []).some((r) => !r.originalDirExists);
}

export function is_ticked(state: RestoreState, row: RestorePlanItem): boolean {
  return !state.leftOut.has(row.dir);
}

/** How many rows are ticked, whether or not they have a destination yet. */
export function ticked_count(state: RestoreState): number {
  return (state.plan ?? []).filter((r) => is_ticked(state, r) && !row_unusable(r, state.folder)).length;
}

/** The ticked rows that have a destination, in plan order, each going exactly where its row says. */
export function restore_items(state: RestoreState): { dir: string; destDir: string }[] {
  return (state.plan ?? [])
    .filter((r) => is_ticked(state, r) && r.destDir !== "")
    .map((r) => ({ dir: r.dir, destDir: r.destDir }));
}

export function can_restore(state: RestoreState): boolean {
  return state.phase === "pick" && !needs_folder(state) && restore_items(state).length > 0;
}

const plural = (n: number) => (n === 1 ? "" : "s");

export function restore_button_text(count: number, running: boolean): string {
  return running ? "Restoring…" : `Restore ${count} artwork${plural(count)}`;
}

/** Where a row would go: the words, then the destination folder itself (none while it has none). */
export function row_destination(row: RestorePlanItem, folder: string | null): { words: string; folder: string | null } {
  if (row.originalDirExists) return { words: "Restore to ", folder: row.destDir };
  if (folder !== null && row.destDir !== "") return { words: "Original folder is gone — restore to ", folder: row.destDir };
  if (folder !== null) return { words: "This backup names no folder it can be restored to", folder: null };
  return { words: "Original folder is gone — choose a folder below", folder: null };
}

export function occupied_warning(row: RestorePlanItem): string | null {
  if (!row.occupied) return null;
  return row.tracked
    ? "Already here — restoring replaces this artwork and its history (the current ones are kept beside it)"
    : "A file is already here — restoring replaces it (a copy is kept beside it)";
}

export function store_note(storeRoot: string | null): string {
  return storeRoot
    ? `Version history will be kept in ${storeRoot} — the folder set in Settings → Storage.`
    : "Version history will be kept in a hidden .ptm folder beside each artwork.";
}

export function restore_done_text(results: ImportResult[]): string {
  const restored = results.filter((r) => r.error === null).length;
  return `${restored} of ${results.length} artwork${plural(results.length)} restored.`;
}

/** The lines of one result in the done view, after its name. */
export function result_lines(result: ImportResult): { text: string; tone: "danger" | "warning" | "plain" }[] {
  if (result.error !== null) return [{ text: result.error, tone: "danger" }];
  const lines: { text: string; tone: "danger" | "warning" | "plain" }[] = [
    { text: result.path, tone: "plain" },
    { text: `History kept in ${result.store}`, tone: "plain" },
  ];
  if (result.replacedArtwork) lines.push({ text: `The artwork that was here is now ${result.replacedArtwork}`, tone: "plain" });
  if (result.replacedHistory) {
    lines.push({
      text: `Its old history was set aside in ${result.replacedHistory} — Clean up storage removes it after 14 days`,
      tone: "plain",
    });
  }
  for (const problem of result.problems) lines.push({ text: problem, tone: "warning" });
  return lines;
}

/** The comparison's two summary lines. */
export function comparison_summary(comparison: RestoreComparison): { counts: string; detail: string } {
  const { backup, current } = comparison;
  const here = new Set(current.map((v) => v.id));
  const there = new Set(backup.map((v) => v.id));
  const onlyBackup = backup.filter((v) => !here.has(v.id)).length;
  const onlyHere = current.filter((v) => !there.has(v.id)).length;
  const counts = `The backup has ${backup.length} version${plural(backup.length)}. This computer has ${current.length}.`;
  if (onlyBackup === 0 && onlyHere === 0) return { counts, detail: "Both sides hold the same versions." };
  const parts: string[] = [];
  if (onlyBackup !== 0) parts.push(`${onlyBackup} only in the backup`);
  if (onlyHere !== 0) parts.push(`${onlyHere} only on this computer — restoring would lose ${onlyHere === 1 ? "it" : "them"}`);
  return { counts, detail: parts.join(" · ") };
}

/** Each version of one side with its number (newest first, so the first is the highest). */
export function comparison_rows(list: VersionSummary[], other: VersionSummary[]): { version: VersionSummary; title: string; only: boolean }[] {
  const ids = new Set(other.map((v) => v.id));
  return list.map((version, i) => ({ version, title: `Version ${list.length - i}`, only: !ids.has(version.id) }));
}

// ---- answers as the page receives them -------------------------------------------------------

const text = (value: unknown): string => (typeof value === "string" ? value : "");
const text_or_null = (value: unknown): string | null => (typeof value === "string" ? value : null);

function records(value: unknown): Record<string, unknown>[] {
  return Array.isArray(value) ? value.filter((v): v is Record<string, unknown> => typeof v === "object" && v !== null) : [];
}

export function read_plan(value: unknown): RestorePlanItem[] {
  return records(value).map((r) => ({
    dir: text(r.dir),
    relpath: text(r.relpath),
    originalDir: text(r.originalDir),
    originalDirExists: r.originalDirExists === true,
    destDir: text(r.destDir),
    destPath: text(r.destPath),
    occupied: r.occupied === true,
    tracked: r.tracked === true,
  }));
}

export function read_results(value: unknown): ImportResult[] {
  return records(value).map((r) => ({
    dir: text(r.dir),
    path: text(r.path),
    name: text(r.name),
    store: text(r.store),
    problems: Array.isArray(r.problems) ? r.problems.filter((p): p is string => typeof p === "string") : [],
    // Only a result whose error is null counts as restored and gets tracked.
    error: r.error === null ? null : typeof r.error === "string" ? r.error : "unreadable result",
    replacedArtwork: text_or_null(r.replacedArtwork),
    replacedHistory: text_or_null(r.replacedHistory),
  }));
}

export function read_comparison(value: unknown): RestoreComparison {
  const side = (list: unknown): VersionSummary[] =>
    records(list).map((v) => ({
      id: text(v.id),
      message: text(v.message),
      timestamp: text(v.timestamp),
      author: text(v.author),
      branch: text(v.branch),
    }));
  const record = typeof value === "object" && value !== null ? (value as Record<string, unknown>) : {};
  return { backup: side(record.backup), current: side(record.current) };
}

export function manifest_timestamp(manifest: unknown): string | null {
  if (typeof manifest !== "object" || manifest === null) return null;
  const stamp = (manifest as Record<string, unknown>).timestamp;
  return typeof stamp === "string" && stamp !== "" ? stamp : null;
}

/** " · backed up " and the backup's local date, when its time stamp reads as one. */
export function backed_up_text(timestamp: string | null, locale?: string): string {
  if (timestamp === null) return "";
  const at = Date.parse(timestamp);
  return Number.isFinite(at) ? ` · backed up ${new Date(at).toLocaleDateString(locale)}` : "";
}

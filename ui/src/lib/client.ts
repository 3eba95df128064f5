// The page's layer over the bridge: sending commands, the records the screens use, the caches and
// shared requests behind the data hooks, the per-artwork timing log and the error recognisers.

import { error_text, get_bridge } from "./bridge";
import { LruCache } from "./lru";
import { perf_log_key, read_json_array, write_json } from "./storage";

/** Sends one command. Callers check `is_desktop_shell` first: outside the shell nothing is sent. */
export function invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  const bridge = get_bridge();
  if (!bridge) return Promise.reject("no desktop shell");
  return bridge.invoke(command, args) as Promise<T>;
}

// ---- records ---------------------------------------------------------------------------------

export interface CommittedFile {
  path: string;
  status: string;
  content: string | null;
  isKra: boolean;
  fileHash?: string;
  originalSize: number;
}

/** A version as `list_commits` and the changing commands answer it. */
export interface Commit {
  id: string;
  hash: string;
  message: string;
  author: string;
  timestamp: string;
  parents: string[];
  branch?: string;
  files?: CommittedFile[];
  restoredFrom?: string;
  storedBytes?: number;
}

export interface FileChange {
  path: string;
  status: string;
}

/** A version as the screens use it: the files it changed reduced to their path and status. */
export interface CommitEntry extends Omit<Commit, "files" | "storedBytes"> {
  changes: FileChange[];
}

export interface BranchInfo {
  name: string;
  tip: string | null;
  current: boolean;
}

export interface BranchEntry {
  name: string;
  kind: "current" | "local";
  tip: string | null;
}

export interface ScanEntry {
  change: FileChange;
  staged: boolean;
}

export interface StashSummary {
  id: string;
  [key: string]: unknown;
}

/** One compared file; the screens of the change views read its fields. */
export interface FileDiff {
  path: string;
  [key: string]: unknown;
}

/** One layer's change record, as `working_layers` and `commit_layers` stream them. */
export interface LayerChange {
  id: string;
  [key: string]: unknown;
}

export interface RepoConfig {
  cacheMaxBytes: number;
  tilePixelDeltas: boolean;
  lowMemoryDiff: boolean;
  [key: string]: unknown;
}

export interface PerfSample {
  op: string;
  ms: number;
  ts: number;
  commitId?: string;
}

export function to_commit_entry(commit: Commit): CommitEntry {
  const entry: CommitEntry = {
    id: commit.id,
    hash: commit.hash,
    message: commit.message,
    author: commit.author,
    timestamp: commit.timestamp,
    parents: commit.parents,
    restoredFrom: commit.restoredFrom,
    changes: (commit.files ?? []).map((f) => ({ path: f.path, status: f.status })),
  };
  if (commit.branch) entry.branch = commit.branch;
  return entry;
}

/** `list_commits` answers oldest first; the screens want the newest first. */
export function to_commit_entries(commits: Commit[]): CommitEntry[] {
  return commits.map(to_commit_entry).reverse();
}

export function to_branch_entry(branch: BranchInfo): BranchEntry {
  return { name: branch.name, kind: branch.current ? "current" : "local", tip: branch.tip ?? null };
}

// ---- caches and shared requests --------------------------------------------------------------

export const CACHE_BOUNDS = { commitDiffs: 300, workingDiffs: 20, layerMaps: 20 } as const;

export const commitDiffCache = new LruCache<string, FileDiff[]>(CACHE_BOUNDS.commitDiffs);
export const workingDiffCache = new LruCache<string, FileDiff[]>(CACHE_BOUNDS.workingDiffs);
export const layerMapCache = new LruCache<string, Map<string, LayerChange>>(CACHE_BOUNDS.layerMaps);

// Requests in flight, shared by every screen that needs the same answer; an entry goes as soon as
// its request settles, so a failure is asked again by the next use.
export const commitDiffRequests = new Map<string, Promise<FileDiff[]>>();
export const workingDiffRequests = new Map<string, Promise<FileDiff[]>>();

// A layer stream in flight, shared the same way: the records received so far (a later record of
// the same id replacing the earlier), what to call as each arrives, and the command's answer.
export interface LayerStreamRun {
  received: Map<string, LayerChange>;
  listeners: Set<() => void>;
  done: Promise<unknown>;
}
export const layerStreams = new Map<string, LayerStreamRun>();

export function join_key(...parts: (string | number)[]): string {
  return parts.join("|");
}

/** Empties the three caches; requests in flight still complete and still fill them. */
export function clear_diff_caches(): void {
  commitDiffCache.clear();
  workingDiffCache.clear();
  layerMapCache.clear();
}

// ---- timing log ------------------------------------------------------------------------------

export const PERF_LOG_LIMIT = 100;

export function read_perf_log(path: string): PerfSample[] {
  return read_json_array(perf_log_key(path)) as PerfSample[];
}

function append_perf_sample(path: string, sample: PerfSample): void {
  const log = read_perf_log(path);
  log.push(sample);
  write_json(perf_log_key(path), log.slice(-PERF_LOG_LIMIT));
}

/**
 * Runs `request` and, when it succeeds, appends its timing to the artwork's log; `extra` adds
 * fields taken from the answer. A failing request records nothing and passes its rejection on.
 */
export async function record_timing<T>(
  path: string,
  op: string,
  request: () => Promise<T>,
  extra?: (answer: T) => Partial<PerfSample>,
): Promise<T> {
  const start = performance.now();
  const answer = await request();
  const sample: PerfSample = { op, ms: performance.now() - start, ts: Date.now(), ...(extra ? extra(answer) : {}) };
  append_perf_sample(path, sample);
  return answer;
}

// ---- error recognisers -----------------------------------------------------------------------

export function is_unsaved_changes_error(reason: unknown): boolean {
  return error_text(reason).startsWith("unsaved changes");
}

export function is_stash_conflict_error(reason: unknown): boolean {
  return error_text(reason).startsWith("stash conflict");
}

export function is_history_damaged_error(reason: unknown): boolean {
  return error_text(reason).includes("version history is damaged");
}

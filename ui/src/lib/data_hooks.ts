// The hooks through which the screens read the current artwork. Each runs its request when its
// inputs change and drops any answer that arrives after they changed again or its screen went away.

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { error_text, get_bridge, is_desktop_shell } from "./bridge";
import {
  commitDiffCache,
  commitDiffRequests,
  invoke,
  join_key,
  layerMapCache,
  layerStreams,
  record_timing,
  to_branch_entry,
  to_commit_entries,
  workingDiffCache,
  workingDiffRequests,
  type BranchEntry,
  type BranchInfo,
  type Commit,
  type CommitEntry,
  type FileDiff,
  type LayerChange,
  type LayerStreamRun,
  type RepoConfig,
  type ScanEntry,
  type StashSummary,
} from "./client";

const NO_ITEMS: never[] = [];

/** Runs `load` whenever `key` changes; the list, or the empty list outside the shell and on failure. */
function useList<T>(key: string | null, load: () => Promise<T[]>, onSettled?: (error: string | null) => void): T[] {
  const [list, setList] = useState<T[]>(NO_ITEMS);
  useEffect(() => {
    if (key === null) {
      setList(NO_ITEMS);
      return;
    }
    let live = true;
    load().then(
      (items) => {
        if (!live) return;
        setList(items);
        onSettled?.(null);
      },
      (reason: unknown) => {
        if (!live) return;
        setList(NO_ITEMS);
        onSettled?.(error_text(reason));
      },
    );
    return () => {
      live = false;
    };
    // `load` and `onSettled` belong to the render that made `key`.
  }, [key]);
  return list;
}

export function useCommits(path: string, refreshNonce: number, allBranches = false): CommitEntry[] {
  const key = is_desktop_shell() && path ? join_key(path, refreshNonce, String(allBranches)) : null;
  return useList(key, () => invoke<Commit[]>("list_commits", { path, allBranches }).then(to_commit_entries));
}

export function useBranches(path: string, refreshNonce: number): BranchEntry[] {
  // Sent even without a path: the failure gives the empty list.
  const key = is_desktop_shell() ? join_key(path, refreshNonce) : null;
  return useList(key, () => invoke<BranchInfo[]>("list_branches", { path }).then((b) => b.map(to_branch_entry)));
}

export function useStashes(path: string, refreshNonce: number): StashSummary[] {
  const key = is_desktop_shell() && path ? join_key(path, refreshNonce) : null;
  return useList(key, () => invoke<StashSummary[]>("list_stashes", { path }));
}

/**
 * `onScanned` is told the scan's entries as soon as they are in, before any screen has drawn them,
 * with the path and refresh count the scan was made for.
 */
export function useWorkingScan(
  path: string,
  refreshNonce: number,
  setScanning: (scanning: boolean) => void,
  onScanned?: (items: ScanEntry[], path: string, refreshNonce: number) => void,
): { items: ScanEntry[]; error: string | null } {
  const [error, setError] = useState<string | null>(null);
  const latest = useRef(0);
  const key = is_desktop_shell() && path ? join_key(path, refreshNonce) : null;
  const items = useList<ScanEntry>(
    key,
    () => {
      const request = ++latest.current;
      setScanning(true);
      const settled = () => {
        if (request === latest.current) setScanning(false);
      };
      const call = invoke<ScanEntry[]>("scan_repository", { path });
      call.then(settled, settled);
      if (onScanned) call.then((items) => onScanned(items, path, refreshNonce), () => {});
      return call;
    },
    setError,
  );
  return { items, error: key === null ? null : error };
}

// ---- change records --------------------------------------------------------------------------

export interface DiffAnswer {
  entries: FileDiff[];
  error: string | null;
  loading: boolean;
}

interface KeyedDiff extends DiffAnswer {
  key: string | null;
}

function shared<T>(table: Map<string, Promise<T>>, key: string, start: () => Promise<T>): Promise<T> {
  let request = table.get(key);
  if (!request) {
    request = start();
    table.set(key, request);
    const done = () => {
      table.delete(key);
    };
    request.then(done, done);
  }
  return request;
}

export function useCommitDiff(path: string, commitId: string | null | undefined): DiffAnswer {
  const key = commitId && is_desktop_shell() ? join_key(path, commitId) : null;
  const initial = (): KeyedDiff => {
    if (key === null) return { key, entries: NO_ITEMS, error: null, loading: false };
    const cached = commitDiffCache.get(key);
    if (cached) return { key, entries: cached, error: null, loading: false };
    return { key, entries: NO_ITEMS, error: null, loading: true };
  };
  const [state, setState] = useState<KeyedDiff>(initial);
  let current = state;
  if (state.key !== key) {
    current = initial();
    setState(current);
  }
  useEffect(() => {
    if (key === null || commitDiffCache.has(key)) return;
    let live = true;
    const request = shared(commitDiffRequests, key, () =>
      record_timing(path, "diff", () => invoke<FileDiff[]>("commit_diff", { path, commitId }), () => ({
        commitId: commitId as string,
      })).then((list) => {
        commitDiffCache.set(key, list);
        return list;
      }),
    );
    request.then(
      (list) => live && setState({ key, entries: list, error: null, loading: false }),
      (reason: unknown) => live && setState({ key, entries: NO_ITEMS, error: error_text(reason), loading: false }),
    );
    return () => {
      live = false;
    };
  }, [key]);
  return { entries: current.entries, error: current.error, loading: current.loading };
}

/** The working file's comparison for that refresh: the one in flight, else a new one. */
function working_diff_request(path: string, file: string, refreshNonce: number): Promise<FileDiff[]> {
  const cacheKey = join_key(path, file);
  return shared(workingDiffRequests, join_key(path, file, refreshNonce), () =>
    record_timing(path, "diff", () => invoke<FileDiff[]>("working_diff", { path, file })).then((list) => {
      const previous = workingDiffCache.peek(cacheKey);
      // An answer equal to what is shown keeps the shown objects, so nothing redraws.
      const kept = previous && JSON.stringify(previous) === JSON.stringify(list) ? previous : list;
      workingDiffCache.set(cacheKey, kept);
      return kept;
    }),
  );
}

/**
 * Sends the working file's comparison and, for a Krita document, its layer listing, for the
 * screens that will show them to join (useWorkingDiff, useLayerStream): sent as the scan that names
 * the file comes in, rather than once the changes screen has drawn it.
 */
export function start_working_comparison(path: string, file: string, refreshNonce: number): void {
  if (!is_desktop_shell() || !file) return;
  void working_diff_request(path, file, refreshNonce).catch(() => {});
  start_layer_stream(path, file, { working: true, nonce: refreshNonce });
}

/**
 * The file a rescan will most likely name first, known before its answer: the one the last scan
 * named, else the Krita document the newest version that saved one saved.
 */
export function likely_working_file(lastScan: ScanEntry[], commits: CommitEntry[]): string | null {
  const named = lastScan[0]?.change.path;
  if (named) return named;
  for (const commit of commits) {
    const saved = commit.changes.find((c) => c.status !== "D" && c.path.toLowerCase().endsWith(".kra"));
    if (saved) return saved.path;
  }
  return null;
}

export function useWorkingDiff(path: string, file: string | null | undefined, refreshNonce = 0): DiffAnswer {
  const active = Boolean(file) && is_desktop_shell();
  const cacheKey = active ? join_key(path, file as string) : null;
  const requestKey = active ? join_key(path, file as string, refreshNonce) : null;
  const [state, setState] = useState<KeyedDiff>(() => ({
    key: requestKey,
    entries: (cacheKey && workingDiffCache.peek(cacheKey)) || NO_ITEMS,
    error: null,
    loading: active,
  }));
  // Sent as the inputs are committed, not after the frame is painted: on a busy page that frame
  // can take a tenth of a second, and the comparison is the screen's longest wait.
  useLayoutEffect(() => {
    if (cacheKey === null || requestKey === null) {
      setState({ key: null, entries: NO_ITEMS, error: null, loading: false });
      return;
    }
    let live = true;
    // What is shown stays on screen while the new answer is on its way.
    setState({ key: requestKey, entries: workingDiffCache.get(cacheKey) ?? NO_ITEMS, error: null, loading: true });
    const request = working_diff_request(path, file as string, refreshNonce);
    request.then(
      (list) => live && setState({ key: requestKey, entries: list, error: null, loading: false }),
      (reason: unknown) =>
        live &&
        setState({
          key: requestKey,
          entries: workingDiffCache.peek(cacheKey) ?? NO_ITEMS,
          error: error_text(reason),
          loading: false,
        }),
    );
    return () => {
      live = false;
    };
  }, [requestKey]);
  return { entries: state.entries, error: state.error, loading: state.loading };
}

// ---- layer streams ---------------------------------------------------------------------------

export interface LayerStreamSource {
  commitId?: string | null;
  working?: boolean;
  nonce?: number;
}

export interface LayerStreamAnswer {
  layers: Map<string, LayerChange> | null;
  loading: boolean;
  stale: boolean;
}

const NO_LAYERS: LayerStreamAnswer = { layers: null, loading: false, stale: false };

/** The final map of a finished stream: `previous`'s objects wherever a record came back unchanged. */
export function settle_layer_map(
  previous: Map<string, LayerChange> | null,
  received: Map<string, LayerChange>,
): Map<string, LayerChange> {
  let allEqual = previous !== null && previous.size === received.size;
  const result = new Map<string, LayerChange>();
  for (const [id, record] of received) {
    const before = previous?.get(id);
    if (before && JSON.stringify(before) === JSON.stringify(record)) {
      result.set(id, before);
    } else {
      result.set(id, record);
      allEqual = false;
    }
  }
  return allEqual && previous ? previous : result;
}

interface StreamKeys {
  identity: string;
  cacheKey: string;
}

function stream_keys(path: string, file: string | null | undefined, source: LayerStreamSource): StreamKeys | null {
  const { commitId, working = false, nonce = 0 } = source;
  if (!is_desktop_shell() || !file || !(working || commitId)) return null;
  return {
    identity: join_key(path, file, working ? "working" : (commitId as string)),
    cacheKey: working ? join_key(path, file, "working", nonce) : join_key(path, file, commitId as string),
  };
}

/** The stream in flight for the key, or a new one; none outside the shell. A stream that ends well
 *  leaves its records in the cache, so that a screen coming after its end finds them there. */
function take_layer_stream(cacheKey: string, path: string, file: string, source: LayerStreamSource): LayerStreamRun | null {
  const running = layerStreams.get(cacheKey);
  if (running) return running;
  const bridge = get_bridge();
  if (!bridge) return null;
  const received = new Map<string, LayerChange>();
  const listeners = new Set<() => void>();
  const onLayer = bridge.channel((message) => {
    const record = message as LayerChange;
    received.set(record.id, record);
    for (const listener of listeners) listener();
  });
  const done = source.working
    ? invoke("working_layers", { path, file, onLayer })
    : invoke("commit_layers", { path, commitId: source.commitId, file, onLayer });
  const run = { received, listeners, done };
  layerStreams.set(cacheKey, run);
  done.then(
    () => {
      layerStreams.delete(cacheKey);
      if (!layerMapCache.peek(cacheKey)) layerMapCache.set(cacheKey, new Map(received));
    },
    () => layerStreams.delete(cacheKey),
  );
  return run;
}

/** A Krita document's layer listing, unless it is in flight or its records are cached. */
function start_layer_stream(path: string, file: string, source: LayerStreamSource): void {
  if (!file.toLowerCase().endsWith(".kra")) return;
  const keys = stream_keys(path, file, source);
  if (keys && !layerMapCache.peek(keys.cacheKey)) take_layer_stream(keys.cacheKey, path, file, source);
}

/** Starts the layer stream that a diff view of this file will ask for, so that it runs beside the
 *  file's comparison instead of after it; the view then joins it. Only Krita documents have one. */
export function useLayerStreamAhead(path: string, file: string | null | undefined, source: LayerStreamSource): void {
  const cacheKey = stream_keys(path, file, source)?.cacheKey ?? null;
  // Sent in the same turn as the comparison (see useWorkingDiff).
  useLayoutEffect(() => {
    if (cacheKey !== null) start_layer_stream(path, file as string, source);
  }, [cacheKey]);
}

/** What useLayerStream answers for a stream before its effect has run: as the effect will start. */
function opening_answer(
  cacheKey: string | null,
  identity: string | null,
  last: { identity: string; map: Map<string, LayerChange> } | null,
): LayerStreamAnswer {
  if (!identity || !cacheKey) return NO_LAYERS;
  const hit = layerMapCache.peek(cacheKey);
  if (hit) return { layers: hit, loading: false, stale: false };
  if (!layerStreams.has(cacheKey) && !get_bridge()) return NO_LAYERS;
  const previous = last && last.identity === identity ? last.map : null;
  return { layers: previous, loading: true, stale: previous !== null };
}

export function useLayerStream(path: string, file: string | null | undefined, source: LayerStreamSource): LayerStreamAnswer {
  const keys = stream_keys(path, file, source);
  const identity = keys?.identity ?? null;
  const cacheKey = keys?.cacheKey ?? null;
  const last = useRef<{ identity: string; map: Map<string, LayerChange> } | null>(null);
  const [kept, setKept] = useState<{ key: string | null; answer: LayerStreamAnswer }>({ key: null, answer: NO_LAYERS });
  const setState = (answer: LayerStreamAnswer) => setKept({ key: cacheKey, answer });

  useEffect(() => {
    if (!identity || !cacheKey) {
      setState(NO_LAYERS);
      return;
    }
    const hit = layerMapCache.get(cacheKey);
    if (hit) {
      last.current = { identity, map: hit };
      setState({ layers: hit, loading: false, stale: false });
      return;
    }
    const run = take_layer_stream(cacheKey, path, file as string, source);
    if (!run) {
      setState(NO_LAYERS);
      return;
    }
    const previous = last.current && last.current.identity === identity ? last.current.map : null;
    setState({ layers: previous, loading: true, stale: previous !== null });

    let live = true;
    let frame: number | null = null;
    const { received } = run;
    const redraw = () => {
      frame = null;
      if (!live) return;
      if (previous) {
        const overlaid = new Map(previous);
        for (const [id, record] of received) overlaid.set(id, record);
        setState({ layers: overlaid, loading: true, stale: true });
      } else {
        setState({ layers: new Map(received), loading: true, stale: false });
      }
    };
    const listener = () => {
      if (live && frame === null) frame = requestAnimationFrame(redraw);
    };
    run.listeners.add(listener);
    // A stream joined late shows the records it has at once.
    if (received.size > 0) redraw();
    run.done.then(
      () => {
        if (!live) return;
        if (frame !== null) cancelAnimationFrame(frame);
        frame = null;
        const final = settle_layer_map(previous, received);
        layerMapCache.set(cacheKey, final);
        last.current = { identity, map: final };
        setState({ layers: final, loading: false, stale: false });
      },
      () => {
        if (live) setKept((s) => ({ ...s, answer: { ...s.answer, loading: false } }));
      },
    );
    return () => {
      live = false;
      run.listeners.delete(listener);
      if (frame !== null) cancelAnimationFrame(frame);
    };
  }, [cacheKey]);
  // Until the effect has run for this stream, what it will answer first.
  return kept.key === cacheKey ? kept.answer : opening_answer(cacheKey, identity, last.current);
}

// ---- settings and storage figures ------------------------------------------------------------

export function useRepoConfig(path: string): {
  config: RepoConfig | null;
  error: string | null;
  update: (values: Pick<RepoConfig, "cacheMaxBytes" | "tilePixelDeltas" | "lowMemoryDiff">) => Promise<void>;
} {
  const [config, setConfig] = useState<RepoConfig | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    setConfig(null);
    setError(null);
    if (!is_desktop_shell()) return;
    let live = true;
    invoke<RepoConfig>("get_repo_config", { path }).then(
      (answer) => live && setConfig(answer),
      (reason: unknown) => live && setError(error_text(reason)),
    );
    return () => {
      live = false;
    };
  }, [path]);
  const update = async (values: Pick<RepoConfig, "cacheMaxBytes" | "tilePixelDeltas" | "lowMemoryDiff">) => {
    if (!is_desktop_shell()) return;
    setError(null);
    try {
      await invoke("set_repo_config", {
        path,
        cacheMaxBytes: values.cacheMaxBytes,
        tilePixelDeltas: values.tilePixelDeltas,
        lowMemoryDiff: values.lowMemoryDiff,
      });
      setConfig((c) => ({ ...(c ?? {}), ...values }) as RepoConfig);
    } catch (reason) {
      setError(error_text(reason));
    }
  };
  return { config, error, update };
}

export function useStorageStats(
  path: string,
  refreshNonce: number,
  enabled = true,
): { stats: unknown | null; loading: boolean } {
  const [stats, setStats] = useState<unknown | null>(null);
  const [loading, setLoading] = useState(false);
  const loaded = useRef<{ path: string; key: string } | null>(null);
  const shell = is_desktop_shell();
  const key = join_key(path, refreshNonce);
  useEffect(() => {
    if (!shell || !enabled || loaded.current?.key === key) return;
    if (loaded.current && loaded.current.path !== path) setStats(null);
    let live = true;
    setLoading(true);
    invoke("repo_storage_stats", { path })
      .then(
        (answer) => {
          if (!live) return;
          setStats(answer);
          loaded.current = { path, key };
        },
        () => live && setStats(null),
      )
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
      setLoading(false);
    };
  }, [shell, enabled, key, path]);
  return { stats: shell ? stats : null, loading };
}

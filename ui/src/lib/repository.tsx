// The repository context: the tracked artworks and the current one, the refresh counter that
// every data hook is keyed by, the flags that keep a second operation from starting while one
// runs, and every operation that changes a repository or the list.

import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { error_text, get_bridge, is_desktop_shell } from "./bridge";
import { clear_diff_caches, invoke, record_timing, type Commit, type PerfSample } from "./client";
import { make_context } from "./context";
import { mark_repo_checked, stored_author } from "./preferences";
import { read_json_array, read_text, STORAGE_KEYS, write_json, write_text } from "./storage";
import { useToast } from "./toast";

export interface TrackedArtwork {
  id: string;
  name: string;
  path: string;
  lastBackupAt?: string;
}

export interface ImportItem {
  dir: string;
  destDir: string;
}

export const BUSY = {
  rollback: "Restoring version — please wait…",
  undo: "Undoing last version — please wait…",
  discard: "Discarding changes — please wait…",
  stash: "Setting your work aside — please wait…",
  popStash: "Bringing your work back — please wait…",
  createBranch: "Creating branch — please wait…",
  switchBranch: "Switching branches — please wait…",
  mergeBranch: "Merging branches — please wait…",
  deleteBranch: "Deleting branch — please wait…",
  cleanup: "Cleaning up storage — please wait…",
  backup: "Backing up — please wait…",
  import: "Restoring from backup — please wait…",
} as const;

export const TRACK_FAILED = "Couldn't start tracking that artwork: ";
export const DELETE_FAILED = "Couldn't delete the version history: ";

/** The artwork's name: the last path component without a final ".kra" in any letter case. */
export function artwork_name(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return path.slice(cut + 1).replace(/\.kra$/i, "");
}

/** The default name of a backup made today: "krita-backup-YYYY-MM-DD.zip" in UTC. */
export function backup_file_name(now: Date = new Date()): string {
  return `krita-backup-${now.toISOString().slice(0, 10)}.zip`;
}

function read_repositories(): TrackedArtwork[] {
  return read_json_array(STORAGE_KEYS.repositories).filter(
    (r): r is TrackedArtwork =>
      typeof r === "object" &&
      r !== null &&
      typeof (r as TrackedArtwork).id === "string" &&
      typeof (r as TrackedArtwork).path === "string" &&
      typeof (r as TrackedArtwork).name === "string",
  );
}

function read_current_id(repositories: TrackedArtwork[]): string {
  return read_text(STORAGE_KEYS.repository) ?? repositories[0]?.id ?? "";
}

export interface RepositoryValue {
  repositories: TrackedArtwork[];
  current: TrackedArtwork | null;
  currentId: string;
  setCurrent: (id: string) => void;
  browseRepository: () => Promise<void>;
  addRepositoryPath: (path: string) => Promise<void>;
  removeRepository: (id: string, deleteHistory: boolean) => Promise<boolean>;
  backupRepositories: (ids: string[]) => Promise<{ dest: string; failed: string[] } | null>;
  readBackupManifest: (archive: string) => Promise<unknown | null>;
  importBackup: (archive: string, items: ImportItem[]) => Promise<unknown[]>;
  rollbackToCommit: (id: string) => Promise<void>;
  undoLastCommit: () => Promise<void>;
  discardChanges: (paths: string[]) => Promise<void>;
  createStash: (label: string, paths?: string[] | null) => Promise<void>;
  popStash: (id: string) => Promise<void>;
  dropStash: (id: string) => Promise<void>;
  dropAllStashes: () => Promise<void>;
  createBranch: (name: string, base?: string | null, commitId?: string | null) => Promise<void>;
  switchBranch: (name: string) => Promise<void>;
  mergeBranch: (source: string) => Promise<void>;
  deleteBranch: (name: string) => Promise<void>;
  cleanupRepository: (dryRun: boolean) => Promise<unknown | null>;
  checkRepository: (scrub?: boolean, path?: string) => Promise<unknown | null>;
  refreshNonce: number;
  refresh: () => void;
  saving: boolean;
  setSaving: (saving: boolean) => void;
  busyMessage: string | null;
  setBusyMessage: (message: string | null) => void;
  scanning: boolean;
  setScanning: (scanning: boolean) => void;
}

const [RepositoryContext, useRepository] = make_context<RepositoryValue>(
  "useRepository must be used within a RepositoryProvider",
);
export { RepositoryContext, useRepository };

interface Timing {
  op: string;
  extra?: (answer: unknown) => Partial<PerfSample>;
}

const NEW_VERSION_ID = (answer: unknown) => ({ commitId: (answer as Commit).id });

export function RepositoryProvider({ children }: { children: ReactNode }) {
  const { show } = useToast();
  const [repositories, setRepositories] = useState<TrackedArtwork[]>(read_repositories);
  const [currentId, setCurrentId] = useState(() => read_current_id(repositories));
  const [refreshNonce, setRefreshNonce] = useState(0);
  const [saving, setSaving] = useState(false);
  const [busyMessage, setBusyMessage] = useState<string | null>(null);
  const [scanning, setScanning] = useState(false);

  const current = repositories.find((r) => r.id === currentId) ?? repositories[0] ?? null;

  useEffect(() => {
    clear_diff_caches();
    write_text(STORAGE_KEYS.repository, currentId);
  }, [currentId]);
  useEffect(() => {
    write_json(STORAGE_KEYS.repositories, repositories);
  }, [repositories]);

  // Operations read the newest state through this, so one made in an earlier render still works
  // on the artwork shown now.
  const latest = useRef({ current, repositories });
  latest.current = { current, repositories };

  const refresh = useCallback(() => setRefreshNonce((n) => n + 1), []);

  const operate = useCallback(
    async <T,>(command: string, args: Record<string, unknown>, busy: string | null, timing?: Timing) => {
      const artwork = latest.current.current;
      if (!is_desktop_shell() || !artwork) return undefined;
      setSaving(true);
      if (busy) setBusyMessage(busy);
      try {
        const send = () => invoke<T>(command, { path: artwork.path, ...args });
        const answer = timing
          ? await record_timing(artwork.path, timing.op, send, timing.extra as (a: T) => Partial<PerfSample>)
          : await send();
        refresh();
        return answer;
      } finally {
        setSaving(false);
        setBusyMessage(null);
      }
    },
    [refresh],
  );

  const addRepositoryPath = useCallback(
    async (path: string) => {
      if (!is_desktop_shell()) return;
      try {
        const tracked = await invoke<boolean>("is_repository", { path });
        if (tracked === false) await invoke("init_repository", { path });
      } catch (reason) {
        show(TRACK_FAILED + error_text(reason), "error");
        return;
      }
      setRepositories((list) => (list.some((r) => r.id === path) ? list : [...list, { id: path, name: artwork_name(path), path }]));
      setCurrentId(path);
    },
    [show],
  );

  const browseRepository = useCallback(async () => {
    const bridge = get_bridge();
    if (!bridge) return;
    const path = await bridge.dialog.open({
      title: "Choose a Krita artwork to track",
      filters: [{ name: "Krita artwork", extensions: ["kra"] }],
    });
    if (path) await addRepositoryPath(path);
  }, [addRepositoryPath]);

  const removeRepository = useCallback(
    async (id: string, deleteHistory: boolean) => {
      const entry = latest.current.repositories.find((r) => r.id === id);
      if (!entry) return true;
      let answer = true;
      if (deleteHistory && is_desktop_shell()) {
        try {
          answer = (await invoke<boolean>("delete_repository", { path: entry.path })) !== false;
        } catch (reason) {
          // The history is still on disk: dropping the entry would only hide it.
          show(DELETE_FAILED + error_text(reason), "error");
          return true;
        }
      }
      const remaining = latest.current.repositories.filter((r) => r.id !== id);
      setRepositories((list) => list.filter((r) => r.id !== id));
      if (latest.current.current?.id === id) setCurrentId(remaining[0]?.id ?? "");
      return answer;
    },
    [show],
  );

  const backupRepositories = useCallback(async (ids: string[]) => {
    const bridge = get_bridge();
    const chosen = latest.current.repositories.filter((r) => ids.includes(r.id));
    if (!bridge || chosen.length === 0) return null;
    const dest = await bridge.dialog.save({
      defaultPath: backup_file_name(),
      filters: [{ name: "Zip archive", extensions: ["zip"] }],
    });
    if (!dest) return null;
    setBusyMessage(BUSY.backup);
    try {
      const failed = await invoke<string[]>("export_repositories_zip", { paths: chosen.map((r) => r.path), dest });
      const stamp = new Date().toISOString();
      const done = new Set(chosen.filter((r) => !failed.includes(r.path)).map((r) => r.id));
      setRepositories((list) => list.map((r) => (done.has(r.id) ? { ...r, lastBackupAt: stamp } : r)));
      return { dest, failed };
    } finally {
      setBusyMessage(null);
    }
  }, []);

  const readBackupManifest = useCallback(async (archive: string) => {
    if (!is_desktop_shell()) return null;
    return invoke("read_backup_manifest", { archive });
  }, []);

  const importBackup = useCallback(async (archive: string, items: ImportItem[]) => {
    if (!is_desktop_shell() || items.length === 0) return [];
    setBusyMessage(BUSY.import);
    try {
      return await invoke<unknown[]>("import_repository_zip", { archive, items });
    } finally {
      setBusyMessage(null);
    }
  }, []);

  const cleanupRepository = useCallback(
    async (dryRun: boolean) => {
      const artwork = latest.current.current;
      if (!is_desktop_shell() || !artwork) return null;
      setSaving(true);
      if (!dryRun) setBusyMessage(BUSY.cleanup);
      try {
        const report = await invoke("cleanup_repository", { path: artwork.path, dryRun });
        if (!dryRun) refresh();
        return report;
      } finally {
        setSaving(false);
        if (!dryRun) setBusyMessage(null);
      }
    },
    [refresh],
  );

  const checkRepository = useCallback(async (scrub = false, path?: string) => {
    const target = path ?? latest.current.current?.path;
    if (!is_desktop_shell() || !target) return null;
    setSaving(true);
    try {
      const report = await invoke("check_repository", { path: target, scrub });
      mark_repo_checked(target);
      return report;
    } finally {
      setSaving(false);
    }
  }, []);

  const value = useMemo<RepositoryValue>(() => {
    const done = async (p: Promise<unknown>) => {
      await p;
    };
    return {
      repositories,
      current,
      currentId,
      setCurrent: setCurrentId,
      browseRepository,
      addRepositoryPath,
      removeRepository,
      backupRepositories,
      readBackupManifest,
      importBackup,
      rollbackToCommit: (id) =>
        done(operate("rollback_to_commit", { commitId: id, author: stored_author() }, BUSY.rollback, { op: "rollback", extra: NEW_VERSION_ID })),
      undoLastCommit: () => done(operate("undo_last_commit", {}, BUSY.undo)),
      // An empty list would mean "everything" to the command; the page never sends it for "nothing chosen".
      discardChanges: (paths) => (paths.length === 0 ? Promise.resolve() : done(operate("discard_changes", { paths }, BUSY.discard))),
      createStash: (label, paths) =>
        done(operate("create_stash", { label, author: stored_author(), paths: paths ?? null }, BUSY.stash, { op: "stash" })),
      popStash: (id) => done(operate("pop_stash", { id }, BUSY.popStash, { op: "stash" })),
      dropStash: (id) => done(operate("drop_stash", { id }, null)),
      dropAllStashes: () => done(operate("drop_all_stashes", {}, null)),
      createBranch: (name, base, commitId) =>
        done(
          operate("create_branch", commitId ? { name, commit: commitId } : base ? { name, base } : { name }, BUSY.createBranch, {
            op: "create",
          }),
        ),
      switchBranch: (name) => done(operate("switch_branch", { name }, BUSY.switchBranch, { op: "switch" })),
      mergeBranch: (source) =>
        done(operate("merge_branch", { source, author: stored_author() }, BUSY.mergeBranch, { op: "merge", extra: NEW_VERSION_ID })),
      deleteBranch: (name) => done(operate("delete_branch", { name }, BUSY.deleteBranch, { op: "delete" })),
      cleanupRepository,
      checkRepository,
      refreshNonce,
      refresh,
      saving,
      setSaving,
      busyMessage,
      setBusyMessage,
      scanning,
      setScanning,
    };
  }, [
    repositories,
    current,
    currentId,
    browseRepository,
    addRepositoryPath,
    removeRepository,
    backupRepositories,
    readBackupManifest,
    importBackup,
    operate,
    cleanupRepository,
    checkRepository,
    refreshNonce,
    refresh,
    saving,
    busyMessage,
    scanning,
  ]);

  return <RepositoryContext.Provider value={value}>{children}</RepositoryContext.Provider>;
}

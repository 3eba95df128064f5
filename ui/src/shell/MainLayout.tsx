import { SidebarSimpleIcon } from "@phosphor-icons/react";
import { Suspense, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { IconButton } from "../components/IconButton";
import { PanelFrame } from "../components/Panel";
import { useCardDiff } from "../lib/card_pictures";
import type { BranchEntry, CommitEntry, FileDiff } from "../lib/client";
import {
  likely_working_file,
  start_working_comparison,
  useBranches,
  useCommitDiff,
  useCommits,
  useLayerStreamAhead,
  useStorageStats,
  useWorkingDiff,
  useWorkingScan,
} from "../lib/data_hooks";
import { useOnboarding } from "../lib/onboarding";
import { useArtistMode, useLegacyHistory } from "../lib/preferences";
import { version_numbers } from "../lib/history_lanes";
import { useRepository, type TrackedArtwork } from "../lib/repository";
import { useTour } from "../lib/tour";
import { file_label, version_title } from "../lib/vocabulary";
import { BackupDialog } from "../screens/backup/BackupDialog";
import { DiffArea } from "../screens/diff/DiffArea";
import { Inspector, type InspectorFocus } from "../screens/inspector/Inspector";
import type { StorageStats } from "../screens/performance/PerformanceView";
import { VersionMap } from "../screens/map/VersionMap";
import { SidePanel, type SideView } from "../screens/side/SidePanel";
import { SettingsModal, TourOverlay } from "./lazy";
import { NavRail, type View } from "./NavRail";
import { StatusBar } from "./StatusBar";
import { TitleBar } from "./TitleBar";

export const FOCUS_REFRESH_MS = 30000;

const NO_ENTRIES: FileDiff[] = [];

export function current_branch(branches: BranchEntry[]): BranchEntry {
  return branches.find((b) => b.kind === "current") ?? branches[0] ?? { name: "main", kind: "current", tip: null };
}

/** The selection kept while it is still listed, else the newest version, else none. */
export function keep_selection(selected: string | null, commits: CommitEntry[]): string | null {
  if (commits.length === 0) return null;
  return selected !== null && commits.some((c) => c.id === selected) ? selected : commits[0].id;
}

/** The file shown: kept while listed, else the first entry; palettes inside an artwork do not count. */
export function keep_file(selected: string | null, entries: FileDiff[]): string | null {
  const files = entries.filter((e) => !e.path.includes("::"));
  if (selected !== null && files.some((e) => e.path === selected)) return selected;
  return files[0]?.path ?? null;
}

/** Calls `refresh` when the window gains focus, at most once every 30 s and never during a scan. */
function useRefreshOnFocus(refresh: () => void, scanning: boolean) {
  const last = useRef<number | null>(null);
  const scanningRef = useRef(scanning);
  scanningRef.current = scanning;
  useEffect(() => {
    const onFocus = () => {
      const now = performance.now();
      if (scanningRef.current) return;
      if (last.current !== null && now - last.current < FOCUS_REFRESH_MS) return;
      last.current = now;
      refresh();
    };
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [refresh]);
}

export function MainLayout({ artwork }: { artwork: TrackedArtwork }) {
  const { refreshNonce, refresh, scanning, setScanning } = useRepository();
  const { artistMode } = useArtistMode();
  const { legacy } = useLegacyHistory();
  const onboarding = useOnboarding();
  const tour = useTour();
  const path = artwork.path;

  const [view, setView] = useState<View>("map");
  const [inspectorHidden, setInspectorHidden] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [backupOpen, setBackupOpen] = useState(false);
  const shownView: View = !legacy && (view === "history" || view === "branches") ? "map" : view;
  useEffect(() => {
    if (shownView !== view) setView(shownView);
  }, [shownView, view]);

  const commits = useCommits(path, refreshNonce);
  const branches = useBranches(path, refreshNonce);
  // The changes screen's comparison of the first changed file leaves as soon as the scan names it,
  // not once the screen has drawn the scan: in the window it reached the core 50-64 ms after the
  // scan's answer left it instead of 80-100 ms (3 traced rescans of each). On the changes screen of
  // the generated 3000 x 3000 artwork's one-stroke edit the rows showed after 745 ms instead of
  // 795 ms, the first changed layer's picture after 991 ms instead of 1007 ms (medians of 9
  // alternating cold rounds, 8 processors).
  const comparesWorking = useRef(false);
  const scan = useWorkingScan(path, refreshNonce, setScanning, (items, scanned, nonce) => {
    const file = items[0]?.change.path;
    if (comparesWorking.current && file) start_working_comparison(scanned, file, nonce);
  });
  const storage = useStorageStats(path, refreshNonce, shownView === "performance");

  const [selectedId, setSelectedId] = useState<string | null>(null);
  const selected = keep_selection(selectedId, commits);
  useEffect(() => {
    if (selected !== selectedId) setSelectedId(selected);
  }, [selected, selectedId]);
  const selectedIndex = commits.findIndex((c) => c.id === selected);
  const selectedCommit = selectedIndex >= 0 ? commits[selectedIndex] : null;
  const numbers = useMemo(() => version_numbers(commits), [commits]);
  const selectedNumber = selected !== null ? (numbers.get(selected) ?? 0) : 0;

  const branch = current_branch(branches);
  const [focusedWorkingFile, setFocusedWorkingFile] = useState<string | null>(null);
  const workingFile = scan.items[0]?.change.path ?? null;
  const changesView = shownView === "changes";
  comparesWorking.current = changesView;
  // A rescan on the changes screen sends the comparison of the file it will most likely name as it
  // starts, beside the scan, rather than once the scan's answer is in: that answer waits behind the
  // page's drawing of the click and of the lists it refreshes. When the scan names the same file its
  // comparison joins the one under way; when it names another, that one is sent as before. In the
  // window the comparison reached the core 8 ms after the click on "Rescan for changes" instead of
  // about 100 ms. On the changes screen of the generated 3000 x 3000 artwork's one-stroke edit the
  // rows showed after 560 and 585 ms instead of 624 and 670 ms, the first changed layer's picture
  // after 711 and 761 ms instead of 732 and 817 ms, every picture after 1178 and 1220 ms instead of
  // 1222 and 1332 ms (medians of two runs of 6 and 8 alternating cold rounds, 8 processors).
  const rescanned = useRef(refreshNonce);
  useLayoutEffect(() => {
    if (rescanned.current === refreshNonce) return;
    rescanned.current = refreshNonce;
    const likely = changesView ? likely_working_file(scan.items, commits) : null;
    if (likely) start_working_comparison(path, likely, refreshNonce);
  }, [refreshNonce]);
  const working = useWorkingDiff(path, changesView ? workingFile : null, refreshNonce);
  // The diff view asks for the layers' pictures once the comparison is in; asked for beside it, the
  // first pictures come with the comparison rather than a listing later. On the generated 3000 x 3000
  // artwork's one-stroke save the first changed layer's picture showed 1182 ms after the rescan
  // instead of 2030 ms, every picture after 1692 ms instead of 2030 ms, the rows at the same time
  // (with the core reading the file once for both; medians of 5 alternating cold rounds in the
  // window, load average 2 on 8 cores).
  useLayerStreamAhead(path, changesView ? workingFile : null, { working: true, nonce: refreshNonce });
  const showMap = shownView === "map" || (shownView === "performance" && !legacy);
  const versionDiff = useCommitDiff(path, changesView || showMap ? null : selected);
  // Beside the map the selected version's records only name the status bar's file. They come
  // through the cards' queue, which lets two requests out at a time: the map adds no third heavy
  // command for an artist's save to wait behind.
  const mapDiff = useCardDiff(path, selected ?? "", showMap && selected !== null);
  const entries = changesView ? working.entries : showMap ? (mapDiff.entries ?? NO_ENTRIES) : versionDiff.entries;

  const [selectedFile, setSelectedFile] = useState<string | null>(null);
  const file = keep_file(selectedFile, entries);
  useEffect(() => {
    if (file !== selectedFile) setSelectedFile(file);
  }, [file, selectedFile]);

  // Until a diff view reports a layer or palette, a chosen file shows its composite details.
  const [focus, setFocus] = useState<InspectorFocus | null>(null);
  const selectFile = useCallback((p: string, focusId?: string) => {
    setSelectedFile(p);
    setFocus({ path: p, id: focusId ?? "composite" });
  }, []);
  const showChanges = useCallback(() => setView("changes"), []);
  const reportFocus = useCallback((p: string, id: string) => setFocus({ path: p, id }), []);
  const openInspector = useCallback(() => setInspectorHidden(false), []);

  useRefreshOnFocus(refresh, scanning);

  const conditions = useMemo(
    () => ({ legacy, hasVersions: commits.length > 0, hasOtherBranches: branches.length > 1, dirty: scan.items.length > 0 }),
    [legacy, commits.length, branches.length, scan.items.length],
  );
  useEffect(() => tour.setConditions(conditions), [conditions, tour.setConditions]);
  useEffect(() => {
    if (!onboarding.active) tour.beginIfFirstTime();
    // Once when the main screen is first shown, and again each time the welcome ends.
  }, [onboarding.active]);

  const showSidePanel = shownView !== "map";

  const header = changesView ? (
    focusedWorkingFile ? (
      <>
        <span className="badge badge-warning">Unsaved changes</span>
        <span className={artistMode ? "" : "mono"}>{file_label(artistMode, focusedWorkingFile)}</span>
      </>
    ) : (
      "No changes to show"
    )
  ) : selectedCommit ? (
    <>
      <span className={artistMode ? "" : "mono"}>
        {version_title(artistMode, selectedNumber, selectedCommit.hash)}
      </span>
      <span className="diff-header-message">{selectedCommit.message}</span>
    </>
  ) : artistMode ? (
    "No version selected"
  ) : (
    "No commit selected"
  );
  const emptyHint = changesView
    ? "Select a changed file to preview."
    : artistMode
      ? "Select a version to view its changes."
      : "Select a commit to view its diff.";

  return (
    <div className="screen">
      <TitleBar />
      <div className="main-row">
        <NavRail view={shownView} onView={setView} onBackup={() => setBackupOpen(true)} onSettings={() => setSettingsOpen(true)} />
        <main className="well" data-view={shownView}>
          {showSidePanel && (
            <SidePanel
              view={shownView as SideView}
              commits={commits}
              branches={branches}
              branch={branch}
              selectedId={selected}
              onSelect={setSelectedId}
              focusedFile={focusedWorkingFile}
              onFocusFile={setFocusedWorkingFile}
              items={scan.items}
              scanError={scan.error}
              workingDiff={working}
              stats={storage.stats as StorageStats | null}
              statsLoading={storage.loading}
              diffLoading={changesView ? working.loading : versionDiff.loading}
              onShowChanges={showChanges}
            />
          )}
          {showMap ? (
            <VersionMap path={path} commits={commits} branches={branches} branch={branch} dirty={scan.items.length > 0} onShowChanges={showChanges} />
          ) : (
            <>
              <PanelFrame
                className="diff-area"
                scroll={false}
                title={<span className="diff-header">{header}</span>}
                actions={
                  inspectorHidden ? (
                    <IconButton
                      icon={SidebarSimpleIcon}
                      label="Show inspector"
                      tourId="inspector"
                      iconClassName="mirrored"
                      onClick={() => setInspectorHidden(false)}
                    />
                  ) : undefined
                }
              >
                <DiffArea
                  diff={(changesView ? focusedWorkingFile : selectedCommit) ? entries : NO_ENTRIES}
                  error={changesView ? working.error : versionDiff.error}
                  loading={changesView ? working.loading : versionDiff.loading}
                  emptyHint={emptyHint}
                  repoPath={path}
                  commitId={changesView ? null : selected}
                  working={changesView}
                  nonce={refreshNonce}
                  selectedFile={file}
                  focusId={focus && focus.path === file ? focus.id : null}
                  onFocus={reportFocus}
                  onOpenInspector={openInspector}
                />
              </PanelFrame>
              {!inspectorHidden && (
                <Inspector
                  version={changesView ? null : selectedCommit}
                  number={selectedNumber}
                  entries={entries}
                  focus={focus}
                  working={changesView}
                  workingFile={focusedWorkingFile}
                  isTip={selectedCommit !== null && branch.tip === selectedCommit.id}
                  onHide={() => setInspectorHidden(true)}
                  selectedFile={file}
                  onSelectFile={selectFile}
                />
              )}
            </>
          )}
        </main>
      </div>
      <StatusBar activeFile={entries[0]?.path ?? null} branchName={branch.name} versionCount={commits.length} />
      {backupOpen && <BackupDialog onClose={() => setBackupOpen(false)} />}
      {settingsOpen && (
        <Suspense fallback={null}>
          <SettingsModal onClose={() => setSettingsOpen(false)} />
        </Suspense>
      )}
      {tour.active && (
        <Suspense fallback={null}>
          <TourOverlay onView={(v) => setView(v as View)} />
        </Suspense>
      )}
    </div>
  );
}

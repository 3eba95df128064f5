import {
  ArrowClockwiseIcon,
  ArrowCounterClockwiseIcon,
  ArchiveIcon,
  CaretDownIcon,
  CheckIcon,
  DotsThreeVerticalIcon,
  GitMergeIcon,
  PlusIcon,
  TrashIcon,
  TrayArrowUpIcon,
  XCircleIcon,
} from "@phosphor-icons/react";
import { useState } from "react";
import { BranchChip } from "../../components/BranchChip";
import { Button } from "../../components/Button";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { DropdownMenu, type MenuItem } from "../../components/DropdownMenu";
import { IconButton } from "../../components/IconButton";
import { PanelFrame } from "../../components/Panel";
import { Tooltip } from "../../components/Tooltip";
import { useResizablePanel } from "../../hooks/useResizablePanel";
import { error_text } from "../../lib/bridge";
import { is_stash_conflict_error, type BranchEntry, type CommitEntry, type ScanEntry } from "../../lib/client";
import { useStashes, type DiffAnswer } from "../../lib/data_hooks";
import { useArtistMode } from "../../lib/preferences";
import { useRepository } from "../../lib/repository";
import { useToast } from "../../lib/toast";
import { version_count } from "../../lib/vocabulary";
import { useTour } from "../../lib/tour";
import { ChangesPanel } from "../changes/ChangesPanel";
import { HistoryList } from "../history/HistoryList";
import { PerformanceView, type StorageStats } from "../performance/PerformanceView";
import { SetAsideDialog, useBranchActions } from "./branch_actions";
import { conflict_paths, stash_caption, stash_title, type StashEntry } from "./stash_text";

export type SideView = "changes" | "history" | "branches" | "performance";

export const SIDEBAR = { min: 240, max: 320, initial: 280, storageKey: "pentimo:sidebar-width" } as const;

const HELD_OPEN_STEPS = new Set([
  "panel-option-undo",
  "panel-option-discard-all",
  "panel-option-stash-all",
  "panel-option-stash-pop-latest",
  "panel-option-stash-pick",
]);

const TITLES: Record<SideView, string> = { changes: "Changes", history: "History", branches: "Branches", performance: "Performance" };

export interface SidePanelProps {
  view: SideView;
  commits: CommitEntry[];
  branches: BranchEntry[];
  branch: BranchEntry;
  selectedId: string | null;
  onSelect: (id: string) => void;
  focusedFile: string | null;
  onFocusFile: (path: string | null) => void;
  items: ScanEntry[];
  scanError: string | null;
  workingDiff: DiffAnswer;
  stats: StorageStats | null;
  statsLoading: boolean;
  diffLoading: boolean;
  onShowChanges: () => void;
}

type Open = null | "undo" | "discard" | "stash" | "pick" | { conflict: string };

function BranchesView({ branches, currentName, actions }: { branches: BranchEntry[]; currentName: string; actions: ReturnType<typeof useBranchActions> }) {
  const { artistMode } = useArtistMode();
  return (
    <div className="branches-view">
      <h3 className="branches-heading">Local</h3>
      <ul className="branches-list">
        {branches.map((b) => {
          const isCurrent = b.name === currentName;
          return (
            <li key={b.name} className="branch-row" data-current={isCurrent ? "true" : "false"}>
              <button type="button" className="branch-row-main" disabled={actions.saving} onClick={() => actions.switchTo(b.name)}>
                <BranchChip branch={b} />
              </button>
              {isCurrent ? (
                <Tooltip label={artistMode ? "You're working here" : "Current branch"}>
                  <CheckIcon size={14} className="branch-row-check" />
                </Tooltip>
              ) : (
                <span className="branch-row-actions">
                  <IconButton
                    icon={GitMergeIcon}
                    size={14}
                    label={artistMode ? `Bring ${b.name} into ${currentName}` : `Merge into ${currentName}`}
                    disabled={actions.saving || !b.tip}
                    onClick={() => actions.askMerge(b.name)}
                  />
                  {b.name !== "main" && (
                    <IconButton
                      icon={TrashIcon}
                      size={14}
                      label={artistMode ? "Remove this version line" : "Delete branch"}
                      disabled={actions.saving}
                      onClick={() => actions.askDelete(b.name)}
                    />
                  )}
                </span>
              )}
            </li>
          );
        })}
      </ul>
      <Button className="branches-new" data-tour-id="branches-new" onClick={() => actions.askCreate()}>
        <PlusIcon size={14} />
        {artistMode ? "New version line" : "New branch"}
      </Button>
      {actions.error && <p className="action-error">{actions.error}</p>}
    </div>
  );
}

export function SidePanel(props: SidePanelProps) {
  const { view, commits, branches, branch, selectedId, onSelect, items, scanError, onShowChanges } = props;
  const { artistMode } = useArtistMode();
  const { current, refreshNonce, refresh, scanning, saving, undoLastCommit, discardChanges, popStash } = useRepository();
  const { show } = useToast();
  const tour = useTour();
  const stashes = useStashes(current?.path ?? "", refreshNonce) as StashEntry[];
  const resize = useResizablePanel({ axis: "x", ...SIDEBAR });
  const actions = useBranchActions(branch.name, onShowChanges);
  const [open, setOpen] = useState<Open>(null);
  const [dialogError, setDialogError] = useState<string | null>(null);
  const busy = scanning || props.diffLoading;
  const changesView = view === "changes";
  const word = (a: string, t: string) => (artistMode ? a : t);

  const openDialog = (which: Open) => {
    setDialogError(null);
    setOpen(which);
  };

  const bringBack = async (id: string) => {
    actions.setError(null);
    try {
      await popStash(id);
      setOpen(null);
    } catch (reason) {
      setOpen(null);
      if (is_stash_conflict_error(reason)) setOpen({ conflict: error_text(reason) });
      else {
        actions.setError(error_text(reason));
        // The strip that shows branch-action errors is only in the History view; say it where the artist is.
        if (view !== "history") show(error_text(reason), "error");
      }
    }
  };

  const runInDialog = async (op: () => Promise<void>) => {
    setDialogError(null);
    try {
      await op();
      setOpen(null);
    } catch (reason) {
      setDialogError(error_text(reason));
    }
  };

  const noChanges = items.length === 0;
  const noStashes = stashes.length === 0;
  const menuItems: MenuItem[] = [
    {
      id: "undo",
      tourId: "panel-option-undo",
      label: word("Undo the last version", "Undo the last commit"),
      icon: ArrowCounterClockwiseIcon,
      disabled: commits.length === 0 || saving,
      onSelect: () => openDialog("undo"),
    },
  ];
  const menuFooter: MenuItem[] = [];
  if (changesView) {
    menuItems.push(
      {
        id: "discard",
        tourId: "panel-option-discard-all",
        label: "Discard current changes",
        icon: XCircleIcon,
        disabled: noChanges || saving,
        onSelect: () => openDialog("discard"),
      },
      {
        id: "stash",
        tourId: "panel-option-stash-all",
        separator: true,
        label: word("Set this aside", "Stash changes"),
        icon: ArchiveIcon,
        disabled: noChanges || commits.length === 0 || saving,
        onSelect: () => {
          actions.setError(null);
          openDialog("stash");
        },
      },
    );
    menuFooter.push(
      {
        id: "pop-latest",
        tourId: "panel-option-stash-pop-latest",
        label: word("Bring back latest", "Pop latest stash"),
        icon: TrayArrowUpIcon,
        detail: noStashes
          ? undefined
          : artistMode
            ? `${stashes.length} set aside`
            : `${stashes.length} ${stashes.length === 1 ? "stash" : "stashes"}`,
        disabled: noStashes || saving,
        onSelect: () => void bringBack(stashes[0].id),
      },
      {
        id: "pick",
        tourId: "panel-option-stash-pick",
        label: word("Bring back…", "Pop stash…"),
        icon: TrayArrowUpIcon,
        disabled: noStashes || saving,
        onSelect: () => openDialog("pick"),
      },
    );
  }

  const held = tour.active && tour.step !== null && HELD_OPEN_STEPS.has(tour.step.tourId);
  const panelMenu = (
    <DropdownMenu
      align="right"
      minWidth={200}
      items={menuItems}
      footer={menuFooter.length > 0 ? menuFooter : undefined}
      disabled={busy}
      forceOpen={held}
      triggerLabel="Panel options"
      trigger={() => (
        <Tooltip label={busy ? "Checking for changes…" : "Panel options"}>
          <span className="panel-options-trigger" data-tour-id="panel-options">
            <DotsThreeVerticalIcon size={16} weight="bold" />
          </span>
        </Tooltip>
      )}
    />
  );

  const headerActions = changesView ? (
    <>
      <IconButton icon={ArrowClockwiseIcon} label="Rescan for changes" tourId="refresh" spinning={scanning} disabled={scanning} onClick={refresh} />
      {panelMenu}
    </>
  ) : view === "history" ? (
    panelMenu
  ) : undefined;

  const historyStrip = (
    <div className="history-view">
      <div className="history-strip">
        <DropdownMenu
          items={branches.map((b) => ({ id: b.name, label: b.name, selected: b.name === branch.name, onSelect: () => actions.switchTo(b.name) }))}
          footer={[{ id: "new", label: word("New version line…", "New branch…"), icon: PlusIcon, onSelect: () => actions.askCreate() }]}
          triggerLabel={word("Choose which version line to view", "Switch branch")}
          trigger={() => (
            <Tooltip label={word("Choose which version line to view", "Switch branch")}>
              <span className="history-branch-trigger" data-tour-id="history-branch">
                <BranchChip branch={branch} />
                <CaretDownIcon size={12} />
              </span>
            </Tooltip>
          )}
        />
        <span className="fill" />
        <span className="history-count">{version_count(artistMode, commits.length)}</span>
      </div>
      {actions.error && <p className="action-error">{actions.error}</p>}
      <HistoryList commits={commits} branches={branches} selectedId={selectedId} onSelect={onSelect} />
    </div>
  );

  return (
    <div className="side-panel-wrap" style={{ width: resize.size }}>
      <PanelFrame className="side-panel" title={TITLES[view]} actions={headerActions} scroll={view !== "performance" && view !== "history"}>
        {view === "changes" && (
          <ChangesPanel
            branch={branch}
            items={items}
            scanError={scanError}
            diff={props.workingDiff}
            focusedFile={props.focusedFile}
            onFocusFile={props.onFocusFile}
          />
        )}
        {view === "history" && historyStrip}
        {view === "branches" && <BranchesView branches={branches} currentName={branch.name} actions={actions} />}
        {view === "performance" && <PerformanceView stats={props.stats} loading={props.statsLoading} />}
      </PanelFrame>
      <div
        className="resize-handle"
        role="separator"
        aria-orientation="vertical"
        style={{ cursor: resize.cursor }}
        onPointerDown={resize.onPointerDown}
        onPointerMove={resize.onPointerMove}
        onPointerUp={resize.onPointerUp}
      />
      {actions.dialogs}
      {open === "undo" && (
        <ConfirmDialog
          title={word("Undo the last version?", "Undo the last commit?")}
          text={`This removes the most recent ${word("version", "commit")} from history. Your files are left exactly as they are — the changes reappear as unsaved work, ready to re-save.`}
          error={dialogError}
          actionLabel="Undo"
          busyLabel="Undoing…"
          running={saving}
          onAction={() => void runInDialog(undoLastCommit)}
          onClose={() => setOpen(null)}
        />
      )}
      {open === "discard" && (
        <ConfirmDialog
          title="Discard current changes?"
          text="This permanently reverts this artwork to its latest saved version. Everything painted since is lost — including Krita's undo history for it."
          error={dialogError}
          actionLabel="Discard"
          busyLabel="Discarding…"
          variant="destructive"
          running={saving}
          onAction={() => void runInDialog(() => discardChanges(items.map((i) => i.change.path)))}
          onClose={() => setOpen(null)}
        />
      )}
      {open === "stash" && <SetAsideDialog onClose={() => setOpen(null)} />}
      {open === "pick" && (
        <ConfirmDialog
          title={word("Bring back work you set aside", "Pop a stash")}
          text={word(
            "Choose what to bring back. Its files return as unsaved work, and it leaves the shelf.",
            "Restores the stash's files into the working tree and drops it from the list.",
          )}
          running={saving}
          onClose={() => setOpen(null)}
        >
          <ul className="stash-pick-list">
            {stashes.map((s) => (
              <li key={s.id}>
                <button type="button" className="stash-pick-row" disabled={saving} onClick={() => void bringBack(s.id)}>
                  <span className="stash-pick-title">{stash_title(s)}</span>
                  <span className="stash-pick-caption">{stash_caption(s)}</span>
                </button>
              </li>
            ))}
          </ul>
        </ConfirmDialog>
      )}
      {open !== null && typeof open === "object" && (
        <ConfirmDialog
          title={word("Can't bring this back yet", "Stash conflict")}
          text={
            artistMode ? (
              <>
                You've changed <span className="conflict-paths">{conflict_paths(open.conflict)}</span> since setting this aside. Bringing it back would paint
                over that newer work, so save or discard it first — your set-aside work is still safe on the shelf.
              </>
            ) : (
              <>
                <span className="conflict-paths">{conflict_paths(open.conflict)}</span> has uncommitted changes. Commit or discard them before popping this
                stash; the stash is left intact.
              </>
            )
          }
          running={false}
          actionLabel="Go to Changes"
          onAction={() => {
            setOpen(null);
            onShowChanges();
          }}
          onClose={() => setOpen(null)}
        />
      )}
    </div>
  );
}

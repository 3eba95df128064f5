import { ArrowCounterClockwiseIcon } from "@phosphor-icons/react";
import { useEffect, useMemo, useState } from "react";
import { BranchChip } from "../../components/BranchChip";
import { Button } from "../../components/Button";
import { Checkbox } from "../../components/Checkbox";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { Spinner } from "../../components/Spinner";
import { LayerTypeIcon, StatusBadge } from "../../components/StatusBadge";
import { Tooltip } from "../../components/Tooltip";
import { useDelayedFlag } from "../../hooks/useDelayedFlag";
import { error_text, is_desktop_shell } from "../../lib/bridge";
import { invoke, record_timing, type BranchEntry, type Commit, type ScanEntry } from "../../lib/client";
import type { DiffAnswer } from "../../lib/data_hooks";
import { change_letter } from "../../lib/layer_labels";
import { author_or_you, useAuthorName } from "../../lib/preferences";
import { useRepository } from "../../lib/repository";
import { changed_layer_rows, is_chosen, layer_choice, save_button_text, type ChangedLayerRow } from "./change_rows";

export const SAVING_BUSY = "Saving this version — please wait…";

export interface ChangesPanelProps {
  branch: BranchEntry;
  items: ScanEntry[];
  scanError: string | null;
  diff: DiffAnswer;
  focusedFile: string | null;
  onFocusFile: (path: string | null) => void;
}

function LayerRow({ row, chosen, disabled, onToggle }: { row: ChangedLayerRow; chosen: boolean; disabled: boolean; onToggle: () => void }) {
  const tooltip = row.summary.title ? `${row.name}: ${row.summary.title}` : row.name;
  const box = row.orderOnly ? (
    <Tooltip label="Layer order is always saved with the version">
      <Checkbox checked disabled aria-label={`${row.name} moved; layer order is always saved`} />
    </Tooltip>
  ) : (
    <Checkbox checked={chosen} disabled={disabled} onChange={onToggle} aria-label={`Include ${row.name} in this version`} />
  );
  return (
    <li className="change-row" data-layer-id={row.id}>
      {box}
      <StatusBadge letter={change_letter(row.change) ?? "M"} />
      <LayerTypeIcon type={row.layerType} />
      <Tooltip label={tooltip} className="change-row-text">
        <span className="change-row-name">{row.name}</span>
        {row.summary.text && <span className="change-row-summary">{row.summary.text}</span>}
      </Tooltip>
      {row.nested > 0 && <span className="change-row-nested">+{row.nested} inside</span>}
    </li>
  );
}

export function ChangesPanel({ branch, items, scanError, diff, focusedFile, onFocusFile }: ChangesPanelProps) {
  const { current, saving, scanning, setSaving, setBusyMessage, refresh, discardChanges, refreshNonce } = useRepository();
  const { authorName } = useAuthorName();
  const change = items[0]?.change ?? null;
  const workingFile = change?.path ?? null;

  const [message, setMessage] = useState("");
  const [saveError, setSaveError] = useState<string | null>(null);
  const [excluded, setExcluded] = useState<Set<string>>(() => new Set());
  const [undoOpen, setUndoOpen] = useState(false);
  const [undoError, setUndoError] = useState<string | null>(null);

  // A first version saves the whole artwork: its layers, all new, are not offered one by one.
  const firstVersion = change?.status === "U";
  const rows = useMemo(() => (firstVersion ? [] : changed_layer_rows(diff.entries)), [firstVersion, diff.entries]);
  const choice = layer_choice(rows, excluded);
  const busy = scanning || diff.loading;
  const showBusy = useDelayedFlag(busy);

  useEffect(() => setExcluded(new Set()), [workingFile, branch.name, refreshNonce]);
  useEffect(() => setSaveError(null), [current?.id, branch.name]);
  useEffect(() => {
    if (focusedFile !== workingFile) onFocusFile(workingFile);
  }, [focusedFile, workingFile, onFocusFile]);

  const toggle = (id: string) =>
    setExcluded((set) => {
      const next = new Set(set);
      if (!next.delete(id)) next.add(id);
      return next;
    });

  const trimmed = message.trim();
  const canSave = trimmed !== "" && change !== null && !saving && !busy && current !== null && !choice.none;

  const save = async () => {
    if (!canSave || !current || !is_desktop_shell()) return;
    setSaving(true);
    setBusyMessage(SAVING_BUSY);
    setSaveError(null);
    try {
      const layers = choice.partial ? choice.chosen.map((r) => r.id) : null;
      await record_timing(
        current.path,
        "commit",
        () => invoke<Commit>("commit_snapshot", { path: current.path, message: trimmed, author: author_or_you(authorName), paths: null, layers }),
        (commit) => ({ commitId: commit.id }),
      );
      setMessage("");
      refresh();
    } catch (reason) {
      setSaveError(error_text(reason));
    } finally {
      setSaving(false);
      setBusyMessage(null);
    }
  };

  const undoAll = async () => {
    setUndoError(null);
    try {
      await discardChanges(workingFile ? [workingFile] : []);
      setUndoOpen(false);
    } catch (reason) {
      setUndoError(error_text(reason));
    }
  };

  if (scanError !== null && items.length === 0) {
    return <p className="changes-error">Couldn’t check this artwork: {scanError}</p>;
  }

  const body = (() => {
    if (!change) return <p className="changes-note">No changes yet — this artwork matches its latest version.</p>;
    if (change.status === "D") return <p className="changes-note">This artwork is missing from its folder. Undo to bring the latest version back.</p>;
    if (diff.loading && rows.length === 0) {
      return showBusy ? (
        <p className="changes-note">
          <Spinner /> Looking at what changed…
        </p>
      ) : null;
    }
    if (rows.length === 0) {
      return (
        <p className="changes-note">
          {change.status === "U" ? "First version — the whole artwork will be saved." : "Changed outside the layer stack (canvas size, animation, or document settings)."}
        </p>
      );
    }
    return (
      <>
        {rows.length > 1 && (
          <button
            type="button"
            className="text-button changes-choice"
            disabled={saving || busy}
            onClick={() => setExcluded(choice.partial ? new Set() : new Set(rows.filter((r) => !r.orderOnly).map((r) => r.id)))}
          >
            {choice.partial ? "Choose all" : "Choose none"}
          </button>
        )}
        <ul className="change-rows">
          {rows.map((row) => (
            <LayerRow key={row.id} row={row} chosen={is_chosen(row, excluded)} disabled={saving || busy} onToggle={() => toggle(row.id)} />
          ))}
        </ul>
        {choice.partial && (
          <p className="changes-partial-note">
            The layers you leave out stay unsaved, ready for a later version. Canvas size, layer order and document settings are always included.
          </p>
        )}
      </>
    );
  })();

  return (
    <div className="changes-panel">
      <div className="changes-branch" data-tour-id="changes-branch">
        <span className="changes-branch-label">Saving to</span>
        <BranchChip branch={branch} />
      </div>
      <section className="changes-section" data-tour-id="changes-unstaged">
        <div className="changes-section-header">
          <span className="changes-section-title">Since your last version</span>
          {rows.length > 0 && <span className="changes-count">{choice.partial ? `${choice.chosen.length}/${rows.length}` : rows.length}</span>}
          {showBusy && rows.length > 0 && <Spinner label="Checking for changes" />}
          <span className="fill" />
          {change && (
            <Tooltip label={busy ? "Checking for changes…" : "Undo everything since the last version"}>
              <button
                type="button"
                className="text-button changes-undo-all"
                disabled={saving || busy}
                onClick={() => {
                  setUndoError(null);
                  setUndoOpen(true);
                }}
              >
                <ArrowCounterClockwiseIcon size={12} /> Undo all
              </button>
            </Tooltip>
          )}
        </div>
        {body}
      </section>
      {is_desktop_shell() && (
        <div className="changes-save">
          <textarea
            className="changes-message"
            rows={2}
            placeholder="Describe this version…"
            data-tour-id="commit-message"
            value={message}
            onChange={(e) => setMessage(e.target.value)}
          />
          {saveError && <p className="changes-save-error">{saveError}</p>}
          <Button variant="primary" className="changes-save-button" data-tour-id="commit-button" disabled={!canSave} onClick={() => void save()}>
            {(saving || busy) && <Spinner />}
            {save_button_text({ saving, busy, rows: rows.length, choice })}
          </Button>
        </div>
      )}
      {undoOpen && (
        <ConfirmDialog
          title="Undo everything since the last version?"
          text={`This permanently reverts ${current?.name ?? "this artwork"} to its latest saved version. Everything painted since is lost — including Krita’s undo history for it.`}
          error={undoError}
          actionLabel="Undo changes"
          busyLabel="Undoing…"
          variant="destructive"
          running={saving}
          onAction={() => void undoAll()}
          onClose={() => setUndoOpen(false)}
        />
      )}
    </div>
  );
}

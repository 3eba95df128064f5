import { ArrowCounterClockwiseIcon, FolderOpenIcon, WarningIcon } from "@phosphor-icons/react";
import { useCallback, useEffect, useReducer, useRef } from "react";
import { Button } from "../../components/Button";
import { Checkbox } from "../../components/Checkbox";
import { DialogFrame } from "../../components/DialogFrame";
import { Spinner } from "../../components/Spinner";
import { error_text, get_bridge } from "../../lib/bridge";
import { invoke } from "../../lib/client";
import { useRepository } from "../../lib/repository";
import "../../styles/backup.css";
import { phase_footer } from "../backup/phase_footer";
import { CompareVersionsDialog } from "./CompareVersionsDialog";
import {
  INITIAL_RESTORE_STATE,
  backed_up_text,
  can_restore,
  is_ticked,
  manifest_timestamp,
  needs_folder,
  occupied_warning,
  read_plan,
  read_results,
  restore_button_text,
  restore_done_text,
  restore_items,
  restore_reducer,
  result_lines,
  row_destination,
  row_unusable,
  store_note,
  ticked_count,
  type RestorePlanItem,
  type RestoreState,
} from "./restore_state";

/** Restores artworks and their histories from the backup archive the user picked. */
export default function RestoreModal({ archive, onClose }: { archive: string; onClose: () => void }) {
  const { readBackupManifest, importBackup, addRepositoryPath, refresh } = useRepository();
  const [state, dispatch] = useReducer(restore_reducer, INITIAL_RESTORE_STATE);
  // Only the newest plan request may settle the dialog: choosing another folder outdates the last.
  const request = useRef(0);

  const load = useCallback(
    async (folder: string | null) => {
      const mine = ++request.current;
      dispatch({ type: "load", folder });
      try {
        const [plan, root, manifest] = await Promise.all([
          invoke("plan_restore", { archive, fallbackDir: folder }),
          invoke("get_store_root"),
          readBackupManifest(archive),
        ]);
        if (mine !== request.current) return;
        dispatch({
          type: "loaded",
          plan: read_plan(plan),
          storeRoot: typeof root === "string" && root !== "" ? root : null,
          timestamp: manifest_timestamp(manifest),
        });
      } catch (reason) {
        if (mine === request.current) dispatch({ type: "load_failed", error: error_text(reason) });
      }
    },
    [archive, readBackupManifest],
  );

  useEffect(() => {
    void load(null);
    return () => {
      request.current++;
    };
  }, [load]);

  const chooseFolder = async () => {
    const folder = await get_bridge()?.dialog.open({ title: "Choose where to restore", directory: true });
    if (folder) await load(folder);
  };

  const restore = async () => {
    const items = restore_items(state);
    dispatch({ type: "run" });
    try {
      const results = read_results(await importBackup(archive, items));
      for (const result of results) if (result.error === null) await addRepositoryPath(result.path);
      // The current artwork may be one that was just replaced: its screens read again.
      if (results.some((r) => r.error === null)) refresh();
      dispatch({ type: "imported", results });
    } catch (reason) {
      dispatch({ type: "import_failed", error: error_text(reason) });
    }
  };

  const loading = state.phase === "loading";
  const running = state.phase === "running";
  const done = state.phase === "done";
  const folderNeeded = needs_folder(state);
  const count = ticked_count(state);
  const comparing = state.plan?.find((r) => r.dir === state.comparing) ?? null;

  return (
    <DialogFrame
      title={done ? "Restore complete" : "Restore from a backup"}
      maxWidth={512}
      onClose={onClose}
      closable={!running}
      className="restore-dialog"
      footer={phase_footer(
        done,
        running,
        <Button variant="primary" disabled={!can_restore(state)} onClick={() => void restore()}>
          <ArrowCounterClockwiseIcon size={14} />
          {restore_button_text(count, running)}
        </Button>,
      )}
    >
      {done ? (
        <DoneView state={state} />
      ) : (
        <>
          <p className="restore-archive">
            <span className="restore-archive-path mono">{archive}</span>
            {backed_up_text(state.timestamp)}
          </p>
          <p className="dialog-text restore-note">{store_note(state.storeRoot)}</p>
          {loading && (
            <p className="restore-loading">
              <Spinner /> Reading backup…
            </p>
          )}
          {state.plan !== null && state.plan.length > 0 && (
            <ul className="restore-list">
              {state.plan.map((row, i) => (
                <PlanRow
                  // By place: a crafted backup may name one dir twice.
                  key={i}
                  row={row}
                  folder={state.folder}
                  ticked={is_ticked(state, row) && !row_unusable(row, state.folder)}
                  disabled={loading || running || row_unusable(row, state.folder)}
                  onToggle={() => dispatch({ type: "toggle", dir: row.dir })}
                  onCompare={() => dispatch({ type: "compare", dir: row.dir })}
                />
              ))}
            </ul>
          )}
          {(folderNeeded || state.folder !== null) && (
            <div className="restore-folder">
              <Button size="sm" disabled={loading || running} onClick={() => void chooseFolder()}>
                <FolderOpenIcon size={14} />
                {state.folder === null ? "Choose a folder…" : "Change folder…"}
              </Button>
              {state.folder === null ? (
                <span className="restore-folder-hint">Needed for artworks whose original folder no longer exists.</span>
              ) : (
                <span className="restore-folder-path mono">{state.folder}</span>
              )}
            </div>
          )}
          {state.error !== null && <p className="dialog-error">{state.error}</p>}
        </>
      )}
      {comparing && (
        <CompareVersionsDialog
          archive={archive}
          row={comparing}
          onClose={(choice) =>
            dispatch(
              choice === "keep"
                ? { type: "keep_mine", dir: comparing.dir }
                : choice === "use"
                  ? { type: "use_backup", dir: comparing.dir }
                  : { type: "compare", dir: null },
            )
          }
        />
      )}
    </DialogFrame>
  );
}

interface PlanRowProps {
  row: RestorePlanItem;
  folder: string | null;
  ticked: boolean;
  disabled: boolean;
  onToggle: () => void;
  onCompare: () => void;
}

function PlanRow({ row, folder, ticked, disabled, onToggle, onCompare }: PlanRowProps) {
  const destination = row_destination(row, folder);
  const warning = occupied_warning(row);
  return (
    <li className="restore-row" data-ticked={ticked ? "true" : "false"}>
      <label className="restore-row-head">
        <Checkbox checked={ticked} disabled={disabled} onChange={onToggle} />
        <span className="restore-row-name">{row.relpath}</span>
      </label>
      <div className="restore-row-text">
        <span className="restore-row-dest">
          {destination.words}
          {destination.folder !== null && <span className="restore-row-folder mono">{destination.folder}</span>}
        </span>
        {warning !== null && (
          <span className="restore-row-warning">
            <WarningIcon size={12} aria-hidden />
            {warning}
          </span>
        )}
        {row.tracked && (
          <button type="button" className="text-button restore-compare" disabled={disabled} onClick={onCompare}>
            Compare versions
          </button>
        )}
      </div>
    </li>
  );
}

function DoneView({ state }: { state: RestoreState }) {
  return (
    <>
      <p className="restore-done-count">{restore_done_text(state.results)}</p>
      <ul className="restore-results">
        {state.results.map((result, i) => (
          <li key={i} className="restore-result" data-failed={result.error !== null ? "true" : "false"}>
            <span className="restore-result-name">{result.name || result.dir}</span>
            {result_lines(result).map((line, j) => (
              <span key={j} className="restore-result-line" data-tone={line.tone}>
                {line.text}
              </span>
            ))}
          </li>
        ))}
      </ul>
    </>
  );
}

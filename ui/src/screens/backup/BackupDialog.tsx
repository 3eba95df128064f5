import { FileZipIcon } from "@phosphor-icons/react";
import { useState } from "react";
import { Button } from "../../components/Button";
import { Checkbox } from "../../components/Checkbox";
import { DialogFrame } from "../../components/DialogFrame";
import { error_text } from "../../lib/bridge";
import { useRepository } from "../../lib/repository";
import "../../styles/backup.css";
import { phase_footer } from "./phase_footer";
import { backup_button_text, backup_done_text, last_backup_caption } from "./backup_text";

type Phase = "pick" | "running" | "done";

interface Outcome {
  dest: string;
  failed: string[];
  chosen: number;
}

/** Picks tracked artworks and writes them, each with its whole history, into one zip file. */
export function BackupDialog({ onClose }: { onClose: () => void }) {
  const { repositories, backupRepositories } = useRepository();
  const [chosen, setChosen] = useState<ReadonlySet<string>>(() => new Set(repositories.map((r) => r.id)));
  const [phase, setPhase] = useState<Phase>("pick");
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const [error, setError] = useState<string | null>(null);
  const running = phase === "running";
  const done = phase === "done" ? outcome : null;

  const ids = repositories.filter((r) => chosen.has(r.id)).map((r) => r.id);
  const allChosen = repositories.length > 0 && ids.length === repositories.length;

  const toggle = (id: string) =>
    setChosen((set) => {
      const next = new Set(set);
      if (!next.delete(id)) next.add(id);
      return next;
    });

  const run = async () => {
    setPhase("running");
    setError(null);
    try {
      const result = await backupRepositories(ids);
      if (!result) {
        setPhase("pick");
        return;
      }
      setOutcome({ ...result, chosen: ids.length });
      setPhase("done");
    } catch (reason) {
      setError(error_text(reason));
      setPhase("pick");
    }
  };

  return (
    <DialogFrame
      title={done ? "Backup complete" : "Back up artworks"}
      onClose={onClose}
      closable={!running}
      footer={phase_footer(
        done !== null,
        running,
        <Button variant="primary" disabled={running || ids.length === 0} onClick={() => void run()}>
          <FileZipIcon size={14} />
          {backup_button_text(ids.length, running)}
        </Button>,
      )}
    >
      {done ? (
        <>
          <p className="backup-done-count">{backup_done_text(done.chosen, done.failed.length)}</p>
          <p className="backup-dest">Saved to {done.dest}</p>
          {done.failed.length > 0 && (
            <>
              <p className="backup-failed-heading">These couldn’t be backed up:</p>
              <ul className="backup-failed-list">
                {done.failed.map((path, i) => (
                  <li key={i} className="mono">
                    {path}
                  </li>
                ))}
              </ul>
            </>
          )}
        </>
      ) : (
        <>
          <p className="dialog-text">
            Everything you pick goes into one zip file — each artwork with its full version history. There’s no cloud sync, so this
            is the only copy that survives a lost drive.
          </p>
          {repositories.length === 0 ? (
            <p className="dialog-text">You aren’t tracking any artworks yet, so there’s nothing to back up.</p>
          ) : (
            <>
              <div className="backup-list-heading">
                <span>Artworks</span>
                <button
                  type="button"
                  className="text-button"
                  disabled={running}
                  onClick={() => setChosen(allChosen ? new Set() : new Set(repositories.map((r) => r.id)))}
                >
                  {allChosen ? "Select none" : "Select all"}
                </button>
              </div>
              <ul className="backup-list">
                {repositories.map((r) => (
                  <li key={r.id}>
                    <label className="backup-row">
                      <Checkbox checked={chosen.has(r.id)} disabled={running} onChange={() => toggle(r.id)} aria-label={r.name} />
                      <span className="backup-row-text">
                        <span className="backup-row-name">{r.name}</span>
                        <span className="backup-row-caption">{last_backup_caption(r.lastBackupAt)}</span>
                      </span>
                    </label>
                  </li>
                ))}
              </ul>
            </>
          )}
          {error !== null && <p className="dialog-error">{error}</p>}
        </>
      )}
    </DialogFrame>
  );
}

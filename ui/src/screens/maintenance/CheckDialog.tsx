import { useEffect, useRef, useState } from "react";
import { Button } from "../../components/Button";
import { Checkbox, Radio } from "../../components/Checkbox";
import { DialogFrame } from "../../components/DialogFrame";
import { Spinner } from "../../components/Spinner";
import { was_repo_checked } from "../../lib/preferences";
import { useRepository, type TrackedArtwork } from "../../lib/repository";
import {
  all_clear_text,
  CHECK_INTRO,
  check_done_notes,
  check_status,
  problem_label,
  result_heading,
  run_checks,
  scope_choices,
  type CheckReport,
  type CheckResult,
  type CheckScope,
} from "./maintenance_model";

type Phase = "confirm" | "running" | "done";

function ResultItem({ result, several }: { result: CheckResult; several: boolean }) {
  const problems = result.report?.problems ?? [];
  return (
    <li className="check-result" data-outcome={result.error !== undefined ? "error" : problems.length > 0 ? "problems" : "clear"}>
      {several && <div className="check-result-name">{result_heading(result)}</div>}
      {result.error !== undefined ? (
        <p className="check-result-error">{result.error}</p>
      ) : problems.length > 0 ? (
        <ul className="check-problems">
          {problems.map((p, i) => (
            <li key={i} className="check-problem">
              <span className="check-problem-label">{problem_label(p.kind)}</span>
              <span className="check-problem-detail mono selectable">{p.detail}</span>
            </li>
          ))}
        </ul>
      ) : (
        !several && result.report && <p className="check-result-clear">{all_clear_text(result.report)}</p>
      )}
    </li>
  );
}

/** Checks the current, all or the never-checked artworks, one at a time, optionally reading every version back. */
export function CheckDialog({ onClose }: { onClose: () => void }) {
  const { repositories, current, checkRepository } = useRepository();
  const [phase, setPhase] = useState<Phase>("confirm");
  const [scope, setScope] = useState<CheckScope>("current");
  const [scrub, setScrub] = useState(false);
  const [running, setRunning] = useState<{ artwork: TrackedArtwork; index: number } | null>(null);
  const [results, setResults] = useState<CheckResult[]>([]);
  const [total, setTotal] = useState(0);
  const [cancelAsked, setCancelAsked] = useState(false);
  const [cancelled, setCancelled] = useState(false);
  const cancel = useRef(false);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  const choices = scope_choices(repositories, current, was_repo_checked);
  const chosen = choices.find((c) => c.scope === scope) ?? choices[0];

  const start = async () => {
    const artworks = chosen.artworks;
    if (artworks.length === 0) return;
    cancel.current = false;
    setTotal(artworks.length);
    setResults([]);
    setPhase("running");
    const ended = await run_checks(
      artworks,
      async (artwork) => {
        const report = await checkRepository(scrub, artwork.path);
        if (!report) throw new Error("no desktop shell");
        return report as CheckReport;
      },
      () => cancel.current,
      (artwork, index) => live.current && setRunning({ artwork, index }),
      (result) => live.current && setResults((list) => [...list, result]),
    );
    if (!live.current) return;
    setRunning(null);
    setCancelled(ended);
    setPhase("done");
  };

  const several = total > 1;
  const notes = phase === "done" ? check_done_notes(results, total, cancelled) : [];
  return (
    <DialogFrame
      title="Check for problems"
      onClose={onClose}
      closable={phase !== "running"}
      footer={(close) =>
        phase === "confirm" ? (
          <>
            <Button onClick={close}>Cancel</Button>
            <Button variant="primary" disabled={chosen.artworks.length === 0} onClick={() => void start()}>
              Run check
            </Button>
          </>
        ) : phase === "running" ? (
          <Button
            disabled={cancelAsked}
            onClick={() => {
              cancel.current = true;
              setCancelAsked(true);
            }}
          >
            {cancelAsked ? "Cancelling…" : "Cancel"}
          </Button>
        ) : (
          <Button variant="primary" onClick={close}>
            Done
          </Button>
        )
      }
    >
      {phase === "confirm" ? (
        <>
          <p className="dialog-text">{CHECK_INTRO}</p>
          <div className="check-scopes" role="radiogroup" aria-label="Which artworks to check">
            {choices.map((c) => (
              <label key={c.scope} className="check-scope" data-disabled={c.disabled ? "true" : undefined}>
                <Radio name="check-scope" checked={scope === c.scope} disabled={c.disabled} onChange={() => setScope(c.scope)} />
                <span>{c.label}</span>
              </label>
            ))}
          </div>
          <label className="check-scrub">
            <Checkbox checked={scrub} onChange={(e) => setScrub(e.target.checked)} />
            <span className="check-scrub-text">
              <span>Also read back every version (slower)</span>
              <span className="settings-caption">Re-hashes every version's stored content, not just its index.</span>
            </span>
          </label>
        </>
      ) : (
        <>
          {phase === "running" && running && (
            <p className="maintenance-message" role="status">
              <Spinner />
              {check_status(running.artwork.name, running.index + 1, total)}
            </p>
          )}
          {results.length > 0 && (
            <ul className="check-results">
              {results.map((r, i) => (
                <ResultItem key={i} result={r} several={several} />
              ))}
            </ul>
          )}
          {notes.map((n) => (
            <p key={n} className="check-note">
              {n}
            </p>
          ))}
        </>
      )}
    </DialogFrame>
  );
}

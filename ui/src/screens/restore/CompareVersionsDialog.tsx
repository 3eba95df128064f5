import { useEffect, useRef, useState } from "react";
import { Button } from "../../components/Button";
import { DialogFrame } from "../../components/DialogFrame";
import { Spinner } from "../../components/Spinner";
import { error_text } from "../../lib/bridge";
import { invoke } from "../../lib/client";
import { format_relative_time } from "../../lib/format";
import {
  comparison_rows,
  comparison_summary,
  read_comparison,
  type RestoreComparison,
  type RestorePlanItem,
  type VersionSummary,
} from "./restore_state";

export type CompareChoice = "keep" | "use" | null;

/**
 * The versions of one backed-up artwork beside those already at its destination. `onClose` gets
 * the user's choice once the dialog has faded out: keep the artwork here, take the backup's, or
 * neither.
 */
export function CompareVersionsDialog({
  archive,
  row,
  onClose,
}: {
  archive: string;
  row: RestorePlanItem;
  onClose: (choice: CompareChoice) => void;
}) {
  const [comparison, setComparison] = useState<RestoreComparison | null>(null);
  const [error, setError] = useState<string | null>(null);
  const choice = useRef<CompareChoice>(null);

  useEffect(() => {
    let live = true;
    invoke("compare_restore_versions", { archive, dir: row.dir, destPath: row.destPath }).then(
      (answer) => live && setComparison(read_comparison(answer)),
      (reason: unknown) => live && setError(error_text(reason)),
    );
    return () => {
      live = false;
    };
  }, [archive, row.dir, row.destPath]);

  const summary = comparison ? comparison_summary(comparison) : null;
  return (
    <DialogFrame
      title={`Compare versions — ${row.relpath}`}
      maxWidth={768}
      className="compare-dialog"
      onClose={() => onClose(choice.current)}
      footer={(close) => {
        const closeWith = (c: CompareChoice) => () => {
          choice.current = c;
          close();
        };
        return (
          <>
            <Button onClick={closeWith(null)}>Cancel</Button>
            <Button onClick={closeWith("keep")}>Keep mine</Button>
            <Button variant="primary" onClick={closeWith("use")}>
              Use the backup
            </Button>
          </>
        );
      }}
    >
      {comparison === null && error === null && (
        <p className="restore-loading">
          <Spinner /> Reading versions…
        </p>
      )}
      {error !== null && <p className="dialog-error">{error}</p>}
      {comparison && summary && (
        <>
          <p className="compare-counts">{summary.counts}</p>
          <p className="compare-detail">{summary.detail}</p>
          <div className="compare-columns">
            <VersionColumn heading="In this backup" list={comparison.backup} other={comparison.current} onlyText="only in the backup" />
            <VersionColumn heading="On this computer" list={comparison.current} other={comparison.backup} onlyText="only here" />
          </div>
        </>
      )}
    </DialogFrame>
  );
}

function VersionColumn({
  heading,
  list,
  other,
  onlyText,
}: {
  heading: string;
  list: VersionSummary[];
  other: VersionSummary[];
  onlyText: string;
}) {
  return (
    <section className="compare-column" aria-label={heading}>
      <h3 className="compare-heading">
        {heading} · {list.length}
      </h3>
      {list.length === 0 ? (
        <p className="compare-empty">No versions saved yet.</p>
      ) : (
        <ul className="compare-list">
          {comparison_rows(list, other).map(({ version, title, only }, i) => (
            <li key={i} className="compare-row">
              <span className="compare-row-head">
                <span className="compare-row-title">{title}</span>
                <span className="compare-row-time">{format_relative_time(version.timestamp)}</span>
                {only && <span className="compare-row-only">{onlyText}</span>}
              </span>
              <span className="compare-row-message">{version.message || "No description"}</span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

import { GitDiffIcon, WarningIcon } from "@phosphor-icons/react";
import { useRef, useState } from "react";
import { Spinner } from "../../components/Spinner";
import { FileKindIcon } from "../../components/StatusBadge";
import type { FileDiff } from "../../lib/client";
import { useLayerStream } from "../../lib/data_hooks";
import type { ArtDiff } from "../../lib/diff_layers";
import { card_status_word, file_sentence } from "../../lib/diff_texts";
import { base_name } from "../../lib/format";
import { file_kind } from "../../lib/layer_labels";
import { useDelayedFlag } from "../../hooks/useDelayedFlag";
import { ArtworkDiff } from "./ArtworkDiff";
import "../../styles/diff.css";

export interface DiffAreaProps {
  diff: FileDiff[];
  error: string | null;
  loading: boolean;
  emptyHint?: string;
  repoPath: string;
  commitId?: string | null;
  working: boolean;
  nonce?: number;
  selectedFile: string | null;
  focusId?: string | null;
  onFocus?: (path: string, id: string) => void;
  onOpenInspector?: () => void;
}

/** What changed in one file: the artwork comparison, or a line about any other file. */
export function DiffArea(props: DiffAreaProps) {
  const { diff, error, loading, emptyHint = "Select a commit to view its diff." } = props;
  const slow = useDelayedFlag(loading, 180);
  if (diff.length > 0) return <EntryContent {...props} />;
  return (
    <div className="diff-state">
      {loading ? (
        slow && (
          <>
            <Spinner size={24} />
            <p>Analyzing changes…</p>
          </>
        )
      ) : error !== null ? (
        <>
          <WarningIcon size={32} className="diff-state-warning" aria-hidden />
          <p>Couldn’t build this diff.</p>
          <p className="diff-state-error selectable">{error}</p>
        </>
      ) : (
        <>
          <GitDiffIcon size={32} aria-hidden />
          <p>{emptyHint}</p>
        </>
      )}
    </div>
  );
}

function EntryContent({ diff, repoPath, commitId, working, nonce = 0, selectedFile, focusId, onFocus, onOpenInspector }: DiffAreaProps) {
  const candidates = diff.filter((e) => e.kind !== "palette");
  const entry = candidates.find((e) => e.path === selectedFile) ?? candidates[0] ?? null;
  const art = entry?.kind === "art" ? (entry as ArtDiff) : null;
  const stream = useLayerStream(repoPath, art ? art.path : null, { commitId, working, nonce });

  // A focus from outside starts a fresh comparison; the comparison's own report coming back does not.
  const reported = useRef<string | null>(null);
  const [request, setRequest] = useState<{ focus: string | null; generation: number }>({ focus: focusId ?? null, generation: 0 });
  const wanted = focusId ?? null;
  if (wanted !== request.focus) {
    const echo = wanted === reported.current;
    setRequest({ focus: wanted, generation: echo ? request.generation : request.generation + 1 });
  }
  const report = useRef(onFocus);
  report.current = onFocus;

  if (!entry) return <div className="diff-state" />;
  if (!art) return <FileCard entry={entry} />;
  const palette = diff.find((e) => e.kind === "palette" && e.path.startsWith(`${art.path}::`)) ?? null;
  const path = art.path;
  return (
    <ArtworkDiff
      key={`${path}|${request.generation}`}
      art={art}
      palette={palette}
      stream={stream}
      initialFocus={request.focus}
      onFocus={(id) => {
        reported.current = id;
        report.current?.(path, id);
      }}
      onOpenInspector={onOpenInspector}
    />
  );
}

function FileCard({ entry }: { entry: FileDiff }) {
  const status = String(entry.status ?? "M");
  return (
    <div className="diff-state">
      <div className="diff-file-card raised">
        <FileKindIcon path={entry.path} size={24} />
        <div className="diff-file-card-text">
          <div className="diff-file-card-title">
            <span className="diff-file-card-name selectable">{base_name(entry.path)}</span>
            <span className="diff-file-card-kind">{file_kind(entry.path)}</span>
            <span className="badge" data-status={status}>
              {card_status_word(status)}
            </span>
          </div>
          <p className="diff-file-card-sentence">{file_sentence(entry.path, status, entry.lines)}</p>
        </div>
      </div>
    </div>
  );
}

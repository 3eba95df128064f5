import { memo, useLayoutEffect, useMemo, useRef, useState } from "react";
import { BranchChip } from "../../components/BranchChip";
import type { BranchEntry, CommitEntry } from "../../lib/client";
import { format_relative_time } from "../../lib/format";
import {
  assign_history_lanes,
  branch_colours,
  graph_width,
  lane_x,
  restore_link_path,
  restore_links,
  segment_path,
  version_numbers,
  type LaneRow,
} from "../../lib/history_lanes";
import { useArtistMode } from "../../lib/preferences";
import { version_title } from "../../lib/vocabulary";

export interface HistoryListProps {
  commits: CommitEntry[];
  branches: BranchEntry[];
  selectedId: string | null;
  onSelect: (id: string) => void;
}

function GraphCell({ row, width, dotColour, selected }: { row: LaneRow; width: number; dotColour: string; selected: boolean }) {
  const cx = lane_x(row.nodeLane);
  const r = (row.merge ? 11 : 9) / 2;
  return (
    <span className="history-graph" style={{ width }}>
      <svg viewBox={`0 0 ${width} 100`} preserveAspectRatio="none" width={width} height="100%" aria-hidden>
        {row.segments.map((s, i) => (
          <path key={i} d={segment_path(s)} stroke={s.color} strokeWidth={1.5} strokeLinecap="round" fill="none" vectorEffect="non-scaling-stroke" />
        ))}
      </svg>
      <span
        className="history-dot"
        data-merge={row.merge ? "true" : "false"}
        data-selected={selected ? "true" : "false"}
        style={{ left: cx - r, width: 2 * r, height: 2 * r, background: dotColour }}
      />
    </span>
  );
}

interface RowProps {
  commit: CommitEntry;
  lane: LaneRow;
  width: number;
  number: number;
  dotColour: string;
  tips: BranchEntry[];
  selected: boolean;
  artistMode: boolean;
  now: number;
  onSelect: (id: string) => void;
}

const HistoryRow = memo(function HistoryRow({ commit, lane, width, number, dotColour, tips, selected, artistMode, now, onSelect }: RowProps) {
  const files = commit.changes.length;
  return (
    <button type="button" className="history-row" aria-pressed={selected} data-selected={selected ? "true" : "false"} onClick={() => onSelect(commit.id)}>
      <GraphCell row={lane} width={width} dotColour={dotColour} selected={selected} />
      <span className="history-text">
        <span className="history-top">
          <span className={artistMode ? "history-title" : "history-title mono"}>{version_title(artistMode, number, commit.hash)}</span>
          <span className="fill" />
          {tips.map((b) => (
            <BranchChip key={b.name} branch={b} />
          ))}
          <span className="history-time">{format_relative_time(commit.timestamp, now)}</span>
        </span>
        <span className="history-message">{commit.message}</span>
        <span className="history-meta">
          {commit.author} · {files}
          {files === 1 ? " file" : " files"}
        </span>
      </span>
    </button>
  );
});

export function HistoryList({ commits, branches, selectedId, onSelect }: HistoryListProps) {
  const { artistMode } = useArtistMode();
  const { rows, laneCount } = useMemo(() => assign_history_lanes(commits), [commits]);
  const numbers = useMemo(() => version_numbers(commits), [commits]);
  const current = branches.find((b) => b.kind === "current")?.name ?? null;
  const colours = useMemo(() => branch_colours(commits, current), [commits, current]);
  const links = useMemo(() => restore_links(commits), [commits]);
  const tipsById = useMemo(() => {
    const map = new Map<string, BranchEntry[]>();
    for (const b of branches) if (b.tip) map.set(b.tip, [...(map.get(b.tip) ?? []), b]);
    return map;
  }, [branches]);
  const width = graph_width(laneCount);
  const now = Date.now();

  const listRef = useRef<HTMLDivElement>(null);
  const [middles, setMiddles] = useState<number[] | null>(null);
  useLayoutEffect(() => {
    const list = listRef.current;
    if (!list || links.length === 0) {
      setMiddles(null);
      return;
    }
    const measure = () => {
      const rowsEls = list.querySelectorAll<HTMLElement>(":scope > .history-row");
      setMiddles(rowsEls.length === commits.length ? [...rowsEls].map((el) => el.offsetTop + el.offsetHeight / 2) : null);
    };
    measure();
    const observer = typeof ResizeObserver !== "undefined" ? new ResizeObserver(measure) : null;
    observer?.observe(list);
    return () => observer?.disconnect();
  }, [links, commits.length]);

  return (
    <div className="history-list" ref={listRef} data-tour-id="history-versions">
      {commits.map((c, i) => (
        <HistoryRow
          key={c.id}
          commit={c}
          lane={rows[i]}
          width={width}
          number={numbers.get(c.id) ?? 0}
          dotColour={(c.branch && colours.get(c.branch)) || rows[i].color}
          tips={tipsById.get(c.id) ?? []}
          selected={c.id === selectedId}
          artistMode={artistMode}
          now={now}
          onSelect={onSelect}
        />
      ))}
      {middles && links.length > 0 && (
        <svg className="history-links" width={width} height={listRef.current?.scrollHeight ?? 0} aria-hidden>
          {links.map(([from, to]) => (
            <path
              key={`${from}-${to}`}
              className="history-link"
              d={restore_link_path(rows[from].nodeLane, middles[from], rows[to].nodeLane, middles[to])}
              fill="none"
              stroke="var(--color-text-muted)"
              strokeWidth={1.5}
              strokeDasharray="3 3"
              strokeLinecap="round"
              strokeLinejoin="round"
            />
          ))}
        </svg>
      )}
    </div>
  );
}

import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { flushSync } from "react-dom";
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
import { next_rows, relayout, row_tops, rows_in_view, scroll_to_show, type RowRange } from "../../lib/row_window";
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

// Rows never drawn are taken to be as high as the lowest row drawn so far (a one-line message), and
// as this until the first one is.
const FIRST_ESTIMATE = 74;
// Rows drawn above and below the view, so that scrolling a little never shows a gap and changes
// nothing in the document.
const MARGIN_PX = 800;
const NO_TIPS: BranchEntry[] = [];

/**
 * The versions, newest first. Only the rows in view and a margin around them are in the document,
 * each placed at its top in the whole list; the row holding the keyboard focus stays while it is
 * scrolled away, so the focus is not lost.
 */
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
  // Relative times are worked out again when the list or the selection changes, not while scrolling.
  const now = useMemo(() => Date.now(), [commits, branches, selectedId, artistMode]);

  const listRef = useRef<HTMLDivElement>(null);
  const heightsById = useRef(new Map<string, number>());
  const estimate = useRef(FIRST_ESTIMATE);
  const heights = useMemo(() => commits.map((c) => heightsById.current.get(c.id) ?? estimate.current), [commits]);
  const laidOut = useMemo(() => row_tops(heights), [heights]);
  const [measured, setMeasured] = useState<{ heights: number[]; tops: Float64Array } | null>(null);
  const tops = measured && measured.heights === heights ? measured.tops : laidOut;
  const topsRef = useRef(tops);
  topsRef.current = tops;

  const [range, setRange] = useState<RowRange>({ start: 0, end: 0 });
  const rangeRef = useRef(range);
  rangeRef.current = range;
  const marginTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(marginTimer.current), []);
  const update_range = useCallback((sync: boolean) => {
    const list = listRef.current;
    if (!list) return;
    const drawn = rangeRef.current;
    let next = next_rows(topsRef.current, drawn, list.scrollTop, list.clientHeight, MARGIN_PX);
    if (next === drawn) return;
    if (drawn.end > drawn.start && (next.start >= drawn.end || next.end <= drawn.start)) {
      // A jump far away (dragging the scrollbar): only the rows in view now, the margin once the
      // list rests, so that a fast drag draws as little as it can.
      next = rows_in_view(topsRef.current, list.scrollTop, list.clientHeight, 0);
      clearTimeout(marginTimer.current);
      marginTimer.current = setTimeout(() => update_range(false), 60);
    }
    const apply = () => setRange(next);
    rangeRef.current = next;
    // While scrolling, the new rows are drawn before the frame is painted.
    if (sync) flushSync(apply);
    else apply();
  }, []);
  useLayoutEffect(() => update_range(false), [tops, update_range]);

  const [focusedId, setFocusedId] = useState<string | null>(null);
  const focusedIndex = focusedId === null ? -1 : commits.findIndex((c) => c.id === focusedId);
  const shown = useMemo(() => {
    const indices: number[] = [];
    if (focusedIndex >= 0 && focusedIndex < range.start) indices.push(focusedIndex);
    for (let i = range.start; i < Math.min(range.end, commits.length); i++) indices.push(i);
    if (focusedIndex >= range.end && focusedIndex < commits.length) indices.push(focusedIndex);
    return indices;
  }, [range, focusedIndex, commits.length]);

  // After each render the rows drawn are measured; when some differ from what was assumed, the
  // rows are placed again.
  const measure = useCallback(() => {
    const list = listRef.current;
    if (!list) return;
    const firstRows = heightsById.current.size === 0;
    const changes: [number, number][] = [];
    for (const el of list.querySelectorAll<HTMLElement>(".history-slot")) {
      const height = el.offsetHeight;
      const index = Number(el.dataset.index);
      if (height <= 0 || !commits[index]) continue;
      changes.push([index, height]);
      heightsById.current.set(commits[index].id, height);
    }
    if (changes.length === 0) return;
    if (firstRows) {
      // The first rows drawn: from now on rows not yet drawn are taken to be as high as the lowest.
      const lowest = Math.min(...changes.map(([, h]) => h));
      if (lowest !== estimate.current) {
        for (let i = 0; i < commits.length; i++) if (!heightsById.current.has(commits[i].id)) changes.push([i, lowest]);
        estimate.current = lowest;
      }
    }
    const next = relayout(heights, changes, topsRef.current, list.scrollTop);
    if (!next) return;
    if (next.scrollTop !== list.scrollTop) list.scrollTop = next.scrollTop;
    topsRef.current = next.tops;
    setMeasured({ heights, tops: next.tops });
  }, [heights, commits]);
  const measureRef = useRef(measure);
  measureRef.current = measure;
  useLayoutEffect(measure);

  // Rows change height when the list is narrowed or widened and when fonts arrive.
  const observerRef = useRef<ResizeObserver | null>(null);
  useLayoutEffect(() => {
    const list = listRef.current;
    if (!list || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      measureRef.current();
      update_range(false);
    });
    observer.observe(list);
    for (const el of list.querySelectorAll(".history-slot")) observer.observe(el);
    observerRef.current = observer;
    return () => {
      observer.disconnect();
      observerRef.current = null;
    };
  }, [update_range]);
  const slotRef = useCallback((el: HTMLDivElement | null) => {
    if (!el) return;
    observerRef.current?.observe(el);
    return () => observerRef.current?.unobserve(el);
  }, []);

  // The selected version is brought into view when it changes, and when the list first appears.
  useLayoutEffect(() => {
    const list = listRef.current;
    const index = selectedId === null ? -1 : commits.findIndex((c) => c.id === selectedId);
    if (!list || index < 0) return;
    const target = scroll_to_show(topsRef.current, index, list.scrollTop, list.clientHeight);
    if (target !== null) list.scrollTop = target;
    update_range(false);
    // Only a change of selection scrolls: a new list keeps where the artist was.
  }, [selectedId]);

  const first = shown.length > 0 ? shown[0] : 0;
  const last = shown.length > 0 ? shown[shown.length - 1] : -1;
  const drawnLinks = links.filter(([from, to]) => Math.min(from, to) <= last && Math.max(from, to) >= first);
  const middle = (i: number) => tops[i] + heights[i] / 2;
  const linksTop = tops[first];
  const linksHeight = tops[last + 1] - linksTop;

  return (
    <div
      className="history-list"
      ref={listRef}
      data-tour-id="history-versions"
      onScroll={() => update_range(true)}
      onFocus={(e) => {
        const slot = (e.target as HTMLElement).closest<HTMLElement>(".history-slot");
        if (slot) setFocusedId(commits[Number(slot.dataset.index)]?.id ?? null);
      }}
      onBlur={(e) => {
        if (!e.relatedTarget || !e.currentTarget.contains(e.relatedTarget as Node)) setFocusedId(null);
      }}
    >
      <div className="history-rows" style={{ height: tops[commits.length] }}>
        {shown.map((i) => {
          const c = commits[i];
          return (
            <div key={c.id} ref={slotRef} className="history-slot" data-index={i} style={{ top: tops[i] }}>
              <HistoryRow
                commit={c}
                lane={rows[i]}
                width={width}
                number={numbers.get(c.id) ?? 0}
                dotColour={(c.branch && colours.get(c.branch)) || rows[i].color}
                tips={tipsById.get(c.id) ?? NO_TIPS}
                selected={c.id === selectedId}
                artistMode={artistMode}
                now={now}
                onSelect={onSelect}
              />
            </div>
          );
        })}
        {drawnLinks.length > 0 && linksHeight > 0 && (
          <svg
            className="history-links"
            style={{ top: linksTop }}
            width={width}
            height={linksHeight}
            viewBox={`0 ${linksTop} ${width} ${linksHeight}`}
            aria-hidden
          >
            {drawnLinks.map(([from, to]) => (
              <path
                key={`${from}-${to}`}
                className="history-link"
                d={restore_link_path(rows[from].nodeLane, middle(from), rows[to].nodeLane, middle(to))}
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
    </div>
  );
}

// The graph column of the history list: which lane each version's dot sits in and the lines
// that join it to the versions before and after it, newest first.

import type { CommitEntry } from "./client";

export const LANE_COLOURS = ["var(--color-accent)", "var(--color-info-fg)", "var(--color-success-fg)", "var(--color-warning-fg)"] as const;
export const LANE_GAP = 16;
export const LANE_LEFT = 22;
export const RESTORE_RAIL_X = 11;

export interface LaneSegment {
  fromLane: number;
  fromY: number;
  toLane: number;
  toY: number;
  color: string;
}

export interface LaneRow {
  commitId: string;
  nodeLane: number;
  color: string;
  merge: boolean;
  segments: LaneSegment[];
}

export function lane_colour(lane: number): string {
  return LANE_COLOURS[lane % LANE_COLOURS.length];
}

export function lane_x(lane: number): number {
  return LANE_LEFT + LANE_GAP * lane;
}

export function graph_width(laneCount: number): number {
  return LANE_LEFT + LANE_GAP * Math.max(1, laneCount);
}

/**
 * Version numbers as every screen shows them, from a list newest first: 1 for a version without a
 * listed parent, else 1 + the largest number among its parents. A version keeps its number whichever
 * lines are shown; versions on parallel lines may share one.
 */
export function version_numbers(commits: Pick<CommitEntry, "id" | "parents">[]): Map<string, number> {
  const numbers = new Map<string, number>();
  for (let i = commits.length - 1; i >= 0; i--) {
    let number = 1;
    for (const p of commits[i].parents) {
      const n = numbers.get(p);
      if (n !== undefined) number = Math.max(number, n + 1);
    }
    numbers.set(commits[i].id, number);
  }
  return new Map([...numbers].reverse());
}

function free_slot(slots: (string | null)[]): number {
  const empty = slots.indexOf(null);
  if (empty >= 0) return empty;
  slots.push(null);
  return slots.length - 1;
}

export function assign_history_lanes(commits: Pick<CommitEntry, "id" | "parents">[]): { rows: LaneRow[]; laneCount: number } {
  const slots: (string | null)[] = [];
  const rows: LaneRow[] = [];
  let laneCount = 0;
  for (const commit of commits) {
    const before = slots.slice();
    let lane = before.indexOf(commit.id);
    if (lane < 0) lane = free_slot(slots);
    for (let i = 0; i < slots.length; i++) if (slots[i] === commit.id) slots[i] = null;

    const parentSlots: number[] = [];
    if (commit.parents.length > 0) {
      slots[lane] = commit.parents[0];
      for (const parent of commit.parents.slice(1)) {
        let slot = slots.indexOf(parent);
        if (slot < 0) {
          slot = free_slot(slots);
          slots[slot] = parent;
        }
        parentSlots.push(slot);
      }
    }

    const segments: LaneSegment[] = [];
    before.forEach((waiting, slot) => {
      if (waiting === null) return;
      if (waiting === commit.id) segments.push({ fromLane: slot, fromY: 0, toLane: lane, toY: 50, color: lane_colour(slot) });
      else segments.push({ fromLane: slot, fromY: 0, toLane: slot, toY: 100, color: lane_colour(slot) });
    });
    if (commit.parents.length > 0) {
      segments.push({ fromLane: lane, fromY: 50, toLane: lane, toY: 100, color: lane_colour(lane) });
      for (const slot of parentSlots) segments.push({ fromLane: lane, fromY: 50, toLane: slot, toY: 100, color: lane_colour(slot) });
    }

    rows.push({ commitId: commit.id, nodeLane: lane, color: lane_colour(lane), merge: commit.parents.length > 1, segments });
    laneCount = Math.max(laneCount, slots.length, lane + 1);
  }
  return { rows, laneCount };
}

/** The current branch takes the first colour; every other branch a version names, in list order, the next. */
export function branch_colours(commits: Pick<CommitEntry, "branch">[], current: string | null): Map<string, string> {
  const colours = new Map<string, string>();
  if (current) colours.set(current, LANE_COLOURS[0]);
  for (const c of commits) {
    if (c.branch && !colours.has(c.branch)) colours.set(c.branch, lane_colour(colours.size));
  }
  return colours;
}

/** Pairs of list positions: a restored version and the version it was restored from. */
export function restore_links(commits: Pick<CommitEntry, "id" | "restoredFrom">[]): [number, number][] {
  const index = new Map(commits.map((c, i) => [c.id, i]));
  const links: [number, number][] = [];
  commits.forEach((c, i) => {
    const source = c.restoredFrom !== undefined ? index.get(c.restoredFrom) : undefined;
    if (source !== undefined) links.push([i, source]);
  });
  return links;
}

/** The SVG path of a segment in a cell `width` wide and 100 high. */
export function segment_path(s: LaneSegment): string {
  const x1 = lane_x(s.fromLane);
  const x2 = lane_x(s.toLane);
  if (x1 === x2) return `M${x1} ${s.fromY}L${x2} ${s.toY}`;
  const mid = (s.fromY + s.toY) / 2;
  return `M${x1} ${s.fromY}C${x1} ${mid} ${x2} ${mid} ${x2} ${s.toY}`;
}

/** The dashed link from a restored version's dot along the rail to its source's dot. */
export function restore_link_path(fromLane: number, fromY: number, toLane: number, toY: number, r = 4): string {
  const x1 = lane_x(fromLane);
  const x2 = lane_x(toLane);
  const rail = RESTORE_RAIL_X;
  const dir = toY > fromY ? 1 : -1;
  return [
    `M${x1} ${fromY}`,
    `L${rail + r} ${fromY}`,
    `Q${rail} ${fromY} ${rail} ${fromY + dir * r}`,
    `L${rail} ${toY - dir * r}`,
    `Q${rail} ${toY} ${rail + r} ${toY}`,
    `L${x2} ${toY}`,
  ].join("");
}

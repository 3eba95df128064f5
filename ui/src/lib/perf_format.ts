// Figures of the performance view: sizes, durations, saved shares, op names and the timings
// the page recorded for each version.

import type { PerfSample } from "./client";

const UNITS = ["KB", "MB", "GB", "TB"];

export function format_size(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${value.toFixed(1)} ${UNITS[unit]}`;
}

export function format_duration(ms: number): string {
  return ms < 1000 ? `${Math.round(ms)}ms` : `${(ms / 1000).toFixed(1)}s`;
}

export function saved_percent(stored: number, full: number): number {
  if (full <= 0) return 0;
  const saved = Math.max(0, full - stored);
  let percent = Math.round((saved / full) * 100);
  if (stored > 0) percent = Math.min(percent, 99);
  if (saved > 0) percent = Math.max(percent, 1);
  return percent;
}

const ARTIST_OPS: Record<string, string> = {
  commit: "Save",
  switch: "Switch",
  merge: "Merge",
  diff: "Compare",
  create: "New line",
  delete: "Delete",
  rollback: "Restore",
};

export function op_label(op: string, artistMode: boolean): string {
  if (artistMode) return ARTIST_OPS[op] ?? op;
  return op.charAt(0).toUpperCase() + op.slice(1);
}

export function op_averages(samples: PerfSample[]): Map<string, { mean: number; count: number }> {
  const sums = new Map<string, { total: number; count: number }>();
  for (const s of samples) {
    const entry = sums.get(s.op) ?? { total: 0, count: 0 };
    entry.total += s.ms;
    entry.count++;
    sums.set(s.op, entry);
  }
  return new Map([...sums].map(([op, { total, count }]) => [op, { mean: total / count, count }]));
}

export interface VersionTiming {
  saveMs?: number;
  compareMs?: number;
}

/** Samples oldest first: saves and compares set their own; merges and restores fill only a missing save time. */
export function timings_by_version(samples: PerfSample[]): Map<string, VersionTiming> {
  const byVersion = new Map<string, VersionTiming>();
  const get = (id: string) => byVersion.get(id) ?? (byVersion.set(id, {}), byVersion.get(id)!);
  for (const s of samples) {
    if (!s.commitId) continue;
    if (s.op === "commit") get(s.commitId).saveMs = s.ms;
    else if (s.op === "diff") get(s.commitId).compareMs = s.ms;
  }
  for (const s of samples) {
    if (!s.commitId || (s.op !== "merge" && s.op !== "rollback")) continue;
    const t = get(s.commitId);
    if (t.saveMs === undefined) t.saveMs = s.ms;
  }
  return byVersion;
}

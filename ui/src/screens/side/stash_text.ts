// How a set-aside entry is named in lists: its label, else the files it holds.

import type { StashSummary } from "../../lib/client";
import { format_relative_time } from "../../lib/format";

export interface StashEntry extends StashSummary {
  label: string;
  author: string;
  timestamp: string;
  branch: string;
  changes: { path: string; status: string }[];
}

function last_component(path: string): string {
  return path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
}

export function stash_title(entry: Pick<StashEntry, "label" | "changes">): string {
  if (entry.label.trim() !== "") return entry.label;
  const names = (entry.changes ?? []).map((c) => last_component(c.path));
  if (names.length === 0) return "Empty";
  if (names.length <= 2) return names.join(", ");
  return `${names.slice(0, 2).join(", ")} +${names.length - 2}`;
}

export function stash_caption(entry: Pick<StashEntry, "changes" | "branch" | "timestamp">, now: number = Date.now()): string {
  const n = (entry.changes ?? []).length;
  return `${n}${n === 1 ? " file" : " files"} · on ${entry.branch} · ${format_relative_time(entry.timestamp, now)}`;
}

/** The paths a set-aside conflict names: the text between "stash conflict:" and " changed since". */
export function conflict_paths(message: string): string {
  const rest = message.replace(/^stash conflict:\s*/, "");
  const cut = rest.search(/\s+changed since/);
  return cut >= 0 ? rest.slice(0, cut) : rest;
}

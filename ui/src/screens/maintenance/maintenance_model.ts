// The two maintenance dialogs without their drawing: what the clean-up dialog says and offers in
// each of its states, and the check's scopes, its one-artwork-at-a-time run and its result texts.

import { error_text } from "../../lib/bridge";
import { is_history_damaged_error } from "../../lib/client";
import type { TrackedArtwork } from "../../lib/repository";
import { format_bytes } from "../settings/settings_model";

export interface CleanupReport {
  dryRun: boolean;
  commitsRemoved: number;
  versionsRemoved: number;
  objectsDeleted: number;
  bytesReclaimed: number;
  cacheBytesReclaimed: number;
  trashBytesPruned: number;
}

export interface CheckProblem {
  kind: string;
  detail: string;
}

export interface CheckReport {
  commitsChecked: number;
  objectsChecked: number;
  scrubPerformed: boolean;
  versionsScrubbed: number;
  problems: CheckProblem[];
}

// ---- clean-up --------------------------------------------------------------------------------

export const CLEANUP_INTRO =
  "Frees space held by versions no longer part of any history — leftovers from undone saves and deleted branches. Your current artwork and every version you can still see are never touched.";
export const CLEANUP_DAMAGED =
  "Clean up storage is unavailable because the history has problems. Run Check for problems first.";

export type CleanupState =
  | { phase: "estimating" }
  | { phase: "estimated"; estimate: CleanupReport }
  | { phase: "cleaning"; estimate: CleanupReport }
  | { phase: "done"; result: CleanupReport }
  | { phase: "failed"; error: string; estimate: CleanupReport | null };

export function reclaimable(report: CleanupReport): number {
  return report.bytesReclaimed + report.cacheBytesReclaimed;
}

export function estimate_text(estimate: CleanupReport): string {
  const total = reclaimable(estimate);
  if (total === 0) return "Nothing to clean up — storage is tidy.";
  const cache = estimate.cacheBytesReclaimed > 0 ? ", including preview images that can be regenerated" : "";
  return `About ${format_bytes(total)} can be freed${cache}.`;
}

export function freed_text(result: CleanupReport): string {
  const cache =
    result.cacheBytesReclaimed > 0
      ? ` (including ${format_bytes(result.cacheBytesReclaimed)} of preview images that can be regenerated)`
      : "";
  return `Freed ${format_bytes(reclaimable(result))}${cache}.`;
}

/** The state after a failed dry run or cleanup. */
export function cleanup_failed(reason: unknown, estimate: CleanupReport | null): CleanupState {
  return { phase: "failed", error: error_text(reason), estimate };
}

export interface CleanupView {
  /** The line under the introduction. */
  message: string;
  /** Shown in the danger colour. */
  danger: boolean;
  /** "Cancel" until a cleanup has run, then "Done". */
  dismissLabel: "Cancel" | "Done";
  /** The primary button, or none. */
  primary: { action: "cleanup" | "check"; label: string; disabled: boolean } | null;
}

export function cleanup_view(state: CleanupState): CleanupView {
  switch (state.phase) {
    case "estimating":
      return {
        message: "Checking what can be cleaned…",
        danger: false,
        dismissLabel: "Cancel",
        primary: { action: "cleanup", label: "Clean up", disabled: true },
      };
    case "estimated":
      return {
        message: estimate_text(state.estimate),
        danger: false,
        dismissLabel: "Cancel",
        primary: { action: "cleanup", label: "Clean up", disabled: reclaimable(state.estimate) === 0 },
      };
    case "cleaning":
      return {
        message: estimate_text(state.estimate),
        danger: false,
        dismissLabel: "Cancel",
        primary: { action: "cleanup", label: "Cleaning…", disabled: true },
      };
    case "done":
      return { message: freed_text(state.result), danger: false, dismissLabel: "Done", primary: null };
    case "failed":
      if (is_history_damaged_error(state.error)) {
        return {
          message: CLEANUP_DAMAGED,
          danger: false,
          dismissLabel: "Cancel",
          primary: { action: "check", label: "Check for problems…", disabled: false },
        };
      }
      return {
        message: state.error,
        danger: true,
        dismissLabel: "Cancel",
        primary: {
          action: "cleanup",
          label: "Clean up",
          disabled: state.estimate === null || reclaimable(state.estimate) === 0,
        },
      };
  }
}

// ---- check -----------------------------------------------------------------------------------

export const CHECK_INTRO =
  "Looks over every version in your history and confirms the stored data behind it is still there. Nothing is changed or removed.";
export const CHECK_UNTOUCHED = "Your current artwork on disk is untouched — restore from a backup if any version won't open.";

export const PROBLEM_LABELS: Readonly<Record<string, string>> = {
  missingObject: "Missing stored data",
  brokenChain: "A version can't be rebuilt",
  danglingTip: "A branch points at a version that isn't there",
  badLogLine: "The history file is damaged",
  missingParent: "A version's earlier history is missing",
  badChains: "The version index is unreadable",
  badPack: "A storage bundle is unreadable",
  corruptContent: "Stored data doesn't match what it should be",
};

export function problem_label(kind: string): string {
  return Object.prototype.hasOwnProperty.call(PROBLEM_LABELS, kind) ? PROBLEM_LABELS[kind] : kind;
}

export type CheckScope = "current" | "all" | "unchecked";

export interface ScopeChoice {
  scope: CheckScope;
  label: string;
  artworks: TrackedArtwork[];
  disabled: boolean;
}

export function scope_choices(
  repositories: TrackedArtwork[],
  current: TrackedArtwork | null,
  wasChecked: (path: string) => boolean,
): ScopeChoice[] {
  const unchecked = repositories.filter((r) => !wasChecked(r.path));
  return [
    {
      scope: "current",
      label: current ? `Current repo (${current.name})` : "Current repo",
      artworks: current ? [current] : [],
      disabled: !current,
    },
    { scope: "all", label: `All repos (${repositories.length})`, artworks: repositories, disabled: repositories.length === 0 },
    {
      scope: "unchecked",
      label: `Repos never checked before (${unchecked.length})`,
      artworks: unchecked,
      disabled: unchecked.length === 0,
    },
  ];
}

export interface CheckResult {
  artwork: TrackedArtwork;
  report?: CheckReport;
  error?: string;
}

export function check_status(name: string, i: number, n: number): string {
  return n > 1 ? `Checking ${name} (${i} of ${n})…` : "Checking…";
}

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

export function all_clear_text(report: CheckReport): string {
  const checked = `All clear — ${plural(report.commitsChecked, "version")} and ${plural(report.objectsChecked, "stored piece")} checked out fine`;
  return report.scrubPerformed ? `${checked}, including a full read-back of all ${report.versionsScrubbed} of them.` : `${checked}.`;
}

export function has_problems(result: CheckResult): boolean {
  return (result.report?.problems.length ?? 0) > 0;
}

/** The heading of one artwork's result when several were checked. */
export function result_heading(result: CheckResult): string {
  const clear = result.error === undefined && !has_problems(result);
  return clear ? `✓ ${result.artwork.name} — all clear` : result.artwork.name;
}

/** The notes of the finished check, in the order they are shown. */
export function check_done_notes(results: CheckResult[], total: number, cancelled: boolean): string[] {
  const notes: string[] = [];
  if (results.some(has_problems)) notes.push(CHECK_UNTOUCHED);
  if (cancelled && results.length < total) notes.push(`Cancelled after checking ${results.length} of ${total} repos.`);
  return notes;
}

/**
 * Checks the artworks one after another. Before each artwork but the first, the run ends when a
 * cancel was asked; the check under way always finishes. A failed check is a result like any other
 * and the run goes on. Answers whether it ended early.
 */
export async function run_checks(
  artworks: TrackedArtwork[],
  check: (artwork: TrackedArtwork) => Promise<CheckReport>,
  cancelled: () => boolean,
  onStart: (artwork: TrackedArtwork, index: number) => void,
  onResult: (result: CheckResult) => void,
): Promise<boolean> {
  for (let i = 0; i < artworks.length; i++) {
    if (i > 0 && cancelled()) return true;
    const artwork = artworks[i];
    onStart(artwork, i);
    try {
      onResult({ artwork, report: await check(artwork) });
    } catch (reason) {
      onResult({ artwork, error: error_text(reason) });
    }
  }
  return false;
}

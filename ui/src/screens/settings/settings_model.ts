// What the settings dialog shows, apart from its controls: the tabs, the preview cache sizes, byte
// sizes, the backup age, the stop slider's arithmetic and the set-aside shelf's questions.

import type { RepoConfig } from "../../lib/client";

export type SettingsTab = "appearance" | "performance" | "storage" | "stash";

export const SETTINGS_TABS: readonly SettingsTab[] = ["appearance", "performance", "storage", "stash"];

export function tab_label(tab: SettingsTab, artistMode: boolean): string {
  switch (tab) {
    case "appearance":
      return "Appearance";
    case "performance":
      return "Performance";
    case "storage":
      return "Storage";
    case "stash":
      return artistMode ? "Set-Aside" : "Stashes";
  }
}

export const NO_ARTWORK = "Open an artwork to see these settings.";

// ---- sizes -----------------------------------------------------------------------------------

const KIB = 1024;
const MIB = KIB * 1024;
const GIB = MIB * 1024;

/** Byte sizes as the dialogs show them: GB and MB with one decimal, whole KB, else bytes. */
export function format_bytes(bytes: number): string {
  if (bytes >= GIB) return `${(bytes / GIB).toFixed(1)} GB`;
  if (bytes >= MIB) return `${(bytes / MIB).toFixed(1)} MB`;
  if (bytes >= KIB) return `${Math.round(bytes / KIB)} KB`;
  return `${bytes} B`;
}

export const CACHE_SIZES_MB = [128, 256, 512, 1024, 2048] as const;

export function cache_size_label(mb: number): string {
  return mb >= 1024 ? `${mb / 1024} GB` : `${mb} MB`;
}

export const CACHE_SIZE_OPTIONS = CACHE_SIZES_MB.map((mb) => ({ value: String(mb), label: cache_size_label(mb) }));

/** The picker's value: the record's limit in whole MB; 128 until the record has loaded. */
export function cache_size_value(config: Pick<RepoConfig, "cacheMaxBytes"> | null): string {
  if (!config) return String(CACHE_SIZES_MB[0]);
  return String(Math.round(config.cacheMaxBytes / MIB));
}

export function cache_size_bytes(mb: number): number {
  return mb * MIB;
}

// ---- backup age ------------------------------------------------------------------------------

const DAY_MS = 24 * 60 * 60 * 1000;
export const NO_CLOUD = " There's no cloud sync — a backup is the only copy that survives your disk failing.";

export function backup_age_text(lastBackupAt: string | undefined, now: number = Date.now()): string {
  const time = lastBackupAt ? Date.parse(lastBackupAt) : NaN;
  if (Number.isNaN(time)) return "You haven't backed up this repository yet." + NO_CLOUD;
  const days = Math.floor((now - time) / DAY_MS);
  const age = days <= 0 ? "Last backed up today." : days === 1 ? "Last backed up 1 day ago." : `Last backed up ${days} days ago.`;
  return age + NO_CLOUD;
}

// ---- the stop slider -------------------------------------------------------------------------

/** The stop nearest to a position given as a share of the track (0 at the left, 1 at the right). */
export function nearest_stop(share: number, count: number): number {
  if (count <= 1) return 0;
  const clamped = Math.min(1, Math.max(0, share));
  return Math.round(clamped * (count - 1));
}

/** The stop a key leads to, or null for a key the slider does not take. */
export function stop_for_key(key: string, index: number, count: number): number | null {
  const last = Math.max(0, count - 1);
  switch (key) {
    case "ArrowRight":
    case "ArrowUp":
      return Math.min(last, index + 1);
    case "ArrowLeft":
    case "ArrowDown":
      return Math.max(0, index - 1);
    case "Home":
      return 0;
    case "End":
      return last;
    default:
      return null;
  }
}

// ---- the set-aside shelf ---------------------------------------------------------------------

export function shelf_texts(artistMode: boolean) {
  return artistMode
    ? {
        empty: "Nothing set aside. Use the ⋮ menu in Changes to tuck work away and pick it up later.",
        removeTooltip: "Remove this set-aside work",
        removeAll: "Remove all",
        removeOneTitle: "Remove this work for good?",
        removeAllTitle: "Empty the shelf?",
      }
    : {
        empty: "No stashes. Use the ⋮ menu in the Changes panel to stash your working tree.",
        removeTooltip: "Drop this stash",
        removeAll: "Drop all stashes",
        removeOneTitle: "Drop this stash?",
        removeAllTitle: "Drop all stashes?",
      };
}

export function remove_one_text(artistMode: boolean, title: string): string {
  return artistMode
    ? `${title} will be gone for good — this doesn't bring the files back first. The space it uses is freed the next time you clean up storage.`
    : `Drops ${title} without restoring it. Its objects are reclaimed by the next storage cleanup.`;
}

export function remove_all_text(artistMode: boolean, n: number): string {
  return artistMode
    ? `All ${n}${n === 1 ? " piece" : " pieces"} of set-aside work will be gone for good, without coming back to your files first. The space is freed the next time you clean up storage.`
    : `Drops all ${n}${n === 1 ? " stash" : " stashes"} without restoring them. Their objects are reclaimed by the next storage cleanup.`;
}

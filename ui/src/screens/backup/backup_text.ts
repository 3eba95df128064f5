// The texts of the backup dialog that depend on counts and times.

const DAY_MS = 86400000;

const plural = (n: number) => (n === 1 ? "" : "s");

/** Under each artwork's name: how long ago its last successful backup was, in whole days. */
export function last_backup_caption(lastBackupAt: string | undefined, now: number = Date.now()): string {
  if (!lastBackupAt) return "Never backed up";
  const at = Date.parse(lastBackupAt);
  if (!Number.isFinite(at)) return "Never backed up";
  const days = Math.floor((now - at) / DAY_MS);
  if (days <= 0) return "Backed up today";
  if (days === 1) return "Backed up yesterday";
  return `Backed up ${days} days ago`;
}

export function backup_button_text(chosen: number, running: boolean): string {
  return running ? "Backing up…" : `Back up ${chosen} artwork${plural(chosen)}…`;
}

/** "{n} of {m} artworks backed up.", m being how many were chosen. */
export function backup_done_text(chosen: number, failed: number): string {
  return `${chosen - failed} of ${chosen} artwork${plural(chosen)} backed up.`;
}

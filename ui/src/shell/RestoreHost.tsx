import { Suspense, useSyncExternalStore } from "react";
import { RestoreModal } from "./lazy";

// The restore dialog lives above the screens: restoring makes each restored artwork the current
// one, which replaces the screen (and its title bar) that the dialog was opened from.

let openArchive: string | null = null;
const listeners = new Set<() => void>();

function set_archive(archive: string | null) {
  openArchive = archive;
  for (const listener of listeners) listener();
}

function subscribe(listener: () => void) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** Opens the restore dialog for a backup archive the user picked. */
export function open_restore(archive: string): void {
  set_archive(archive);
}

export function RestoreHost() {
  const archive = useSyncExternalStore(subscribe, () => openArchive);
  if (archive === null) return null;
  return (
    <Suspense fallback={null}>
      <RestoreModal key={archive} archive={archive} onClose={() => set_archive(null)} />
    </Suspense>
  );
}

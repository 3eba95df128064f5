import { Suspense } from "react";
import { host_store } from "./host_store";
import { RestoreModal } from "./lazy";

// The restore dialog lives above the screens: restoring makes each restored artwork the current
// one, which replaces the screen (and its title bar) that the dialog was opened from.

const openArchive = host_store<string>();

/** Opens the restore dialog for a backup archive the user picked. */
export function open_restore(archive: string): void {
  openArchive.set(archive);
}

export function RestoreHost() {
  const archive = openArchive.use();
  if (archive === null) return null;
  return (
    <Suspense fallback={null}>
      <RestoreModal key={archive} archive={archive} onClose={() => openArchive.set(null)} />
    </Suspense>
  );
}

import { DialogFrame } from "../../components/DialogFrame";

// The restore dialog's frame; planning and restoring arrive with the restore screen.
export default function RestoreModal({ onClose }: { archive: string; onClose: () => void }) {
  return <DialogFrame title="Restore from a backup" onClose={onClose} maxWidth={512} />;
}

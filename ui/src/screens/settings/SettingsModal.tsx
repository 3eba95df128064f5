import { DialogFrame } from "../../components/DialogFrame";

// The settings dialog's frame; its tabs arrive with the settings screen.
export default function SettingsModal({ onClose }: { onClose: () => void }) {
  return <DialogFrame title="Settings" onClose={onClose} maxWidth={672} />;
}

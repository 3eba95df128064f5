import { CircleNotchIcon } from "@phosphor-icons/react";
import { useRepository } from "../lib/repository";

export function BusyOverlay() {
  const { busyMessage } = useRepository();
  if (!busyMessage) return null;
  return (
    <div className="busy-overlay scrim" role="alert" aria-live="assertive">
      <CircleNotchIcon size={32} className="anim-spin busy-spinner" />
      <span className="busy-message">{busyMessage}</span>
    </div>
  );
}

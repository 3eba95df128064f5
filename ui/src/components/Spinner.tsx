import { CircleNotchIcon } from "@phosphor-icons/react";

export function Spinner({ size = 12, label }: { size?: number; label?: string }) {
  return <CircleNotchIcon size={size} className="anim-spin spinner" aria-label={label} role={label ? "status" : undefined} aria-hidden={label ? undefined : true} />;
}

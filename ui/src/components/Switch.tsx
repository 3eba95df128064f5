import type { Icon } from "@phosphor-icons/react";
import { Tooltip } from "./Tooltip";

type SwitchSize = "sm" | "md";

/** The track and thumb alone, for places that draw their own control around it. */
export function SwitchIndicator({ active, size = "md" }: { active: boolean; size?: SwitchSize }) {
  return (
    <span className={`switch-track switch-${size}`} data-active={active ? "true" : "false"} aria-hidden>
      <span className="switch-thumb raised" />
    </span>
  );
}

export interface SwitchProps {
  active: boolean;
  size?: SwitchSize;
  label: string;
  text?: string;
  icon?: Icon;
  disabled?: boolean;
  onClick?: () => void;
  tourId?: string;
}

export function Switch({ active, size = "md", label, text, icon: IconComponent, disabled, onClick, tourId }: SwitchProps) {
  return (
    <Tooltip label={label}>
      <button
        type="button"
        role="switch"
        aria-checked={active}
        aria-label={label}
        className="switch"
        disabled={disabled}
        onClick={onClick}
        data-tour-id={tourId}
      >
        {IconComponent && <IconComponent size={14} className="switch-icon" />}
        {text && <span className="switch-text">{text}</span>}
        <SwitchIndicator active={active} size={size} />
      </button>
    </Tooltip>
  );
}

import type { Icon } from "@phosphor-icons/react";
import type { ButtonHTMLAttributes } from "react";
import { ICON_SIZE } from "../lib/tokens";
import { Tooltip } from "./Tooltip";

export interface IconButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, "children"> {
  icon: Icon;
  label: string;
  active?: boolean;
  size?: number;
  spinning?: boolean;
  tourId?: string;
  iconClassName?: string;
}

export function IconButton({
  icon: IconComponent,
  label,
  active = false,
  size = ICON_SIZE.default,
  spinning = false,
  tourId,
  iconClassName,
  className,
  disabled,
  ...rest
}: IconButtonProps) {
  const iconClasses = ["icon-button-icon", spinning ? "anim-spin" : "", iconClassName ?? ""].filter(Boolean).join(" ");
  return (
    <Tooltip label={label}>
      <button
        type="button"
        {...rest}
        className={["icon-button", "tactile", className ?? ""].filter(Boolean).join(" ")}
        aria-label={label}
        aria-pressed={active}
        data-active={active ? "true" : undefined}
        data-tour-id={tourId}
        disabled={disabled}
      >
        <IconComponent size={size} className={iconClasses} />
      </button>
    </Tooltip>
  );
}

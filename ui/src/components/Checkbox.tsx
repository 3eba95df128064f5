import { CheckIcon } from "@phosphor-icons/react";
import type { InputHTMLAttributes } from "react";

type InputProps = Omit<InputHTMLAttributes<HTMLInputElement>, "type">;

export function Checkbox({ checked, disabled, className, ...rest }: InputProps) {
  return (
    <span className={["checkbox", className ?? ""].filter(Boolean).join(" ")} data-checked={checked ? "true" : "false"} data-disabled={disabled ? "true" : undefined}>
      <input type="checkbox" className="choice-input" checked={checked} disabled={disabled} {...rest} />
      {checked && <CheckIcon className="checkbox-mark" size={12} weight="bold" aria-hidden />}
    </span>
  );
}

export function Radio({ checked, disabled, className, tone = "accent", ...rest }: InputProps & { tone?: "accent" | "danger" }) {
  return (
    <span
      className={["radio", className ?? ""].filter(Boolean).join(" ")}
      data-checked={checked ? "true" : "false"}
      data-tone={tone}
      data-disabled={disabled ? "true" : undefined}
    >
      <input type="radio" className="choice-input" checked={checked} disabled={disabled} {...rest} />
      {checked && <span className="radio-dot" aria-hidden />}
    </span>
  );
}

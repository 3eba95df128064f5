import { CaretDownIcon } from "@phosphor-icons/react";
import { DropdownMenu } from "./DropdownMenu";

export interface SelectOption {
  value: string;
  label: string;
}

export interface SelectFieldProps {
  value: string;
  options: SelectOption[];
  onChange: (value: string) => void;
  disabled?: boolean;
  label?: string;
}

export function SelectField({ value, options, onChange, disabled = false, label }: SelectFieldProps) {
  const currentLabel = options.find((o) => o.value === value)?.label ?? "";
  return (
    <div className="select-field" data-disabled={disabled ? "true" : undefined}>
      <DropdownMenu
        fullWidth
        disabled={disabled}
        triggerLabel={label}
        triggerClassName="select-trigger"
        items={options.map((o) => ({ id: o.value, label: o.label, selected: o.value === value, onSelect: () => onChange(o.value) }))}
        trigger={(open) => (
          <span className="select-box" data-open={open ? "true" : "false"}>
            <span className="select-value">{currentLabel}</span>
            <CaretDownIcon size={12} weight="bold" className="select-caret" />
          </span>
        )}
      />
    </div>
  );
}

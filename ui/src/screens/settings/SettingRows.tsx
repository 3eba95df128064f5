import type { Icon } from "@phosphor-icons/react";
import { useId, type ReactNode } from "react";
import { SwitchIndicator } from "../../components/Switch";

/** A setting's name with its icon, the control under it and a caption. */
export function SettingBlock({ icon: IconComponent, title, caption, children }: { icon?: Icon; title: string; caption?: ReactNode; children?: ReactNode }) {
  return (
    <section className="setting-block">
      <div className="setting-title">
        {IconComponent && <IconComponent size={14} className="setting-icon" />}
        <span>{title}</span>
      </div>
      {children}
      {caption !== undefined && <p className="settings-caption">{caption}</p>}
    </section>
  );
}

export interface SwitchRowProps {
  label: string;
  caption: string;
  active: boolean;
  icon?: Icon;
  onToggle: () => void;
}

/** A whole row that flips one setting: its name and caption at the left, the indicator at the right. */
export function SwitchRow({ label, caption, active, icon: IconComponent, onToggle }: SwitchRowProps) {
  const captionId = useId();
  return (
    <button type="button" role="switch" aria-checked={active} aria-label={label} aria-describedby={captionId} className="setting-switch-row" onClick={onToggle}>
      <span className="setting-switch-text">
        <span className="setting-title">
          {IconComponent && <IconComponent size={14} className="setting-icon" />}
          <span>{label}</span>
        </span>
        <span id={captionId} className="settings-caption">
          {caption}
        </span>
      </span>
      <SwitchIndicator active={active} />
    </button>
  );
}

import type { ReactNode } from "react";

export interface PanelHeaderProps {
  title: ReactNode;
  leading?: ReactNode;
  meta?: ReactNode;
  actions?: ReactNode;
  pad?: "default" | "tight";
}

export function PanelHeader({ title, leading, meta, actions, pad = "default" }: PanelHeaderProps) {
  return (
    <div className="panel-header" data-pad={pad}>
      {leading}
      <span className="panel-title">{title}</span>
      <span className="panel-meta">{meta}</span>
      {actions !== undefined && <span className="panel-actions">{actions}</span>}
    </div>
  );
}

export interface PanelFrameProps extends PanelHeaderProps {
  scroll?: boolean;
  children?: ReactNode;
  className?: string;
}

export function PanelFrame({ scroll = true, children, className, ...header }: PanelFrameProps) {
  return (
    <section className={["panel-frame", "raised", className ?? ""].filter(Boolean).join(" ")}>
      <PanelHeader {...header} />
      <div className="panel-body" data-scroll={scroll ? "true" : "false"}>
        {children}
      </div>
    </section>
  );
}

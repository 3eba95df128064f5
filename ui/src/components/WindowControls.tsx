import { MinusIcon, SquareIcon, XIcon } from "@phosphor-icons/react";
import type { MouseEvent } from "react";
import { get_bridge, is_desktop_shell } from "../lib/bridge";
import { useWindowChrome } from "../lib/window_chrome";
import { Tooltip } from "./Tooltip";

// The window's own controls and drag region, for the strips that stand in for the native frame.

export function WindowControls() {
  const bridge = get_bridge();
  if (!bridge) return null;
  const controls = [
    { label: "Minimize", icon: MinusIcon, run: () => bridge.window.minimize(), className: "" },
    { label: "Maximize", icon: SquareIcon, run: () => bridge.window.toggleMaximize(), className: "" },
    { label: "Close", icon: XIcon, run: () => bridge.window.close(), className: "window-control-close" },
  ];
  return (
    <div className="window-controls">
      {controls.map(({ label, icon: IconComponent, run, className }) => (
        <Tooltip key={label} label={label}>
          <button type="button" aria-label={label} className={`window-control ${className}`} onClick={() => void run().catch(() => {})}>
            <IconComponent size={14} />
          </button>
        </Tooltip>
      ))}
    </div>
  );
}

/** With the page's own title bar inside the shell, a left press outside the buttons drags the window. */
export function useWindowDrag(): { dragging: boolean; onMouseDown: (e: MouseEvent) => void } {
  const { customTitleBar } = useWindowChrome();
  const dragging = customTitleBar && is_desktop_shell();
  const onMouseDown = (e: MouseEvent) => {
    if (!dragging || e.button !== 0) return;
    if (e.target instanceof Element && e.target.closest("button")) return;
    void get_bridge()?.window.startDragging().catch(() => {});
  };
  return { dragging, onMouseDown };
}

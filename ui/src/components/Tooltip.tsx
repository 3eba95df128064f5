import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { useShowHide } from "../hooks/useShowHide";

export const TOOLTIP_DELAY_MS = 400;
const GAP = 6;
const MARGIN = 8;

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

/** Above the anchor with a gap, below it when that would come too close to the top; centred and kept inside the window. */
export function place_tooltip(
  anchor: Rect,
  tip: { width: number; height: number },
  viewport: { width: number; height: number },
): { left: number; top: number; side: "above" | "below" } {
  let top = anchor.top - GAP - tip.height;
  let side: "above" | "below" = "above";
  if (top < MARGIN) {
    top = anchor.top + anchor.height + GAP;
    side = "below";
  }
  const centred = anchor.left + anchor.width / 2 - tip.width / 2;
  const left = Math.max(MARGIN, Math.min(centred, viewport.width - MARGIN - tip.width));
  return { left, top, side };
}

export interface TooltipProps {
  label: ReactNode;
  disabled?: boolean;
  children: ReactNode;
  className?: string;
}

export function Tooltip({ label, disabled = false, children, className }: TooltipProps) {
  const anchor = useRef<HTMLSpanElement>(null);
  const tip = useRef<HTMLDivElement>(null);
  const [wanted, setWanted] = useState(false);
  const [open, setOpen] = useState(false);
  const [place, setPlace] = useState<{ left: number; top: number } | null>(null);
  const empty = label === null || label === undefined || label === "";
  const shown = open && !disabled && !empty;
  const { mounted, visible } = useShowHide(shown);

  useEffect(() => {
    if (!wanted || disabled || empty) {
      setOpen(false);
      return;
    }
    const timer = window.setTimeout(() => setOpen(true), TOOLTIP_DELAY_MS);
    return () => window.clearTimeout(timer);
  }, [wanted, disabled, empty]);

  useLayoutEffect(() => {
    if (!mounted) {
      setPlace(null);
      return;
    }
    if (!anchor.current || !tip.current) return;
    const a = anchor.current.getBoundingClientRect();
    const t = tip.current.getBoundingClientRect();
    setPlace(place_tooltip(a, t, { width: window.innerWidth, height: window.innerHeight }));
  }, [mounted, label]);

  return (
    <span
      ref={anchor}
      className={className ? `tooltip-anchor ${className}` : "tooltip-anchor"}
      onPointerEnter={() => setWanted(true)}
      onPointerLeave={() => setWanted(false)}
      onFocus={() => setWanted(true)}
      onBlur={() => setWanted(false)}
    >
      {children}
      {mounted &&
        createPortal(
          <div
            ref={tip}
            role="tooltip"
            className="tooltip"
            data-visible={visible && place !== null ? "true" : "false"}
            style={place ? { left: place.left, top: place.top } : { left: 0, top: 0, visibility: "hidden" }}
          >
            {label}
          </div>,
          document.body,
        )}
    </span>
  );
}

import { useRef, useState, type PointerEvent } from "react";
import { read_text, write_text } from "../lib/storage";

export interface ResizablePanelOptions {
  axis: "x" | "y";
  min: number;
  max: number;
  initial: number;
  storageKey: string;
}

function clamp(value: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, value));
}

/** The stored size as a decimal integer clamped into [min, max]; `initial` when there is none. */
export function stored_panel_size({ min, max, initial, storageKey }: ResizablePanelOptions): number {
  const text = read_text(storageKey);
  if (text === null || !/^\s*-?\d+\s*$/.test(text)) return initial;
  return clamp(parseInt(text, 10), min, max);
}

export function useResizablePanel(options: ResizablePanelOptions) {
  const { axis, min, max, storageKey } = options;
  const [size, setSize] = useState(() => stored_panel_size(options));
  const drag = useRef<{ start: number; size: number } | null>(null);
  const sizeRef = useRef(size);
  sizeRef.current = size;
  const position = (e: PointerEvent) => (axis === "x" ? e.clientX : e.clientY);

  const onPointerDown = (e: PointerEvent<HTMLElement>) => {
    drag.current = { start: position(e), size: sizeRef.current };
    e.currentTarget.setPointerCapture?.(e.pointerId);
  };
  const onPointerMove = (e: PointerEvent<HTMLElement>) => {
    if (!drag.current) return;
    const next = clamp(drag.current.size + position(e) - drag.current.start, min, max);
    sizeRef.current = next;
    setSize(next);
  };
  const onPointerUp = (e: PointerEvent<HTMLElement>) => {
    if (!drag.current) return;
    drag.current = null;
    e.currentTarget.releasePointerCapture?.(e.pointerId);
    write_text(storageKey, String(Math.round(sizeRef.current)));
  };
  return { size, onPointerDown, onPointerMove, onPointerUp, cursor: axis === "x" ? "col-resize" : "row-resize" };
}

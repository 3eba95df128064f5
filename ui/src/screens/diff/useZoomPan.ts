import { useCallback, useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { apply_zoom, no_pending, wheel_factor, ZOOM_RESET, type PendingZoom, type ZoomState } from "../../lib/diff_zoom";

export interface ZoomPan {
  zoom: ZoomState;
  panning: boolean;
  reset: () => void;
  /** Attach to every element that takes the wheel; the wheel listener must be able to cancel scrolling. */
  wheelTarget: (element: HTMLElement | null) => void;
  onPointerDown: (e: ReactPointerEvent<HTMLElement>) => void;
  onPointerMove: (e: ReactPointerEvent<HTMLElement>) => void;
  onPointerUp: (e: ReactPointerEvent<HTMLElement>) => void;
}

/** One zoom state for a comparison; wheel and drag are gathered and applied once per frame. */
export function useZoomPan(): ZoomPan {
  const [zoom, setZoom] = useState<ZoomState>(ZOOM_RESET);
  const [panning, setPanning] = useState(false);
  const pending = useRef<PendingZoom>(no_pending());
  const frame = useRef<number | null>(null);
  const drag = useRef<{ x: number; y: number; pointer: number } | null>(null);
  const targets = useRef(new Map<HTMLElement, (e: WheelEvent) => void>());

  const schedule = useCallback(() => {
    if (frame.current !== null) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = null;
      const step = pending.current;
      pending.current = no_pending();
      setZoom((z) => apply_zoom(z, step));
    });
  }, []);

  const reset = useCallback(() => {
    if (frame.current !== null) cancelAnimationFrame(frame.current);
    frame.current = null;
    pending.current = no_pending();
    setZoom(ZOOM_RESET);
  }, []);

  useEffect(
    () => () => {
      if (frame.current !== null) cancelAnimationFrame(frame.current);
      for (const [element, listener] of targets.current) element.removeEventListener("wheel", listener);
      targets.current.clear();
    },
    [],
  );

  const wheelTarget = useCallback(
    (element: HTMLElement | null) => {
      // Elements that went away drop their listeners; a new one gets its own.
      for (const [known, listener] of targets.current) {
        if (!known.isConnected) {
          known.removeEventListener("wheel", listener);
          targets.current.delete(known);
        }
      }
      if (!element || targets.current.has(element)) return;
      const listener = (e: WheelEvent) => {
        e.preventDefault();
        const box = element.getBoundingClientRect();
        pending.current.factor *= wheel_factor(e.deltaY);
        pending.current.anchor = { x: e.clientX - box.left, y: e.clientY - box.top };
        schedule();
      };
      element.addEventListener("wheel", listener, { passive: false });
      targets.current.set(element, listener);
    },
    [schedule],
  );

  const onPointerDown = useCallback((e: ReactPointerEvent<HTMLElement>) => {
    if (e.button !== 0 && e.button !== 1) return;
    e.preventDefault();
    drag.current = { x: e.clientX, y: e.clientY, pointer: e.pointerId };
    e.currentTarget.setPointerCapture?.(e.pointerId);
    setPanning(true);
  }, []);

  const onPointerMove = useCallback(
    (e: ReactPointerEvent<HTMLElement>) => {
      const d = drag.current;
      if (!d || d.pointer !== e.pointerId) return;
      pending.current.panX += e.clientX - d.x;
      pending.current.panY += e.clientY - d.y;
      d.x = e.clientX;
      d.y = e.clientY;
      schedule();
    },
    [schedule],
  );

  const onPointerUp = useCallback((e: ReactPointerEvent<HTMLElement>) => {
    if (!drag.current || drag.current.pointer !== e.pointerId) return;
    drag.current = null;
    e.currentTarget.releasePointerCapture?.(e.pointerId);
    setPanning(false);
  }, []);

  return { zoom, panning, reset, wheelTarget, onPointerDown, onPointerMove, onPointerUp };
}

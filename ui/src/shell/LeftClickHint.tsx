import { useEffect } from "react";
import { useToast } from "../lib/toast";

export const LEFT_CLICK_HINT = "Use left click to activate buttons.";
const WINDOW_MS = 1500;
const PRESSES = 3;

/** Answers repeated right or middle clicks on buttons with a hint; renders nothing. */
export function LeftClickHint() {
  const { show } = useToast();
  useEffect(() => {
    let presses: number[] = [];
    const onMouseDown = (e: MouseEvent) => {
      if (e.button === 0) return;
      const target = e.target instanceof Element ? e.target : null;
      if (!target?.closest('button, [role="button"]')) return;
      e.preventDefault();
      const now = performance.now();
      presses = presses.filter((t) => now - t <= WINDOW_MS);
      presses.push(now);
      if (presses.length >= PRESSES) {
        presses = [];
        show(LEFT_CLICK_HINT, "error");
      }
    };
    window.addEventListener("mousedown", onMouseDown);
    return () => window.removeEventListener("mousedown", onMouseDown);
  }, [show]);
  return null;
}

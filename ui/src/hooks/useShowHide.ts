import { useEffect, useState } from "react";
import { DURATION } from "../lib/tokens";

/**
 * For parts that fade: mounted at once when shown and visible from the next animation frame, so
 * the transition has a start; invisible at once when hidden and unmounted once the fade is over.
 */
export function useShowHide(open: boolean): { mounted: boolean; visible: boolean } {
  const [mounted, setMounted] = useState(open);
  const [visible, setVisible] = useState(false);
  useEffect(() => {
    if (open) {
      setMounted(true);
      const frame = requestAnimationFrame(() => setVisible(true));
      return () => cancelAnimationFrame(frame);
    }
    setVisible(false);
    const timer = window.setTimeout(() => setMounted(false), DURATION.fast);
    return () => window.clearTimeout(timer);
  }, [open]);
  return { mounted: mounted || open, visible: open && visible };
}

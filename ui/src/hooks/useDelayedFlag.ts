import { useEffect, useState } from "react";

/** True only once `flag` has stayed true for `delayMs`; false at once with it. */
export function useDelayedFlag(flag: boolean, delayMs = 180): boolean {
  const [delayed, setDelayed] = useState(false);
  useEffect(() => {
    if (!flag) {
      setDelayed(false);
      return;
    }
    const timer = window.setTimeout(() => setDelayed(true), delayMs);
    return () => window.clearTimeout(timer);
  }, [flag, delayMs]);
  return flag && delayed;
}

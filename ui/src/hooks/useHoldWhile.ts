import { useEffect, useState } from "react";

/**
 * True while `waiting` holds, for at most `limitMs` from the first render; once false it stays
 * false, whatever `waiting` does afterwards.
 */
export function useHoldWhile(waiting: boolean, limitMs: number): boolean {
  const [released, setReleased] = useState(!waiting);
  useEffect(() => {
    if (!waiting) setReleased(true);
  }, [waiting]);
  useEffect(() => {
    if (released) return;
    const timer = window.setTimeout(() => setReleased(true), limitMs);
    return () => window.clearTimeout(timer);
  }, [released, limitMs]);
  return waiting && !released;
}

import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { useDelayedFlag } from "./useDelayedFlag";

export interface HoldHandlers {
  onPointerDown: () => void;
  onPointerUp: () => void;
  onPointerLeave: () => void;
  onPointerCancel: () => void;
  onKeyDown: (e: KeyboardEvent) => void;
  onKeyUp: (e: KeyboardEvent) => void;
  onBlur: () => void;
}

const PRESS_KEYS = new Set([" ", "Enter"]);

/**
 * A press that must be held for `ms` before `onConfirm` runs; letting go or leaving earlier calls
 * it off. `holding` is true while a press is under way, for drawing the fill.
 */
export function useHoldToConfirm(ms: number, onConfirm: () => void): { holding: boolean; handlers: HoldHandlers } {
  const [holding, setHolding] = useState(false);
  const held = useDelayedFlag(holding, ms);
  const confirm = useRef(onConfirm);
  confirm.current = onConfirm;
  useEffect(() => {
    if (!held) return;
    setHolding(false);
    confirm.current();
  }, [held]);
  const press = () => setHolding(true);
  const release = () => setHolding(false);
  return {
    holding,
    handlers: {
      onPointerDown: press,
      onPointerUp: release,
      onPointerLeave: release,
      onPointerCancel: release,
      onKeyDown: (e) => {
        if (!PRESS_KEYS.has(e.key)) return;
        e.preventDefault();
        if (!e.repeat) press();
      },
      onKeyUp: (e) => {
        if (PRESS_KEYS.has(e.key)) release();
      },
      onBlur: release,
    },
  };
}

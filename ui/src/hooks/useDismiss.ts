import { useEffect, useRef, type RefObject } from "react";

/**
 * While `active`, calls `dismiss` on a pointer press outside the given elements, on Escape and on
 * a scroll anywhere but inside them: how a menu lying over the page goes away.
 */
export function useDismiss(active: boolean, parts: RefObject<HTMLElement | null>[], dismiss: () => void): void {
  const latest = useRef(dismiss);
  latest.current = dismiss;
  const inside = useRef(parts);
  inside.current = parts;
  useEffect(() => {
    if (!active) return;
    const within = (target: EventTarget | null) =>
      target instanceof Node && inside.current.some((part) => part.current?.contains(target));
    const onPointerDown = (e: PointerEvent) => {
      if (!within(e.target)) latest.current();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") latest.current();
    };
    const onScroll = (e: Event) => {
      if (!within(e.target)) latest.current();
    };
    document.addEventListener("pointerdown", onPointerDown, true);
    document.addEventListener("keydown", onKey);
    window.addEventListener("scroll", onScroll, true);
    return () => {
      document.removeEventListener("pointerdown", onPointerDown, true);
      document.removeEventListener("keydown", onKey);
      window.removeEventListener("scroll", onScroll, true);
    };
  }, [active]);
}

// The map's zoom as the cards see it. A wheel gesture changes the zoom every frame; if the cards
// followed each step, every step would draw them anew (their texts come and go at one zoom) and
// raster them at the new scale, which in software takes several frames' worth of time. So the
// canvas layer is only scaled while the zoom moves, and the cards, the grid's tiles and a sharp
// raster follow once the zoom has stayed put for a moment.

import { useStoreApi } from "@xyflow/react";
import { createContext, useContext, useEffect, useSyncExternalStore } from "react";
import { MAP } from "../../lib/map_layout";

/** How long the zoom must stay put before the cards follow it. */
export const SETTLE_MS = 160;

export class SettledZoom {
  private readonly listeners = new Set<() => void>();

  constructor(private zoom = 1) {}

  readonly get = () => this.zoom;

  set(zoom: number) {
    if (zoom === this.zoom) return;
    this.zoom = zoom;
    for (const listener of this.listeners) listener();
  }

  readonly subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };
}

// A card drawn outside a map (alone, as in a test) stands at zoom 1.
export const SettledZoomContext = createContext(new SettledZoom(1));

export function useSettledZoom(): number {
  const settled = useContext(SettledZoomContext);
  return useSyncExternalStore(settled.subscribe, settled.get);
}

/** Whether the cards show their texts: only at the text zoom or closer, once the zoom has settled. */
export function useSettledTexts(): boolean {
  const settled = useContext(SettledZoomContext);
  return useSyncExternalStore(settled.subscribe, () => settled.get() >= MAP.textZoom);
}

/**
 * Lets the canvas's own layer be rastered again at the scale it now stands at: it was promoted with
 * `will-change: transform`, which keeps its first raster while it is scaled. Dropping the promotion
 * for one frame draws it sharp; the next frame promotes it again.
 */
export function sharpen(viewport: HTMLElement | null | undefined) {
  if (!viewport) return;
  viewport.style.willChange = "auto";
  requestAnimationFrame(() => requestAnimationFrame(() => (viewport.style.willChange = "")));
}

/**
 * Frames that must pass without a zoom step as well: on a busy machine one frame can take longer
 * than the settling wait, and a gesture stepping once a frame has then not come to rest.
 */
const SETTLE_FRAMES = 3;

/** Inside the canvas: moves `settled` to the canvas's zoom once it has stayed put for a moment. */
export function ZoomSettler({ settled }: { settled: SettledZoom }) {
  const store = useStoreApi();
  useEffect(() => {
    let zoom = store.getState().transform[2];
    let changedAt = 0;
    let quietFrames = 0;
    let frame = 0;
    settled.set(zoom);
    const watch = () => {
      if (++quietFrames >= SETTLE_FRAMES && performance.now() - changedAt >= SETTLE_MS) {
        frame = 0;
        settled.set(zoom);
        sharpen(store.getState().domNode?.querySelector<HTMLElement>(".react-flow__viewport"));
        return;
      }
      frame = requestAnimationFrame(watch);
    };
    const unsubscribe = store.subscribe((state) => {
      const next = state.transform[2];
      if (next === zoom) return;
      zoom = next;
      changedAt = performance.now();
      quietFrames = 0;
      if (!frame) frame = requestAnimationFrame(watch);
    });
    return () => {
      unsubscribe();
      cancelAnimationFrame(frame);
    };
  }, [store, settled]);
  return null;
}

// The map's zoom as the cards see it. A wheel gesture changes the zoom every frame; if the cards
// followed each step, every step would draw them anew (their texts come and go at one zoom) and
// raster them at the new scale, which in software takes several frames' worth of time. So the
// canvas layer is only scaled while the zoom moves, and the cards and a sharp raster follow once
// the zoom has stayed put for a moment.
// Measured side by side with the map as it was before (5 000 versions over 8 lines, 1440 × 900,
// Chromium without a GPU, load average 15–19 on 8 cores, medians of 5 rounds), all of the map's
// changes together: zooming out and in, the page's work per frame at p95 fell from 94 to 27 ms and
// the frame interval at p50 from 50 to 16.7 ms, at p95 from 117 to 50 ms.

import { useStoreApi } from "@xyflow/react";
import { createContext, useContext, useEffect, useState, useSyncExternalStore } from "react";
import { MAP } from "../../lib/map_layout";

/** How long the zoom must stay put before the cards follow it. */
export const SETTLE_MS = 160;

export class SettledZoom {
  private readonly listeners = new Set<() => void>();
  private moving = false;
  private glideEnd = 0;

  constructor(private zoom = 1) {}

  readonly get = () => this.zoom;

  /** Whether a zoom gesture is under way: the zoom has moved and not yet settled. */
  readonly isMoving = () => this.moving;

  /** The zoom has moved. A glide the map starts itself (fit, centre, reset) is no gesture. */
  move() {
    if (this.moving || performance.now() < this.glideEnd) return;
    this.moving = true;
    this.notify();
  }

  /**
   * The zoom changes until `done` are a glide of the map's own that takes `ms`. A glide that is cut
   * short may never say it is done; it counts as over after twice its time.
   */
  glide(done: Promise<unknown>, ms: number) {
    const end = performance.now() + 2 * ms;
    this.glideEnd = end;
    void done.finally(() => {
      if (this.glideEnd === end) this.glideEnd = 0;
    });
  }

  set(zoom: number) {
    const changed = zoom !== this.zoom || this.moving;
    this.zoom = zoom;
    this.moving = false;
    if (changed) this.notify();
  }

  private notify() {
    for (const listener of this.listeners) listener();
  }

  readonly subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };
}

// A card drawn outside a map (alone, as in a test) stands at zoom 1.
export const SettledZoomContext = createContext(new SettledZoom(1));

/** Whether the cards show their texts: only at the text zoom or closer, once the zoom has settled. */
export function useSettledTexts(): boolean {
  const settled = useContext(SettledZoomContext);
  const store = useStoreApi();
  const shown = useSyncExternalStore(settled.subscribe, () => settled.get() >= MAP.textZoom);
  // A card that comes into view during a gesture is drawn as the zoom then stands until the zoom
  // settles: zooming out from close by, the cards it brings in come without their texts.
  const [early, setEarly] = useState<boolean | null>(() => {
    const now = store.getState().transform[2] >= MAP.textZoom;
    return now !== shown ? now : null;
  });
  useEffect(() => {
    if (early === null) return;
    return settled.subscribe(() => setEarly(null));
  }, [early, settled]);
  return early ?? shown;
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
    const stepped = () => {
      changedAt = performance.now();
      quietFrames = 0;
    };
    const unsubscribe = store.subscribe((state) => {
      const next = state.transform[2];
      if (next === zoom) return;
      zoom = next;
      settled.move();
      stepped();
      if (!frame) frame = requestAnimationFrame(watch);
    });
    // A wheel held against the end of the zoom range moves nothing, yet the gesture goes on.
    const canvas = store.getState().domNode;
    const wheeled = () => frame && stepped();
    canvas?.addEventListener("wheel", wheeled, { capture: true, passive: true });
    return () => {
      unsubscribe();
      canvas?.removeEventListener("wheel", wheeled, { capture: true });
      cancelAnimationFrame(frame);
    };
  }, [store, settled]);
  return null;
}

// Zoom and pan of the comparison panes, and the swipe slider's position: plain numbers in, plain
// numbers out, so the screen only gathers pointer events and applies the result once per frame.

export const ZOOM = { min: 0.75, max: 16, wheelRate: 0.0015 } as const;
export const SLIDER_STEP = 2;

export interface ZoomState {
  scale: number;
  x: number;
  y: number;
}

/** What the pointer asked for since the last frame. */
export interface PendingZoom {
  factor: number;
  anchor: { x: number; y: number } | null;
  panX: number;
  panY: number;
}

export const ZOOM_RESET: ZoomState = { scale: 1, x: 0, y: 0 };

export function no_pending(): PendingZoom {
  return { factor: 1, anchor: null, panX: 0, panY: 0 };
}

export function wheel_factor(deltaY: number): number {
  return Math.exp(-deltaY * ZOOM.wheelRate);
}

export function clamp(value: number, low: number, high: number): number {
  return Math.min(high, Math.max(low, value));
}

/**
 * One frame's worth of wheel and drag: the scale is clamped, the point under the pointer stays
 * where it is, exactly 100 % puts the picture back in its place, and the drag is added last.
 */
export function apply_zoom(state: ZoomState, pending: PendingZoom): ZoomState {
  let { scale, x, y } = state;
  const next = clamp(scale * pending.factor, ZOOM.min, ZOOM.max);
  if (next !== scale) {
    const anchor = pending.anchor ?? { x: 0, y: 0 };
    x = anchor.x - ((anchor.x - x) * next) / scale;
    y = anchor.y - ((anchor.y - y) * next) / scale;
    if (next === 1) {
      x = 0;
      y = 0;
    }
    scale = next;
  }
  return { scale, x: x + pending.panX, y: y + pending.panY };
}

/** The pointer's place across the area as a percentage, kept within 0..100. */
export function slider_percent(clientX: number, left: number, width: number): number {
  if (!(width > 0)) return 50;
  return clamp(((clientX - left) / width) * 100, 0, 100);
}

/** The position after an arrow key, or none for any other key. */
export function slider_key(position: number, key: string): number | null {
  if (key === "ArrowLeft") return clamp(position - SLIDER_STEP, 0, 100);
  if (key === "ArrowRight") return clamp(position + SLIDER_STEP, 0, 100);
  return null;
}

import { describe, expect, it } from "vitest";
import { apply_zoom, no_pending, slider_key, slider_percent, wheel_factor, ZOOM, type PendingZoom, type ZoomState } from "./diff_zoom";

const pending = (p: Partial<PendingZoom>): PendingZoom => ({ ...no_pending(), ...p });

/** Where a content point sits on screen under a zoom state. */
const on_screen = (z: ZoomState, px: number, py: number) => ({ x: z.x + px * z.scale, y: z.y + py * z.scale });

describe("wheel zoom", () => {
  it("keeps the point under the pointer in place", () => {
    const cases: { from: ZoomState; factor: number; anchor: { x: number; y: number } }[] = [
      { from: { scale: 1, x: 0, y: 0 }, factor: 2, anchor: { x: 100, y: 50 } },
      { from: { scale: 2, x: -40, y: 10 }, factor: 1.5, anchor: { x: 300, y: 200 } },
      { from: { scale: 4, x: -900, y: -300 }, factor: 0.5, anchor: { x: 10, y: 480 } },
    ];
    for (const { from, factor, anchor } of cases) {
      const content = { x: (anchor.x - from.x) / from.scale, y: (anchor.y - from.y) / from.scale };
      const to = apply_zoom(from, pending({ factor, anchor }));
      expect(to.scale).toBeCloseTo(from.scale * factor);
      const seen = on_screen(to, content.x, content.y);
      expect(seen.x).toBeCloseTo(anchor.x);
      expect(seen.y).toBeCloseTo(anchor.y);
    }
  });

  it("clamps to 75 % and 1600 %, and a clamped step moves nothing", () => {
    const table: { from: number; factor: number; scale: number }[] = [
      { from: 1, factor: 0.1, scale: ZOOM.min },
      { from: 10, factor: 100, scale: ZOOM.max },
      { from: ZOOM.max, factor: 2, scale: ZOOM.max },
      { from: ZOOM.min, factor: 0.5, scale: ZOOM.min },
    ];
    for (const row of table) {
      const to = apply_zoom({ scale: row.from, x: 12, y: 34 }, pending({ factor: row.factor, anchor: { x: 5, y: 5 } }));
      expect(to.scale).toBe(row.scale);
      if (row.from === row.scale) expect([to.x, to.y]).toEqual([12, 34]);
    }
    // However long the wheel turns.
    let z: ZoomState = { scale: 1, x: 0, y: 0 };
    for (let i = 0; i < 200; i++) z = apply_zoom(z, pending({ factor: wheel_factor(120), anchor: { x: 0, y: 0 } }));
    expect(z.scale).toBe(0.75);
  });

  it("puts the picture back in its place at exactly 100 %, then adds the frame's drag", () => {
    expect(apply_zoom({ scale: 2, x: -300, y: -120 }, pending({ factor: 0.5, anchor: { x: 7, y: 9 } }))).toEqual({ scale: 1, x: 0, y: 0 });
    expect(apply_zoom({ scale: 2, x: -300, y: -120 }, pending({ factor: 0.5, anchor: { x: 7, y: 9 }, panX: 4, panY: -3 }))).toEqual({
      scale: 1,
      x: 4,
      y: -3,
    });
    // A drag at 100 % is kept.
    expect(apply_zoom({ scale: 1, x: 0, y: 0 }, pending({ panX: 15, panY: 6 }))).toEqual({ scale: 1, x: 15, y: 6 });
  });

  it("turns the wheel's distance into a factor: down zooms out, up zooms in", () => {
    expect(wheel_factor(0)).toBe(1);
    expect(wheel_factor(100)).toBeCloseTo(Math.exp(-0.15));
    expect(wheel_factor(-100)).toBeGreaterThan(1);
  });
});

describe("the swipe slider", () => {
  it("follows the pointer across the area and stops at 0 and 100", () => {
    const table: [number, number][] = [
      [200, 50],
      [150, 25],
      [100, 0],
      [-5000, 0],
      [300, 100],
      [9000, 100],
      [125, 12.5],
    ];
    for (const [x, percent] of table) expect(slider_percent(x, 100, 200)).toBe(percent);
  });

  it("moves by 2 with the arrow keys, within 0..100, and ignores other keys", () => {
    expect(slider_key(50, "ArrowLeft")).toBe(48);
    expect(slider_key(50, "ArrowRight")).toBe(52);
    expect(slider_key(1, "ArrowLeft")).toBe(0);
    expect(slider_key(99, "ArrowRight")).toBe(100);
    expect(slider_key(50, "ArrowUp")).toBeNull();
  });
});

import { afterEach, describe, expect, it, vi } from "vitest";
import {
  find_tour_target,
  pass_over_direction,
  place_card,
  scrim_pieces,
  search_frame,
  spotlight_hole,
  tour_key,
  type Box,
  type CardPlacement,
} from "./tour_frame";

const VIEW = { width: 1440, height: 900 };
const box = (left: number, top: number, width: number, height: number): Box => ({ left, top, width, height });

describe("the tour card's place", () => {
  it.each<[string, Box, boolean, CardPlacement]>([
    ["below a title-bar control, left-aligned", box(100, 6, 180, 32), false, { side: "below", left: 100, top: 50 }],
    ["kept 16 px from the left edge", box(4, 6, 20, 20), false, { side: "below", left: 16, top: 38 }],
    ["kept 16 px from the right edge", box(1300, 100, 120, 30), false, { side: "below", left: 1440 - 16 - 288, top: 142 }],
    ["above a target with less than 172 px under it", box(600, 700, 100, 40), false, { side: "above", left: 600, bottom: 900 - 700 + 12 }],
    ["below a target with exactly 172 px under it", box(600, 688, 100, 40), false, { side: "below", left: 600, top: 740 }],
    ["beside a rail button in the upper half, top-aligned", box(8, 120, 32, 32), false, { side: "right", left: 56, top: 120 }],
    ["beside a rail button in the lower half, bottom-aligned", box(8, 820, 32, 32), false, { side: "right", left: 56, bottom: 900 - 852 }],
    ["not beside a left-edge target up in the title bar", box(8, 30, 32, 32), false, { side: "below", left: 16, top: 74 }],
    ["beside a menu item anywhere", box(300, 200, 200, 28), true, { side: "right", left: 516, top: 200 }],
    ["beside a menu item low in the window", box(300, 600, 200, 28), true, { side: "right", left: 516, bottom: 900 - 628 }],
  ])("%s", (_name, target, inMenu, expected) => {
    expect(place_card({ box: target, inMenu }, VIEW)).toEqual(expected);
  });

  it("stays 16 px in from the left on a window narrower than the card", () => {
    expect(place_card({ box: box(100, 100, 50, 20), inMenu: false }, { width: 300, height: 900 })).toMatchObject({ left: 16 });
  });
});

describe("the spotlight", () => {
  it("grows the target by 6 px on every side, on whole pixels", () => {
    expect(spotlight_hole(box(100.4, 50.6, 30.2, 20.3))).toEqual({ left: 94, top: 45, width: 43, height: 32 });
  });

  it("covers the window around the hole with four pieces that neither overlap nor leave gaps", () => {
    const hole = box(94, 45, 43, 32);
    const { top, bottom, left, right } = scrim_pieces(hole, VIEW);
    expect(top).toEqual(box(0, 0, 1440, 45));
    expect(bottom).toEqual(box(0, 77, 1440, 823));
    expect(left).toEqual(box(0, 45, 94, 32));
    expect(right).toEqual(box(137, 45, 1303, 32));
    const covered = [top, bottom, left, right].reduce((sum, b) => sum + b.width * b.height, 0);
    expect(covered + hole.width * hole.height).toBe(VIEW.width * VIEW.height);
  });

  it("keeps every piece inside the window when the hole runs over its edges", () => {
    const pieces = scrim_pieces(box(-6, -6, 60, 40), VIEW);
    for (const b of Object.values(pieces)) {
      expect(b.width).toBeGreaterThanOrEqual(0);
      expect(b.height).toBeGreaterThanOrEqual(0);
      expect(b.left + b.width).toBeLessThanOrEqual(VIEW.width);
      expect(b.top + b.height).toBeLessThanOrEqual(VIEW.height);
    }
    expect(pieces.top.height).toBe(0);
    expect(pieces.left.width).toBe(0);
  });
});

describe("looking for the target", () => {
  it.each<[string, number, boolean, boolean, number, { since: number; giveUp: boolean }]>([
    ["found: keeps looking without a deadline", 0, false, true, 1000, { since: 0, giveUp: false }],
    ["not found yet within 400 ms", 0, false, false, 399, { since: 0, giveUp: false }],
    ["not found for 400 ms: give up", 0, false, false, 400, { since: 0, giveUp: true }],
    ["a found target went away: a fresh 400 ms from now", 0, true, false, 5000, { since: 5000, giveUp: false }],
    ["lost, then still missing 400 ms later", 5000, false, false, 5400, { since: 5000, giveUp: true }],
  ])("%s", (_name, since, had, found, now, expected) => {
    expect(search_frame(since, had, found, now)).toEqual(expected);
  });

  it.each<[boolean, boolean, "back" | "next"]>([
    [false, false, "next"],
    [false, true, "next"],
    [true, false, "back"],
    [true, true, "next"],
  ])("passes a missing step over (went back: %s, first: %s) towards %s", (wentBack, first, direction) => {
    expect(pass_over_direction(wentBack, first)).toBe(direction);
  });

  afterEach(() => {
    document.body.innerHTML = "";
    vi.restoreAllMocks();
  });

  function place(element: Element, r: Box) {
    vi.spyOn(element, "getBoundingClientRect").mockReturnValue({ ...r, right: r.left + r.width, bottom: r.top + r.height, x: r.left, y: r.top, toJSON: () => r });
  }

  it("takes the first element with the id that has a box, and notes a menu around it", () => {
    document.body.innerHTML = `
      <button data-tour-id="inspector" id="hidden"></button>
      <div role="menu"><button data-tour-id="inspector" id="shown"></button></div>
      <button data-tour-id="settings" id="other"></button>`;
    place(document.getElementById("hidden")!, box(0, 0, 0, 0));
    place(document.getElementById("shown")!, box(10, 20, 0, 28));
    place(document.getElementById("other")!, box(1, 1, 30, 30));
    expect(find_tour_target(document, "inspector")).toEqual({ box: box(10, 20, 0, 28), inMenu: true });
    expect(find_tour_target(document, "settings")).toEqual({ box: box(1, 1, 30, 30), inMenu: false });
  });

  it("finds nothing for an id no element carries, or only unmeasured ones, and never reads an id as a selector", () => {
    document.body.innerHTML = `<button data-tour-id="map"></button><button data-tour-id='a"],*,["'></button>`;
    for (const el of document.querySelectorAll("button")) place(el, box(0, 0, 0, 0));
    expect(find_tour_target(document, "map")).toBeNull();
    expect(find_tour_target(document, "backup")).toBeNull();
    expect(find_tour_target(document, '"],*,["')).toBeNull();
  });
});

describe("keys", () => {
  it.each([
    ["ArrowRight", "next"],
    ["ArrowLeft", "back"],
    ["ArrowUp", null],
    ["Enter", null],
  ])("%s walks %s", (key, action) => {
    expect(tour_key(key)).toBe(action);
  });
});

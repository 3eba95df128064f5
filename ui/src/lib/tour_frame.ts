// What the tour overlay works out on every frame: the element a step points at, when to give up
// looking for it, the clear hole around it with the scrim pieces that frame the hole, and where the
// step's card stands.

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface Viewport {
  width: number;
  height: number;
}

export interface TourTarget {
  box: Box;
  /** The element sits inside an open menu, so the card goes beside it rather than over the menu. */
  inMenu: boolean;
}

export const TARGET_GIVE_UP_MS = 400;
export const SPOTLIGHT_PAD = 6;
export const CARD_WIDTH = 288;
export const CARD_EDGE = 16;
export const CARD_GAP = 12;
export const CARD_BESIDE_GAP = 16;
// Room the card needs below its target before it goes above instead.
export const CARD_ROOM_BELOW = CARD_GAP + 160;
// Targets in the navigation rail: near the left edge and below the title bar.
const RAIL_LEFT = 64;
const RAIL_TOP = 40;

/**
 * The first element carrying `tourId` whose box has a width or a height. The attribute is compared
 * as text, so an id never becomes part of a selector.
 */
export function find_tour_target(root: ParentNode, tourId: string): TourTarget | null {
  for (const element of root.querySelectorAll("[data-tour-id]")) {
    if (element.getAttribute("data-tour-id") !== tourId) continue;
    const r = element.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) continue;
    return { box: { left: r.left, top: r.top, width: r.width, height: r.height }, inMenu: element.closest('[role="menu"]') !== null };
  }
  return null;
}

export function same_target(a: TourTarget | null, b: TourTarget | null): boolean {
  if (a === null || b === null) return a === b;
  return (
    a.inMenu === b.inMenu && a.box.left === b.box.left && a.box.top === b.box.top && a.box.width === b.box.width && a.box.height === b.box.height
  );
}

/**
 * One frame of the search. `since` is when the current look began (the step was entered, the
 * window resized, or a target that had been found went away); the step is given up once nothing
 * has been found for the whole budget.
 */
export function search_frame(
  since: number,
  hadTarget: boolean,
  found: boolean,
  now: number,
): { since: number; giveUp: boolean } {
  if (found) return { since, giveUp: false };
  if (hadTarget) return { since: now, giveUp: false };
  return { since, giveUp: now - since >= TARGET_GIVE_UP_MS };
}

/** A step without its element is passed over the way the walk was going; never back past the first. */
export function pass_over_direction(wentBack: boolean, isFirst: boolean): "back" | "next" {
  return wentBack && !isFirst ? "back" : "next";
}

/** The target's box grown on every side, on whole pixels. */
export function spotlight_hole(target: Box): Box {
  const left = Math.round(target.left - SPOTLIGHT_PAD);
  const top = Math.round(target.top - SPOTLIGHT_PAD);
  const right = Math.round(target.left + target.width + SPOTLIGHT_PAD);
  const bottom = Math.round(target.top + target.height + SPOTLIGHT_PAD);
  return { left, top, width: right - left, height: bottom - top };
}

/** Four rectangles covering the window around the hole: the top and bottom bands full width, the sides between them. */
export function scrim_pieces(hole: Box, view: Viewport): { top: Box; bottom: Box; left: Box; right: Box } {
  const top = Math.min(Math.max(hole.top, 0), view.height);
  const bottom = Math.min(Math.max(hole.top + hole.height, top), view.height);
  const left = Math.min(Math.max(hole.left, 0), view.width);
  const right = Math.min(Math.max(hole.left + hole.width, left), view.width);
  const middle = bottom - top;
  return {
    top: { left: 0, top: 0, width: view.width, height: top },
    bottom: { left: 0, top: bottom, width: view.width, height: view.height - bottom },
    left: { left: 0, top, width: left, height: middle },
    right: { left: right, top, width: view.width - right, height: middle },
  };
}

/** The card's place: `left` and either `top` or `bottom` (distance from the window's bottom edge). */
export type CardPlacement =
  | { side: "right" | "below"; left: number; top: number }
  | { side: "right" | "above"; left: number; bottom: number };

export function place_card(target: TourTarget, view: Viewport): CardPlacement {
  const { box } = target;
  const boxBottom = box.top + box.height;
  if ((box.left < RAIL_LEFT && box.top > RAIL_TOP) || target.inMenu) {
    const left = box.left + box.width + CARD_BESIDE_GAP;
    return box.top < view.height / 2 ? { side: "right", left, top: box.top } : { side: "right", left, bottom: view.height - boxBottom };
  }
  const left = Math.max(CARD_EDGE, Math.min(box.left, view.width - CARD_EDGE - CARD_WIDTH));
  if (view.height - boxBottom < CARD_ROOM_BELOW) return { side: "above", left, bottom: view.height - box.top + CARD_GAP };
  return { side: "below", left, top: boxBottom + CARD_GAP };
}

/** The arrow keys walk the tour. */
export function tour_key(key: string): "next" | "back" | null {
  if (key === "ArrowRight") return "next";
  if (key === "ArrowLeft") return "back";
  return null;
}

import { describe, expect, it } from "vitest";
import {
  NO_CONDITIONS,
  next_step_index,
  previous_step_index,
  step_applies,
  step_position,
  TOUR_STEPS,
  type TourConditions,
} from "./tour_steps";

const conditions = (c: Partial<TourConditions>): TourConditions => ({ ...NO_CONDITIONS, ...c });
const walked = (c: TourConditions) => TOUR_STEPS.filter((s) => step_applies(s, c)).map((s) => s.tourId);

const EVERYDAY = [
  "repo-switcher",
  "changes",
  "refresh",
  "changes-branch",
  "changes-unstaged",
  "commit-message",
  "commit-button",
  "panel-options",
  "panel-option-undo",
  "panel-option-discard-all",
  "panel-option-stash-all",
  "panel-option-stash-pop-latest",
  "panel-option-stash-pick",
  "map",
];
const MAP_WITH_VERSIONS = ["map-version", "map-branch", "map-branch-new", "map-pick", "map-view-controls", "map-minimap"];
const LEGACY = ["history", "history-branch", "history-versions", "panel-options", "panel-option-undo", "branches", "branches-new"];
const END = ["settings", "backup"];
const PERFORMANCE = ["performance", "performance-stats"];

describe("which tour steps apply", () => {
  it.each<[string, Partial<TourConditions>, string[]]>([
    ["a new artwork: the empty map, no map controls", {}, [...EVERYDAY, "map-empty", ...PERFORMANCE, ...END]],
    ["saved versions: the card and every map control but all lines", { hasVersions: true }, [...EVERYDAY, ...MAP_WITH_VERSIONS, ...PERFORMANCE, ...END]],
    [
      "versions on several lines with unsaved work",
      { hasVersions: true, hasOtherBranches: true, dirty: true },
      [...EVERYDAY, "map-version", "map-preview", "map-branch", "map-branch-new", "map-pick", "map-all-lines", "map-view-controls", "map-minimap", ...PERFORMANCE, ...END],
    ],
    ["other lines without versions show no all-lines switch", { hasOtherBranches: true }, [...EVERYDAY, "map-empty", ...PERFORMANCE, ...END]],
    ["unsaved work on a new artwork: its preview card", { dirty: true }, [...EVERYDAY, "map-empty", "map-preview", ...PERFORMANCE, ...END]],
    [
      "legacy history: the history, branches and inspector steps",
      { legacy: true, hasVersions: true },
      [...EVERYDAY, ...MAP_WITH_VERSIONS, ...LEGACY, ...PERFORMANCE, "inspector", ...END],
    ],
  ])("%s", (_name, c, ids) => {
    expect(walked(conditions(c))).toEqual(ids);
  });

  it("all of them with every condition but the empty map", () => {
    const all = conditions({ legacy: true, hasVersions: true, hasOtherBranches: true, dirty: true });
    expect(walked(all)).toHaveLength(TOUR_STEPS.length - 1);
    expect(walked(all)).not.toContain("map-empty");
  });
});

describe("walking the steps", () => {
  const none = NO_CONDITIONS;
  const indexOf = (id: string, from = 0) => TOUR_STEPS.findIndex((s, i) => i >= from && s.tourId === id);

  it.each<[string, number, TourConditions, string | null]>([
    ["from the start to the first step", -1, none, "repo-switcher"],
    ["past the steps that do not apply", indexOf("map"), none, "map-empty"],
    ["over the empty map when there are versions", indexOf("map"), conditions({ hasVersions: true }), "map-version"],
    ["from the empty map straight to performance without legacy", indexOf("map-empty"), none, "performance"],
    ["from performance stats over the inspector", indexOf("performance-stats"), none, "settings"],
    ["nothing after the last", TOUR_STEPS.length - 1, none, null],
  ])("next: %s", (_name, from, c, id) => {
    const to = next_step_index(from, c);
    expect(to === null ? null : TOUR_STEPS[to].tourId).toBe(id);
  });

  it.each<[string, number, TourConditions, string | null]>([
    ["nothing before the first", 0, none, null],
    ["back over the steps that do not apply", indexOf("performance"), none, "map-empty"],
    ["back to the inspector with legacy history", indexOf("settings"), conditions({ legacy: true }), "inspector"],
  ])("back: %s", (_name, from, c, id) => {
    const to = previous_step_index(from, c);
    expect(to === null ? null : TOUR_STEPS[to].tourId).toBe(id);
  });

  it("counts a step's place among the steps that apply only", () => {
    expect(step_position(0, NO_CONDITIONS)).toEqual({ position: 0, total: 19 });
    expect(step_position(indexOf("performance"), NO_CONDITIONS)).toEqual({ position: 15, total: 19 });
    expect(step_position(indexOf("backup"), conditions({ hasVersions: true }))).toEqual({ position: 23, total: 24 });
    const everything = conditions({ legacy: true, hasVersions: true, hasOtherBranches: true, dirty: true });
    expect(step_position(TOUR_STEPS.length - 1, everything)).toEqual({ position: 33, total: 34 });
  });
});

import { act, render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { STORAGE_KEYS } from "./storage";
import { TourProvider, useTour, type TourValue } from "./tour";
import { NO_CONDITIONS, type TourConditions, type TourStep } from "./tour_steps";

// A small table: the middle step only while there is unsaved work, the last only with versions.
const STEPS: TourStep[] = [
  { tourId: "a", title: "A", body: "" },
  { tourId: "b", title: "B", body: "", when: (c) => c.dirty },
  { tourId: "c", title: "C", body: "" },
  { tourId: "d", title: "D", body: "", when: (c) => c.hasVersions },
];

function start(steps?: TourStep[]) {
  const seen: { tour: TourValue | null; renders: number } = { tour: null, renders: 0 };
  function Probe() {
    seen.tour = useTour();
    seen.renders++;
    return null;
  }
  render(
    <TourProvider steps={steps}>
      <Probe />
    </TourProvider>,
  );
  const tour = () => seen.tour as TourValue;
  const run = (f: (t: TourValue) => void) => act(() => f(tour()));
  const at = () => (tour().active ? `${tour().step?.tourId} ${tour().stepIndex + 1}/${tour().totalSteps}` : "off");
  return { tour, run, at, seen };
}

const cond = (c: Partial<TourConditions>) => ({ ...NO_CONDITIONS, ...c });
const completed = () => window.localStorage.getItem(STORAGE_KEYS.tourCompleted);

describe("the tour's walk", () => {
  it("runs the real table from its first step, counting only the steps that apply", () => {
    const { run, at } = start();
    run((t) => t.beginIfFirstTime());
    expect(at()).toBe("repo-switcher 1/19");
    run((t) => t.setConditions(cond({ legacy: true, hasVersions: true })));
    expect(at()).toBe("repo-switcher 1/32");
  });

  it("does not start once completed, unless restarted; before it starts its step is the first", () => {
    window.localStorage.setItem(STORAGE_KEYS.tourCompleted, "true");
    const { tour, run, at } = start(STEPS);
    run((t) => t.beginIfFirstTime());
    expect(at()).toBe("off");
    expect(tour().step?.tourId).toBe("a");
    run((t) => t.restart());
    expect(at()).toBe("a 1/2");
  });

  it("walks forward over steps that do not apply, stores the flag past the last, and stays on the first going back", () => {
    const { run, at } = start(STEPS);
    run((t) => t.beginIfFirstTime());
    run((t) => t.back());
    expect(at()).toBe("a 1/2");
    run((t) => t.next());
    expect(at()).toBe("c 2/2");
    run((t) => t.back());
    expect(at()).toBe("a 1/2");
    run((t) => t.next());
    expect(completed()).toBeNull();
    run((t) => t.next());
    expect(at()).toBe("off");
    expect(completed()).toBe("true");
  });

  it("skipping stores the flag and ends at once", () => {
    const { run, at } = start(STEPS);
    run((t) => t.restart());
    run((t) => t.skip());
    expect(at()).toBe("off");
    expect(completed()).toBe("true");
  });

  it("moves on when the conditions take the current step away, and ends when none is left after it", () => {
    const { run, at } = start(STEPS);
    run((t) => t.setConditions(cond({ dirty: true, hasVersions: true })));
    run((t) => t.restart());
    run((t) => t.next());
    expect(at()).toBe("b 2/4");
    run((t) => t.setConditions(cond({ hasVersions: true })));
    expect(at()).toBe("c 2/3");
    run((t) => t.next());
    expect(at()).toBe("d 3/3");
    run((t) => t.setConditions(cond({})));
    expect(at()).toBe("off");
    expect(completed()).toBe("true");
  });

  it("gains steps that start to apply without losing its place", () => {
    const { run, at } = start(STEPS);
    run((t) => t.restart());
    run((t) => t.next());
    expect(at()).toBe("c 2/2");
    run((t) => t.setConditions(cond({ dirty: true, hasVersions: true })));
    expect(at()).toBe("c 3/4");
    run((t) => t.back());
    expect(at()).toBe("b 2/4");
  });

  it("ignores conditions that are the same values again", () => {
    const { run, seen } = start(STEPS);
    run((t) => t.setConditions(cond({ dirty: true })));
    const renders = seen.renders;
    run((t) => t.setConditions(cond({ dirty: true })));
    expect(seen.renders).toBe(renders);
  });

  it("does not run when no step applies", () => {
    const { run, at } = start([{ tourId: "x", title: "X", body: "", when: (c) => c.legacy }]);
    run((t) => t.beginIfFirstTime());
    expect(at()).toBe("off");
  });
});

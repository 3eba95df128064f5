import { useCallback, useEffect, useMemo, useState, type ReactNode } from "react";
import { make_context } from "./context";
import { read_text, STORAGE_KEYS, write_text } from "./storage";
import {
  NO_CONDITIONS,
  next_step_index,
  previous_step_index,
  same_conditions,
  step_applies,
  step_position,
  TOUR_STEPS,
  type TourConditions,
  type TourStep,
} from "./tour_steps";

export { TOUR_STEPS, type TourConditions, type TourStep } from "./tour_steps";

export interface TourValue {
  active: boolean;
  /** The current step; the first one while the tour is not running. */
  step: TourStep | null;
  /** The step's place among the steps that apply, from 0. */
  stepIndex: number;
  totalSteps: number;
  next: () => void;
  back: () => void;
  skip: () => void;
  restart: () => void;
  beginIfFirstTime: () => void;
  setConditions: (conditions: TourConditions) => void;
}

const [TourContext, useTour] = make_context<TourValue>("useTour must be used within a TourProvider");
export { useTour };

export function TourProvider({ children, steps = TOUR_STEPS }: { children: ReactNode; steps?: readonly TourStep[] }) {
  const [conditions, setConditionsState] = useState(NO_CONDITIONS);
  // The current step as an index into the whole table, so a change of conditions keeps its place.
  const [index, setIndex] = useState<number | null>(null);

  const complete = useCallback(() => {
    write_text(STORAGE_KEYS.tourCompleted, "true");
    setIndex(null);
  }, []);
  const advance = useCallback(
    (from: number) => {
      const to = next_step_index(from, conditions, steps);
      if (to === null) complete();
      else setIndex(to);
    },
    [conditions, steps, complete],
  );
  const setConditions = useCallback((c: TourConditions) => {
    setConditionsState((old) => (same_conditions(old, c) ? old : c));
  }, []);

  // The data behind a condition changed under the current step: carry on as "Next" would.
  useEffect(() => {
    if (index !== null && !step_applies(steps[index], conditions)) advance(index);
  }, [index, conditions, steps, advance]);

  const value = useMemo<TourValue>(() => {
    const first = next_step_index(-1, conditions, steps);
    const shown = index ?? first;
    const { position, total } = shown === null ? { position: 0, total: 0 } : step_position(shown, conditions, steps);
    const start = () => setIndex(first);
    return {
      active: index !== null,
      step: shown === null ? null : steps[shown],
      stepIndex: position,
      totalSteps: total,
      next: () => {
        if (index !== null) advance(index);
      },
      back: () => {
        if (index === null) return;
        const to = previous_step_index(index, conditions, steps);
        if (to !== null) setIndex(to);
      },
      skip: complete,
      restart: start,
      beginIfFirstTime: () => {
        if (read_text(STORAGE_KEYS.tourCompleted) !== "true") start();
      },
      setConditions,
    };
  }, [index, conditions, steps, advance, complete, setConditions]);
  return <TourContext.Provider value={value}>{children}</TourContext.Provider>;
}

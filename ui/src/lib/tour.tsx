import { useCallback, useMemo, useState, type ReactNode } from "react";
import { make_context } from "./context";
import { read_text, STORAGE_KEYS, write_text } from "./storage";

export interface TourConditions {
  legacy: boolean;
  hasVersions: boolean;
  hasOtherBranches: boolean;
  dirty: boolean;
}

export interface TourStep {
  tourId: string;
  title: string;
  body: string;
  view?: string;
  when?: (c: TourConditions) => boolean;
}

// The steps arrive with the guided tour's own screen; until then the tour has none and never runs.
export const TOUR_STEPS: TourStep[] = [];

interface TourValue {
  active: boolean;
  step: TourStep | null;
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

const NO_CONDITIONS: TourConditions = { legacy: false, hasVersions: false, hasOtherBranches: false, dirty: false };

export function TourProvider({ children }: { children: ReactNode }) {
  const [conditions, setConditionsState] = useState(NO_CONDITIONS);
  const [index, setIndex] = useState<number | null>(null);
  const steps = useMemo(() => TOUR_STEPS.filter((s) => !s.when || s.when(conditions)), [conditions]);
  const complete = useCallback(() => {
    write_text(STORAGE_KEYS.tourCompleted, "true");
    setIndex(null);
  }, []);
  const setConditions = useCallback((c: TourConditions) => {
    setConditionsState((old) =>
      old.legacy === c.legacy && old.hasVersions === c.hasVersions && old.hasOtherBranches === c.hasOtherBranches && old.dirty === c.dirty
        ? old
        : c,
    );
  }, []);
  const value = useMemo<TourValue>(() => {
    const position = index === null ? 0 : Math.min(index, Math.max(steps.length - 1, 0));
    return {
      active: index !== null && steps.length > 0,
      step: steps[position] ?? null,
      stepIndex: position,
      totalSteps: steps.length,
      next: () => (index !== null && index + 1 >= steps.length ? complete() : setIndex((i) => (i === null ? i : i + 1))),
      back: () => setIndex((i) => (i === null ? i : Math.max(0, i - 1))),
      skip: complete,
      restart: () => setIndex(steps.length > 0 ? 0 : null),
      beginIfFirstTime: () => {
        if (read_text(STORAGE_KEYS.tourCompleted) !== "true" && steps.length > 0) setIndex(0);
      },
      setConditions,
    };
  }, [index, steps, complete, setConditions]);
  return <TourContext.Provider value={value}>{children}</TourContext.Provider>;
}

import { useEffect, useId, useLayoutEffect, useRef, useState, type CSSProperties, type SyntheticEvent } from "react";
import { createPortal } from "react-dom";
import { Button } from "../../components/Button";
import { Tooltip } from "../../components/Tooltip";
import { useHoldToConfirm } from "../../hooks/useHoldToConfirm";
import {
  find_tour_target,
  pass_over_direction,
  place_card,
  same_target,
  scrim_pieces,
  search_frame,
  spotlight_hole,
  tour_key,
  type Box,
  type TourTarget,
  type Viewport,
} from "../../lib/tour_frame";
import { useTour, type TourStep } from "../../lib/tour";

export const HOLD_TO_SKIP_MS = 300;
const RING_RADIUS = 8;
const RING_LENGTH = 2 * Math.PI * RING_RADIUS;

function window_size(): Viewport {
  return { width: window.innerWidth, height: window.innerHeight };
}

function box_style(b: Box): CSSProperties {
  return { left: b.left, top: b.top, width: b.width, height: b.height };
}

const swallow = (e: SyntheticEvent) => {
  e.preventDefault();
  e.stopPropagation();
};

/**
 * Follows the step's element frame by frame: its box as it moves, nothing while it is missing,
 * and `onMissing` once nothing has been found for the give-up time. A resize starts the look again.
 */
function useTourTarget(step: TourStep | null, onMissing: () => void): { target: TourTarget | null; viewport: Viewport } {
  const [found, setFound] = useState<{ step: TourStep; target: TourTarget } | null>(null);
  const [viewport, setViewport] = useState(window_size);
  const missing = useRef(onMissing);
  missing.current = onMissing;

  useLayoutEffect(() => {
    if (step === null) return;
    let since = performance.now();
    let last = find_tour_target(document, step.tourId);
    setFound(last ? { step, target: last } : null);
    let frame = 0;
    const look = () => {
      const now = performance.now();
      const target = find_tour_target(document, step.tourId);
      const verdict = search_frame(since, last !== null, target !== null, now);
      since = verdict.since;
      if (!same_target(last, target)) {
        last = target;
        setFound(target ? { step, target } : null);
      }
      if (verdict.giveUp) {
        missing.current();
        return;
      }
      frame = requestAnimationFrame(look);
    };
    frame = requestAnimationFrame(look);
    const onResize = () => {
      since = performance.now();
      setViewport(window_size());
    };
    window.addEventListener("resize", onResize);
    return () => {
      cancelAnimationFrame(frame);
      window.removeEventListener("resize", onResize);
    };
  }, [step]);

  return { target: found !== null && found.step === step ? found.target : null, viewport };
}

function SkipButton({ onSkip }: { onSkip: () => void }) {
  const { holding, handlers } = useHoldToConfirm(HOLD_TO_SKIP_MS, onSkip);
  return (
    <div className="tour-skip">
      <Tooltip label="Press and hold to skip the tour">
        <button type="button" className="tour-skip-button" data-holding={holding ? "true" : undefined} {...handlers}>
          <svg className="tour-skip-ring" width={20} height={20} viewBox="0 0 20 20" aria-hidden>
            <circle className="tour-skip-ring-track" cx={10} cy={10} r={RING_RADIUS} />
            <circle
              className="tour-skip-ring-fill"
              cx={10}
              cy={10}
              r={RING_RADIUS}
              strokeDasharray={RING_LENGTH}
              strokeDashoffset={holding ? 0 : RING_LENGTH}
              style={{ transitionDuration: holding ? `${HOLD_TO_SKIP_MS}ms` : "0ms" }}
            />
          </svg>
          Skip
        </button>
      </Tooltip>
    </div>
  );
}

/** The guided tour: a spotlight on the current step's element and a card that explains it. */
export default function TourOverlay({ onView }: { onView: (view: string) => void }) {
  const tour = useTour();
  const step = tour.active ? tour.step : null;
  const titleId = useId();
  const latest = useRef(tour);
  latest.current = tour;
  // Whether the walk last went backwards, so a missing element is passed over the same way.
  const wentBack = useRef(false);

  const goNext = () => {
    wentBack.current = false;
    latest.current.next();
  };
  const goBack = () => {
    wentBack.current = true;
    latest.current.back();
  };
  const passOver = () => {
    const t = latest.current;
    if (pass_over_direction(wentBack.current, t.stepIndex === 0) === "back") t.back();
    else goNext();
  };

  const view = useRef(onView);
  view.current = onView;
  useLayoutEffect(() => {
    if (step?.view) view.current(step.view);
  }, [step]);

  const { target, viewport } = useTourTarget(step, passOver);

  useEffect(() => {
    if (!tour.active) return;
    const onKey = (e: KeyboardEvent) => {
      const action = tour_key(e.key);
      if (action === null) return;
      e.preventDefault();
      if (action === "next") goNext();
      else goBack();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [tour.active]);

  if (step === null || target === null) return null;
  const hole = spotlight_hole(target.box);
  const pieces = scrim_pieces(hole, viewport);
  const placement = place_card(target, viewport);
  const cardStyle: CSSProperties = "top" in placement ? { left: placement.left, top: placement.top } : { left: placement.left, bottom: placement.bottom };
  const last = tour.stepIndex + 1 >= tour.totalSteps;

  return createPortal(
    <div className="tour-layer" data-tour-step={step.tourId}>
      {/* The band above the hole lets the pointer through to the title bar; the other three catch it. */}
      <div className="tour-scrim" data-pass="true" style={box_style(pieces.top)} />
      <div className="tour-scrim" style={box_style(pieces.left)} />
      <div className="tour-scrim" style={box_style(pieces.right)} />
      <div className="tour-scrim" style={box_style(pieces.bottom)} />
      <div className="tour-hole" style={box_style(hole)} onPointerDown={swallow} onMouseDown={swallow} onClick={swallow} />
      <div className="tour-card glass" role="dialog" aria-labelledby={titleId} data-side={placement.side} style={cardStyle}>
        <h2 id={titleId} className="tour-card-title">
          {step.title}
        </h2>
        <p className="tour-card-body">{step.body}</p>
        <div className="tour-card-footer">
          <span className="tour-card-count">{"Step " + (tour.stepIndex + 1) + " of " + tour.totalSteps}</span>
          <span className="fill" />
          {tour.stepIndex > 0 && (
            <Button size="sm" variant="ghost" onClick={goBack}>
              Back
            </Button>
          )}
          <Button size="sm" variant="primary" onClick={goNext}>
            {last ? "Done" : "Next"}
          </Button>
        </div>
      </div>
      <SkipButton onSkip={tour.skip} />
    </div>,
    document.body,
  );
}

import { useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { nearest_stop, stop_for_key } from "./settings_model";

export interface StopSliderProps {
  /** The stops' labels, left to right. */
  stops: readonly string[];
  value: number;
  onChange: (index: number) => void;
  label: string;
}

/**
 * A track with a few stops. While the pointer drags, the fill follows it (one update per frame) and
 * the value moves to the nearest stop; on release the fill settles on that stop.
 */
export function StopSlider({ stops, value, onChange, label }: StopSliderProps) {
  const count = stops.length;
  const last = Math.max(1, count - 1);
  const track = useRef<HTMLDivElement>(null);
  const [dragShare, setDragShare] = useState<number | null>(null);
  const dragging = useRef(false);
  const pointerX = useRef(0);
  const frame = useRef<number | null>(null);
  const valueRef = useRef(value);
  valueRef.current = value;
  const onChangeRef = useRef(onChange);
  onChangeRef.current = onChange;

  useEffect(
    () => () => {
      if (frame.current !== null) cancelAnimationFrame(frame.current);
    },
    [],
  );

  const follow = () => {
    frame.current = null;
    const box = track.current?.getBoundingClientRect();
    if (!box || box.width <= 0) return;
    const share = Math.min(1, Math.max(0, (pointerX.current - box.left) / box.width));
    setDragShare(share);
    const stop = nearest_stop(share, count);
    if (stop !== valueRef.current) onChangeRef.current(stop);
  };
  const schedule = (e: ReactPointerEvent) => {
    pointerX.current = e.clientX;
    if (frame.current === null) frame.current = requestAnimationFrame(follow);
  };
  const release = (e: ReactPointerEvent<HTMLDivElement>) => {
    if (!dragging.current) return;
    dragging.current = false;
    if (e.currentTarget.hasPointerCapture?.(e.pointerId)) e.currentTarget.releasePointerCapture(e.pointerId);
    if (frame.current !== null) {
      cancelAnimationFrame(frame.current);
      frame.current = null;
    }
    setDragShare(null);
  };

  const share = dragShare ?? value / last;
  const percent = `${share * 100}%`;
  const edge = (i: number) => (i === 0 ? "start" : i === count - 1 ? "end" : undefined);
  return (
    <div className="stop-slider">
      <div
        className="stop-slider-track inset-well"
        role="slider"
        tabIndex={0}
        aria-label={label}
        aria-valuemin={0}
        aria-valuemax={count - 1}
        aria-valuenow={value}
        aria-valuetext={stops[value]}
        data-dragging={dragShare !== null ? "true" : undefined}
        onPointerDown={(e) => {
          if (e.button !== 0) return;
          dragging.current = true;
          e.currentTarget.setPointerCapture?.(e.pointerId);
          schedule(e);
        }}
        onPointerMove={(e) => {
          if (dragging.current) schedule(e);
        }}
        onPointerUp={release}
        onPointerCancel={release}
        onKeyDown={(e) => {
          const stop = stop_for_key(e.key, value, count);
          if (stop === null) return;
          e.preventDefault();
          if (stop !== value) onChange(stop);
        }}
      >
        <div ref={track} className="stop-slider-rail">
          <span className="stop-slider-fill" style={{ width: percent }} />
          {stops.map((s, i) => (
            <span key={s} className="stop-slider-tick" data-reached={i <= value ? "true" : undefined} style={{ left: `${(i / last) * 100}%` }} />
          ))}
          <span className="stop-slider-thumb raised" style={{ left: percent }} />
        </div>
      </div>
      <div className="stop-slider-labels">
        {stops.map((s, i) => (
          <button
            key={s}
            type="button"
            className="stop-slider-label"
            data-chosen={i === value ? "true" : undefined}
            data-edge={edge(i)}
            style={{ left: `${(i / last) * 100}%` }}
            onClick={() => i !== value && onChange(i)}
          >
            {s}
          </button>
        ))}
      </div>
    </div>
  );
}

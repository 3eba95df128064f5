import {
  ArrowCounterClockwiseIcon,
  BoundingBoxIcon,
  ColumnsIcon,
  SelectionAllIcon,
  SplitHorizontalIcon,
} from "@phosphor-icons/react";
import { useCallback, useEffect, useMemo, useRef, useState, type CSSProperties, type KeyboardEvent as ReactKeyboardEvent, type PointerEvent as ReactPointerEvent } from "react";
import { IconButton } from "../../components/IconButton";
import { Spinner } from "../../components/Spinner";
import { StatusBadge } from "../../components/StatusBadge";
import { Switch } from "../../components/Switch";
import type { FileDiff } from "../../lib/client";
import {
  COMPOSITE_ID,
  PALETTE_ID,
  composite_layer,
  document_size,
  draw_focus,
  focused_layer,
  highlight_for,
  merge_streamed_layers,
  type ArtDiff,
  type DiffLayer,
} from "../../lib/diff_layers";
import { change_note } from "../../lib/diff_texts";
import { slider_key, slider_percent, type ZoomState } from "../../lib/diff_zoom";
import type { LayerStreamAnswer } from "../../lib/data_hooks";
import { base_name } from "../../lib/format";
import { useDelayedFlag } from "../../hooks/useDelayedFlag";
import { useArtistMode } from "../../lib/preferences";
import { useHoldWhile } from "../../hooks/useHoldWhile";
import { LayerList, layer_thumb } from "./LayerList";
import { PaletteGrid } from "./PaletteGrid";
import { PaneSvg, picture_hrefs, type HighlightMode } from "./DiffPane";
import { useZoomPan, type ZoomPan } from "./useZoomPan";

export type CompareMode = "split" | "slider";

const NO_LAYERS: DiffLayer[] = [];

export interface ArtworkDiffProps {
  art: ArtDiff;
  palette: FileDiff | null;
  stream: LayerStreamAnswer;
  initialFocus: string | null;
  onFocus: (id: string) => void;
  onOpenInspector?: () => void;
}

/** Moves and scales a pane's content; strokes divide their width by the scale to keep it. */
function transform_of(zoom: ZoomState): CSSProperties {
  return { transform: `translate(${zoom.x}px, ${zoom.y}px) scale(${zoom.scale})`, "--diff-zoom": zoom.scale } as CSSProperties;
}

interface SideProps {
  art: ArtDiff;
  layers: DiffLayer[];
  focusId: string;
  mode: HighlightMode;
  /** Nothing is drawn yet. */
  held: boolean;
}

/** Both sides' SVGs, built only when the layers, the focus or the highlight change. */
function useSides({ art, layers, focusId, mode, held }: SideProps) {
  return useMemo(() => {
    const highlight = held ? null : highlight_for(art, layers, focusId);
    const { width, height } = document_size(art);
    const items = (side: "before" | "after") => (held ? [] : draw_focus(art, layers, focusId, side));
    return {
      before: <PaneSvg width={width} height={height} items={items("before")} highlight={null} mode="off" />,
      after: <PaneSvg width={width} height={height} items={items("after")} highlight={highlight} mode={mode} />,
    };
  }, [art, layers, focusId, mode, held]);
}

// How long the large pictures wait at most for the layers' thumbnails.
const THUMBNAILS_FIRST_MS = 600;

/**
 * True while the large pictures (the panes' and the composite's thumbnail, which is the whole
 * document's preview) wait for the layers' thumbnails: the records of the changed layers still
 * to come, or a thumbnail drawn but not loaded. The web view takes in a large picture's answer on
 * the page's own thread, and a thumbnail asked for after it waits until it is in. On the changes
 * screen of the generated 3000 x 3000 artwork's one-stroke edit, whose composite preview is a
 * picture of 16.6 MB, the first changed layer's thumbnail showed 982 ms after the rescan instead
 * of 1475 ms, every picture after 1709 ms instead of 1475 ms (medians of 7 alternating cold rounds
 * in the window, 8 processors).
 */
function useThumbnailsFirst(fetched: DiffLayer[], layers: DiffLayer[], stream: LayerStreamAnswer) {
  const [settled, setSettled] = useState<ReadonlySet<string>>(() => new Set());
  const thumbs = useMemo(() => layers.flatMap((l) => picture_hrefs(layer_thumb(l, layers))), [layers]);
  const recordsDue = stream.loading && fetched.some((l) => l.change !== "unchanged" && !stream.layers?.has(l.id));
  const held = useHoldWhile(recordsDue || thumbs.some((h) => !settled.has(h)), THUMBNAILS_FIRST_MS);
  const holding = useRef(held);
  holding.current = held;
  const onSettled = useCallback((href: string) => {
    if (holding.current) setSettled((s) => (s.has(href) ? s : new Set(s).add(href)));
  }, []);
  return { held, onSettled };
}

function panHandlers(zoom: ZoomPan) {
  return { onPointerDown: zoom.onPointerDown, onPointerMove: zoom.onPointerMove, onPointerUp: zoom.onPointerUp, onPointerCancel: zoom.onPointerUp };
}

function SplitPicture({ sides, zoom }: { sides: ReturnType<typeof useSides>; zoom: ZoomPan }) {
  const transform = transform_of(zoom.zoom);
  return (
    <div className="diff-split">
      {(["before", "after"] as const).map((side, i) => (
        <div key={side} className="diff-split-side">
          {i === 1 && <span className="diff-split-divider" aria-hidden />}
          <div className="diff-caption">{side === "before" ? "Before" : "After"}</div>
          <div className="diff-pane checkerboard" data-side={side} data-panning={zoom.panning ? "true" : undefined} ref={zoom.wheelTarget} {...panHandlers(zoom)}>
            <div className="diff-pane-content" style={transform}>
              {sides[side]}
            </div>
          </div>
        </div>
      ))}
    </div>
  );
}

function SliderPicture({ sides, zoom, position, setPosition }: { sides: ReturnType<typeof useSides>; zoom: ZoomPan; position: number; setPosition: (p: number) => void }) {
  const area = useRef<HTMLDivElement>(null);
  const frame = useRef<number | null>(null);
  const latest = useRef(0);
  const dragging = useRef<number | null>(null);
  useEffect(
    () => () => {
      if (frame.current !== null) cancelAnimationFrame(frame.current);
    },
    [],
  );
  const follow = (clientX: number) => {
    latest.current = clientX;
    if (frame.current !== null) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = null;
      const box = area.current?.getBoundingClientRect();
      if (box) setPosition(slider_percent(latest.current, box.left, box.width));
    });
  };
  const down = (e: ReactPointerEvent<HTMLDivElement>) => {
    e.stopPropagation();
    e.preventDefault();
    dragging.current = e.pointerId;
    e.currentTarget.setPointerCapture?.(e.pointerId);
  };
  const move = (e: ReactPointerEvent<HTMLDivElement>) => {
    if (dragging.current !== e.pointerId) return;
    e.stopPropagation();
    follow(e.clientX);
  };
  const up = (e: ReactPointerEvent<HTMLDivElement>) => {
    if (dragging.current !== e.pointerId) return;
    e.stopPropagation();
    dragging.current = null;
    e.currentTarget.releasePointerCapture?.(e.pointerId);
  };
  const key = (e: ReactKeyboardEvent<HTMLDivElement>) => {
    const next = slider_key(position, e.key);
    if (next === null) return;
    e.preventDefault();
    setPosition(next);
  };
  const setArea = useCallback(
    (element: HTMLDivElement | null) => {
      area.current = element;
      zoom.wheelTarget(element);
    },
    [zoom.wheelTarget],
  );
  const transform = transform_of(zoom.zoom);
  return (
    <div className="diff-swipe checkerboard" ref={setArea} data-panning={zoom.panning ? "true" : undefined} {...panHandlers(zoom)}>
      <div className="diff-pane diff-swipe-after" data-side="after">
        <div className="diff-pane-content" style={transform}>
          {sides.after}
        </div>
      </div>
      <div className="diff-pane diff-swipe-before checkerboard" data-side="before" style={{ clipPath: `inset(0 ${100 - position}% 0 0)` }}>
        <div className="diff-pane-content" style={transform}>
          {sides.before}
        </div>
      </div>
      <span className="diff-caption diff-caption-left">Before</span>
      <span className="diff-caption diff-caption-right">After</span>
      <div
        className="diff-swipe-bar"
        style={{ left: `${position}%` }}
        role="slider"
        tabIndex={0}
        aria-label="Reveal before/after"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={Math.round(position)}
        onPointerDown={down}
        onPointerMove={move}
        onPointerUp={up}
        onPointerCancel={up}
        onKeyDown={key}
      >
        <span className="diff-swipe-knob" aria-hidden>
          ⇆
        </span>
      </div>
    </div>
  );
}

export function ArtworkDiff({ art, palette, stream, initialFocus, onFocus, onOpenInspector }: ArtworkDiffProps) {
  const { artistMode } = useArtistMode();
  const [focusId, setFocusId] = useState<string>(initialFocus ?? COMPOSITE_ID);
  const [compare, setCompare] = useState<CompareMode>("split");
  const [highlightOn, setHighlightOn] = useState(true);
  const [highlightMode, setHighlightMode] = useState<"pixels" | "box">("pixels");
  const [position, setPosition] = useState(50);
  const zoom = useZoomPan();

  const report = useRef(onFocus);
  report.current = onFocus;
  useEffect(() => {
    report.current(focusId);
  }, [focusId]);

  const fetched = (Array.isArray(art.layers) ? art.layers : NO_LAYERS) as DiffLayer[];
  const layers = useMemo(() => merge_streamed_layers(fetched, stream.layers, stream.stale), [fetched, stream.layers, stream.stale]);
  const slow = useDelayedFlag(stream.loading, 180);
  const pending = useMemo(() => {
    const set = new Set<string>();
    if (!slow) return set;
    for (const l of fetched) if (!stream.layers?.has(l.id)) set.add(l.id);
    return set;
  }, [slow, fetched, stream.layers]);

  const mode: HighlightMode = highlightOn ? highlightMode : "off";
  const thumbnailsFirst = useThumbnailsFirst(fetched, layers, stream);
  const held = thumbnailsFirst.held;
  const sides = useSides({ art, layers, focusId, mode, held });
  const focused = focusId === COMPOSITE_ID ? null : focused_layer(art, layers, focusId);
  const note = change_note(focused, layers);
  const picturePending =
    held || (pending.size > 0 && (focused ? pending.has(focusId) : focusId === COMPOSITE_ID && !composite_layer(art)));
  const showPalette = focusId === PALETTE_ID && palette !== null;

  const chooseCompare = (next: CompareMode) => {
    if (next === compare) return;
    setCompare(next);
    zoom.reset();
  };

  return (
    <div className="diff-view">
      <div className="diff-file-header">
        <StatusBadge letter={String(art.status)} />
        <span className={`diff-file-name selectable${artistMode ? "" : " mono"}`}>{artistMode ? base_name(art.path) : art.path}</span>
        {slow && (
          <span className="diff-loading-layers">
            <Spinner size={12} />
            Loading layers…
          </span>
        )}
      </div>
      <div className="diff-row">
        <LayerList
          art={art}
          layers={layers}
          palette={palette}
          focusedId={focusId}
          pending={pending}
          compositeHeld={held}
          onThumbSettled={thumbnailsFirst.onSettled}
          onFocus={setFocusId}
          onOpenInspector={onOpenInspector}
        />
        <div className="diff-picture-column">
          {showPalette ? (
            <PaletteGrid swatches={palette.swatches} />
          ) : (
            <>
              <div className="panel-header diff-toolbar" data-pad="tight">
                <IconButton icon={ColumnsIcon} label="Side-by-side" active={compare === "split"} onClick={() => chooseCompare("split")} />
                <IconButton icon={SplitHorizontalIcon} label="Swipe slider" active={compare === "slider"} onClick={() => chooseCompare("slider")} />
                <span className="divider-v" />
                <IconButton icon={ArrowCounterClockwiseIcon} label="Reset zoom" disabled={zoom.zoom.scale === 1} onClick={zoom.reset} />
                <span className="diff-zoom mono">{`${Math.round(zoom.zoom.scale * 100)}%`}</span>
                <span className="divider-v" />
                <Switch
                  active={highlightOn}
                  size="sm"
                  text="Show Diff"
                  label={highlightOn ? "Hide change highlight" : "Show change highlight"}
                  onClick={() => setHighlightOn(!highlightOn)}
                />
                <IconButton
                  icon={SelectionAllIcon}
                  label="Highlight: changed pixels"
                  active={highlightOn && highlightMode === "pixels"}
                  disabled={!highlightOn}
                  onClick={() => setHighlightMode("pixels")}
                />
                <IconButton
                  icon={BoundingBoxIcon}
                  label="Highlight: region boxes"
                  active={highlightOn && highlightMode === "box"}
                  disabled={!highlightOn}
                  onClick={() => setHighlightMode("box")}
                />
              </div>
              <div className="diff-picture">
                {compare === "split" ? (
                  <SplitPicture sides={sides} zoom={zoom} />
                ) : (
                  <SliderPicture sides={sides} zoom={zoom} position={position} setPosition={setPosition} />
                )}
                {picturePending && (
                  <div className="diff-picture-pending">
                    <Spinner size={24} label="Loading layers…" />
                  </div>
                )}
              </div>
              {note && <div className="diff-note">{note}</div>}
            </>
          )}
        </div>
      </div>
    </div>
  );
}

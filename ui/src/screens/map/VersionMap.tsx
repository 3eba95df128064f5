import {
  ArrowClockwiseIcon,
  ArrowLeftIcon,
  ArrowsOutIcon,
  CaretDownIcon,
  CrosshairIcon,
  GitBranchIcon,
  GitMergeIcon,
  PlusIcon,
  SidebarSimpleIcon,
  TrashIcon,
} from "@phosphor-icons/react";
import {
  BaseEdge,
  Handle,
  Position,
  ReactFlow,
  ReactFlowProvider,
  getSmoothStepPath,
  getViewportForBounds,
  useReactFlow,
  useStore,
  useStoreApi,
  type Edge,
  type EdgeProps,
  type Node,
  type NodeProps,
  type Viewport,
} from "@xyflow/react";
import "@xyflow/react/dist/base.css";
import { memo, useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { Button } from "../../components/Button";
import { DropdownMenu, type MenuItem } from "../../components/DropdownMenu";
import { IconButton } from "../../components/IconButton";
import { PanelFrame, PanelHeader } from "../../components/Panel";
import { FileKindIcon, LayerTypeIcon } from "../../components/StatusBadge";
import { Switch } from "../../components/Switch";
import { Tooltip } from "../../components/Tooltip";
import type { BranchEntry, CommitEntry, FileDiff } from "../../lib/client";
import { card_picture, first_art, useCardDiff, type Picture } from "../../lib/card_pictures";
import { useCommitDiff, useCommits } from "../../lib/data_hooks";
import { format_relative_time } from "../../lib/format";
import { change_label, layer_type_label } from "../../lib/layer_labels";
import {
  MAP,
  PREVIEW_ID,
  card_centre,
  card_position,
  cards_box,
  gradient_id,
  layout_map,
  map_edge_colour,
  map_edges,
  map_lane_colour,
  minimap_blocks,
  minimap_drag,
  minimap_frame,
  minimap_wheel,
  type Box,
  preview_place,
  view_contents,
  visible_box,
  type MapPlace,
} from "../../lib/map_layout";
import { useArtistMode } from "../../lib/preferences";
import { useRepository } from "../../lib/repository";
import { read_text, STORAGE_KEYS, write_text } from "../../lib/storage";
import { useTour } from "../../lib/tour";
import { file_label, short_hash, version_count, version_title } from "../../lib/vocabulary";
import { DiffArea } from "../diff/DiffArea";
import { SettledZoom, SettledZoomContext, useSettledTexts, ZoomSettler } from "./settled_zoom";
import { Inspector, type InspectorFocus } from "../inspector/Inspector";
import { useBranchActions } from "../side/branch_actions";

export interface VersionMapProps {
  path: string;
  commits: CommitEntry[];
  branches: BranchEntry[];
  branch: BranchEntry;
  dirty: boolean;
  onShowChanges: () => void;
}

interface CardData extends Record<string, unknown> {
  path: string;
  commit: CommitEntry;
  place: MapPlace;
  colour: string;
  tips: string[];
  currentTip: boolean;
  picking: boolean;
  onOpen: (id: string, number: number) => void;
}

interface PreviewData extends Record<string, unknown> {
  number: number;
  colour: string;
  branchName: string;
  picking: boolean;
  onOpen: () => void;
}

function CardPicture({ picture }: { picture: Picture }) {
  return (
    <svg className="map-card-svg" viewBox={`0 0 ${picture.width} ${picture.height}`} preserveAspectRatio="xMidYMid meet" aria-hidden>
      <image href={picture.href} x={0} y={0} width={picture.width} height={picture.height} preserveAspectRatio="xMidYMid meet" />
    </svg>
  );
}

function Handles() {
  return (
    <>
      <Handle type="target" position={Position.Left} isConnectable={false} style={{ top: MAP.laneLineY }} />
      <Handle type="source" position={Position.Right} isConnectable={false} style={{ top: MAP.laneLineY }} />
    </>
  );
}

function changed_layers(entries: FileDiff[] | null) {
  return (first_art(entries)?.layers ?? []).filter((l) => l.change !== "unchanged");
}

const CHANGE_CLASS: Record<string, string> = { added: "success", modified: "warning", removed: "danger" };

export const VersionCard = memo(function VersionCard({ data }: NodeProps<Node<CardData>>) {
  const { artistMode } = useArtistMode();
  const texts = useSettledTexts();
  const diff = useCardDiff(data.path, data.commit.id);
  const picture = card_picture(diff.entries);
  const art = first_art(diff.entries);
  const layers = changed_layers(diff.entries);
  const artPath = art?.path ?? data.commit.changes[0]?.path ?? "";
  const otherFiles = data.commit.changes.filter((c) => c.path !== art?.path).length;
  const { commit, place, colour } = data;
  const isTip = data.tips.length > 0;
  return (
    <div className="map-card" data-tour-id={data.currentTip ? "map-version" : undefined} style={{ "--lane": colour } as React.CSSProperties}>
      <Handles />
      <button
        type="button"
        className="map-card-picture"
        title={commit.message}
        data-tip={isTip ? "true" : undefined}
        onClick={() => data.onOpen(commit.id, place.version)}
      >
        {picture ? <CardPicture picture={picture} /> : diff.loading ? <span className="map-card-loading" /> : <FileKindIcon path={artPath} size={48} />}
      </button>
      <span className="map-card-dot" />
      {texts && (
        <div className="map-card-text">
          <div className="map-card-caption">
            <span className={artistMode ? "" : "mono"}>{version_title(artistMode, place.version, commit.hash)}</span>
            {" · "}
            <span>{format_relative_time(commit.timestamp)}</span>
          </div>
          <div className="map-card-message">{commit.message}</div>
          {place.branch && !isTip && <div className="map-card-branch">{place.branch}</div>}
          {data.tips.map((name) => (
            <Tooltip key={name} label={artistMode ? `Newest version on "${name}"` : `Branch tip: ${name}`}>
              <span className="map-chip map-tip-chip">{name}</span>
            </Tooltip>
          ))}
          {(layers.length > 0 || otherFiles > 0) && (
            <div className="map-card-layers">
              {layers.slice(0, MAP.maxChips).map((l) => (
                <span
                  key={l.id}
                  className="map-layer-chip"
                  title={`${l.name} — ${layer_type_label(l.layerType)}, ${change_label(l.change)}`}
                >
                  <LayerTypeIcon type={l.layerType} size={11} />
                  <span className="map-layer-name">{l.name}</span>
                  <span className={`map-change map-change-${CHANGE_CLASS[l.change] ?? "warning"}`} aria-hidden>
                    ●
                  </span>
                </span>
              ))}
              {layers.length > MAP.maxChips && <span className="map-layer-more">+{layers.length - MAP.maxChips} more</span>}
              {otherFiles > 0 && <span className="map-layer-more">{`+${otherFiles} ${otherFiles === 1 ? "file" : "files"}`}</span>}
            </div>
          )}
        </div>
      )}
    </div>
  );
});

const PreviewCard = memo(function PreviewCard({ data }: NodeProps<Node<PreviewData>>) {
  const { artistMode } = useArtistMode();
  const texts = useSettledTexts();
  return (
    <div className="map-card map-preview" data-picking={data.picking ? "true" : undefined} data-tour-id="map-preview" style={{ "--lane": data.colour } as React.CSSProperties}>
      <Handles />
      <button
        type="button"
        className="map-card-picture map-preview-box"
        title={artistMode ? "Unsaved changes — open the Changes tab" : "Working tree (uncommitted)"}
        disabled={data.picking}
        onClick={data.onOpen}
      >
        <PlusIcon size={40} />
      </button>
      <span className="map-card-dot map-card-dot-hollow" />
      {texts && (
        <div className="map-card-text">
          <div className="map-card-caption">
            {artistMode ? `Version ${data.number}` : "working tree"} · {artistMode ? "not saved yet" : "uncommitted"}
          </div>
          <Tooltip label={artistMode ? `Would be saved on "${data.branchName}"` : `Branch: ${data.branchName}`}>
            <span className="map-chip map-chip-dashed">{data.branchName}</span>
          </Tooltip>
          <span className="badge badge-warning map-chip-dashed">Unsaved changes</span>
        </div>
      )}
    </div>
  );
});

interface LaneEdgeData extends Record<string, unknown> {
  stroke: string;
  dashed: boolean;
  stepPosition: number;
}

function LaneEdge(props: EdgeProps<Edge<LaneEdgeData>>) {
  const [path] = getSmoothStepPath({
    sourceX: props.sourceX,
    sourceY: props.sourceY,
    sourcePosition: props.sourcePosition,
    targetX: props.targetX,
    targetY: props.targetY,
    targetPosition: props.targetPosition,
    offset: MAP.edgeOffset,
    borderRadius: MAP.edgeRadius,
    stepPosition: props.data?.stepPosition,
  });
  return (
    <BaseEdge
      id={props.id}
      path={path}
      style={{ stroke: props.data?.stroke, strokeWidth: MAP.edgeWidth, strokeDasharray: props.data?.dashed ? "5 4" : undefined }}
    />
  );
}

// Cards that can be neither dragged nor selected get no pointer events from the canvas unless a
// click handler is present; their own buttons do the opening.
const CARDS_TAKE_CLICKS = () => {};

const NODE_TYPES = { card: VersionCard, preview: PreviewCard };

// Where the two handles of every card stand, as they are drawn (1 px, centred on the lane line).
// Given up front, the canvas needs not draw each card once to measure it: with thousands of cards
// that first pass alone took most of a minute.
const CARD_HANDLES: NonNullable<Node["handles"]> = [
  { type: "target", position: Position.Left, x: -0.5, y: MAP.laneLineY - 0.5, width: 1, height: 1 },
  { type: "source", position: Position.Right, x: MAP.cardWidth - 0.5, y: MAP.laneLineY - 0.5, width: 1, height: 1 },
];
const EDGE_TYPES = { lane: LaneEdge };

/**
 * The whole history in small: every card as a block in its lane's colour, the frame of the visible
 * area over it. Dragging in it pans, the wheel zooms. The blocks are drawn once per layout, so
 * moving the view redraws only the frame and the view box.
 */
function Minimap({ blocks, box, currentLane }: { blocks: { lane: number; d: string }[]; box: Box; currentLane: number }) {
  const flow = useReactFlow();
  const transform = useStore((s) => s.transform);
  const width = useStore((s) => s.width);
  const height = useStore((s) => s.height);
  const svg = useRef<SVGSVGElement>(null);
  const frame = width > 0 && height > 0 ? minimap_frame({ x: transform[0], y: transform[1], zoom: transform[2] }, { width, height }, box) : null;
  const latest = useRef({ viewBox: frame?.viewBox, width, height });
  latest.current = { viewBox: frame?.viewBox, width, height };
  const drag = useRef<{ x: number; y: number } | null>(null);

  useEffect(() => {
    const element = svg.current;
    if (!element) return;
    // Not passive: the wheel over the minimap zooms the map and scrolls nothing else.
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      const { width: w, height: h } = latest.current;
      if (w > 0 && h > 0) void flow.setViewport(minimap_wheel(flow.getViewport(), { width: w, height: h }, e.deltaY, e.deltaMode));
    };
    element.addEventListener("wheel", onWheel, { passive: false });
    return () => element.removeEventListener("wheel", onWheel);
  }, [flow]);

  const drawn = useMemo(
    () => blocks.map((b) => <path key={b.lane} d={b.d} fill={map_lane_colour(b.lane, currentLane)} />),
    [blocks, currentLane],
  );
  if (!frame) return null;
  const v = frame.viewBox;
  const r = frame.visible;
  const viewBox = `${v.x} ${v.y} ${v.width} ${v.height}`;
  // The blocks lie on a layer of their own, painted again only when the view box changes; the
  // frame over them moves with every step of the view.
  return (
    <>
      <svg className="map-minimap-blocks" viewBox={viewBox} aria-hidden>
        {drawn}
      </svg>
      <svg
        ref={svg}
        className="map-minimap-svg"
        viewBox={viewBox}
        role="img"
        aria-label="Mini map"
        onPointerDown={(e) => {
          e.currentTarget.setPointerCapture(e.pointerId);
          drag.current = { x: e.clientX, y: e.clientY };
        }}
        onPointerMove={(e) => {
          const from = drag.current;
          if (!from) return;
          drag.current = { x: e.clientX, y: e.clientY };
          const v = latest.current.viewBox;
          const shown = e.currentTarget.getBoundingClientRect();
          if (!v || shown.width === 0 || shown.height === 0) return;
          // The view box is fitted whole into the element, so the larger ratio is the scale.
          const unitsPerPixel = Math.max(v.width / shown.width, v.height / shown.height);
          void flow.setViewport(minimap_drag(flow.getViewport(), e.clientX - from.x, e.clientY - from.y, unitsPerPixel));
        }}
        onPointerUp={() => (drag.current = null)}
        onPointerCancel={() => (drag.current = null)}
      >
        <g className="map-minimap-frame" pointerEvents="none">
          <path
            fillRule="evenodd"
            fill="color-mix(in srgb, var(--color-bg) 72%, transparent)"
            d={`M${v.x} ${v.y}h${v.width}v${v.height}h${-v.width}z M${r.x} ${r.y}h${r.width}v${r.height}h${-r.width}z`}
          />
          <rect x={r.x} y={r.y} width={r.width} height={r.height} rx={frame.radius} fill="none" stroke="var(--color-accent)" strokeWidth={frame.strokeWidth} />
        </g>
      </svg>
    </>
  );
}

const gridPlace = (s: { transform: [number, number, number] }) => s.transform;

/**
 * The background grid, a line every 24 canvas units. It is a tiled background one tile larger than
 * the canvas on every side, moved by a transform: panning then moves a layer already painted instead
 * of painting the grid again, which on a large canvas costs more than everything else in a frame.
 * A zoom step paints it anew at the new tile size: scaling it with the gesture instead, as the
 * cards are, left the compositor twice the tiles to draw when zoomed out (72 → 140 a frame, its CPU
 * time 9 → 16 ms, measured side by side zooming 5 000 versions).
 */
function MapGrid() {
  const [x, y, zoom] = useStore(gridPlace);
  const gap = MAP.gridGap * zoom;
  const offset = (v: number) => (((v - MAP.gridWidth / 2) % gap) + gap) % gap;
  return (
    <div
      className="map-grid"
      style={{
        inset: -gap,
        backgroundSize: `${gap}px ${gap}px`,
        transform: `translate(${offset(x)}px, ${offset(y)}px)`,
      }}
      aria-hidden
    />
  );
}

/**
 * A glide of the map's own brings cards in as it goes, like a pan. (The canvas glides along a
 * smooth zoom: even a glide that ends at the zoom it began at zooms out on the way.)
 */
function glide(settled: SettledZoom, ms: number, start: () => Promise<unknown>) {
  settled.glide(start(), ms);
}

const zoomPercent = (s: { transform: [number, number, number] }) => Math.round(s.transform[2] * 100);

/** The zoom as a percentage; alone in reading it, so that zooming redraws nothing else. */
function ZoomButton({ settled }: { settled: SettledZoom }) {
  const flow = useReactFlow();
  const percent = useStore(zoomPercent);
  const reset = () => {
    glide(settled, MAP.resetZoomMs, () => flow.zoomTo(1, { duration: MAP.resetZoomMs }));
  };
  return (
    <Tooltip label="Reset zoom to 100%">
      <button type="button" className="map-zoom-button mono" onClick={reset}>
        {percent}%
      </button>
    </Tooltip>
  );
}

interface Opened {
  commit: CommitEntry;
  number: number;
}

function MapCanvas(props: VersionMapProps & { onOpenCard: (card: Opened) => void; remembered: Viewport | null }) {
  const { path, branches, branch, dirty, onShowChanges, onOpenCard } = props;
  const { artistMode } = useArtistMode();
  const { refresh, scanning, refreshNonce } = useRepository();
  const tour = useTour();
  const flow = useReactFlow();
  const [showAll, setShowAll] = useState(() => read_text(STORAGE_KEYS.mapShowAll) === "1");
  const [settled] = useState(() => new SettledZoom(props.remembered?.zoom ?? 1));
  const [picking, setPicking] = useState(false);
  const allCommits = useCommits(path, refreshNonce, showAll);
  const commits = showAll && allCommits.length > 0 ? allCommits : props.commits;
  const actions = useBranchActions(branch.name, onShowChanges);

  const layout = useMemo(() => layout_map(commits, branches, branch.name), [commits, branches, branch.name]);
  const preview = useMemo(() => preview_place(layout, branch.tip, dirty), [layout, branch.tip, dirty]);

  const openCard = useCallback(
    (id: string, number: number) => {
      if (picking) {
        setPicking(false);
        actions.askCreate(id, number);
        return;
      }
      const commit = commits.find((c) => c.id === id);
      if (commit) onOpenCard({ commit, number });
    },
    [picking, actions.askCreate, onOpenCard, commits],
  );

  const nodes = useMemo(() => {
    const list: Node[] = [];
    for (const c of commits) {
      const place = layout.places.get(c.id);
      if (!place) continue;
      const data: CardData = {
        path,
        commit: c,
        place,
        colour: map_lane_colour(place.lane, layout.currentLane),
        tips: layout.tips.get(c.id) ?? [],
        currentTip: c.id === branch.tip,
        picking,
        onOpen: openCard,
      };
      list.push({
        id: c.id,
        type: "card",
        position: card_position(place),
        width: MAP.cardWidth,
        height: MAP.cardHeight,
        handles: CARD_HANDLES,
        data,
      });
    }
    if (preview) {
      const data: PreviewData = {
        number: preview.version,
        colour: map_lane_colour(preview.lane, layout.currentLane),
        branchName: branch.name,
        picking,
        onOpen: onShowChanges,
      };
      list.push({
        id: PREVIEW_ID,
        type: "preview",
        position: card_position(preview),
        width: MAP.cardWidth,
        height: MAP.cardHeight,
        handles: CARD_HANDLES,
        data,
      });
    }
    return list;
  }, [commits, layout, preview, path, branch.tip, branch.name, picking, openCard, onShowChanges]);

  const edgeList = useMemo(() => map_edges(commits, layout, preview), [commits, layout, preview]);
  const gradients = useMemo(() => {
    const pairs = new Map<string, [number, number]>();
    for (const e of edgeList) if (e.fromLane !== e.toLane) pairs.set(gradient_id(e.fromLane, e.toLane), [e.fromLane, e.toLane]);
    return [...pairs];
  }, [edgeList]);
  const edges = useMemo<Edge<LaneEdgeData>[]>(
    () =>
      edgeList.map((e) => ({
        id: e.id,
        source: e.source,
        target: e.target,
        type: "lane",
        focusable: false,
        data: {
          stroke: e.fromLane === e.toLane ? map_edge_colour(e.fromLane, layout.currentLane) : `url(#${gradient_id(e.fromLane, e.toLane)})`,
          dashed: e.dashed,
          stepPosition: e.pathOptions.stepPosition,
        },
      })),
    [edgeList, layout.currentLane],
  );
  // While a zoom gesture moves, the canvas keeps to the cards in view when it began: zooming out
  // then scales what is drawn instead of bringing cards in a few each frame, and the cards the
  // wider view needs come once the zoom settles. Measured side by side zooming 5 000 versions out
  // and in (load average 13–20 on 8 cores): cards added during the run 166 → 14, the main thread's
  // CPU time per frame 15–40 → 8 ms, the frame interval at p95 150–270 → 100 ms.
  const storeApi = useStoreApi();
  const moving = useSyncExternalStore(settled.subscribe, settled.isMoving);
  const held = useMemo(() => {
    if (!moving) return null;
    const { transform, width, height } = storeApi.getState();
    const places: [string, { col: number; lane: number }][] = [...layout.places];
    if (preview) places.push([PREVIEW_ID, preview]);
    return view_contents(places, edgeList, visible_box({ x: transform[0], y: transform[1], zoom: transform[2] }, { width, height }));
  }, [moving, storeApi, layout, preview, edgeList]);
  const flowNodes = useMemo(() => (held ? nodes.filter((n) => held.cards.has(n.id)) : nodes), [nodes, held]);
  const flowEdges = useMemo(() => (held ? edges.filter((e) => held.edges.has(e.id)) : edges), [edges, held]);
  const box = useMemo(() => cards_box([...layout.places.values(), ...(preview ? [preview] : [])]), [layout, preview]);
  const blocks = useMemo(() => minimap_blocks([...layout.places.values(), ...(preview ? [preview] : [])]), [layout, preview]);

  // Centre on the unsaved card, else the current tip, whenever it moves to another cell.
  const target = preview ?? (branch.tip ? layout.places.get(branch.tip) : undefined) ?? null;
  const targetKey = target ? `${target.col}:${target.lane}` : null;
  // The canvas's own fit waits until every node has been measured, and cards outside the view are
  // never drawn: fit the box of all cards, whose sizes are fixed, directly.
  const fitAll = useCallback(() => {
    const { width, height, minZoom, maxZoom } = storeApi.getState();
    const viewport = getViewportForBounds(box, width, height, minZoom, maxZoom, MAP.fitPadding);
    glide(settled, MAP.centreMs, () => flow.setViewport(viewport, { duration: MAP.centreMs }));
  }, [storeApi, flow, box, settled]);
  const centre = useCallback(() => {
    if (!target) return;
    const { x, y } = card_centre(target);
    setTimeout(() => {
      glide(settled, MAP.centreMs, () => flow.setCenter(x, y, { zoom: 1, duration: MAP.centreMs }));
    }, 0);
  }, [flow, settled, target?.col, target?.lane]);
  const skipFirstCentre = useRef(props.remembered !== null);
  useEffect(() => {
    if (targetKey === null) return;
    if (skipFirstCentre.current) {
      skipFirstCentre.current = false;
      return;
    }
    centre();
  }, [targetKey]);

  useEffect(() => {
    if (!picking) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") setPicking(false);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [picking]);

  const others = branches.length - 1;
  const toggleAll = () => {
    write_text(STORAGE_KEYS.mapShowAll, showAll ? "0" : "1");
    setShowAll(!showAll);
  };
  const shown = nodes.filter((n) => n.id !== PREVIEW_ID).length;
  const meta =
    version_count(artistMode, shown) +
    (showAll && layout.laneCount > 1 ? ` · ${layout.laneCount} ${artistMode ? "lines" : "branches"}` : "");

  const headerActions =
    shown > 0 ? (
      <>
        {others > 0 && (
          <Switch
            active={showAll}
            tourId="map-all-lines"
            text={artistMode ? "All lines" : "All branches"}
            label={
              artistMode
                ? showAll
                  ? "Show only the line you're on"
                  : `Show all version lines (${others} other)`
                : showAll
                  ? "Show only the current branch"
                  : `Show all branches (${others} other)`
            }
            onClick={toggleAll}
          />
        )}
        <IconButton icon={ArrowClockwiseIcon} label="Rescan for changes" spinning={scanning} disabled={scanning} onClick={refresh} />
        {others > 0 && <span className="divider-v" />}
        <span className="map-view-controls" data-tour-id="map-view-controls">
          <ZoomButton settled={settled} />
          <IconButton icon={ArrowsOutIcon} label="Fit all versions" onClick={fitAll} />
          <IconButton icon={CrosshairIcon} label={artistMode ? "Jump to the newest version" : "Jump to the tip"} onClick={centre} />
        </span>
      </>
    ) : undefined;

  const items: MenuItem[] = branches.map((b) => ({
    id: b.name,
    label: b.name,
    detail: b.tip ? short_hash(b.tip) : undefined,
    selected: b.name === branch.name,
    disabled: actions.saving,
    onSelect: () => actions.switchTo(b.name),
    action:
      b.name !== branch.name ? (
        <>
          <IconButton
            icon={GitMergeIcon}
            size={13}
            label={artistMode ? `Bring ${b.name} into ${branch.name}` : `Merge into ${branch.name}`}
            disabled={actions.saving || !b.tip}
            onClick={() => actions.askMerge(b.name)}
          />
          {b.name !== "main" && (
            <IconButton
              icon={TrashIcon}
              size={13}
              label={artistMode ? "Remove this version line" : "Delete branch"}
              disabled={actions.saving}
              onClick={() => actions.askDelete(b.name)}
            />
          )}
        </>
      ) : undefined,
  }));
  const footer: MenuItem[] = [
    {
      id: "__new__",
      label: artistMode ? "New version line…" : "New branch…",
      icon: PlusIcon,
      tourId: "map-branch-new",
      disabled: actions.saving,
      onSelect: () => actions.askCreate(),
    },
  ];

  return (
    <section className="panel-frame raised map-panel">
      <PanelHeader title={artistMode ? "Version map" : `Version map · ${branch.name}`} meta={meta} actions={headerActions} />
      <div className="map-canvas" data-picking={picking ? "true" : undefined}>
        {shown === 0 ? (
          <div className="map-empty" data-tour-id="map-empty">
            <GitBranchIcon size={48} aria-hidden />
            <p>{artistMode ? "No versions yet — save your first version from the Changes tab." : "No commits yet — make one from the Changes tab."}</p>
            <Button variant="primary" onClick={onShowChanges}>
              Go to Changes
            </Button>
          </div>
        ) : (
          <SettledZoomContext.Provider value={settled}>
          <ReactFlow
            nodes={flowNodes}
            edges={flowEdges}
            nodeTypes={NODE_TYPES}
            edgeTypes={EDGE_TYPES}
            defaultViewport={props.remembered ?? undefined}
            minZoom={MAP.minZoom}
            maxZoom={MAP.maxZoom}
            nodesDraggable={false}
            nodesConnectable={false}
            elementsSelectable={false}
            edgesFocusable={false}
            panOnDrag
            panOnScroll={false}
            zoomOnScroll
            zoomOnDoubleClick={false}
            onlyRenderVisibleElements
            onNodeClick={CARDS_TAKE_CLICKS}
            proOptions={{ hideAttribution: true }}
          >
            <svg className="map-gradients" width={0} height={0} aria-hidden>
              <defs>
                {gradients.map(([id, [from, to]]) => (
                  <linearGradient
                    key={id}
                    id={id}
                    gradientUnits="userSpaceOnUse"
                    x1={0}
                    x2={0}
                    y1={from * MAP.laneStep + MAP.laneLineY}
                    y2={to * MAP.laneStep + MAP.laneLineY}
                  >
                    <stop offset="0" stopColor={map_edge_colour(from, layout.currentLane)} />
                    <stop offset="1" stopColor={map_edge_colour(to, layout.currentLane)} />
                  </linearGradient>
                ))}
              </defs>
            </svg>
            <ZoomSettler settled={settled} />
            <MapGrid />
            <div className="map-minimap nowheel" data-tour-id="map-minimap">
              <Minimap blocks={blocks} box={box} currentLane={layout.currentLane} />
            </div>
          </ReactFlow>
          </SettledZoomContext.Provider>
        )}
        {shown > 0 && (
          <div className="map-toolbar raised">
            {picking ? (
              <>
                <span>{artistMode ? "Click the version to start the new line from" : "Click the commit to branch from"}</span>
                <Button size="sm" onClick={() => setPicking(false)}>
                  Cancel
                </Button>
              </>
            ) : (
              <>
                <DropdownMenu
                  minWidth={220}
                  forceOpen={tour.active && tour.step?.tourId === "map-branch-new"}
                  triggerLabel={artistMode ? "Choose which version line you're on" : "Switch branch"}
                  trigger={() => (
                    <span className="map-branch-trigger" data-tour-id="map-branch">
                      <GitBranchIcon size={14} />
                      <span className="map-branch-name">{branch.name}</span>
                      <CaretDownIcon size={12} />
                    </span>
                  )}
                  items={items}
                  footer={footer}
                />
                <span className="divider-v" />
                <Tooltip
                  label={artistMode ? "Go back to an earlier version and take a different direction from there" : "Create a branch starting at any commit"}
                >
                  <Button size="sm" data-tour-id="map-pick" disabled={actions.saving} onClick={() => setPicking(true)}>
                    {artistMode ? "Start a line here…" : "Branch from a commit…"}
                  </Button>
                </Tooltip>
              </>
            )}
            {actions.error && <div className="map-toolbar-error">{actions.error}</div>}
          </div>
        )}
      </div>
      {actions.dialogs}
    </section>
  );
}

/** The opened version: its header over the comparison, beside the inspector. */
function OpenedVersion({ path, commit, number, isTip, onBack }: { path: string; commit: CommitEntry; number: number; isTip: boolean; onBack: () => void }) {
  const { artistMode } = useArtistMode();
  const diff = useCommitDiff(path, commit.id);
  const files = diff.entries.filter((e) => !e.path.includes("::"));
  const [chosen, setChosen] = useState<string | null>(null);
  const file = chosen !== null && files.some((f) => f.path === chosen) ? chosen : (files[0]?.path ?? null);
  const [focus, setFocus] = useState<InspectorFocus | null>(null);
  const [inspectorHidden, setInspectorHidden] = useState(false);
  const selectFile = useCallback((p: string, focusId?: string) => {
    setChosen(p);
    setFocus({ path: p, id: focusId ?? "composite" });
  }, []);
  const fileMenu =
    commit.changes.length > 1 ? (
      <DropdownMenu
        align="right"
        triggerLabel="Choose which file to view"
        trigger={() => <span className="map-file-trigger">{file ? file_label(artistMode, file) : "Files"}</span>}
        items={files.map((f) => ({ id: f.path, label: file_label(artistMode, f.path), selected: f.path === file, onSelect: () => selectFile(f.path) }))}
      />
    ) : null;
  return (
    <>
      <PanelFrame
        className="diff-area"
        leading={<IconButton icon={ArrowLeftIcon} label="Back to the version map" onClick={onBack} />}
        title={
          <span className="diff-header">
            <span className={artistMode ? "" : "mono"}>{version_title(artistMode, number, commit.hash)}</span>
            <span className="diff-header-message">{commit.message}</span>
          </span>
        }
        actions={
          <>
            {fileMenu}
            {inspectorHidden && (
              <IconButton icon={SidebarSimpleIcon} label="Show inspector" iconClassName="mirrored" onClick={() => setInspectorHidden(false)} />
            )}
          </>
        }
      >
        <div className="map-diff-slot" data-file={file ?? undefined}>
          <DiffArea
            diff={diff.entries}
            error={diff.error}
            loading={diff.loading}
            repoPath={path}
            commitId={commit.id}
            working={false}
            selectedFile={file}
            focusId={focus && focus.path === file ? focus.id : null}
            onFocus={(p, id) => setFocus({ path: p, id })}
            onOpenInspector={() => setInspectorHidden(false)}
          />
        </div>
      </PanelFrame>
      {!inspectorHidden && (
        <Inspector
          version={commit}
          number={number}
          entries={diff.entries}
          focus={focus}
          working={false}
          workingFile={null}
          isTip={isTip}
          onHide={() => setInspectorHidden(true)}
          selectedFile={file}
          onSelectFile={selectFile}
        />
      )}
    </>
  );
}

export function VersionMap(props: VersionMapProps) {
  const tour = useTour();
  const [opened, setOpened] = useState<Opened | null>(null);
  const remembered = useRef<Viewport | null>(null);
  useEffect(() => {
    if (tour.active && opened) setOpened(null);
  }, [tour.active, opened]);
  return (
    <ReactFlowProvider>
      {opened ? (
        <OpenedVersion
          path={props.path}
          commit={opened.commit}
          number={opened.number}
          isTip={props.branch.tip === opened.commit.id}
          onBack={() => setOpened(null)}
        />
      ) : (
        <CanvasWithMemory {...props} remembered={remembered} onOpenCard={setOpened} />
      )}
    </ReactFlowProvider>
  );
}

function CanvasWithMemory(props: VersionMapProps & { remembered: React.MutableRefObject<Viewport | null>; onOpenCard: (card: Opened) => void }) {
  const flow = useReactFlow();
  const { remembered, onOpenCard, ...rest } = props;
  const open = useCallback(
    (card: Opened) => {
      remembered.current = flow.getViewport();
      onOpenCard(card);
    },
    [flow, onOpenCard, remembered],
  );
  return <MapCanvas {...rest} remembered={remembered.current} onOpenCard={open} />;
}

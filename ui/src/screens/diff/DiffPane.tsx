import { memo, useState, type ReactNode } from "react";
import { bracket_length, hatch_size, type DrawItem, type Highlight } from "../../lib/diff_layers";

export type HighlightMode = "off" | "pixels" | "box";

let nextPane = 0;

/** Letters and digits only, and never taken from the document. */
function usePaneId(): string {
  const [id] = useState(() => `pane${++nextPane}`);
  return id;
}

const ACCENT = "var(--color-accent)";

/** Told each picture's address once it has loaded or failed to. */
export type PictureSettled = (href: string) => void;

function Item({ item, onSettled }: { item: DrawItem; onSettled?: PictureSettled }) {
  const href = item.picture?.href;
  const settled = href && onSettled ? () => onSettled(href) : undefined;
  return (
    <g style={{ opacity: item.opacity, mixBlendMode: item.blend }}>
      {item.picture ? (
        <image
          href={item.picture.href}
          x={0}
          y={0}
          width={item.picture.width}
          height={item.picture.height}
          preserveAspectRatio="xMidYMid meet"
          onLoad={settled}
          onError={settled}
        />
      ) : (
        item.children?.map((child, i) => <Item key={i} item={child} onSettled={onSettled} />)
      )}
    </g>
  );
}

/** The addresses of the pictures the items draw. */
export function picture_hrefs(items: DrawItem[]): string[] {
  return items.flatMap((item) => (item.picture ? [item.picture.href] : picture_hrefs(item.children ?? [])));
}

function PixelHighlight({ id, width, height, highlight }: { id: string; width: number; height: number; highlight: Highlight }) {
  if (!highlight.mask) return null;
  const g = hatch_size(width, height);
  const hatch = `ptm-hatch-${id}`;
  const mask = `ptm-diffmask-${id}`;
  const m = highlight.mask;
  return (
    <g className="diff-hatch">
      <defs>
        <pattern id={hatch} width={g} height={g} patternUnits="userSpaceOnUse" patternTransform="rotate(45)">
          <rect width={g / 2} height={g} style={{ fill: ACCENT, fillOpacity: 0.6 }} />
        </pattern>
        <mask id={mask} style={{ maskType: "alpha" }} maskUnits="userSpaceOnUse" x={0} y={0} width={width} height={height}>
          <image href={m.href} x={0} y={0} width={m.width} height={m.height} preserveAspectRatio="xMidYMid meet" />
        </mask>
      </defs>
      <rect x={0} y={0} width={width} height={height} mask={`url(#${mask})`} style={{ fill: ACCENT }} />
      <rect x={0} y={0} width={width} height={height} mask={`url(#${mask})`} fill={`url(#${hatch})`} />
      {highlight.outline && (
        <path
          className="diff-outline"
          d={highlight.outline}
          transform={`scale(${width} ${height})`}
          fill="none"
          style={{ stroke: ACCENT }}
          strokeWidth={1.5}
          strokeDasharray="5 4"
          strokeLinejoin="round"
          vectorEffect="non-scaling-stroke"
        />
      )}
    </g>
  );
}

function RegionBoxes({ width, height, highlight }: { width: number; height: number; highlight: Highlight }) {
  return (
    <g className="diff-regions">
      {highlight.regions.map((r, i) => {
        const x = r.x * width;
        const y = r.y * height;
        const w = r.w * width;
        const h = r.h * height;
        const l = bracket_length(w, h, width, height);
        const corners = [
          `M${x} ${y + l}L${x} ${y}L${x + l} ${y}`,
          `M${x + w - l} ${y}L${x + w} ${y}L${x + w} ${y + l}`,
          `M${x + w} ${y + h - l}L${x + w} ${y + h}L${x + w - l} ${y + h}`,
          `M${x + l} ${y + h}L${x} ${y + h}L${x} ${y + h - l}`,
        ];
        return (
          <g key={i} className="diff-region">
            <rect
              className="diff-region-box"
              x={x}
              y={y}
              width={w}
              height={h}
              rx={3}
              style={{ fill: ACCENT, fillOpacity: 0.12, stroke: ACCENT }}
              strokeWidth={1.5}
              strokeDasharray="6 4"
              vectorEffect="non-scaling-stroke"
            />
            {corners.map((d, k) => (
              <path key={k} className="diff-region-corner" d={d} fill="none" style={{ stroke: ACCENT }} strokeWidth={3} strokeLinecap="round" vectorEffect="non-scaling-stroke" />
            ))}
            {typeof r.label === "string" && r.label !== "" && (
              <text x={x + 4} y={y + 14} fontFamily="sans-serif" fontSize={11} style={{ fill: ACCENT }}>
                {r.label}
              </text>
            )}
          </g>
        );
      })}
    </g>
  );
}

export interface PaneProps {
  width: number;
  height: number;
  items: DrawItem[];
  highlight: Highlight | null;
  mode: HighlightMode;
}

/**
 * One side of the comparison as one SVG over the whole document. Everything in it is built as
 * elements from parsed values: no text of the record is ever read as markup.
 */
export const PaneSvg = memo(function PaneSvg({ width, height, items, highlight, mode }: PaneProps) {
  const id = usePaneId();
  let over: ReactNode = null;
  if (highlight && mode === "pixels") over = <PixelHighlight id={id} width={width} height={height} highlight={highlight} />;
  else if (highlight && mode === "box") over = <RegionBoxes width={width} height={height} highlight={highlight} />;
  return (
    <svg
      className="diff-svg"
      viewBox={`0 0 ${width} ${height}`}
      preserveAspectRatio="xMidYMid meet"
      width="100%"
      height="100%"
      data-pane={id}
    >
      {items.map((item, i) => (
        <Item key={i} item={item} />
      ))}
      {over}
    </svg>
  );
});

/** A small still picture (the layer list's thumbnails). */
export const ThumbSvg = memo(function ThumbSvg({
  width,
  height,
  items,
  onSettled,
}: {
  width: number;
  height: number;
  items: DrawItem[];
  onSettled?: PictureSettled;
}) {
  return (
    <svg className="diff-thumb-svg" viewBox={`0 0 ${width} ${height}`} preserveAspectRatio="xMidYMid meet" width="100%" height="100%" aria-hidden>
      {items.map((item, i) => (
        <Item key={i} item={item} onSettled={onSettled} />
      ))}
    </svg>
  );
});

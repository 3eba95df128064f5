import { useRef, useState, type MouseEvent as ReactMouseEvent, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { Spinner } from "../../components/Spinner";
import { useDismiss } from "../../hooks/useDismiss";
import { StatusBadge } from "../../components/StatusBadge";
import type { FileDiff } from "../../lib/client";
import {
  COMPOSITE_ID,
  PALETTE_ID,
  document_size,
  draw_document,
  draw_layer,
  is_group,
  top_first,
  type ArtDiff,
  type DiffLayer,
  type DrawItem,
} from "../../lib/diff_layers";
import { layer_row_detail, read_swatches, swatch_colour } from "../../lib/diff_texts";
import { display_name } from "../../lib/format";
import { parse_picture } from "../../lib/card_pictures";
import { change_letter } from "../../lib/layer_labels";
import { useArtistMode } from "../../lib/preferences";
import { ThumbSvg, type PictureSettled } from "./DiffPane";

/** A layer's thumbnail: its later side, else its earlier side; a group composed of its children. */
export function layer_thumb(layer: DiffLayer, layers: DiffLayer[]): DrawItem[] {
  if (is_group(layer)) {
    const item = draw_layer(layer, layers, "after", true) ?? draw_layer(layer, layers, "before", true);
    return item ? [item] : [];
  }
  const picture =
    parse_picture(layer.afterThumb) ?? parse_picture(layer.after) ?? parse_picture(layer.beforeThumb) ?? parse_picture(layer.before);
  return picture ? [{ opacity: 1, blend: "normal", picture }] : [];
}

function composite_thumb(art: ArtDiff, layers: DiffLayer[]): DrawItem[] {
  const picture = parse_picture(art.afterImage) ?? parse_picture(art.beforeImage);
  return picture ? [{ opacity: 1, blend: "normal", picture }] : draw_document(layers, "after");
}

function Thumb({ art, items, pending, onSettled }: { art: ArtDiff; items: DrawItem[]; pending?: boolean; onSettled?: PictureSettled }) {
  return (
    <span className="diff-thumb">
      {pending ? <Spinner size={12} /> : <ThumbSvg {...document_size(art)} items={items} onSettled={onSettled} />}
    </span>
  );
}

interface MenuAt {
  id: string;
  x: number;
  y: number;
}

function RowMenu({ at, onChoose, onClose }: { at: MenuAt; onChoose: () => void; onClose: () => void }) {
  const menu = useRef<HTMLDivElement>(null);
  useDismiss(true, [menu], onClose);
  return createPortal(
    <div ref={menu} className="menu diff-row-menu" role="menu" data-visible="true" style={{ left: at.x, top: at.y }}>
      <div className="menu-items">
        <button type="button" role="menuitem" className="menu-item" onClick={onChoose}>
          <span className="menu-item-label">View details</span>
        </button>
      </div>
    </div>,
    document.body,
  );
}

export interface LayerListProps {
  art: ArtDiff;
  layers: DiffLayer[];
  palette: FileDiff | null;
  focusedId: string;
  pending: Set<string>;
  /** The composite's own picture is not drawn yet: the layers' thumbnails come first. */
  compositeHeld?: boolean;
  onThumbSettled?: PictureSettled;
  onFocus: (id: string) => void;
  onOpenInspector?: () => void;
}

export function LayerList({ art, layers, palette, focusedId, pending, compositeHeld, onThumbSettled, onFocus, onOpenInspector }: LayerListProps) {
  const { artistMode } = useArtistMode();
  const [menu, setMenu] = useState<MenuAt | null>(null);
  const context = (id: string) => (e: ReactMouseEvent) => {
    e.preventDefault();
    setMenu({ id, x: e.clientX, y: e.clientY });
  };
  const row = (id: string, content: ReactNode, extra?: string) => (
    <button
      type="button"
      key={id}
      className={`diff-layer-row${extra ? ` ${extra}` : ""}`}
      data-selected={focusedId === id ? "true" : "false"}
      onClick={() => onFocus(id)}
      onContextMenu={context(id)}
    >
      {content}
    </button>
  );
  const swatches = palette ? read_swatches(palette.swatches) : [];
  return (
    <nav className="diff-layer-list" data-scroll="true" aria-label="Layers">
      <h4 className="diff-section">Layers</h4>
      {row(
        COMPOSITE_ID,
        <>
          <Thumb art={art} items={composite_thumb(art, layers)} pending={compositeHeld} />
          <span className="diff-layer-name diff-composite-name">Composite</span>
        </>,
        "diff-composite-row",
      )}
      {top_first(layers).map((layer) => {
        const detail = layer_row_detail(layer, layers);
        const letter = change_letter(layer.change);
        return row(
          layer.id,
          <>
            <Thumb art={art} items={layer_thumb(layer, layers)} pending={pending.has(layer.id)} onSettled={onThumbSettled} />
            <span className="diff-layer-text">
              <span className="diff-layer-name">{layer.name}</span>
              <span className={`diff-layer-detail${detail.mono ? " mono" : ""}`} title={detail.title || undefined}>
                {detail.text}
              </span>
            </span>
            {letter && <StatusBadge letter={letter} />}
          </>,
        );
      })}
      {palette && (
        <>
          <h4 className="diff-section">Color Palette</h4>
          {row(
            PALETTE_ID,
            <>
              <span className="diff-palette-stripes" aria-hidden>
                {swatches.slice(0, 4).map((s, i) => (
                  <span key={i} style={{ background: swatch_colour(s, "#888") }} />
                ))}
              </span>
              <span className="diff-layer-text">
                <span className={`diff-layer-name${artistMode ? "" : " mono"}`}>{artistMode ? display_name(palette.path) : palette.path}</span>
                <span className="diff-layer-detail">{`${swatches.length} swatches`}</span>
              </span>
              <StatusBadge letter={String(palette.status)} />
            </>,
          )}
        </>
      )}
      {menu && (
        <RowMenu
          at={menu}
          onClose={() => setMenu(null)}
          onChoose={() => {
            onFocus(menu.id);
            onOpenInspector?.();
            setMenu(null);
          }}
        />
      )}
    </nav>
  );
}

import { useEffect, useRef, useState } from "react";
import { Tooltip } from "../../components/Tooltip";
import { is_split, read_swatches, swatch_colour, swatch_tooltip, text_on, type Swatch } from "../../lib/diff_texts";

export const COPIED_MS = 1500;

const LEGEND = [
  { change: "added", label: "Added" },
  { change: "removed", label: "Removed" },
  { change: "modified", label: "Changed" },
  { change: "unchanged", label: "Unchanged" },
];

/** A colour's text that copies itself; "✓" stands in its place for a moment after a copy. */
function ColourText({ colour, className }: { colour: string; className: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<number | null>(null);
  useEffect(
    () => () => {
      if (timer.current !== null) window.clearTimeout(timer.current);
    },
    [],
  );
  const copy = () => {
    const clipboard = typeof navigator !== "undefined" ? navigator.clipboard : undefined;
    if (!clipboard) return;
    clipboard.writeText(colour).then(
      () => {
        setCopied(true);
        if (timer.current !== null) window.clearTimeout(timer.current);
        timer.current = window.setTimeout(() => setCopied(false), COPIED_MS);
      },
      () => {},
    );
  };
  return (
    <button type="button" className={`swatch-colour ${className}`} data-tone={text_on(colour)} aria-label={`Copy ${colour}`} onClick={copy}>
      {copied ? "✓" : colour}
    </button>
  );
}

function SwatchTile({ swatch }: { swatch: Swatch }) {
  const split = is_split(swatch);
  const colour = swatch_colour(swatch);
  return (
    <Tooltip label={swatch_tooltip(swatch)} className="swatch-cell">
      <div className="swatch" data-change={swatch.change}>
        <div className="swatch-tile">
          {split ? (
            <>
              <span className="swatch-half swatch-before" style={{ background: swatch.before as string }} />
              <span className="swatch-half swatch-after" style={{ background: swatch.after as string }} />
              <span className="swatch-diagonal" aria-hidden />
              <ColourText colour={swatch.before as string} className="swatch-colour-before" />
              <ColourText colour={swatch.after as string} className="swatch-colour-after" />
            </>
          ) : (
            <>
              <span className="swatch-flat" style={{ background: colour }} />
              <ColourText colour={colour} className="swatch-colour-centre" />
            </>
          )}
          {swatch.change === "added" && <span className="swatch-corner">Added</span>}
          {swatch.change === "removed" && <span className="swatch-corner">Removed</span>}
        </div>
        <span className="swatch-name mono">{swatch.name}</span>
      </div>
    </Tooltip>
  );
}

export function PaletteGrid({ swatches }: { swatches: unknown }) {
  const list = read_swatches(swatches);
  return (
    <div className="palette-grid-view">
      <div className="palette-legend">
        {LEGEND.map((l) => (
          <span key={l.change} className="palette-chip" data-change={l.change}>
            <span className="palette-chip-dot" aria-hidden />
            {l.label}
          </span>
        ))}
      </div>
      <div className="palette-grid" data-scroll="true">
        {list.map((s, i) => (
          <SwatchTile key={i} swatch={s} />
        ))}
      </div>
    </div>
  );
}

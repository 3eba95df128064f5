// The changed top-level layers of the working artwork, and which of them a save takes.

import type { FileDiff } from "../../lib/client";
import { layer_summary, type LayerRecord } from "../../lib/layer_labels";

export interface ChangedLayerRow {
  id: string;
  name: string;
  change: string;
  layerType?: string;
  nested: number;
  summary: { text: string; title: string };
  orderOnly: boolean;
}

function art_layers(entries: FileDiff[]): LayerRecord[][] {
  return entries.filter((e) => e.kind === "art" && Array.isArray(e.layers)).map((e) => e.layers as LayerRecord[]);
}

/** One row per changed top-level layer, the top of the stack first. */
export function changed_layer_rows(entries: FileDiff[]): ChangedLayerRow[] {
  const rows = new Map<string, ChangedLayerRow>();
  const kinds = new Map<string, string[]>();
  for (const layers of art_layers(entries)) {
    for (const layer of layers) {
      if (layer.change === "unchanged") continue;
      const top = layer.topLevelId ?? layer.id;
      let row = rows.get(top);
      if (!row) {
        const head = layers.find((l) => l.id === top) ?? layer;
        row = {
          id: top,
          name: head.name,
          change: head.change === "unchanged" ? "modified" : head.change,
          layerType: head.layerType,
          nested: 0,
          summary: layer_summary(head, layers),
          orderOnly: false,
        };
        rows.set(top, row);
        kinds.set(top, head.change === "modified" ? (head.changes ?? []) : []);
      }
      if (layer.id !== top) row.nested++;
    }
  }
  const list = [...rows.values()];
  for (const row of list) {
    const k = kinds.get(row.id) ?? [];
    row.orderOnly = row.nested === 0 && row.change === "modified" && k.length === 1 && k[0] === "moved";
  }
  return list.reverse();
}

export function is_chosen(row: ChangedLayerRow, excluded: ReadonlySet<string>): boolean {
  return row.orderOnly || !excluded.has(row.id);
}

export interface Choice {
  chosen: ChangedLayerRow[];
  partial: boolean;
  none: boolean;
}

export function layer_choice(rows: ChangedLayerRow[], excluded: ReadonlySet<string>): Choice {
  const chosen = rows.filter((r) => is_chosen(r, excluded));
  return { chosen, partial: rows.length > 0 && chosen.length < rows.length, none: rows.length > 0 && chosen.length === 0 };
}

/** The save button's text, first match wins. */
export function save_button_text(state: { saving: boolean; busy: boolean; rows: number; choice: Choice }): string {
  if (state.saving) return "Saving version…";
  if (state.busy) return "Checking changes…";
  if (state.choice.none) return "Choose at least one layer";
  if (state.choice.partial) return `Save ${state.choice.chosen.length} of ${state.rows} layers`;
  return "Save this version";
}

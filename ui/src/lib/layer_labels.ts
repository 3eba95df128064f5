// Words for what happened to a layer between two versions, and the labels of files, statuses,
// layer types and blend modes that several screens share.

export interface LayerPrev {
  name?: string;
  opacity?: number;
  blendMode?: string;
  blendOp?: string;
  visible?: boolean;
  parentId?: string;
  parentName?: string;
}

export interface LayerBounds {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** One layer of a compared document, as the change records carry it. */
export interface LayerRecord {
  id: string;
  topLevelId?: string;
  parentId?: string;
  name: string;
  opacity: number;
  blendMode: string;
  blendOp: string;
  change: string;
  changes?: string[];
  visible?: boolean;
  layerType?: string;
  prev?: LayerPrev;
  bounds?: LayerBounds;
  [key: string]: unknown;
}

export interface ChangeDescription {
  short: string;
  full: string;
}

export function blend_label(text: string | undefined): string {
  const plain = (text || "normal").replace(/^svg:/, "").replace(/[_-]+/g, " ");
  return plain.charAt(0).toUpperCase() + plain.slice(1);
}

function shown_word(visible: boolean | undefined): string {
  return visible === false ? "Hidden" : "Shown";
}

function describe_move(layer: LayerRecord, layers: LayerRecord[]): ChangeDescription {
  const prev = layer.prev;
  if (prev && (prev.parentId ?? null) !== (layer.parentId ?? null)) {
    if (layer.parentId !== undefined) {
      const parent = layers.find((l) => l.id === layer.parentId);
      return { short: "Moved", full: parent ? `Moved into ${parent.name}` : "Moved into a group" };
    }
    return { short: "Moved", full: prev.parentName ? `Moved out of ${prev.parentName}` : "Moved out of its group" };
  }
  return { short: "Reordered", full: "Moved up or down the stack" };
}

function describe_kind(kind: string, layer: LayerRecord, layers: LayerRecord[]): ChangeDescription {
  const prev = layer.prev;
  switch (kind) {
    case "pixels":
      return { short: "Repainted", full: "Repainted" };
    case "visibility": {
      const now = shown_word(layer.visible);
      return { short: now, full: `${prev?.visible === false ? "Hidden" : "Shown"} → ${now}` };
    }
    case "moved":
      return describe_move(layer, layers);
    case "opacity":
      return { short: `Opacity ${layer.opacity}%`, full: `Opacity ${prev?.opacity ?? "?"}% → ${layer.opacity}%` };
    case "blend":
      return { short: blend_label(layer.blendOp), full: `Blend ${blend_label(prev?.blendOp)} → ${blend_label(layer.blendOp)}` };
    case "renamed":
      return { short: "Renamed", full: `Renamed from ${prev?.name ?? "?"}` };
    default:
      return { short: kind, full: kind };
  }
}

export function describe_layer_change(layer: LayerRecord, layers: LayerRecord[]): ChangeDescription[] {
  return (layer.changes ?? []).map((kind) => describe_kind(kind, layer, layers));
}

export function layer_summary(layer: LayerRecord, layers: LayerRecord[]): { text: string; title: string } {
  const all = describe_layer_change(layer, layers);
  const title = all.map((d) => d.full).join(", ");
  if (all.length === 0) return { text: "", title };
  if (all.length === 2 && all[0].short.length + all[1].short.length <= 18) {
    return { text: `${all[0].short} · ${all[1].short}`, title };
  }
  return { text: all.length > 1 ? `${all[0].short} · +${all.length - 1}` : all[0].short, title };
}

const KIND_NAMES: Record<string, string> = { pixels: "Repainted", visibility: "Visibility", opacity: "Opacity", blend: "Blend" };

export function change_kind_names(layer: LayerRecord, layers: LayerRecord[]): string[] {
  return (layer.changes ?? []).map((kind) => KIND_NAMES[kind] ?? describe_kind(kind, layer, layers).full);
}

export type LayerFamily = "paint" | "group" | "filter" | "clone" | "vector" | "file" | "mask" | "other";

const FAMILIES: Record<string, LayerFamily> = {
  paintlayer: "paint",
  grouplayer: "group",
  filterlayer: "filter",
  adjustmentlayer: "filter",
  clonelayer: "clone",
  shapelayer: "vector",
  vectorlayer: "vector",
  filelayer: "file",
  transparencymask: "mask",
  transformmask: "mask",
  selectionmask: "mask",
  filtermask: "mask",
};

const FAMILY_LABELS: Record<Exclude<LayerFamily, "other">, string> = {
  paint: "Paint",
  group: "Group",
  filter: "Filter",
  clone: "Clone",
  vector: "Vector",
  file: "File",
  mask: "Mask",
};

export function layer_family(type: string | undefined): LayerFamily {
  return (type && FAMILIES[type]) || "other";
}

export function layer_type_label(type: string | undefined): string {
  if (!type) return "Layer";
  const family = layer_family(type);
  if (family !== "other") return FAMILY_LABELS[family];
  return type
    .replace(/layer$/, "")
    .replace(/[-_]+/g, " ")
    .trim()
    .replace(/(^|\s)(\S)/g, (_, space: string, letter: string) => space + letter.toUpperCase());
}

const CHANGE_LABELS: Record<string, string> = { added: "Added", removed: "Removed", modified: "Modified", unchanged: "Unchanged" };

export function change_label(change: string): string {
  return CHANGE_LABELS[change] ?? change;
}

const STATUS_WORDS: Record<string, string> = { M: "Updated", A: "Added", D: "Deleted", R: "Renamed", C: "Needs review", U: "New" };

export function status_word(status: string): string {
  return STATUS_WORDS[status] ?? status;
}

export type FileKind = "Artwork" | "Palette" | "Reference" | "Settings";

export function file_kind(path: string): FileKind {
  const dot = path.lastIndexOf(".");
  const ext = dot >= 0 ? path.slice(dot + 1).toLowerCase() : "";
  if (ext === "kra") return "Artwork";
  if (ext === "gpl") return "Palette";
  if (["png", "jpg", "jpeg", "webp"].includes(ext)) return "Reference";
  return "Settings";
}

const CHANGE_LETTERS: Record<string, string> = { added: "A", removed: "D", modified: "M" };

export function change_letter(change: string): string | null {
  return CHANGE_LETTERS[change] ?? null;
}

import {
  FileIcon,
  FileImageIcon,
  FolderIcon,
  FunnelIcon,
  GearIcon,
  MaskHappyIcon,
  PaintBrushIcon,
  PaletteIcon,
  PenNibIcon,
  CopyIcon,
  StackIcon,
  ImageIcon,
  CheckCircleIcon,
  MinusCircleIcon,
  PlusCircleIcon,
  PencilSimpleIcon,
  QuestionIcon,
  ArrowsLeftRightIcon,
  WarningIcon,
  type Icon,
} from "@phosphor-icons/react";
import { file_kind, layer_family, type LayerFamily } from "../lib/layer_labels";
import { useArtistMode } from "../lib/preferences";

const BADGES: Record<string, { tone: string; label: string; icon: Icon }> = {
  M: { tone: "warning", label: "Modified", icon: PencilSimpleIcon },
  A: { tone: "success", label: "Added", icon: PlusCircleIcon },
  D: { tone: "danger", label: "Deleted", icon: MinusCircleIcon },
  U: { tone: "muted", label: "Untracked", icon: QuestionIcon },
  R: { tone: "info", label: "Renamed", icon: ArrowsLeftRightIcon },
  C: { tone: "accent", label: "Conflicted", icon: WarningIcon },
};

export function status_badge_label(letter: string): string {
  return BADGES[letter]?.label ?? letter;
}

/** A file's or layer's status: an icon and word for artists, the letter for the technical view. */
export function StatusBadge({ letter }: { letter: string }) {
  const { artistMode } = useArtistMode();
  const badge = BADGES[letter] ?? { tone: "muted", label: letter, icon: CheckCircleIcon };
  const IconComponent = badge.icon;
  return (
    <span className="status-badge" data-tone={badge.tone} title={badge.label} data-letter={letter}>
      {artistMode ? (
        <>
          <IconComponent size={12} weight="bold" aria-hidden />
          <span className="status-badge-label">{badge.label}</span>
        </>
      ) : (
        <span className="mono">{letter}</span>
      )}
    </span>
  );
}

const LAYER_ICONS: Record<LayerFamily, Icon> = {
  paint: PaintBrushIcon,
  group: FolderIcon,
  filter: FunnelIcon,
  clone: CopyIcon,
  vector: PenNibIcon,
  file: FileImageIcon,
  mask: MaskHappyIcon,
  other: StackIcon,
};

export function LayerTypeIcon({ type, size = 14 }: { type: string | undefined; size?: number }) {
  const IconComponent = LAYER_ICONS[layer_family(type)];
  return <IconComponent size={size} aria-hidden className="layer-type-icon" />;
}

const FILE_ICONS: Record<string, Icon> = { Artwork: ImageIcon, Palette: PaletteIcon, Reference: FileImageIcon, Settings: GearIcon };

export function FileKindIcon({ path, size = 14 }: { path: string; size?: number }) {
  const IconComponent = FILE_ICONS[file_kind(path)] ?? FileIcon;
  return <IconComponent size={size} aria-hidden />;
}

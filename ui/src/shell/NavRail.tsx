import {
  ClockCounterClockwiseIcon,
  FileZipIcon,
  GaugeIcon,
  GearSixIcon,
  GitBranchIcon,
  MapTrifoldIcon,
  StackIcon,
  type Icon,
} from "@phosphor-icons/react";
import { IconButton } from "../components/IconButton";
import { useLegacyHistory } from "../lib/preferences";
import { useRepository } from "../lib/repository";
import { ICON_SIZE } from "../lib/tokens";

export type View = "changes" | "map" | "history" | "branches" | "performance";

const VIEWS: { view: View; label: string; icon: Icon; legacyOnly: boolean }[] = [
  { view: "changes", label: "Changes", icon: StackIcon, legacyOnly: false },
  { view: "map", label: "Version map", icon: MapTrifoldIcon, legacyOnly: false },
  { view: "history", label: "History", icon: ClockCounterClockwiseIcon, legacyOnly: true },
  { view: "branches", label: "Branches", icon: GitBranchIcon, legacyOnly: true },
  { view: "performance", label: "Performance", icon: GaugeIcon, legacyOnly: false },
];

export interface NavRailProps {
  view: View;
  onView: (view: View) => void;
  onBackup?: () => void;
  onSettings: () => void;
}

export function NavRail({ view, onView, onBackup, onSettings }: NavRailProps) {
  const { legacy } = useLegacyHistory();
  const { repositories, busyMessage } = useRepository();
  return (
    <nav className="nav-rail" aria-label="Views">
      <div className="nav-rail-group">
        {VIEWS.filter((v) => legacy || !v.legacyOnly).map((v) => (
          <IconButton
            key={v.view}
            icon={v.icon}
            label={v.label}
            size={ICON_SIZE.toolbar}
            active={view === v.view}
            tourId={v.view}
            onClick={() => onView(v.view)}
          />
        ))}
      </div>
      <div className="nav-rail-group">
        <IconButton
          icon={FileZipIcon}
          label="Back up artworks…"
          size={ICON_SIZE.toolbar}
          tourId="backup"
          disabled={repositories.length === 0 || busyMessage !== null}
          onClick={onBackup}
        />
        <IconButton icon={GearSixIcon} label="Settings" size={ICON_SIZE.toolbar} tourId="settings" onClick={onSettings} />
      </div>
    </nav>
  );
}

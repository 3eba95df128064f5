import { useState } from "react";
import { Button } from "../../components/Button";
import { DialogFrame } from "../../components/DialogFrame";
import type { RepoConfig } from "../../lib/client";
import { useRepoConfig } from "../../lib/data_hooks";
import { useArtistMode } from "../../lib/preferences";
import { useRepository } from "../../lib/repository";
import { CheckDialog } from "../maintenance/CheckDialog";
import { CleanupDialog } from "../maintenance/CleanupDialog";
import { AppearanceTab } from "./AppearanceTab";
import { PerformanceTab } from "./PerformanceTab";
import { SETTINGS_TABS, tab_label, type SettingsTab } from "./settings_model";
import { ShelfTab } from "./ShelfTab";
import { StorageTab } from "./StorageTab";

type RepoFields = Pick<RepoConfig, "cacheMaxBytes" | "tilePixelDeltas" | "lowMemoryDiff">;

export default function SettingsModal({ onClose }: { onClose: () => void }) {
  const { current } = useRepository();
  const { artistMode } = useArtistMode();
  const [tab, setTab] = useState<SettingsTab>("appearance");
  const [maintenance, setMaintenance] = useState<null | "cleanup" | "check">(null);
  const { config, update } = useRepoConfig(current?.path ?? "");

  const change = (fields: Partial<RepoFields>) => {
    if (!config) return;
    void update({
      cacheMaxBytes: config.cacheMaxBytes,
      tilePixelDeltas: config.tilePixelDeltas,
      lowMemoryDiff: config.lowMemoryDiff,
      ...fields,
    });
  };

  return (
    <DialogFrame
      title="Settings"
      onClose={onClose}
      maxWidth={672}
      className="settings-dialog"
      footer={(close) => (
        <Button variant="primary" onClick={close}>
          Done
        </Button>
      )}
    >
      <div className="settings-layout">
        <div className="settings-tabs" role="tablist" aria-orientation="vertical" aria-label="Settings">
          {SETTINGS_TABS.map((t) => (
            <button
              key={t}
              type="button"
              role="tab"
              id={`settings-tab-${t}`}
              aria-selected={t === tab}
              aria-controls="settings-panel"
              className={t === tab ? "settings-tab-button row-selected" : "settings-tab-button"}
              onClick={() => setTab(t)}
            >
              {tab_label(t, artistMode)}
            </button>
          ))}
        </div>
        <div className="settings-panel" role="tabpanel" id="settings-panel" aria-labelledby={`settings-tab-${tab}`}>
          {tab === "appearance" && <AppearanceTab onClose={onClose} />}
          {tab === "performance" && <PerformanceTab hasArtwork={current !== null} config={config} change={change} />}
          {tab === "storage" && (
            <StorageTab
              hasArtwork={current !== null}
              config={config}
              change={change}
              lastBackupAt={current?.lastBackupAt}
              onCleanup={() => setMaintenance("cleanup")}
              onCheck={() => setMaintenance("check")}
            />
          )}
          {tab === "stash" && <ShelfTab />}
        </div>
      </div>
      {maintenance === "cleanup" && <CleanupDialog onClose={() => setMaintenance(null)} onCheck={() => setMaintenance("check")} />}
      {maintenance === "check" && <CheckDialog onClose={() => setMaintenance(null)} />}
    </DialogFrame>
  );
}

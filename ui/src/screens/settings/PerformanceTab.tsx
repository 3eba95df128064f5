import { CpuIcon, GaugeIcon } from "@phosphor-icons/react";
import type { RepoConfig } from "../../lib/client";
import { CPU_BUDGET_PRESETS, useCpuBudget } from "../../lib/cpu_budget";
import { SettingBlock, SwitchRow } from "./SettingRows";
import { NO_ARTWORK } from "./settings_model";
import { StopSlider } from "./StopSlider";

const STOPS = CPU_BUDGET_PRESETS.map((p) => p.label);

export interface RepoSettingsProps {
  hasArtwork: boolean;
  config: RepoConfig | null;
  /** Replaces the given fields of the loaded record and sends all three; nothing before it has loaded. */
  change: (fields: Partial<Pick<RepoConfig, "cacheMaxBytes" | "tilePixelDeltas" | "lowMemoryDiff">>) => void;
}

export function PerformanceTab({ hasArtwork, config, change }: RepoSettingsProps) {
  const { budget, setBudget } = useCpuBudget();
  const index = Math.max(
    0,
    CPU_BUDGET_PRESETS.findIndex((p) => p.percent === budget),
  );
  return (
    <div className="settings-tab">
      <SettingBlock icon={CpuIcon} title="Background CPU use" caption={`${CPU_BUDGET_PRESETS[index].hint} Applies to every repository.`}>
        <StopSlider stops={STOPS} value={index} label="Background CPU use" onChange={(i) => setBudget(CPU_BUDGET_PRESETS[i].percent)} />
      </SettingBlock>
      {hasArtwork ? (
        <SwitchRow
          icon={GaugeIcon}
          label="Low-memory diffs"
          caption="Loads each layer of a working-file preview one at a time instead of all at once. Uses noticeably less memory on large files, in exchange for a little extra time to open a preview. Helpful on low-end machines."
          active={config?.lowMemoryDiff ?? false}
          onToggle={() => config && change({ lowMemoryDiff: !config.lowMemoryDiff })}
        />
      ) : (
        <p className="settings-empty">{NO_ARTWORK}</p>
      )}
    </div>
  );
}
